// The scan command against a scripted daemon: the SCAN request, the server table with its
// unsupported mark and footnote, and the interface name limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "user_cmd_harness.h"
#include "main.h"

namespace {

const std::string kBin = KVP_TEST_BIN;
const std::string kHeader =
    "IP address      | MAC           | System name       | Fw vers | Part number | Port \n" +
    std::string(82, '-') + "\n";
const std::string kFootnote =
    "* Firmware is unsupported! Please update firmware to latest version. For updates look at " +
    std::string(CONTACT_HOMEPAGE) + "\n";

std::string scanRequest(const std::string &ifname) {
    if (ifname.empty()) return wire::packet(2, wire::u16(0) + wire::u8(0));
    return wire::packet(2, wire::u16(0) + wire::u8(static_cast<uint8_t>(ifname.size() + 1)) +
                               ifname + std::string(1, '\0'));
}

std::string scanAnswer(const std::vector<wire::Server> &servers) {
    std::vector<std::string> records;
    for (const auto &s : servers) records.push_back(wire::server(s));
    return wire::countedAnswer(5, records);
}

using Scan = UserCommandTest;

TEST_F(Scan, Help) {
    ProcResult r = run({"scan", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expectedHelp("scan [command-options] [<interface>]",
                                  "Scan network for available USB servers.",
                                  "\n"
                                  "  [command-options]:\n"
                                  "    -h - Print this help\n"
                                  "    -v - Print verbose output\n"
                                  "  <interface>:\n"
                                  "    Optional parameter for specify interface to use for scan\n"));
}

TEST_F(Scan, NoServerAnswers) {
    FakeDaemon daemon(root.dir(), scanAnswer({}));
    ProcResult r = run({"scan"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHeader + "\n");
    EXPECT_EQ(r.err, "");
    auto reqs = daemon.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], std::string("\x02\x00\x03\x00\x00\x00\x00", 7));
}

TEST_F(Scan, InterfaceName) {
    FakeDaemon daemon(root.dir(), scanAnswer({}));
    std::string longest(127, 'i');
    ASSERT_EQ(run({"scan", "eth0"}).status, 0);
    ASSERT_EQ(run({"scan", longest}).status, 0);
    auto reqs = daemon.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], scanRequest("eth0"));
    EXPECT_EQ(reqs[1], scanRequest(longest));
}

TEST_F(Scan, ArgumentErrors) {
    FakeDaemon daemon(root.dir(), scanAnswer({}));
    std::string help = run({"scan", "-h"}).out;
    const std::string too_long = kBin + ": String length for interface is too long!: Invalid "
                                        "argument\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // A name the request cannot carry is refused before anything is sent, and the length
    // test comes before the test for a second argument.
    const std::vector<Case> cases = {
        {{"scan", std::string(128, 'i')}, too_long},
        {{"scan", std::string(256, 'i')}, too_long},
        {{"scan", std::string(257, 'i')}, too_long},
        {{"scan", std::string(257, 'i'), "b"}, too_long},
        {{"scan", "a", "b"}, kBin + ": Unexpected argument b\n: Invalid argument\n"},
    };
    for (const auto &c : cases) {
        ProcResult r = run(c.args);
        EXPECT_EQ(r.status, 22);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, help);
    }
    EXPECT_TRUE(daemon.requests().empty());
}

} // namespace
