// What the five user commands share: option parsing, usage errors, host arguments and the
// exchange with the daemon, each command run as a process of the test variant.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "user_cmd_harness.h"

namespace {

// Runs plug, list, scan, status and unplug as separate processes and compares their exit status,
// standard output and standard error with the expected text. Tests that need an exchange start a
// FakeDaemon with a fixed answer below the fixture's root, run the commands one after another and
// then read the recorded requests in the order they came. Status 22 goes with a usage error, where
// the command's help appears on standard output; 255 goes with an ERR line on standard error. kBin
// is the prefix the program puts before its usage errors.
const std::string kBin = KVP_TEST_BIN;

// The PLUG request the fake daemon received: its TCP port and reset time fields.
uint16_t plugPort(const std::string &req) { return *reinterpret_cast<const uint16_t *>(&req[10]); }
// Offsets count from the start of the packet, header included: the server address fills bytes 6 to
// 9, the port follows at 10 and the reset time at 12. Neither reader checks the length, so the
// request must hold at least 16 bytes. Values are read in host byte order, without conversion.
uint32_t plugResetMs(const std::string &req) {
    return *reinterpret_cast<const uint32_t *>(&req[12]);
}

using UserFrame = UserCommandTest;

// No daemon runs here, so a command that went on past -h to connect would end with 255 instead of
// 0.
TEST_F(UserFrame, HelpAfterAValidOptionEndsAtOnce) {
    // -h wins over anything that would be checked later: missing or wrong arguments.
    const std::vector<std::vector<std::string>> cases = {
        {"plug", "-v", "-h"},
        {"plug", "-b", "-p", "80", "-h", "not a host"},
        {"list", "-p", "4000", "-h"},
        {"unplug", "-r", "5", "-h", "1.2.3"},
        {"scan", "-v", "-h", "a", "b"},
        {"status", "-v", "-h", "extra"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        ProcResult r = run(args);
        ProcResult help = run({args[0], "-h"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, help.out);
        EXPECT_EQ(r.err, "");
        // Two empty or equally wrong outputs would also compare equal; looking for the heading
        // with the command's own name rules that out.
        EXPECT_NE(help.out.find("Help for 'kv-usb-porthauler-test " + args[0]), std::string::npos);
    }
}

// Options are handled from left to right: the 0 is refused before -h is reached, so the status is
// 22 rather than 0, although the help is still printed.
TEST_F(UserFrame, HelpAfterAnOutOfRangeValueNeverTakesEffect) {
    ProcResult r = run({"plug", "-p", "0", "-h"});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, kBin + ": value '0' for option p is out of range [1-65535]: Invalid argument\n");
    EXPECT_EQ(r.out, run({"plug", "-h"}).out);
}

// Both mistakes give two lines: one from getopt, then the program's own, which shows the '?' that
// getopt returns for either. The plug case also shows that options are still parsed after the host
// and port arguments.
TEST_F(UserFrame, UnknownOptionOrMissingValueIsAUsageError) {
    struct Case {
        std::vector<std::string> args;
        std::string getopt_line;
    };
    const std::vector<Case> cases = {
        {{"status", "-x"}, "status: invalid option -- 'x'\n"},
        {{"scan", "-p", "80"}, "scan: invalid option -- 'p'\n"},
        {{"unplug", "-p", "80", "all"}, "unplug: invalid option -- 'p'\n"},
        {{"plug", "10.0.0.1", "2", "-p"}, "plug: option requires an argument -- 'p'\n"},
        {{"list", "-b", "10.0.0.1"}, "list: invalid option -- 'b'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ProcResult r = run(c.args);
        EXPECT_EQ(r.status, 22);
        EXPECT_EQ(r.err, c.getopt_line + kBin + ": ?: Invalid argument\n");
        EXPECT_EQ(r.out, run({c.args[0], "-h"}).out);
    }
}

TEST_F(UserFrame, OptionValuesOutOfRangeAreRefused) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Most values sit just past a limit or would become valid in fewer bits: 4294967376 is 2^32 +
    // 80 and 4294967297 is 2^32 + 1, so 32 bits would leave 80 and 1. '-5' is the value of -p, not
    // an option, because getopt takes the next argument whatever it begins with.
    const std::vector<Case> cases = {
        {{"plug", "-p", "0", "10.0.0.1", "2"}, "value '0' for option p is out of range [1-65535]"},
        {{"plug", "-p", "65536", "10.0.0.1", "2"},
         "value '65536' for option p is out of range [1-65535]"},
        {{"list", "-p", "abc", "10.0.0.1"}, "value 'abc' for option p is out of range [1-65535]"},
        // Would wrap to port 80 if it were narrowed before the range test.
        {{"list", "-p", "65616", "10.0.0.1"},
         "value '65616' for option p is out of range [1-65535]"},
        {{"list", "-p", "4294967376", "10.0.0.1"},
         "value '4294967376' for option p is out of range [1-65535]"},
        {{"plug", "-p", "-5", "10.0.0.1", "2"}, "value '-5' for option p is out of range [1-65535]"},
        {{"plug", "-r", "61", "10.0.0.1", "2"}, "value '61' for option r is out of range [1-60]"},
        {{"unplug", "-r", "0", "all"}, "value '0' for option r is out of range [1-60]"},
        {{"unplug", "-r", "4294967297", "all"},
         "value '4294967297' for option r is out of range [1-60]"},
    };
    // This daemon would answer, so the empty request list at the end shows that each value was
    // refused before anything was sent.
    FakeDaemon daemon(root.dir(), wire::textAnswer(7, ""));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        ProcResult r = run(c.args);
        EXPECT_EQ(r.status, 22);
        EXPECT_EQ(r.err, kBin + ": " + c.message + ": Invalid argument\n");
        EXPECT_EQ(r.out, run({c.args[0], "-h"}).out);
    }
    EXPECT_TRUE(daemon.requests().empty());
}

// Trailing letters are dropped, so '80abc' gives 80, whereas 'abc' without a leading digit is
// refused. The values 1, 60 and 65535 show that the limits themselves are accepted.
TEST_F(UserFrame, OptionValuesTakeTheirLeadingDigits) {
    FakeDaemon daemon(root.dir(), wire::textAnswer(7, ""));
    ASSERT_EQ(run({"plug", "-p", "80abc", "-r", "60", "10.0.0.1", "2"}).status, 0);
    ASSERT_EQ(run({"plug", "-p", "1", "-p", "65535", "-r", "1", "10.0.0.1", "2"}).status, 0);
    auto reqs = daemon.requests();
    // Must stop the test on a mismatch, since the lines below index both requests.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(plugPort(reqs[0]), 80);
    // The value of -r is sent multiplied by 1000: 60 becomes 60000.
    EXPECT_EQ(plugResetMs(reqs[0]), 60000u);
    // A repeated option replaces the earlier value.
    EXPECT_EQ(plugPort(reqs[1]), 65535);
    EXPECT_EQ(plugResetMs(reqs[1]), 1000u);
}

// The arguments are valid, so each command gets as far as connecting. The exact comparison also
// shows that nothing more is printed without -v.
TEST_F(UserFrame, NoDaemonRunning) {
    const std::vector<std::vector<std::string>> failing = {
        {"plug", "10.0.0.1", "2"}, {"list", "10.0.0.1"}, {"scan"}, {"status"}, {"unplug", "all"}};
    for (const auto &args : failing) {
        SCOPED_TRACE(args[0]);
        ProcResult r = run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "ERR: Could not connect to daemon\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(UserFrame, VerboseNoDaemonNamesTheSocket) {
    ProcResult r = run({"status", "-v"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("/tmp/.kv-usb-porthauler-client.socket"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ERR: Could not connect to daemon\n"), std::string::npos);
}

// The empty optional makes the daemon end the connection without a reply. status runs outside the
// loop because it adds a second error line of its own.
TEST_F(UserFrame, DaemonClosesWithoutAnswering) {
    FakeDaemon daemon(root.dir(),
                      [](int, const std::string &) { return std::optional<std::string>(); });
    const std::vector<std::vector<std::string>> failing = {
        {"plug", "10.0.0.1", "2"}, {"list", "10.0.0.1"}, {"scan"}, {"unplug", "all"}};
    for (const auto &args : failing) {
        SCOPED_TRACE(args[0]);
        ProcResult r = run(args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "ERR: Communicationerror while receive answer from daemon\n");
    }
    ProcResult status = run({"status"});
    EXPECT_EQ(status.status, 255);
    EXPECT_EQ(status.err, "ERR: Communicationerror while receive answer from daemon\n"
                          "ERR: Unable to get device status from daemon\n");
    // Four commands from the loop plus status: the requests did arrive, so it is the receive that
    // failed.
    EXPECT_EQ(daemon.requests().size(), 5u);
}

TEST_F(UserFrame, VerboseExchangeMessages) {
    FakeDaemon daemon(root.dir(), wire::textAnswer(7, ""));
    ProcResult r = run({"plug", "-v", "10.0.0.1", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "INFO: Connect successfully to daemon\n"
                     "INFO: Send command successfully\n"
                     "INFO: Get pkg successfully\n");
}

// unplug is left out because packet 10 is its own answer kind, which it would not treat as
// unexpected.
TEST_F(UserFrame, ErrorAnswerAndUnexpectedPacket) {
    struct Case {
        std::string answer;
        std::string err;
    };
    // Text from the daemon is never a format: the percent signs come out as they went in.
    const std::vector<Case> cases = {
        {wire::textAnswer(8, "Could not connect to usb server %s %n"),
         "ERR: Get error from daemon: Could not connect to usb server %s %n\n"},
        {wire::textAnswer(10, "Unplug 1 connections successfully"),
         "ERR: Received unexpected packed from daemon!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        // The answer is fixed at construction, so each case needs its own daemon; the previous one
        // is destroyed at the end of its round, before the next starts on the same root.
        FakeDaemon daemon(root.dir(), c.answer);
        for (const char *cmd : {"plug", "list", "scan", "status"}) {
            SCOPED_TRACE(cmd);
            std::vector<std::string> args = {cmd};
            // plug and list get arguments that pass their checks, so that they reach the exchange.
            if (std::string(cmd) == "plug") args = {cmd, "10.0.0.1", "2"};
            if (std::string(cmd) == "list") args = {cmd, "10.0.0.1"};
            ProcResult r = run(args);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST_F(UserFrame, AnswerWhoseCountDoesNotMatchItsLengthIsAFailedReceive) {
    // Two records announced, one sent.
    std::string answer = wire::packet(9, wire::u16(0) + wire::u16(2) + wire::connInfo({}));
    FakeDaemon daemon(root.dir(), answer);
    ProcResult r = run({"status"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("ERR: Communicationerror while receive answer from daemon\n"
                         "ERR: Unable to get device status from daemon\n"),
              std::string::npos)
        << r.err;
    // The one record that did arrive is not shown either.
    EXPECT_EQ(r.out, "");
}

// The port in the host argument wins whether -p stands before or after it; the third run shows
// that -p counts when the host has no port part.
TEST_F(UserFrame, PortOfTheHostArgumentOverridesOptionP) {
    FakeDaemon daemon(root.dir(), wire::textAnswer(7, ""));
    ASSERT_EQ(run({"plug", "-p", "4000", "10.0.0.1:5000", "2"}).status, 0);
    ASSERT_EQ(run({"plug", "10.0.0.1:5000", "-p", "4000", "2"}).status, 0);
    ASSERT_EQ(run({"plug", "-p", "4000", "10.0.0.1", "2"}).status, 0);
    auto reqs = daemon.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(plugPort(reqs[0]), 5000);
    EXPECT_EQ(plugPort(reqs[1]), 5000);
    EXPECT_EQ(plugPort(reqs[2]), 4000);
}

TEST_F(UserFrame, HostArgumentRefusals) {
    FakeDaemon daemon(root.dir(), wire::textAnswer(7, ""));
    // A short name with a port part reaches name resolution whole.
    ProcResult srv = run({"plug", "srv:80", "2"});
    EXPECT_EQ(srv.status, 22);
    // The refusal text ends with a newline of its own, so the appended ': Invalid argument' starts
    // a third line.
    EXPECT_EQ(srv.err, "ERR: Invalid character ':' in hostname 'srv:80'\n" + kBin +
                           ": Invalid value for argument <host>! Could not resolve host "
                           "'srv:80'\n: Invalid argument\n");
    EXPECT_EQ(srv.out, run({"plug", "-h"}).out);

    // Dotted form, but no address: refused without the help.
    ProcResult bad = run({"plug", "300.1.1.1", "2"});
    EXPECT_EQ(bad.status, 255);
    EXPECT_EQ(bad.err, "ERR: '300.1.1.1' is no valid ip address\n");
    EXPECT_EQ(bad.out, "");

    // A port part that is not a number: the list help and 22.
    ProcResult port = run({"list", "10.0.0.1:70000"});
    EXPECT_EQ(port.status, 22);
    // The message names 'network port' instead of an option, because the value came from the host
    // argument.
    EXPECT_EQ(port.err,
              kBin + ": value '70000' for network port is out of range [1-65535]: Invalid argument\n");
    EXPECT_EQ(port.out, run({"list", "-h"}).out);

    EXPECT_TRUE(daemon.requests().empty());
}

// The command resolves the name itself and the request carries only the four address bytes, so the
// test needs localhost to resolve to 127.0.0.1.
TEST_F(UserFrame, HostNameIsSentAsItsAddress) {
    FakeDaemon daemon(root.dir(), wire::textAnswer(7, ""));
    ASSERT_EQ(run({"plug", "localhost:4000", "2"}).status, 0);
    auto reqs = daemon.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // "localhost" has 9 characters, so its port part is split off as well.
    EXPECT_EQ(reqs[0].substr(6, 4), wire::ip("127.0.0.1"));
    EXPECT_EQ(plugPort(reqs[0]), 4000);
}

} // namespace
