// The list command against a scripted daemon: the host entries it sends, the packets it
// reads until the final answer, and its two table forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "user_cmd_harness.h"
#include "usbsrv_sim.h"

namespace {

// Expected usage errors begin with this path, since error() prints the name the command was
// started by.
const std::string kBin = KVP_TEST_BIN;
// The columns are 10, 20 and 15 characters wide with " | " between them, so the rule is 10 + 3 +
// 20 + 3 + 15 = 51 long. The server column below adds 15 + 3, giving 69. A changed width has to be
// carried into the rule and into the expected rows.
const std::string kOneHostHeader =
    "USB port   | Device name          | Plugged to     \n" + std::string(51, '-') + "\n";
const std::string kHostsHeader =
    "Server IP       | USB port   | Device name          | Plugged to     \n" +
    std::string(69, '-') + "\n";

// Builds the exact bytes expected from the command: a zero field, the host count, then address and
// port for each host in command-line order. Port 0 stands for a host without a given port.
std::string listRequest(const std::vector<std::pair<const char *, uint16_t>> &hosts) {
    std::string payload = wire::u16(0) + wire::u16(static_cast<uint16_t>(hosts.size()));
    for (const auto &[ip, port] : hosts) payload += wire::ip(ip) + wire::u16(port);
    return wire::packet(3, payload);
}

// With flags left at 0 this is the final answer that ends the command's reading; 1 marks it as
// having more packets behind it.
std::string listAnswer(const std::vector<wire::Device> &devices, uint16_t flags = 0) {
    std::vector<std::string> records;
    for (const auto &d : devices) records.push_back(wire::device(d));
    return wire::countedAnswer(6, records, flags);
}

using List = UserCommandTest;

// Help asked for with -h exits with 0 and goes to standard output; the argument error tests
// compare their output with this same text.
TEST_F(List, Help) {
    ProcResult r = run({"list", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              expectedHelp("list [command-options] <host[:<port>]> [<host[:<port>]> ...]",
                           "List all USB devices for a USB server.",
                           "\n"
                           "  [command-options]:\n"
                           "    -h - Print this help\n"
                           "    -p <port> - Use USB Server network port <port> for communication\n"
                           "    -v - Print verbose output\n"
                           "  <host>:\n"
                           "    IP address or hostname of the USB server\n"
                           "    The port append with a colon - <ip/hostname>:<port>\n"
                           "    Multiple hosts can given space seperated\n"));
}

// A port holds until the next one is given: -p sets 4000 for the first host, ":5000" replaces it
// for the second, and the third inherits 5000. The second run starts afresh, so its hosts carry 0.
// It also shows that names are resolved by the command, as "localhost" arrives as 127.0.0.1.
TEST_F(List, PortsCarryOverToLaterHosts) {
    FakeDaemon daemon(root.dir(), listAnswer({}));
    ASSERT_EQ(run({"list", "-p", "4000", "10.0.0.1", "10.0.0.2:5000", "10.0.0.3"}).status, 0);
    ASSERT_EQ(run({"list", "10.0.0.1", "localhost"}).status, 0);
    auto reqs = daemon.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], listRequest({{"10.0.0.1", 4000}, {"10.0.0.2", 5000}, {"10.0.0.3", 5000}}));
    EXPECT_EQ(reqs[1], listRequest({{"10.0.0.1", 0}, {"127.0.0.1", 0}}));
}

TEST_F(List, OneHostTableHasNoServerColumn) {
    FakeDaemon daemon(
        root.dir(),
        listAnswer({{{2}, 1, 2, "0.0.0.0", 3, "Flash Drive", "10.0.0.1"},
                    {{1, 4}, 1, 3, "192.168.100.200", 2, "Keyboard with a rather long name",
                     "10.0.0.1"},
                    {{255, 255, 255, 255, 255}, 2, 9, "10.0.0.9", 5, "%s%n", "10.0.0.1"},
                    // A path without levels prints an empty port column.
                    {{}, 1, 4, "0.0.0.0", 3, "", "10.0.0.1"}}));
    ProcResult r = run({"list", "10.0.0.1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Column widths are minimums, never cuts: the 32-character keyboard name overflows its 20
    // columns and pushes the rest of its row to the right.
    EXPECT_EQ(r.out, kOneHostHeader +
                         "2          | Flash Drive          |                \n"
                         "1.4        | Keyboard with a rather long name | 192.168.100.200\n"
                         "255.255.255.255.255 | %s%n                 | 10.0.0.9       \n"
                         "           |                      |                \n");
}

// One server failing doesn't fail the command: the error goes to standard error, the other
// servers' devices are still listed and the status stays 0. With -v each packet read is announced,
// hence two "Get pkg" lines.
TEST_F(List, UnreachableServerAmongOthers) {
    // One ERROR_RESP with the more flag per unreachable server, then the final LIST_RESP.
    std::string answer =
        wire::textAnswer(8, "Could not reach usb server 10.0.0.2:32032! Perhaps the network "
                            "port is wrong?",
                         1) +
        listAnswer({{{2}, 1, 2, "0.0.0.0", 3, "Flash Drive", "10.0.0.1"},
                    {{1}, 1, 3, "10.0.0.50", 3, "Camera", "10.0.0.3"}});
    FakeDaemon daemon(root.dir(), answer);
    ProcResult r = run({"list", "-v", "10.0.0.1", "10.0.0.2", "10.0.0.3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "INFO: Connect successfully to daemon\n"
                     "INFO: Send command successfully\n"
                     "INFO: Get pkg successfully\n"
                     "ERR: Get error from daemon: Could not reach usb server 10.0.0.2:32032! "
                     "Perhaps the network port is wrong?\n"
                     "INFO: Get pkg successfully\n");
    EXPECT_EQ(r.out, kHostsHeader +
                         "10.0.0.1        | 2          | Flash Drive          |                \n"
                         "10.0.0.3        | 1          | Camera               | 10.0.0.50      \n");
}

// Reading goes on while packets carry the more flag, and the first one without it decides the
// result. A final device list gives 0 even after errors; a final error or an unexpected packet
// type gives 255 and no table.
TEST_F(List, FinalAnswers) {
    struct Case {
        std::string answer;
        int status;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        // A single unreachable server: the error, then an empty table.
        {wire::textAnswer(8, "unreachable", 1) + listAnswer({}), 0, kOneHostHeader,
         "ERR: Get error from daemon: unreachable\n"},
        // A LIST_RESP marked with more to come is not shown.
        {listAnswer({{{7}, 1, 2, "0.0.0.0", 3, "Hidden", "10.0.0.1"}}, 1) +
             listAnswer({{{2}, 1, 2, "0.0.0.0", 3, "Shown", "10.0.0.1"}}),
         0, kOneHostHeader + "2          | Shown                |                \n", ""},
        {wire::textAnswer(8, "final error"), 255, "", "ERR: Get error from daemon: final error\n"},
        {wire::textAnswer(8, "first", 1) + wire::textAnswer(7, ""), 255, "",
         "ERR: Get error from daemon: first\nERR: Received unexpected packed from daemon!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        // The scripted answer is handed over on construction, so each case has its own daemon,
        // gone again before the next one starts in the same root.
        FakeDaemon daemon(root.dir(), c.answer);
        ProcResult r = run({"list", "10.0.0.1"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// The closed connection does not count as a final answer. Unlike an error followed by an empty
// list, which prints a bare header, this prints no table at all and ends with 255.
TEST_F(List, DaemonClosesAfterAnErrorWithTheMoreFlag) {
    FakeDaemon daemon(root.dir(), wire::textAnswer(8, "unreachable", 1), true);
    ProcResult r = run({"list", "10.0.0.1", "10.0.0.2"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERR: Get error from daemon: unreachable\n"
                     "ERR: Communicationerror while receive answer from daemon\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(List, HostLimitOfOneRequest) {
    FakeDaemon daemon(root.dir(), listAnswer({}));
    std::vector<std::string> args = {"list"};
    for (int i = 0; i < 4900; ++i)
        args.push_back("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    ProcResult most = run(args);
    EXPECT_EQ(most.status, 0) << most.err;
    auto reqs = daemon.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Packet header, the two leading fields and six bytes per host: 4 + 4 + 29400 = 29408 bytes.
    EXPECT_EQ(reqs[0].size(), 4u + 4u + 6u * 4900u);

    // One host more is refused as a usage error: status 22 is EINVAL, and the help follows on
    // standard output.
    args.push_back("10.0.99.1");
    ProcResult over = run(args);
    EXPECT_EQ(over.status, 22);
    EXPECT_EQ(over.err, kBin + ": Too many hosts given! Only 4900 hosts are allowed: Invalid "
                               "argument\n");
    EXPECT_EQ(over.out, run({"list", "-h"}).out);
    // Still the one request from the first run, so the host count is checked before anything is
    // sent, and the help run sends nothing either.
    EXPECT_EQ(daemon.requests().size(), 1u);
}

// Two kinds of refusal are told apart: usage errors end with 22 and print the help, while an
// address that can't be used ends with 255 and an ERR line only.
TEST_F(List, ArgumentErrors) {
    FakeDaemon daemon(root.dir(), listAnswer({}));
    std::string help = run({"list", "-h"}).out;
    ProcResult none = run({"list"});
    EXPECT_EQ(none.status, 22);
    EXPECT_EQ(none.err, kBin + ": Expected argument <host>\n: Invalid argument\n");
    EXPECT_EQ(none.out, help);
    // A refused host ends the command before anything is sent, whichever host it is.
    ProcResult port = run({"list", "10.0.0.1", "10.0.0.2:0"});
    EXPECT_EQ(port.status, 22);
    EXPECT_EQ(port.err,
              kBin + ": value '0' for network port is out of range [1-65535]: Invalid argument\n");
    EXPECT_EQ(port.out, help);
    ProcResult bad = run({"list", "10.0.0.1", "1.2.3.256"});
    EXPECT_EQ(bad.status, 255);
    EXPECT_EQ(bad.err, "ERR: '1.2.3.256' is no valid ip address\n");
    EXPECT_EQ(bad.out, "");
    // Covers all the runs above, including those whose first host was valid.
    EXPECT_TRUE(daemon.requests().empty());
}

} // namespace

namespace {

using ListLive = LiveCommandTest;

// A simulated server on a loopback address of its own at a given TCP port.
SimOptions atPort(uint16_t port) {
    SimOptions o;
    o.tcp_port = port;
    o.discovery = false;
    return o;
}

TEST_F(ListLive, PortOptionCarriedAcrossHosts) {
    // The servers listen at 4000, 5000 and 5000: only the ports the command carries from
    // -p and from the second host reach all three.
    UsbSrvSim a(atPort(4000)), b(atPort(5000)), c(atPort(5000));
    ASSERT_TRUE(a.ok() && b.ok() && c.ok()) << a.error() << b.error() << c.error();
    a.addDevice("1", 1, 2, 3, "Alpha");
    b.addDevice("2", 1, 3, 3, "Bravo", "10.1.2.3");
    c.addDevice("1.4", 1, 4, 3, "Charlie");
    // Only the second host names its port, so the first is reached through -p and the third
    // through the carried 5000.
    ProcResult r = run({"list", "-p", "4000", a.addr(), b.addr() + ":5000", c.addr()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Rows follow the order of the hosts on the command line. The server addresses differ in
    // length, so they are padded to the 15-character column.
    EXPECT_EQ(r.out, kHostsHeader +
                         padded(a.addr(), 15) + " | 1          | Alpha                |                \n" +
                         padded(b.addr(), 15) + " | 2          | Bravo                | 10.1.2.3       \n" +
                         padded(c.addr(), 15) + " | 1.4        | Charlie              |                \n");
}

// The device path "1-1" is expected as port "1", in the same form as the plain path "3".
TEST_F(ListLive, OneHostAndAnUnreachableServer) {
    UsbSrvSim a;
    ASSERT_TRUE(a.ok()) << a.error();
    a.addDevice("1-1", 1, 2, 3, "Old scheme");
    a.addDevice("3", 1, 3, 2, "Held", "192.168.100.200");
    std::string host = a.addr() + ":" + std::to_string(a.port());

    ProcResult one = run({"list", host});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, kOneHostHeader +
                           "1          | Old scheme           |                \n"
                           "3          | Held                 | 192.168.100.200\n");

    // Nothing listens at the second address.
    std::string nobody = uniqueLoopbackAddress();
    // The unreachable server comes first to show that the hosts after it are still asked. Both
    // hosts name their port, so 4000 does not carry over to the simulated server.
    ProcResult several = run({"list", nobody + ":4000", host});
    EXPECT_EQ(several.status, 0) << several.err;
    EXPECT_EQ(several.err, "ERR: Get error from daemon: Could not reach usb server " + nobody +
                               ":4000! Perhaps the network port is wrong?\n");
    // The server column depends on how many hosts were given, not on how many answered: two were
    // asked, one replied, and the wider table is still used.
    EXPECT_EQ(several.out, kHostsHeader +
                               padded(a.addr(), 15) + " | 1          | Old scheme           |                \n" +
                               padded(a.addr(), 15) + " | 3          | Held                 | 192.168.100.200\n");
}

} // namespace
