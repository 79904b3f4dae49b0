// The unplug command against a scripted daemon: the patterns and reset time it sends, its
// refusals, and its exit status: 0 for any unplug answer, 255 when no such answer came.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "user_cmd_harness.h"
#include "usbsrv_sim.h"

namespace {

// Runs the program as a separate process and checks what it sends, prints and returns. The Unplug
// tests put FakeDaemon at the other end, so that an answer can be fixed to the byte and the
// requests compared with packets built here. UnplugLive goes the whole way instead: it first plugs
// devices of simulated USB servers, then unplugs them and counts the rows that status still
// prints.
const std::string kBin = KVP_TEST_BIN;
const std::string kResetRefusal =
    "ERR: The port power peset on failure feature is currently not supported for usb devices "
    "at external hubs! Please remove option '-r'\n";

// Builds the expected packet of type 11: a zero u16, the reset time in milliseconds, then the host
// and port patterns in fields of 16 and 20. The command line takes seconds, so "-r 5" must arrive
// as 5000.
std::string unplugRequest(uint32_t reset_ms, const std::string &host, const std::string &port) {
    return wire::packet(11, wire::u16(0) + wire::u32(reset_ms) + wire::field(host, 16) +
                                wire::field(port, 20));
}

using Unplug = UserCommandTest;

TEST_F(Unplug, Help) {
    ProcResult r = run({"unplug", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              expectedHelp("unplug [command-options] <host[:<port>]> <USB port>",
                           "Unplug remote USB device.\n"
                           "For unplug all device it is possible to run 'kv-usb-porthauler-test "
                           "unplug all'",
                           "\n"
                           "  [command-options]:\n"
                           "    -h - Print this help\n"
                           "    -p <port> - Use USB Server network port <port> for communication\n"
                           "    -v - Print verbose output\n"
                           "    -r <s> - Do port reset on usb connection error\n"
                           "  <host>:\n"
                           "    IP address or hostname of the USB server\n"
                           "  <USB port>:\n"
                           "    USB port number of the attached USB device (e.g. '2' or '2.3')\n"));
}

TEST_F(Unplug, RequestBytes) {
    struct Case {
        std::vector<std::string> args;
        std::string request;
    };
    // Patterns must arrive as typed, while a host name is resolved first: "localhost" is sent as
    // 127.0.0.1. Arguments after the port are dropped, and "all" becomes "*" for both fields.
    const std::vector<Case> cases = {
        {{"unplug", "all"}, unplugRequest(0, "*", "*")},
        // "all" needs no port pattern and skips the -r test.
        {{"unplug", "-r", "5", "all", "1.2"}, unplugRequest(5000, "*", "*")},
        {{"unplug", "10.0.0.*", "2*"}, unplugRequest(0, "10.0.0.*", "2*")},
        {{"unplug", "192.168.100.200", "255.255.255.255"},
         unplugRequest(0, "192.168.100.200", "255.255.255.255")},
        {{"unplug", "*", "1.2.3+", "ignored"}, unplugRequest(0, "*", "1.2.3+")},
        {{"unplug", "localhost", "1"}, unplugRequest(0, "127.0.0.1", "1")},
        {{"unplug", "-r", "5", "10.0.0.1", "2"}, unplugRequest(5000, "10.0.0.1", "2")},
        {{"unplug", "-r", "60", "10.0.0.1", "12"}, unplugRequest(60000, "10.0.0.1", "12")},
    };
    // One daemon serves all the runs, so its recorded requests are compared after the loop, in the
    // order of the cases.
    FakeDaemon daemon(root.dir(), wire::textAnswer(10, "Unplug 1 connections successfully"));
    for (const auto &c : cases) {
        ProcResult r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Unplug 1 connections successfully\n");
        EXPECT_EQ(r.err, "");
    }
    std::vector<std::string> expected;
    for (const auto &c : cases) expected.push_back(c.request);
    expectRequests(daemon, expected);
}

TEST_F(Unplug, Refusals) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
        // True for argument errors, which also print the full help on stdout; the refused reset
        // prints its error alone.
        bool help;
    };
    // With -r the port must be a plain number: "2.1", "2*" and "*" are refused here, while
    // RequestBytes shows "2" and "12" going through.
    const std::vector<Case> cases = {
        {{"unplug"}, kBin + ": Expected argument <host>\n: Invalid argument\n", true},
        {{"unplug", "10.0.0.1"}, kBin + ": Expected argument <usbdevice>\n: Invalid argument\n",
         true},
        // No port part: the colon makes the argument neither a pattern nor a host name.
        {{"unplug", "10.0.0.1:80", "2"},
         "ERR: First character of hostname '10.0.0.1:80' must be [a-zA-Z]!\n" + kBin +
             ": Invalid value for argument <host>! Could not resolve host '10.0.0.1:80'\n"
             ": Invalid argument\n",
         true},
        {{"unplug", "10.0.0.1", "1..2"},
         kBin + ": Invalid argument '1..2' for <usbdevice> - : Invalid argument\n"
                "ERR: <usbdevice> must be a string like \"2\" or \"1.2.3\"\n",
         true},
        {{"unplug", "-r", "5", "10.0.0.1", "2.1"}, kResetRefusal, false},
        {{"unplug", "-r", "5", "10.0.0.1", "2*"}, kResetRefusal, false},
        {{"unplug", "-r", "5", "10.0.0.1", "*"}, kResetRefusal, false},
    };
    // The daemon listens although no request is expected: a command that sent one before refusing
    // would show up in the list checked at the end.
    FakeDaemon daemon(root.dir(), wire::textAnswer(10, ""));
    std::string help = run({"unplug", "-h"}).out;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        ProcResult r = run(c.args);
        // 22 is EINVAL on Linux, the same error whose text "Invalid argument" ends the usage
        // messages.
        EXPECT_EQ(r.status, 22);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.help ? help : "");
    }
    EXPECT_TRUE(daemon.requests().empty());
}

// Any UNPLUG_RESP exits 0 with its text, also one that found nothing; no daemon, a failed
// send or receive, an error answer or another packet exit 255 with their message.
TEST_F(Unplug, AnUnplugAnswerExitsZeroAndEveryFailure255) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> answer; // nullopt: no daemon
        int status;
        std::string out;
        std::string err;
    };
    // The order matters for the two cases without a daemon: the first runs before this test has
    // started one, the later one after several have come and gone. The text "100% %s" must come
    // out unchanged, which shows that the answer is not used as a format string. An empty answer
    // prints nothing, not even a newline.
    const std::vector<Case> cases = {
        {{"unplug", "all"}, std::nullopt, 255, "", "ERR: Could not connect to daemon\n"},
        {{"unplug", "all"}, wire::textAnswer(10, "No connections for unplug found"), 0,
         "No connections for unplug found\n", ""},
        {{"unplug", "all"},
         wire::textAnswer(10, "Unplug 1 connections successfully\nUnplug failed for 2 connections"),
         0, "Unplug 1 connections successfully\nUnplug failed for 2 connections\n", ""},
        {{"unplug", "all"}, wire::textAnswer(10, "100% %s"), 0, "100% %s\n", ""},
        {{"unplug", "all"}, wire::textAnswer(10, ""), 0, "", ""},
        // The socket file of the daemon before is left, with nobody listening.
        {{"unplug", "10.0.0.1", "2"}, std::nullopt, 255, "", "ERR: Could not connect to daemon\n"},
        {{"unplug", "all"}, wire::textAnswer(8, "Internal error while get currend status"), 255,
         "", "ERR: Get error from daemon: Internal error while get currend status\n"},
        {{"unplug", "all"}, wire::textAnswer(7, ""), 255, "",
         "ERR: Received unexpected packed from daemon!\n"},
        // An answer cut short: the daemon closes within the packet.
        {{"unplug", "all"}, wire::textAnswer(10, "Unplug 1 connections successfully").substr(0, 6),
         255, "",
         "ERR: The connection was unexpected closed!\n"
         "ERR: Communicationerror while receive answer from daemon\n"},
        // An empty pattern passes the pattern tests but the request cannot carry it.
        {{"unplug", "", "2"}, wire::textAnswer(10, "x"), 255, "",
         "ERR: Communicationerror while send to daemon\n"},
        {{"unplug", "10.0.0.1", ""}, wire::textAnswer(10, "x"), 255, "",
         "ERR: Communicationerror while send to daemon\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err + c.out);
        // Declared inside the loop, so each case's daemon is gone before the next case starts.
        std::optional<FakeDaemon> daemon;
        if (c.answer) daemon.emplace(root.dir(), *c.answer, true);
        ProcResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

} // namespace

namespace {

class UnplugLive : public LiveCommandTest {
protected:
    // Plugs `port` of `server` and waits until it works.
    void plugWorking(UsbSrvSim &server, const std::string &port) {
        // A failed ASSERT leaves only this helper, not the calling test, which runs on and then
        // misses the connection in its own checks.
        ProcResult r = run({"plug", "-b", server.addr() + ":" + std::to_string(server.port()), port});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Counts the connections status lists: its lines less the two that are there without any
    // connection, so 8 lines mean 6 connections. With fewer than two lines the unsigned result
    // wraps to a huge number, which matches no expected count.
    size_t rows() {
        std::string out = run({"status"}).out;
        return static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) - 2;
    }
};

// Two servers whose addresses are not prefixes of each other (an address pattern matches
// every address it begins).
SimOptions distinctFrom(const std::string &other) {
    SimOptions o;
    for (int i = 0; i < 10; ++i) {
        o.addr = uniqueLoopbackAddress();
        if (o.addr.rfind(other, 0) != 0 && other.rfind(o.addr, 0) != 0) break;
    }
    return o;
}

TEST_F(UnplugLive, AllAndPatterns) {
    UsbSrvSim a;
    UsbSrvSim b(distinctFrom(a.addr()));
    ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
    for (UsbSrvSim *s : {&a, &b}) {
        s->addDevice("1", 1, 5, 3, "One");
        s->addDevice("2", 1, 6, 3, "Two");
        s->addDevice("2.1", 1, 7, 3, "Behind hub");
    }
    for (UsbSrvSim *s : {&a, &b})
        for (const char *port : {"1", "2", "2.1"}) plugWorking(*s, port);
    // Two servers with three ports each; the counts in the cases below start from these 6.
    ASSERT_EQ(rows(), 6u);

    struct Case {
        std::vector<std::string> args;
        std::string out;
        size_t left;
    };
    // The cases build on each other and must keep their order. Of 6 connections the first takes
    // port 2.1 of a (5 left), the second takes 2 and 2.1 of b (3 left), and port 7 matches
    // nothing. "all" then takes the remaining 1 and 2 of a and 1 of b, and a second "all" finds
    // none, which still exits 0.
    const std::vector<Case> cases = {
        {{"unplug", a.addr(), "2.1"}, "Unplug 1 connections successfully\n", 5},
        // A port pattern is a prefix: "2*" takes 2 and 2.1.
        {{"unplug", b.addr(), "2*"}, "Unplug 2 connections successfully\n", 3},
        {{"unplug", a.addr(), "7"}, "No connections for unplug found\n", 3},
        {{"unplug", "all"}, "Unplug 3 connections successfully\n", 0},
        {{"unplug", "all"}, "No connections for unplug found\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        ProcResult r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // Asks status as well, so that the number in the answer is checked against what is really
        // left.
        EXPECT_EQ(rows(), c.left);
    }
}

TEST_F(UnplugLive, HostNameAndPowerReset) {
    // A server on 127.0.0.1 itself, so that "localhost" names it; no discovery on the
    // shared address, the port is always given.
    SimOptions opts;
    opts.addr = "127.0.0.1";
    opts.discovery = false;
    UsbSrvSim sim(opts);
    ASSERT_TRUE(sim.ok()) << sim.error();
    sim.addDevice("2", 1, 5, 3, "Dev");
    plugWorking(sim, "2");
    // The name has to resolve to the address the device was plugged under, or nothing would match.
    // Port "2" is a plain number, so -r is accepted.
    ProcResult r = run({"unplug", "-r", "5", "localhost", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Unplug 1 connections successfully\n");
    // An ASSERT, because the next line takes the first log entry and needs one to exist.
    ASSERT_TRUE(sim.waitForLog("RESET conn=", 10));
    // The 5 seconds of the command line reach the server as 5000 ms.
    EXPECT_NE(sim.logLines("RESET conn=")[0].find("port=2 wait=5000"), std::string::npos);
    EXPECT_EQ(rows(), 0u);
}

} // namespace
