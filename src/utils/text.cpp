#include "utils/text.h"

#include <cstdio>
#include <cstring>

const char *errorText(int err, char *buf, size_t size) {
    // GNU strerror_r: thread-safe, returns the text (maybe a static one).
    return strerror_r(err, buf, size);
}

ErrorText::ErrorText(int err) {
    const char *text = errorText(err, text_, sizeof text_);
    // A static text is copied, so that the object holds its text wherever it is moved.
    if (text != text_) {
        snprintf(text_, sizeof text_, "%s", text);
    }
}
