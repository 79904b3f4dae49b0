// The entry point as a process: dispatch, usage and exit statuses.
#include <gtest/gtest.h>

#include "process.h"

namespace {

TEST(Entry, NoArgumentsPrintsUsageAndFails) {
    ProcResult r = runProgram(KVP_TEST_BIN, {});
    EXPECT_EQ(r.status, 22);
    EXPECT_NE(r.out.find("Usage: kv-usb-porthauler-test [global options] <command>"),
              std::string::npos);
    EXPECT_EQ(r.err, std::string(KVP_TEST_BIN) + ": No command given: Invalid argument\n");
}

} // namespace
