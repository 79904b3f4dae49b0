// Text helpers: the error texts that threaded code logs.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "utils/text.h"

// The value form holds its text itself, also where the C library hands out a static one,
// and keeps it when moved: the text is that of strerror, unknown numbers included.
TEST(ErrorText, HoldsTheSystemsTextForEveryNumber) {
    for (int err : {EACCES, ENOMEM, EPIPE, 0, 4711, -3}) {
        SCOPED_TRACE(err);
        std::string expected = strerror(err);
        EXPECT_EQ(std::string(errorText(err).c_str()), expected);
        ErrorText held = errorText(err);
        ErrorText moved = std::move(held);
        EXPECT_EQ(std::string(moved.c_str()), expected);
        char buf[128];
        EXPECT_EQ(std::string(errorText(err, buf, sizeof buf)), expected);
    }
}
