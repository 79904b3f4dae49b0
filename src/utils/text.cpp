#include "utils/text.h"

#include <cstring>

const char *errorText(int err, char *buf, size_t size) {
    // GNU strerror_r: thread-safe, returns the text (maybe a static one).
    return strerror_r(err, buf, size);
}
