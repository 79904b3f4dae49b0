// The scan command against a scripted daemon: the SCAN request, the server table with its
// unsupported mark and footnote, and the interface name limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netns.h"
#include "user_cmd_harness.h"
#include "usbsrv_sim.h"
#include "main.h"

namespace {

const std::string kBin = KVP_TEST_BIN;
const std::string kHeader =
    "IP address      | MAC           | System name       | Fw vers | Part number | Port \n" +
    std::string(82, '-') + "\n";
const std::string kFootnote =
    "* Firmware is unsupported! Please update firmware to latest version. For updates look at " +
    std::string(CONTACT_HOMEPAGE) + "\n";

// The length byte counts the terminating zero, so "eth0" is sent as 5 followed by five bytes.
// Without a name the length is 0 and no zero byte follows.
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

// An empty answer is a success: the table header is still printed, followed by the blank line that
// ends a table, and there is no footnote.
TEST_F(Scan, NoServerAnswers) {
    FakeDaemon daemon(root.dir(), scanAnswer({}));
    ProcResult r = run({"scan"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHeader + "\n");
    EXPECT_EQ(r.err, "");
    auto reqs = daemon.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The length 7 is passed explicitly because the zero bytes would end a C string early. The
    // bytes are type 2, payload length 3 and then the three zero payload bytes of a request
    // without a name.
    EXPECT_EQ(reqs[0], std::string("\x02\x00\x03\x00\x00\x00\x00", 7));
}

// The second server has its supported mark at 0, which puts * in place of its port and brings the
// footnote. Its name holds printf conversions to show that a name is printed as data. The
// 48-character name of the third widens its column instead of being cut.
TEST_F(Scan, TableWithAnUnsupportedServer) {
    wire::Server box{{0x02, 0x00, 0x00, 0xab, 0xcd, 0xef}, "10.0.0.1", 32032, 512, 0, 1, 5, 1,
                     "Box-<kvn1>"};
    wire::Server old{{0x02, 0x00, 0x00, 0x01, 0x02, 0x03}, "192.168.100.200", 32033, 513, 2, 0,
                     100, 0, "Old %s%n"};
    // Only the low 16 bits of the part number are shown: 66048 is 512 + 65536.
    wire::Server wide{{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}, "10.0.0.3", 40000, 66048, 65537, 12,
                      34, 1, std::string(48, 'S')};
    FakeDaemon daemon(root.dir(), scanAnswer({box, old, wide}));
    ProcResult r = run({"scan"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              kHeader +
                  "10.0.0.1        | 020000:abcdef | Box-abcdef        | 1.05    | 512         | "
                  "32032\n"
                  "192.168.100.200 | 020000:010203 | Old %s%n          | 0.100   | 513#2       | *\n"
                  "10.0.0.3        | 0a0b0c:0d0e0f | " +
                  std::string(48, 'S') +
                  " | 12.34   | 512#1       | 40000\n"
                  "\n" +
                  kFootnote);
}

// 127 characters is the longest name accepted; with its terminating zero the length byte reads
// 128.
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

// On each of these errors the help text goes to standard output, the reason to standard error, and
// the exit status is 22, which is EINVAL on Linux. One character above the limit, 128, is already
// refused.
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

namespace {

// The daemon runs in the client namespace of a namespace pair made for the test, the
// simulated servers in its server namespace, so the discovery broadcast never leaves it.
class ScanLive : public LiveCommandTest {
protected:
    void SetUp() override {
        // The skip returns from SetUp before a daemon is started, and the test body does not run
        // either.
        if (!net.ok()) GTEST_SKIP() << "no network namespace here: " << net.error();
        startDaemon([this](const std::function<void()> &fn) { return net.runInClient(fn); });
    }
    // A simulated server in the server namespace at a new address, hearing broadcasts.
    std::unique_ptr<UsbSrvSim> server(const std::string &name, const std::string &mac) {
        SimOptions o;
        o.netns = net.serverNs();
        o.addr = net.addServerAddress();
        o.tcp_port = 32032;
        o.discovery_bind = "0.0.0.0";
        auto sim = std::make_unique<UsbSrvSim>(o);
        EXPECT_TRUE(sim->ok()) << sim->error();
        sim->setSystemName(name);
        sim->setMac(mac);
        return sim;
    }
    NetnsPair net;
};

TEST_F(ScanLive, NoServerAnswers) {
    ProcResult r = run({"scan"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + "\n");
}

TEST_F(ScanLive, SupportedAndUnsupportedServers) {
    auto good = server("Good-<kvn1>", "02:00:00:ab:cd:ef");
    auto old = server("Old box", "02:00:00:01:02:03");
    // server() reports a failed start with EXPECT, which does not end the test. This check ends it
    // before a simulator that is not running gets commands.
    ASSERT_FALSE(HasFailure());
    good->setModel(512);
    good->setFirmware(1, 5);
    old->setModel(513, 2);
    old->setFirmware(2, 0);
    old->setProtocolVersion(2); // speaks an older protocol: unsupported
    // The second reply comes later, so the rows have a fixed order.
    old->fault("discovery delay:500 valid");
    // The good server replies at once and the old one 500 ms later, so both rows appear only if
    // the scan is still listening after the first reply.
    ProcResult r = run({"scan"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader +
                         padded(good->addr(), 15) +
                         " | 020000:abcdef | Good-abcdef       | 1.05    | 512         | 32032\n" +
                         padded(old->addr(), 15) +
                         " | 020000:010203 | Old box           | 2.00    | 513#2       | *\n"
                         "\n" +
                         kFootnote);
}

// A scan limited to the client's interface still finds the server. An unknown interface name is
// passed on and refused by the daemon, which gives status 255 and not even a table header.
TEST_F(ScanLive, NamedInterface) {
    auto good = server("Box", "02:00:00:00:00:01");
    ASSERT_FALSE(HasFailure());
    good->setModel(512);
    good->setFirmware(1, 0);
    ProcResult r = run({"scan", net.clientIf()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + padded(good->addr(), 15) +
                         " | 020000:000001 | Box               | 1.00    | 512         | 32032\n\n");

    ProcResult none = run({"scan", "kvpnosuchif0"});
    EXPECT_EQ(none.status, 255);
    EXPECT_EQ(none.err, "ERR: Get error from daemon: Could't not scan for devices\n");
    EXPECT_EQ(none.out, "");
}

} // namespace
