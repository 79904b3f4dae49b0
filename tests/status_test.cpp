// The status command against a scripted daemon: the request, the table with its state and
// speed texts, and the failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "user_cmd_harness.h"
#include "usbsrv_sim.h"

namespace {

const std::string kBin = KVP_TEST_BIN;
// The rows expected below pad their cells to 15 characters for the host, 8 for the port, 20 for
// the name, 5 for the speed and 10 for the status. Longer text is printed whole and pushes the
// rest of its row to the right.
const std::string kHeader = "Host            | USB port | Device name          | Speed | Status\n" +
                            std::string(71, '-') + "\n";

// The eight slots of an idle daemon: zero records that carry only their id.
std::vector<std::string> idleSlots() {
    // The record with a given id sits at index id - 1, which is how TableRows picks the entry to
    // replace: slots[3] holds id 4.
    std::vector<std::string> slots;
    for (uint16_t id = 1; id <= 8; ++id) {
        wire::ConnInfo c;
        c.id = id;
        slots.push_back(wire::connInfo(c));
    }
    return slots;
}

using Status = UserCommandTest;

TEST_F(Status, Help) {
    ProcResult r = run({"status", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expectedHelp("status [command-options]",
                                  "Show all remote USB devices which are plugged to your local "
                                  "computer.",
                                  "\n"
                                  "  [command-options]:\n"
                                  "    -h - Print this help\n"
                                  "    -v - Print verbose output\n"));
    EXPECT_EQ(r.err, "");
}

TEST_F(Status, IdleDaemonPrintsHeaderAndDashesOnly) {
    // Eight records arrive but no row is expected, so the client itself has to leave out idle
    // slots.
    FakeDaemon daemon(root.dir(), wire::countedAnswer(9, idleSlots()));
    ProcResult r = run({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHeader);
    EXPECT_EQ(r.err, "");
    auto reqs = daemon.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The length 6 is given because the request contains zero bytes: without it the string would
    // end after \x04. The assertion above keeps reqs[0] from being read when no request arrived.
    EXPECT_EQ(reqs[0], std::string("\x04\x00\x02\x00\x00\x00", 6));
}

TEST_F(Status, TableRows) {
    // The values are id, host, TCP port, device name, state, last error, USB path and speed code.
    // State 5 reads as Working and speed 3 as (hs).
    wire::ConnInfo working{1, "10.0.0.1", 32032, "Flash Drive", 5, "", {2}, 3};
    // In state 2 the last error follows the state text in parentheses. The path {1, 2} is joined
    // with a dot to 1.2.
    wire::ConnInfo retrying{2, "10.0.0.2", 32032, "Keyboard", 2, "Could not connect to usb server",
                            {1, 2}, 1};
    // Five three-digit levels and four dots make 19 characters, well past the 8 of the port
    // column, and none may be cut.
    wire::ConnInfo deep{4, "192.168.100.200", 32032, "Deep device", 4, "",
                        {255, 254, 253, 252, 251}, 5};
    // State 9 has no text of its own and falls back to Unknown, as speed 0 does to Unkn. The
    // 48-character name must also survive uncut.
    wire::ConnInfo unknown{5, "10.0.0.3", 32032, std::string(48, 'N'), 9, "", {3}, 0};
    // The zero address and the empty path leave their cells blank, yet the row is printed: a blank
    // host is not what marks a slot as idle.
    wire::ConnInfo nohost{7, "0.0.0.0", 0, "", 1, "", {}, 4};
    std::vector<std::string> slots = idleSlots();
    // Ids 3, 6 and 8 stay idle, and the five rows are expected in slot order with no gap for them.
    slots[0] = wire::connInfo(working);
    slots[1] = wire::connInfo(retrying);
    slots[3] = wire::connInfo(deep);
    slots[4] = wire::connInfo(unknown);
    slots[6] = wire::connInfo(nohost);
    FakeDaemon daemon(root.dir(), wire::countedAnswer(9, slots));
    ProcResult r = run({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              kHeader +
                  "10.0.0.1        | 2        | Flash Drive          | (hs)  | Working   \n"
                  "10.0.0.2        | 1.2      | Keyboard             | (ls)  | Connecting to usb "
                  "server (Could not connect to usb server)\n"
                  "192.168.100.200 | 255.254.253.252.251 | Deep device          | (ss)  | Attach "
                  "usb device to local vhci driver\n"
                  "10.0.0.3        | 3        | " +
                  std::string(48, 'N') +
                  " | Unkn  | Unknown   \n"
                  "                |          |                      | Unkn  | Initializing\n");
}

TEST_F(Status, SpeedTexts) {
    // Codes 5 and 6 share one text, while 4, although it lies between known codes, reads Unkn. The
    // nine entries make nine records, one more than idleSlots() builds, and all nine must appear.
    const std::vector<std::pair<uint8_t, std::string>> speeds = {
        {0, "Unkn"}, {1, "(ls)"}, {2, "(fs)"}, {3, "(hs)"}, {4, "Unkn"},
        {5, "(ss)"}, {6, "(ss)"}, {7, "Unkn"}, {255, "Unkn"}};
    std::vector<std::string> slots;
    std::string rows;
    uint16_t id = 1;
    for (const auto &[speed, text] : speeds) {
        wire::ConnInfo c{id++, "10.0.0.1", 32032, "Dev", 5, "", {1}, speed};
        slots.push_back(wire::connInfo(c));
        // Each speed text has four characters, so one of the two spaces after it pads the cell to
        // five and the other belongs to the separator.
        rows += "10.0.0.1        | 1        | Dev                  | " + text + "  | Working   \n";
    }
    FakeDaemon daemon(root.dir(), wire::countedAnswer(9, slots));
    ProcResult r = run({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHeader + rows);
}

TEST_F(Status, TextsOfTheDaemonAreNotFormats) {
    // Used as a printf format, these texts would make %s read and %n write through arguments that
    // were not passed. State 2 is chosen so that the last error is printed as well as the name.
    wire::ConnInfo c{1, "10.0.0.1", 32032, "%s%n%x", 2, "%s%n", {1}, 2};
    FakeDaemon daemon(root.dir(), wire::countedAnswer(9, {wire::connInfo(c)}));
    ProcResult r = run({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHeader + "10.0.0.1        | 1        | %s%n%x               | (fs)  | "
                               "Connecting to usb server (%s%n)\n");
}

TEST_F(Status, ArgumentIsAUsageError) {
    ProcResult r = run({"status", "10.0.0.1"});
    // 22 is EINVAL on Linux, whose message text closes the error line. The full help goes to
    // stdout, and no daemon has to answer for this.
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, kBin + ": Unexpected argument 10.0.0.1\n: Invalid argument\n");
    EXPECT_EQ(r.out, run({"status", "-h"}).out);
}

TEST_F(Status, ErrorAnswer) {
    FakeDaemon daemon(root.dir(),
                      wire::textAnswer(8, "Could not get information about connection state"));
    // The verbose lines show that connecting, sending and receiving all succeeded, so the failure
    // comes from the content of the answer. Stdout stays empty: not even the table header is
    // printed.
    ProcResult r = run({"status", "-v"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "INFO: Connect successfully to daemon\n"
                     "INFO: Send command successfully\n"
                     "INFO: Get pkg successfully\n"
                     "ERR: Get error from daemon: Could not get information about connection "
                     "state\n");
    EXPECT_EQ(r.out, "");
}

} // namespace

namespace {

using StatusLive = LiveCommandTest;

TEST_F(StatusLive, IdleDaemon) {
    ProcResult r = run({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kHeader);
    EXPECT_EQ(r.err, "");
}

TEST_F(StatusLive, RetryingConnectionShowsItsLastError) {
    UsbSrvSim sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    std::string host = sim.addr() + ":" + std::to_string(sim.port());
    // The simulator has no devices, so port 3 cannot be found. Without -b, plug still exits with
    // 0, and the failure shows up later, in the status table.
    ProcResult plug = run({"plug", host, "3"});
    ASSERT_EQ(plug.status, 0) << plug.err;
    std::string row = padded(sim.addr(), 15) + " | 3        |                      | Unkn  | "
                      "Connecting to usb server (Usb device not found)\n";
    std::string table;
    // The error appears only after an attempt has failed, hence the polling. The comparison after
    // it also rules out any row besides the expected one.
    EXPECT_TRUE(waitStatus(row, 15, &table)) << table;
    EXPECT_EQ(table, kHeader + row);
}

TEST_F(StatusLive, WorkingDevicesWithTheirSpeedsAndPaths) {
    UsbSrvSim sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    // Server speed codes 1 low, 2 full, 3 high, 4 super; a path of five three-digit levels.
    sim.addDevice("1", 1, 2, 1, "Mouse");
    sim.addDevice("2", 1, 3, 2, "Keyboard");
    sim.addDevice("3", 1, 4, 3, "Flash drive");
    // Super speed is 4 on the server's side but 5 in the daemon's records. Passed on unconverted,
    // the 4 would be shown as Unkn, as SpeedTexts expects.
    sim.addDevice("101.102.103.104.105", 2, 5, 4, "Disk behind hubs");
    std::string host = sim.addr() + ":" + std::to_string(sim.port());
    for (const char *port : {"1", "2", "3", "101.102.103.104.105"}) {
        // The table is read once below, without polling, so the test depends on plug -b returning
        // only when its device is working.
        ProcResult r = run({"plug", "-b", host, port});
        ASSERT_EQ(r.status, 0) << port << ": " << r.err;
    }
    std::string ip = padded(sim.addr(), 15);
    std::string expected = kHeader +
                           ip + " | 1        | Mouse                | (ls)  | Working   \n" +
                           ip + " | 2        | Keyboard             | (fs)  | Working   \n" +
                           ip + " | 3        | Flash drive          | (hs)  | Working   \n" +
                           ip + " | 101.102.103.104.105 | Disk behind hubs     | (ss)  | Working   \n";
    ProcResult status = run({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, expected);
}

} // namespace
