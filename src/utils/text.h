// Small text helpers: the text of an error number and the ASCII digit test.
#pragma once

#include <cstddef>

// The text of the error number `err`, thread-safe: GNU strerror_r, which returns either
// `buf` (of `size` bytes) or a static text.
const char *errorText(int err, char *buf, size_t size);

// An ASCII decimal digit, whatever the locale.
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
