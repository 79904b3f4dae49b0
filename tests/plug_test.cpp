// The plug command against a scripted daemon: the PLUG request it sends, the answers it
// reports and the wait of -b for the Working state.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "user_cmd_harness.h"
#include "usbsrv_sim.h"

namespace {

// Runs the plug command as a process and compares its exit status, its output and the requests it
// sends. In the first half a fake daemon records the requests and gives prepared answers, so
// argument parsing, request bytes and the polling of -b can be tested byte for byte. The second
// half puts a daemon and a simulated USB server behind the command, to show that the same options
// take effect there. A plain plug ends after the daemon's first answer, while -b goes on with
// STATUS requests until the device is Working or ten polls have passed.
const std::string kBin = KVP_TEST_BIN;
// The explicit length is needed because of the zero bytes; without it the string would end after
// its first character.
const std::string kStatusRequest("\x04\x00\x02\x00\x00\x00", 6);

// A PLUG request as the byte table lays it out.
std::string plugRequest(uint16_t flags, const char *ip, uint16_t port, uint32_t reset_ms,
                        const std::vector<uint8_t> &path) {
    // Each level becomes one byte, so port 1.2.3 is sent as the count 3 followed by the bytes 1, 2
    // and 3.
    std::string levels(path.begin(), path.end());
    return wire::packet(0, wire::u16(flags) + wire::ip(ip) + wire::u16(port) + wire::u32(reset_ms) +
                               wire::u8(static_cast<uint8_t>(path.size())) + levels);
}

std::string statusAnswer(const std::vector<wire::ConnInfo> &conns) {
    std::vector<std::string> records;
    for (const auto &c : conns) records.push_back(wire::connInfo(c));
    return wire::countedAnswer(9, records);
}

// Answers the PLUG with an empty PLUG_RESP, then each STATUS with polls[i] (the last one
// repeated).
FakeDaemon::Responder plugThenPolls(std::vector<std::string> polls) {
    // The answers are captured by value because the responder is called long after this function
    // has returned. Index 0 is the PLUG, so request 1 gets polls[0]; with two polls, request 3
    // gives min(2, 1) = 1 and repeats the last. The list must not be empty, or size() - 1 would
    // wrap around.
    return [polls](int index, const std::string &) -> std::optional<std::string> {
        if (index == 0) return wire::textAnswer(7, "");
        size_t i = std::min(static_cast<size_t>(index - 1), polls.size() - 1);
        return polls[i];
    };
}

using Plug = UserCommandTest;

TEST_F(Plug, Help) {
    ProcResult r = run({"plug", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              expectedHelp("plug [command-options] <host[:<port>]> <USB port>",
                           "Plug an USB device from a remote USB server.",
                           "\n"
                           "  [command-options]:\n"
                           "    -h - Print this help\n"
                           "    -p <port> - Use USB Server network port <port> for communication\n"
                           "    -v - Print verbose output\n"
                           "    -r <s> - Do port reset on usb connection error\n"
                           "    -b - Try to plug only once and block until get response\n"
                           "  <host>:\n"
                           "    IP address or hostname of the USB server\n"
                           "  <USB port>:\n"
                           "    USB port number of the attached USB device (e.g. '2' or '2.3')\n"));
}

TEST_F(Plug, RequestBytes) {
    struct Case {
        std::vector<std::string> args;
        std::string request;
    };
    // The option -r counts seconds and the request milliseconds, so "-r 5" gives 5 * 1000 = 5000.
    // In the third case the port is 5000 as well, but that one comes from the part after the
    // colon.
    const std::vector<Case> cases = {
        // No port given: port 0 lets the daemon find it.
        {{"plug", "10.0.0.1", "2"}, plugRequest(0, "10.0.0.1", 0, 0, {2})},
        {{"plug", "-p", "4000", "192.168.1.10", "1.2.3"},
         plugRequest(0, "192.168.1.10", 4000, 0, {1, 2, 3})},
        {{"plug", "-r", "5", "10.0.0.1:5000", "2"}, plugRequest(0, "10.0.0.1", 5000, 5000, {2})},
        {{"plug", "10.0.0.1", "1.2.3.4.5"}, plugRequest(0, "10.0.0.1", 0, 0, {1, 2, 3, 4, 5})},
        // Leading zeros are allowed; a third argument is ignored.
        {{"plug", "10.0.0.1", "01.002", "extra"}, plugRequest(0, "10.0.0.1", 0, 0, {1, 2})},
    };
    // One daemon serves all the cases, so its record holds their requests in order and is compared
    // once at the end.
    FakeDaemon daemon(root.dir(), wire::textAnswer(7, ""));
    for (const auto &c : cases) {
        ProcResult r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Without -v a successful plug prints nothing at all, which scripts can rely on.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
    }
    std::vector<std::string> expected;
    for (const auto &c : cases) expected.push_back(c.request);
    expectRequests(daemon, expected);
}

TEST_F(Plug, ArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Lines that begin with the program path are the usage errors; the ERR and WARN lines around
    // them are logged separately. A level of 0 is refused because 0 marks the end of a path, and a
    // sixth level because a path holds five.
    const std::vector<Case> cases = {
        {{"plug"}, kBin + ": Expected argument <host>\n: Invalid argument\n"},
        {{"plug", "10.0.0.1"}, kBin + ": Expected argument <usbdevice>\n: Invalid argument\n"},
        {{"plug", "10.0.0.1", "1.0"},
         "ERR: 0 is not allowed in usb device port!\nWARN: Invalid port 1.0 for usb device\n" +
             kBin +
             ": Invalid argument '1.0' for <usbdevice> - : Invalid argument\n"
             "ERR: <usbdevice> must be a string like \"2\" or \"1.2.3\"\n"},
        {{"plug", "10.0.0.1", "1.2.3.4.5.6"},
         "WARN: Invalid port 1.2.3.4.5.6 for usb device\n" + kBin +
             ": Invalid argument '1.2.3.4.5.6' for <usbdevice> - : Invalid argument\n"
             "ERR: <usbdevice> must be a string like \"2\" or \"1.2.3\"\n"},
        // 300 would name port 44 if cut to a byte.
        {{"plug", "10.0.0.1", "300"},
         "WARN: Invalid port 300 for usb device\n" + kBin +
             ": Invalid argument '300' for <usbdevice> - : Invalid argument\n"
             "ERR: <usbdevice> must be a string like \"2\" or \"1.2.3\"\n"},
        {{"plug", "10.0.0.1:8o", "2"},
         kBin + ": only digits are allowed for network port! Invalid character 'o' found in "
                "'8o': Invalid argument\n"},
    };
    FakeDaemon daemon(root.dir(), wire::textAnswer(7, ""));
    // Taken from the command itself, so this test needs no second copy of the text that the Help
    // test checks.
    std::string help = run({"plug", "-h"}).out;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        ProcResult r = run(c.args);
        EXPECT_EQ(r.status, 22);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, help);
    }
    // The arguments are checked before anything is sent, so a bad call has no effect on the
    // daemon.
    EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(Plug, ResetTimeBehindAHubIsRefusedWithoutHelp) {
    FakeDaemon daemon(root.dir(), wire::textAnswer(7, ""));
    // Path 1.2 has two levels, which means a device behind a hub. The same option with the single
    // level 2 is accepted in RequestBytes.
    ProcResult r = run({"plug", "-r", "5", "10.0.0.1", "1.2"});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, "ERR: The port power peset on failure feature is currently not supported "
                     "for usb devices at external hubs! Please remove option '-r'\n");
    // The arguments are well formed here and only their combination is refused, so the help is not
    // printed as it is for a malformed argument, though the status is 22 in both cases.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(Plug, AnswerTexts) {
    struct Case {
        std::vector<std::string> args;
        std::string answer;
        int status;
        std::string err;
    };
    const std::string busy = "Usb device already plugged by other client";
    // The outcome depends on the kind of answer and on -b. Text in a kind 7 answer is only a
    // warning for a plain plug, which ends with 0 because the daemon keeps trying, but an error
    // for -b. Kind 8 is an error either way. The text with percent signs must come out unchanged,
    // so it may not be used as a format.
    const std::vector<Case> cases = {
        {{"plug", "10.0.0.1", "2"}, wire::textAnswer(7, ""), 0, ""},
        {{"plug", "10.0.0.1", "2"}, wire::textAnswer(7, "Usb device not found at usb server"), 0,
         "WARN: Usb device not found at usb server\n"
         "INFO: The device will be automatically plugged when it becomes available\n"},
        {{"plug", "10.0.0.1", "2"}, wire::textAnswer(7, "50% %s%n"), 0,
         "WARN: 50% %s%n\n"
         "INFO: The device will be automatically plugged when it becomes available\n"},
        {{"plug", "-b", "10.0.0.1", "2"}, wire::textAnswer(7, busy), 255, "ERR: " + busy + "\n"},
        {{"plug", "-b", "10.0.0.1", "2"}, wire::textAnswer(8, busy), 255,
         "ERR: Get error from daemon: " + busy + "\n"},
        {{"plug", "10.0.0.1", "2"}, wire::textAnswer(8, "Usb device is already localy connected"),
         255, "ERR: Get error from daemon: Usb device is already localy connected\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        // The answer is fixed when the daemon is built, so each case gets a new one; the previous
        // daemon is gone by the end of its round.
        FakeDaemon daemon(root.dir(), c.answer);
        ProcResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        auto reqs = daemon.requests();
        // One request also for -b: a refusal in the first answer ends the command before any
        // STATUS is sent. The check is fatal because reqs[0] is read next.
        ASSERT_EQ(reqs.size(), 1u);
        // The flags follow the 4 header bytes, and 2 is the bit set by -b.
        EXPECT_EQ(reqs[0].substr(4, 2), wire::u16(c.args[1] == "-b" ? 2 : 0));
    }
}

TEST_F(Plug, BlockWaitsForTheWorkingRecordOfTheDevice) {
    struct Case {
        std::string device;
        wire::ConnInfo record;
    };
    // In these records the fifth value is the state, and 5 means Working. A record is recognised
    // by server address and path.
    const std::vector<Case> cases = {
        {"2", {3, "10.0.0.1", 32032, "Dev", 5, "", {2}, 3}},
        // The record's TCP port is not compared.
        {"1.3", {1, "10.0.0.1", 4444, "Dev", 5, "", {1, 3}, 3}},
        // A path of five levels has no terminating byte.
        {"1.2.3.4.5", {8, "10.0.0.1", 32032, "Dev", 5, "", {1, 2, 3, 4, 5}, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        // A copy of the final record that differs only in its state, so the command may stop at
        // the second poll because of the state and nothing else.
        wire::ConnInfo connecting = c.record;
        connecting.state = 2;
        FakeDaemon daemon(root.dir(),
                          plugThenPolls({statusAnswer({connecting}), statusAnswer({c.record})}));
        ProcResult r = run({"plug", "-b", "-v", "10.0.0.1", c.device});
        EXPECT_EQ(r.status, 0);
        // The first "Send command successfully" belongs to the PLUG and the last two to the polls.
        // A poll's answer is not announced, so "Get pkg successfully" appears once.
        EXPECT_EQ(r.err, "INFO: Connect successfully to daemon\n"
                         "INFO: Send command successfully\n"
                         "INFO: Get pkg successfully\n"
                         "INFO: Wait for working state...\n"
                         "INFO: Send command successfully\n"
                         "INFO: Send command successfully\n");
        auto reqs = daemon.requests();
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(reqs[1], kStatusRequest);
        EXPECT_EQ(reqs[2], kStatusRequest);
    }
}

TEST_F(Plug, BlockTimesOutAfterTenPolls) {
    // None of these is the requested device 10.0.0.1 at port 1: a Working device behind
    // the same hub (1.3), the same port at another server, the device itself not yet
    // Working, a zero address; one poll answers with a packet of another kind.
    std::string others =
        statusAnswer({{1, "10.0.0.1", 32032, "Behind hub", 5, "", {1, 3}, 3},
                      {2, "10.0.0.2", 32032, "Other server", 5, "", {1}, 3},
                      {3, "10.0.0.1", 32032, "Not yet", 3, "", {1}, 3},
                      {4, "0.0.0.0", 32032, "No address", 5, "", {1}, 3},
                      {5, "10.0.0.1", 32032, "Deeper", 5, "", {1, 2, 3, 4, 5}, 3}});
    std::vector<std::string> polls(10, others);
    // A packet of the wrong kind in the fifth poll is reported but does not end the wait; it uses
    // up one of the ten polls.
    polls[4] = wire::textAnswer(8, "Could not get information about connection state");
    FakeDaemon daemon(root.dir(), plugThenPolls(polls));
    ProcResult r = run({"plug", "-b", "-v", "10.0.0.1", "1"});
    EXPECT_EQ(r.status, 255);
    std::string expected = "INFO: Connect successfully to daemon\n"
                           "INFO: Send command successfully\n"
                           "INFO: Get pkg successfully\n"
                           "INFO: Wait for working state...\n";
    for (int i = 0; i < 10; ++i) {
        expected += "INFO: Send command successfully\n";
        // Index 4 is the poll whose answer was replaced above, so the error line must follow
        // exactly that request.
        if (i == 4) expected += "ERR: Received unexpected packed from daemon!\n";
    }
    expected += "INFO: Timeout: Working state not reached\n";
    EXPECT_EQ(r.err, expected);
    // One PLUG and ten STATUS requests.
    EXPECT_EQ(daemon.requests().size(), 11u);
}

TEST_F(Plug, BlockEndsWhenAStatusRequestFails) {
    FakeDaemon daemon(root.dir(), [](int index, const std::string &) -> std::optional<std::string> {
        if (index == 0) return wire::textAnswer(7, "");
        // No value means that the daemon gives no answer. Unlike a packet of the wrong kind, this
        // ends the wait at once.
        return std::nullopt;
    });
    ProcResult r = run({"plug", "-b", "10.0.0.1", "2"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERR: Communicationerror while receive answer from daemon\n"
                     "ERR: Unable to get device status from daemon\n");
}

// A daemon that goes away during the wait: the next status request meets a closed socket
// and fails (EPIPE) with the command's messages, never SIGPIPE.
TEST_F(Plug, BlockEndsWithAMessageWhenTheDaemonWentAway) {
    // The command inherits this disposition: the default, which ends a process on SIGPIPE.
    struct sigaction dfl {}, old {};
    // An ignored signal stays ignored across exec. If the test process had inherited that setting,
    // the command would survive the broken pipe without any effort of its own and the test would
    // prove nothing.
    dfl.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    // Declared outside the block so that the result outlives the fake daemon.
    ProcResult r;
    {
        FakeDaemon daemon(root.dir(), wire::textAnswer(7, ""), true);
        r = run({"plug", "-b", "10.0.0.1", "2"});
    }
    // Restored before the checks, so the tests that follow run with the setting they started with.
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "ERR: Broken pipe\n"
                     "ERR: Communicationerror while send to daemon\n"
                     "ERR: Unable to get device status from daemon\n");
}

} // namespace

namespace {

// Follows the warning whenever a plug without -b leaves the daemon waiting for the device.
const std::string kAutoPlug =
    "INFO: The device will be automatically plugged when it becomes available\n";

// Gives each test a simulated server with a free device at port 1 and one at port 2 that another
// client holds. Port 4 stays empty and serves as the missing device.
class PlugLive : public LiveCommandTest {
protected:
    void SetUp() override {
        LiveCommandTest::SetUp();
        // A skip or a fatal failure in the base only returns from the base's SetUp, so it has to
        // be asked for here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(sim.ok()) << sim.error();
        sim.addDevice("1", 1, 5, 3, "Free device");
        sim.addDevice("2", 1, 6, 3, "Busy device", "10.9.9.9");
        // The port is part of the argument, so the daemon can connect without looking for it
        // first.
        host = sim.addr() + ":" + std::to_string(sim.port());
    }
    UsbSrvSim sim;
    std::string host;
};

TEST_F(PlugLive, FreeBusyAndMissingDevices) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // The order matters. A refused -b leaves no connection behind, whereas a plain plug leaves one
    // even when it only warns. With the plain plugs first, the -b cases would be told that the
    // device is already connected.
    const std::vector<Case> cases = {
        {{"plug", "-b", host, "2"}, 255,
         "ERR: Get error from daemon: Usb device already plugged by other client\n"},
        {{"plug", "-b", host, "4"}, 255,
         "ERR: Get error from daemon: Usb device not found at usb server\n"},
        {{"plug", host, "1"}, 0, ""},
        {{"plug", host, "2"}, 0, "WARN: Usb device already plugged by other client\n" + kAutoPlug},
        {{"plug", host, "4"}, 0, "WARN: Usb device not found at usb server\n" + kAutoPlug},
        // Each of the three has a connection now.
        {{"plug", host, "1"}, 255, "ERR: Get error from daemon: Usb device is already localy connected\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        ProcResult r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    std::string table;
    // A plain plug returns before the device is Working, so the table is polled until the state
    // shows.
    EXPECT_TRUE(waitStatus("| Free device          | (hs)  | Working", 15, &table)) << table;
    // Only the free device was plugged at the server: the busy and the missing one were stopped by
    // the daemon's check, and the repeated plug of port 1 by its existing connection.
    EXPECT_EQ(sim.logLines("PLUG conn=").size(), 1u);
}

TEST_F(PlugLive, BlockReachesWorking) {
    ProcResult r = run({"plug", "-b", "-v", host, "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("INFO: Wait for working state...\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Timeout"), std::string::npos) << r.err;
    // Asked once and without waiting, because -b may not return with 0 before the device is
    // Working.
    ProcResult status = run({"status"});
    EXPECT_NE(status.out.find(padded(sim.addr(), 15) + " | 1        | Free device          | (hs)  | Working"),
              std::string::npos)
        << status.out;
}

TEST_F(PlugLive, BlockTimesOutWhenTheServerRefusesThePlug) {
    // The device is listed as free, so the daemon accepts the request and the failure comes later,
    // at the server. That is why the command polls to the end instead of reporting an error at
    // once as for a busy device.
    sim.fault("ack plug 2");
    ProcResult r = run({"plug", "-b", "-v", host, "1"});
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("INFO: Timeout: Working state not reached\n"), std::string::npos) << r.err;
    std::string polls = r.err;
    size_t count = 0;
    // Each search starts one character behind the last hit, so no line is counted twice.
    for (size_t at = polls.find("Send command successfully"); at != std::string::npos;
         at = polls.find("Send command successfully", at + 1))
        ++count;
    EXPECT_EQ(count, 11u) << "one PLUG and ten STATUS requests";
}

TEST_F(PlugLive, ResetTimeReachesTheServer) {
    // A refused plug makes the connection power-cycle the port with the reset time.
    sim.fault("ack plug 2");
    ProcResult r = run({"plug", "-r", "5", host, "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The command has already ended with 0 by now; the daemon does the reset on its own, hence the
    // wait for the server's log.
    ASSERT_TRUE(sim.waitForLog("RESET conn=", 20));
    auto resets = sim.logLines("RESET conn=");
    ASSERT_FALSE(resets.empty());
    // The 5 seconds of -r have become 5000 milliseconds on their way through command and daemon.
    EXPECT_NE(resets[0].find("port=1 wait=5000"), std::string::npos) << resets[0];
}

TEST_F(PlugLive, WithoutAPortTheDaemonAsksTheServer) {
    // No port in the request: the daemon finds it by discovery at the server's address.
    ProcResult r = run({"plug", "-b", sim.addr(), "1"});
    // Status 0 with -b means that the device is Working, so the port found was also the one used
    // to connect.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(sim.logLines("DISCOVERY from=").empty());
}

} // namespace
