// Small text helpers: the text of an error number and the ASCII digit test.
#pragma once

#include <cstddef>

// The text of the error number `err`, thread-safe: GNU strerror_r, which returns either
// `buf` (of `size` bytes) or a static text.
const char *errorText(int err, char *buf, size_t size);

// The text of an error number in a buffer of its own, for one message:
// LOG(LOG_ERR, "... - %s", errorText(errno).c_str()). The text lives as long as the
// object, which for a temporary is the whole statement.
class ErrorText {
public:
    explicit ErrorText(int err);
    const char *c_str() const { return text_; }

private:
    char text_[128];
};

// The text of the error number `err`, as above, thread-safe.
inline ErrorText errorText(int err) { return ErrorText(err); }

// An ASCII decimal digit, whatever the locale.
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
