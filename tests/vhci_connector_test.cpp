// The vhci connector against status fixtures and the vhci_hcd stand-in.
#include "daemon/vhci_connector.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "log_capture.h"
#include "main.h"
#include "sys_paths.h"
#include "utils.h"
#include "vhci_connector_reset.h"
#include "vhci_standin.h"

namespace fs = std::filesystem;

// Expects `text` to contain `part`, and shows the whole text when it does not.
#define EXPECT_CONTAINS(text, part)                                                          \
    EXPECT_NE(std::string(text).find(part), std::string::npos) << "in: " << (text)

namespace {

// The parent directories are made first because an ofstream creates a file but not the directories
// above it, and the root of a test starts out fresh. An existing file is cut to nothing before the
// write, so a second call replaces the whole status.
void writeText(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// Numbers are padded as the hub layout pads them, with the device id in hex: hubLine("ss", 9, 6,
// 5, 0x30002, 9, "2-2") gives "ss  0009 006 005 00030002 000009 2-2". The defaults describe a port
// with no device.
std::string hubLine(const char *hub, int port, int status, int speed = 0, unsigned devid = 0,
                    unsigned sock = 0, const char *lbus = "0-0") {
    char line[128];
    snprintf(line, sizeof(line), "%s  %04d %03d %03d %08x %06u %s\n", hub, port, status, speed,
             devid, sock, lbus);
    return line;
}

// The parser picks the line layout from this first line: the cases in ParseCases swap it for
// "port", "prt" and an unknown header and get other results from it.
const char kHubHeader[] = "hub port sta spd dev      sockfd local_busid\n";

// kHubHeader and `hs` "hs" lines for ports 0.., then `ss` "ss" lines, all free but the
// statuses given in `status` (port -> status).
std::string hubFile(int hs, int ss, const std::map<int, int> &status = {}) {
    // Port numbers run on from one group to the next, so hubFile(8, 8) has "hs" ports 0 to 7 and
    // "ss" ports 8 to 15. A port missing from the map gets status 4, which stands for free.
    std::string text = kHubHeader;
    for (int p = 0; p < hs + ss; p++) {
        auto it = status.find(p);
        text += hubLine(p < hs ? "hs" : "ss", p, it == status.end() ? 4 : it->second);
    }
    return text;
}

// Every test starts from a connector that was never initialised, below a fresh root.
class VhciConnTest : public testing::Test {
protected:
    // The table, its size, the counts and the chosen configuration are globals of the connector,
    // so they outlive a test object. Resetting both before and after keeps a test that fails
    // halfway from passing its table on to the next one.
    void SetUp() override { resetVhciConnector(); }
    void TearDown() override {
        resetVhciConnector();
        verbose_mode = 0;
    }
    // The directory macro is a string literal joined to "status" at compile time, so it has to
    // bring its own slashes.
    std::string statusPath() const { return root_.path() + VHCI_SYSFS_DIR "status"; }
    void writeStatus(const std::string &text) { writeText(statusPath(), text); }
    // A table of `n` zero entries over the "vhci_hcd.0" files, as start-up leaves it
    // before its first re-read.
    void loadTable(uint16_t n, const std::string &status) {
        // The table pointer is simply overwritten below, so a test that loads more than once calls
        // resetVhciConnector first, as ParseCases does.
        writeStatus(status);
        vhci_cur_config = &vhci_configs[1];
        // The trailing parentheses zero the entries. Without them filled, initDone and port would
        // hold stray values, and the parser could take an entry for one already placed.
        vhci_port_table = new vhci_port_entry[n]();
        vhci_nports = n;
    }
    // The index is a position in the table and not a port number; the two differ as soon as lines
    // are skipped or ports share an entry. There is no bounds check, so i must stay below the size
    // the table was made with.
    static const vhci_port_entry &entry(int i) { return vhci_port_table[i]; }

    VhciTestRoot root_;
};

// ---------------------------------------------------------------------------------------
// Re-reading the status
// ---------------------------------------------------------------------------------------

TEST_F(VhciConnTest, SixteenPortHubPlacesInFileOrderThenReportsOnlyChanges) {
    loadTable(16, hubFile(8, 8));
    // The result is 1 when at least one entry changed, 0 when the file brought nothing new and -1
    // when it could not be used. Filling zero entries counts as a change.
    EXPECT_EQ(vhci_conn_parse_status(), 1);
    for (int i = 0; i < 16; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entry(i).port, i);
        EXPECT_EQ(entry(i).initDone, 1);
        EXPECT_EQ(entry(i).status, 4);
        EXPECT_EQ(entry(i).hubSpeed, i < 8 ? VHCI_HUB_HS : VHCI_HUB_SS);
    }
    // The counts follow the entries placed for a hub speed, and placing stops at eight of one
    // speed. Sixteen ports split eight and eight therefore fit exactly, with no entry left open.
    EXPECT_EQ(vhci_hs_count, 8);
    EXPECT_EQ(vhci_ss_count, 8);

    EXPECT_EQ(vhci_conn_parse_status(), 0);

    // A copy taken before the change lets the loop below compare whole entries byte for byte, so
    // an unwanted write to a field no other check looks at would show up too.
    std::vector<vhci_port_entry> before(vhci_port_table, vhci_port_table + 16);
    std::string text = kHubHeader;
    // Port 9 alone gets a new line; the other fifteen repeat what the table already holds.
    for (int p = 0; p < 16; p++)
        text += p == 9 ? hubLine("ss", 9, 6, 5, 0x30002, 9, "2-2") : hubLine(p < 8 ? "hs" : "ss", p, 4);
    writeStatus(text);
    EXPECT_EQ(vhci_conn_parse_status(), 1);
    for (int i = 0; i < 16; i++) {
        if (i == 9) continue;
        EXPECT_EQ(memcmp(&before[i], &entry(i), sizeof(vhci_port_entry)), 0) << "entry " << i;
    }
    EXPECT_EQ(entry(9).status, 6);
    EXPECT_EQ(entry(9).speed, 5);
    // The id joins bus and device: bus 3, device 2 gives 3 * 65536 + 2, which is 0x30002.
    EXPECT_EQ(entry(9).devId, 0x30002u);
    EXPECT_EQ(entry(9).sockFd, 9u);
    EXPECT_STREQ(entry(9).lbusID, "2-2");
}

TEST_F(VhciConnTest, LinesInAnotherOrderLandInTheirOwnEntries) {
    loadTable(16, hubFile(8, 8));
    ASSERT_EQ(vhci_conn_parse_status(), 1);
    std::string text = kHubHeader;
    // The first line now names port 15 and the last one port 0. Once entries are placed, a line
    // has to be matched by its port number; matching by position would put port 15 into entry 0.
    // The status change of port 3 is what makes the result 1.
    for (int p = 15; p >= 0; p--) text += hubLine(p < 8 ? "hs" : "ss", p, p == 3 ? 7 : 4);
    writeStatus(text);
    EXPECT_EQ(vhci_conn_parse_status(), 1);
    for (int i = 0; i < 16; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entry(i).port, i);
        EXPECT_EQ(entry(i).status, i == 3 ? 7 : 4);
        EXPECT_EQ(entry(i).hubSpeed, i < 8 ? VHCI_HUB_HS : VHCI_HUB_SS);
    }
}

TEST_F(VhciConnTest, HubBeyondEightPortsSharesOneOpenEntryOnEveryReRead) {
    // Ports 8 and 9 differ in status, so the shared entry changes at every re-read.
    loadTable(10, hubFile(10, 0, {{9, 6}}));
    // Ports 0 to 7 use up the eight high-speed places. Port 8 then goes into entry 8, which stays
    // open, and port 9 overwrites it there. On the next read port 8 with status 4 meets the status
    // 6 left by port 9, and port 9 changes it back, so the result is 1 in every round.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(vhci_conn_parse_status(), 1);
        for (int i = 0; i < 8; i++) {
            EXPECT_EQ(entry(i).initDone, 1);
            EXPECT_EQ(entry(i).port, i);
        }
        // The last line read wins the shared entry, hence port 9 with its status 6 and initDone
        // still 0.
        EXPECT_EQ(entry(8).initDone, 0);
        EXPECT_EQ(entry(8).port, 9);
        EXPECT_EQ(entry(8).status, 6);
        EXPECT_EQ(entry(8).hubSpeed, VHCI_HUB_HS);
        // The shared entry takes both extra ports, so the table's last entry is not reached
        // although the file has ten lines.
        EXPECT_EQ(entry(9).filled, 0);
        EXPECT_EQ(entry(9).port, 0);
        EXPECT_EQ(vhci_hs_count, 8);
    }
}

struct ParseCase {
    const char *name;
    // Size of the table and, with it, the number of lines after the header that the parser looks
    // at.
    uint16_t nports;
    std::string text;
    int result;
    const char *log; // expected in the error output; nullptr: no error output
    // Runs after the parse while the case's table is still in place, so it can look at single
    // entries.
    std::function<void()> check;
};

TEST_F(VhciConnTest, ParseCases) {
    const ParseCase cases[] = {
        {"port header: every port high speed, eight placed", 10,
         "port sta spd dev      sockfd local_busid\n"
         "0000 004 000 00000000 000000 0-0\n0001 006 003 00010002 000005 1-2\n"
         "0002 004 000 00000000 000000 0-0\n0003 004 000 00000000 000000 0-0\n"
         "0004 004 000 00000000 000000 0-0\n0005 004 000 00000000 000000 0-0\n"
         "0006 004 000 00000000 000000 0-0\n0007 004 000 00000000 000000 0-0\n"
         "0008 004 000 00000000 000000 0-0\n",
         1, nullptr,
         [] {
             // This layout has no hub column, so high speed is assumed for its lines, also for the
             // ninth, which no longer finds a place and stays in the open entry.
             for (int i = 0; i < 9; i++) EXPECT_EQ(entry(i).hubSpeed, VHCI_HUB_HS) << i;
             EXPECT_EQ(entry(7).initDone, 1);
             EXPECT_EQ(entry(8).initDone, 0);
             EXPECT_EQ(entry(1).status, 6);
             EXPECT_EQ(entry(1).devId, 0x10002u);
             EXPECT_EQ(entry(1).sockFd, 5u);
             EXPECT_STREQ(entry(1).lbusID, "1-2");
         }},
        {"prt header: socket text not stored", 4,
         "prt sta spd dev      socket           local_busid\n"
         "0000 004 000 00000000 0000000000000000 0-0\n"
         "0001 006 005 00030004 ffff888012345678 2-1\n",
         1, nullptr,
         [] {
             EXPECT_EQ(entry(1).port, 1);
             EXPECT_EQ(entry(1).status, 6);
             EXPECT_EQ(entry(1).speed, 5);
             EXPECT_EQ(entry(1).devId, 0x30004u);
             // The socket column of this layout is text and no descriptor number, so the field
             // keeps its zero. Code that compares descriptors has to allow for that, as the detach
             // test further down does.
             EXPECT_EQ(entry(1).sockFd, 0u);
             // The hub speed does not follow the device speed: the device runs at speed 5, yet
             // without a hub column the port counts as high speed.
             EXPECT_EQ(entry(1).hubSpeed, VHCI_HUB_HS);
             EXPECT_STREQ(entry(1).lbusID, "2-1");
         }},
        {"prt line of five numbers takes the bus/device form", 2,
         "prt sta spd bus dev socket local_busid\n1 6 3 2 5\n", 1, nullptr,
         [] {
             // The first line fills the first entry, whatever port it names, so port 1 sits in
             // entry 0 here.
             EXPECT_EQ(entry(0).port, 1);
             EXPECT_EQ(entry(0).status, 6);
             EXPECT_EQ(entry(0).speed, 3);
             // Bus and device arrive as two numbers and are joined while reading: 2 * 65536 + 5 =
             // 131077.
             EXPECT_EQ(entry(0).devId, 131077u);
             EXPECT_EQ(entry(0).sockFd, 0u);
             EXPECT_EQ(entry(0).initDone, 1);
         }},
        {"unknown header", 2, "bus sta spd\n" + hubLine("hs", 0, 4), -1,
         "ERR: Unknown vhci status format", [] { EXPECT_EQ(entry(0).filled, 0); }},
        {"empty file", 2, "", -1, "ERR: Could not read init line vhci status",
         [] { EXPECT_EQ(entry(0).filled, 0); }},
        {"line of three fields is skipped, the rest read", 3,
         std::string(kHubHeader) + "hs  0000 004\n" + hubLine("hs", 1, 6), 1,
         "ERR: Scan status failed! Invalid format (3) - 'hs  0000 004\n'",
         [] {
             // A skipped line uses up no entry, so port 1 moves into entry 0. The 3 in the message
             // is the number of fields that could be read.
             EXPECT_EQ(entry(0).port, 1);
             EXPECT_EQ(entry(0).status, 6);
             EXPECT_EQ(entry(1).filled, 0);
         }},
        {"hub text xs leaves the entry alone", 2,
         std::string(kHubHeader) + hubLine("xs", 0, 6) + hubLine("hs", 1, 4), 1,
         "ERR: Invalid speed xs for hub found",
         [] {
             // The "xs" line is refused before anything is stored, so the next good line finds
             // entry 0 still empty, and the high-speed count holds just that one.
             EXPECT_EQ(entry(0).port, 1);
             EXPECT_EQ(entry(0).status, 4);
             EXPECT_EQ(entry(1).filled, 0);
             EXPECT_EQ(vhci_hs_count, 1);
         }},
        {"only the first nports lines count", 2,
         std::string(kHubHeader) + hubLine("hs", 0, 4) + "bad\n" + hubLine("hs", 5, 6), 1,
         "ERR: Scan status failed! Invalid format (1) - 'bad\n'",
         [] {
             // A line that cannot be read still counts towards the limit of two. The line for port
             // 5 is the third and stays unread, which leaves entry 1 empty.
             EXPECT_EQ(entry(0).port, 0);
             EXPECT_EQ(entry(1).filled, 0);
         }},
        {"no entries: no line considered", 0, hubFile(2, 0), 0, nullptr, [] {}},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The table from the case before would otherwise still hold placed entries, and the new
        // lines would be matched against them.
        resetVhciConnector();
        loadTable(c.nports, c.text);
        int result = 0;
        std::string err = stderrOf([&] { result = vhci_conn_parse_status(); });
        EXPECT_EQ(result, c.result);
        if (c.log) {
            EXPECT_CONTAINS(err, c.log);
        } else {
            // A null log text demands silence, so a stray warning fails the case as well.
            EXPECT_EQ(err, "");
        }
        c.check();
    }
}

TEST_F(VhciConnTest, NewPortWithEveryEntryPlacedIsRejected) {
    loadTable(2, std::string(kHubHeader) + hubLine("hs", 0, 4) + hubLine("ss", 1, 4));
    ASSERT_EQ(vhci_conn_parse_status(), 1);
    // Read again with a port no entry holds in the second line.
    writeStatus(std::string(kHubHeader) + hubLine("hs", 0, 4) + hubLine("ss", 7, 6));
    int result = 0;
    std::string err = stderrOf([&] { result = vhci_conn_parse_status(); });
    // A refused line is no change, and the line of port 0 repeats what is known, so the re-read
    // reports 0 and not an error.
    EXPECT_EQ(result, 0);
    EXPECT_CONTAINS(err, "ERR: Invalid value 7 for port! Could not find it in port list");
    EXPECT_EQ(entry(1).port, 1);
    EXPECT_EQ(entry(1).status, 4);
}

TEST_F(VhciConnTest, MissingStatusFileLeavesTheTable) {
    loadTable(2, hubFile(2, 0, {{1, 6}}));
    ASSERT_EQ(vhci_conn_parse_status(), 1);
    fs::remove(statusPath());
    int result = 0;
    std::string err = stderrOf([&] { result = vhci_conn_parse_status(); });
    EXPECT_EQ(result, -1);
    EXPECT_CONTAINS(err, "Could not read file status: No such file or directory");
    EXPECT_CONTAINS(err, "ERR: It seems that the kernel module 'vhci_hcd' doesn't work");
    // The failed read must leave the last known state alone, because the look-ups go on working
    // from it.
    EXPECT_EQ(entry(1).status, 6);
}

// ---------------------------------------------------------------------------------------
// Look-ups and printing
// ---------------------------------------------------------------------------------------

TEST_F(VhciConnTest, PortStatusComesFromFilledEntriesOnly) {
    // As the real kernel lists it: 30 ports for 128 entries, so most entries stay unfilled
    // and read port 0; port 0's own status must still be seen.
    loadTable(128, hubFile(15, 15, {{0, 6}, {16, 7}}));
    // "hs" ports 0 to 7 get entries 0 to 7, ports 8 to 14 pass through entry 8, and "ss" port 15
    // then takes that entry over. Port 16 so ends up in entry 9 with its status 7.
    ASSERT_EQ(vhci_conn_parse_status(), 1);
    EXPECT_EQ(vhci_conn_get_port_status(0), 6);
    EXPECT_EQ(vhci_conn_get_port_status(1), 4);
    EXPECT_EQ(vhci_conn_get_port_status(16), 7);
    // A port without a filled entry yields 0, which differs from the statuses used in these files.
    EXPECT_EQ(vhci_conn_get_port_status(99), 0);
    // No re-read: a change of the file shows only after the next one.
    writeStatus(hubFile(15, 15));
    EXPECT_EQ(vhci_conn_get_port_status(0), 6);
    vhci_conn_parse_status();
    EXPECT_EQ(vhci_conn_get_port_status(0), 4);
}

TEST_F(VhciConnTest, PortByBusIdReReadsAndTakesTheFirstFilledEntry) {
    std::string text = std::string(kHubHeader) + hubLine("hs", 0, 4) +
                       hubLine("hs", 1, 6, 3, 0x10002, 5, "1-3") +
                       hubLine("hs", 2, 6, 3, 0x10003, 6, "1-3");
    loadTable(8, text);
    // Not read yet: the look-up reads the file itself.
    EXPECT_EQ(vhci_conn_get_port_by_busid("1-3"), 1);
    EXPECT_EQ(vhci_conn_get_port_by_busid("1-9"), -1);
    EXPECT_EQ(vhci_conn_get_port_by_busid(""), -1); // unfilled entries hold an empty id

    writeStatus(std::string(kHubHeader) + hubLine("hs", 0, 6, 3, 0x10004, 7, "1-1"));
    EXPECT_EQ(vhci_conn_get_port_by_busid("1-1"), 0);

    // A failed re-read searches the table as it was.
    fs::remove(statusPath());
    // The wrapper just keeps the expected read error out of the test output; what it caught is not
    // looked at.
    stderrOf([] { EXPECT_EQ(vhci_conn_get_port_by_busid("1-1"), 0); });
}

TEST_F(VhciConnTest, LookUpsOnATableWithoutEntries) {
    // A zero-length array has a valid pointer but no element to read, so the look-ups must go by
    // vhci_nports. The file lists two ports with the id "0-0", and still nothing may be found.
    loadTable(0, hubFile(2, 0));
    EXPECT_EQ(vhci_conn_get_port_status(0), 0);
    EXPECT_EQ(vhci_conn_get_port_by_busid("0-0"), -1);
}

TEST_F(VhciConnTest, PrintShowsEveryEntry) {
    // hubLine writes the device id in hex, 65538 becoming 00010002, while the printout shows it in
    // decimal again.
    loadTable(2, std::string(kHubHeader) + hubLine("ss", 8, 6, 5, 65538, 7, "3-1"));
    ASSERT_EQ(vhci_conn_parse_status(), 1);
    std::string out = stdoutOf([] { vhci_conn_print_status(); });
    // The entry without a port is printed too, as zeros and an empty bus id, so the number of
    // lines follows the table size and not the ports found.
    EXPECT_EQ(out, "VHCI Portstatus: [Port, Hubspeed, initDone]\n"
                   "  [8/5/1]:  Dev: 65538, Sock: 7, Status: 6, Speed: 5, lbusID: 3-1\n"
                   "  [0/0/0]:  Dev: 0, Sock: 0, Status: 0, Speed: 0, lbusID: \n");
}

// ---------------------------------------------------------------------------------------
// Attach and detach against the stand-in
// ---------------------------------------------------------------------------------------

// A started stand-in with 8 "hs" and 8 "ss" ports and a table over it; every port but
// `free` marked in use.
class VhciAttachTest : public VhciConnTest {
protected:
    // The options come by value, so a test can choose a layout while the port counts are fixed
    // here. GTEST_SKIP leaves just this function, which is why callers ask IsSkipped() before they
    // go on.
    void start(const std::vector<int> &free, VhciStandin::Options o = {}) {
        o.hsPorts = 8;
        o.ssPorts = 8;
        standin_ = std::make_unique<VhciStandin>(root_.path(), o);
        if (!standin_->ok()) GTEST_SKIP() << standin_->why();
        // Ports left out of `free` get status 6. An attach can then land on nothing but the ports
        // the test names.
        for (int p = 0; p < 16; p++)
            if (std::find(free.begin(), free.end(), p) == free.end())
                standin_->setPortStatus(p, 6);
        vhci_cur_config = &vhci_configs[1];
        // The entries start empty and are not filled here: the re-read inside the first attach
        // does that.
        vhci_port_table = new vhci_port_entry[16]();
        vhci_nports = 16;
    }
    void TearDown() override {
        VhciConnTest::TearDown();
        standin_.reset();
    }
    std::unique_ptr<VhciStandin> standin_;
};

struct ChoiceCase {
    std::vector<int> free;
    uint16_t speed;
    // The port the attach is expected to choose and return.
    int port;
};

TEST_F(VhciAttachTest, ChoosesAPortSuitingTheSpeed) {
    // Speed 5 wants an "ss" port, so 9 wins over the lower 2, while speeds 1 to 3 take 2. When no
    // port of the right kind is free, the other kind serves: speed 3 gets 9. For speed 5 with just
    // 2 and 5 free the result is 5, the later one, whereas among fitting ports the first wins, 10
    // before 12.
    const ChoiceCase cases[] = {
        {{2, 9}, 5, 9}, {{2, 9}, 1, 2}, {{2, 9}, 2, 2}, {{2, 9}, 3, 2},
        {{9}, 3, 9},    {{2, 5}, 5, 5}, {{10, 12}, 5, 10},
    };
    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE("speed " + std::to_string(c.speed) + " first free " +
                     std::to_string(c.free[0]));
        resetVhciConnector();
        standin_.reset();
        start(c.free);
        if (IsSkipped()) return;
        StreamSocketPair sp;
        EXPECT_EQ(vhci_conn_attach(sp.fd[0], 1, 2, c.speed), c.port);
        EXPECT_EQ(standin_->portStatus(c.port), 6);
        ASSERT_EQ(standin_->attaches().size(), 1u);
        EXPECT_EQ(standin_->attaches()[0].error, 0);
    }
}

TEST_F(VhciAttachTest, NoFreePortOpensNoFile) {
    start({});
    if (IsSkipped()) return;
    StreamSocketPair sp;
    int result = 0;
    std::string err = stderrOf([&] { result = vhci_conn_attach(sp.fd[0], 1, 2, 3); });
    EXPECT_EQ(result, -1);
    EXPECT_CONTAINS(err, "ERR: No free vhci port found!");
    EXPECT_TRUE(standin_->attaches().empty());

    // A table without entries finds nothing either.
    resetVhciConnector();
    vhci_cur_config = &vhci_configs[1];
    vhci_port_table = new vhci_port_entry[0]();
    // With port 3 free in the status file, the failure below can come from nothing but the missing
    // entries.
    standin_->freePort(3);
    err = stderrOf([&] { result = vhci_conn_attach(sp.fd[0], 1, 2, 3); });
    EXPECT_EQ(result, -1);
    EXPECT_CONTAINS(err, "ERR: No free vhci port found!");
    EXPECT_TRUE(standin_->attaches().empty());
}

TEST_F(VhciAttachTest, WritesTheExactAttachAndDetachTexts) {
    start({9});
    if (IsSkipped()) return;
    StreamSocketPair sp;
    EXPECT_EQ(vhci_conn_attach(sp.fd[0], 3, 2, 5), 9);
    ASSERT_EQ(standin_->attaches().size(), 1u);
    // The text is port, descriptor number, device id and speed, in decimal and without a line
    // break. Bus 3 and device 2 make 3 * 65536 + 2 = 196610.
    EXPECT_EQ(standin_->attaches()[0].text, "9 " + std::to_string(sp.fd[0]) + " 196610 5");
    // A descriptor number means something only within the process that owns it, so the daemon
    // itself has to write the text; a helper program could not do it.
    EXPECT_EQ(standin_->attaches()[0].pid, getpid());

    EXPECT_EQ(vhci_conn_detach(9), 0);
    ASSERT_EQ(standin_->detaches().size(), 1u);
    EXPECT_EQ(standin_->detaches()[0].text, "9");
    EXPECT_EQ(standin_->portStatus(9), 4);
}

TEST_F(VhciAttachTest, DeviceIdTakesTheLowEightBitsOfBusAndDevice) {
    start({0});
    if (IsSkipped()) return;
    StreamSocketPair sp;
    EXPECT_EQ(vhci_conn_attach(sp.fd[0], 255, 255, 2), 0);
    ASSERT_EQ(standin_->attaches().size(), 1u);
    // These are the largest values eight bits hold, and they must arrive whole, with neither half
    // running into the other: 255 * 65536 + 255 = 16711935.
    EXPECT_EQ(standin_->attaches()[0].devid, 255u * 65536 + 255);
}

TEST_F(VhciAttachTest, RefusedAttachIsAFailure) {
    start({4});
    if (IsSkipped()) return;
    standin_->refuseAttaches(EINVAL);
    StreamSocketPair sp;
    int result = 0;
    std::string err = stderrOf([&] { result = vhci_conn_attach(sp.fd[0], 1, 2, 3); });
    EXPECT_EQ(result, -1);
    EXPECT_CONTAINS(err, "ERR: Could not attach usb device to vhci");
    EXPECT_EQ(standin_->portStatus(4), 4);
    vhci_conn_parse_status();
    EXPECT_EQ(vhci_conn_get_port_status(4), 4);

    // Taken again once the kernel accepts.
    standin_->refuseAttaches(0);
    EXPECT_EQ(vhci_conn_attach(sp.fd[0], 1, 2, 3), 4);
}

TEST_F(VhciAttachTest, PortTakenBehindAStaleStatusIsAFailure) {
    start({4});
    if (IsSkipped()) return;
    StreamSocketPair sp;
    // Taken before the attach, while the text still shows port 4 free.
    std::string stale = standin_->statusText();
    ASSERT_EQ(vhci_conn_attach(sp.fd[0], 1, 2, 3), 4);
    // The file still shows port 4 free while the kernel holds it.
    standin_->writeStatusText(stale);
    int result = 0;
    std::string err = stderrOf([&] { result = vhci_conn_attach(sp.fd[0], 1, 2, 3); });
    EXPECT_EQ(result, -1);
    EXPECT_CONTAINS(err, "ERR: Could not attach usb device to vhci");
    // Both tries reached the attach file. The second was refused with EBUSY, so the result of the
    // write decides, and not the status read before it.
    ASSERT_EQ(standin_->attaches().size(), 2u);
    EXPECT_EQ(standin_->attaches()[1].error, EBUSY);
}

TEST_F(VhciConnTest, AttachAndDetachFilesThatDoNotOpen) {
    // The status must be readable and show free ports, or the attach would give up before it came
    // to open its file.
    loadTable(2, hubFile(2, 0));
    // Directories in place of the two files: opening them for writing fails.
    fs::create_directories(root_.path() + VHCI_SYSFS_DIR "attach");
    fs::create_directories(root_.path() + VHCI_SYSFS_DIR "detach");
    int result = 0;
    std::string err = stderrOf([&] { result = vhci_conn_attach(0, 1, 2, 3); });
    EXPECT_EQ(result, -1);
    EXPECT_CONTAINS(err, "Could not open file 'attach': Is a directory");
    err = stderrOf([&] { result = vhci_conn_detach(1); });
    EXPECT_EQ(result, -1);
    EXPECT_CONTAINS(err, "Could not open file 'detach': Is a directory");
}

// A port is detached only while it holds the device attached there: the claim of that
// attach and, where the line shows a device, its device id and, where the layout lists
// one, its descriptor number, as the status reads at the detach. Not yet addressed (5) or
// in error (7), the line shows no device id, and the claim alone tells.
TEST_F(VhciAttachTest, DetachHeldOnlyWhileThePortHoldsTheDevice) {
    // The two layouts differ in the socket column: the hub layout lists a descriptor number that
    // can be compared, the "prt" layout does not.
    for (VhciStandin::Layout layout : {VhciStandin::Layout::Hub, VhciStandin::Layout::Prt}) {
        bool prt = layout == VhciStandin::Layout::Prt;
        SCOPED_TRACE(prt ? "prt layout" : "hub layout");
        VhciStandin::Options o;
        o.layout = layout;
        start({5}, o);
        if (IsSkipped()) return;
        StreamSocketPair sp;
        uint64_t claim = 0;
        ASSERT_EQ(vhci_conn_attach(sp.fd[0], 3, 2, 3, &claim), 5);
        // Zero is kept to mean that there is no claim, so an attach that worked must hand out
        // something else.
        EXPECT_NE(claim, 0u);
        uint32_t devid = vhci_conn_devid(3, 2);
        uint32_t fd = static_cast<uint32_t>(sp.fd[0]);
        // The round ends at 6 again to show that the claim lasts through the states without a
        // device id, and that the id is compared once more when it is back.
        for (int status : {6, 5, 7, 6}) {
            SCOPED_TRACE("status " + std::to_string(status));
            standin_->setPortStatus(5, status);
            // The question whether a port holds a device is answered from the table, so the new
            // status has to be read in first.
            vhci_conn_parse_status();
            bool shown = status == 6;
            EXPECT_TRUE(vhci_conn_port_holds(5, claim, devid, fd));
            EXPECT_FALSE(vhci_conn_port_holds(5, claim + 1, devid, fd)) << "another attach";
            EXPECT_FALSE(vhci_conn_port_holds(5, 0, devid, fd)) << "no attach";
            EXPECT_EQ(vhci_conn_port_holds(5, claim, devid + 1, fd), !shown) << "device id";
            // A wrong descriptor number is noticed just where the line lists one and shows a
            // device, that is with the hub layout at status 6.
            EXPECT_EQ(vhci_conn_port_holds(5, claim, devid, fd + 1), prt || !shown)
                << "descriptor compared";
            EXPECT_FALSE(vhci_conn_port_holds(4, claim, devid, fd)) << "another port";
            // A result of 1 means the port no longer holds that device and nothing was written; 0
            // means the detach was written.
            EXPECT_EQ(vhci_conn_detach_held(5, claim + 1, devid, fd), 1);
            // Without a shown device the claim alone decides, so a call with a wrong id but the
            // right claim would really detach the port and spoil the rest of the loop. The same
            // goes for a wrong descriptor with the "prt" layout.
            if (shown) {
                EXPECT_EQ(vhci_conn_detach_held(5, claim, devid + 1, fd), 1);
                if (!prt) {
                    EXPECT_EQ(vhci_conn_detach_held(5, claim, devid, fd + 1), 1);
                }
            }
        }
        // None of the refused detaches above may have reached the detach file.
        EXPECT_EQ(standin_->detaches().size(), 0u);
        standin_->setPortStatus(5, 5);
        EXPECT_EQ(vhci_conn_detach_held(5, claim, devid, fd), 0) << "not yet addressed";
        ASSERT_EQ(standin_->detaches().size(), 1u);
        EXPECT_EQ(standin_->detaches()[0].text, "5");
        // Free now: the status is read anew for each detach, and nothing more is written.
        EXPECT_EQ(vhci_conn_detach_held(5, claim, devid, fd), 1);
        EXPECT_EQ(standin_->detaches().size(), 1u);
        EXPECT_FALSE(vhci_conn_port_holds(5, claim, devid, fd));
        standin_.reset();
        resetVhciConnector();
    }
}

// Every attach makes a claim of its own. A port seen free loses its claim, so when another
// attach, not the daemon's, has taken the port since and its device is not yet addressed,
// the port holds nothing the daemon attached; the daemon's next attach there claims it anew.
TEST_F(VhciAttachTest, ClaimsAreTheLastAttachOfThePortUntilItIsSeenFree) {
    start({5, 6});
    if (IsSkipped()) return;
    StreamSocketPair sp;
    uint64_t first = 0, second = 0, third = 0;
    ASSERT_EQ(vhci_conn_attach(sp.fd[0], 1, 2, 3, &first), 5);
    // Port 5 is taken by now, so the second attach gets port 6, the other free one.
    ASSERT_EQ(vhci_conn_attach(sp.fd[0], 1, 3, 3, &second), 6);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(first, second);
    // At status 5 the line shows no device id. The two checks below therefore depend on the claim
    // alone.
    standin_->setPortStatus(5, 5);
    vhci_conn_parse_status();
    EXPECT_TRUE(vhci_conn_port_holds(5, first, vhci_conn_devid(1, 2), sp.fd[0]));
    EXPECT_FALSE(vhci_conn_port_holds(5, second, vhci_conn_devid(1, 3), sp.fd[0]));

    standin_->freePort(5);
    // This read is where the connector sees the port free and drops the claim. Without it the port
    // would go from taken to taken, and the change of owner would stay unseen.
    vhci_conn_parse_status();
    standin_->setPortStatus(5, 5); // attached by someone else, not yet addressed
    vhci_conn_parse_status();
    EXPECT_FALSE(vhci_conn_port_holds(5, first, vhci_conn_devid(1, 2), sp.fd[0]));
    EXPECT_EQ(vhci_conn_detach_held(5, first, vhci_conn_devid(1, 2), sp.fd[0]), 1);
    EXPECT_EQ(standin_->detaches().size(), 0u);
    // Losing the claim of port 5 must not touch that of port 6.
    EXPECT_TRUE(vhci_conn_port_holds(6, second, vhci_conn_devid(1, 3), sp.fd[0]));

    standin_->freePort(5);
    ASSERT_EQ(vhci_conn_attach(sp.fd[0], 1, 2, 3, &third), 5);
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    vhci_conn_parse_status();
    EXPECT_TRUE(vhci_conn_port_holds(5, third, vhci_conn_devid(1, 2), sp.fd[0]));
    // The device id and possibly the descriptor are the same as in the first attach, so the claim
    // is what tells the old hold from the new one.
    EXPECT_FALSE(vhci_conn_port_holds(5, first, vhci_conn_devid(1, 2), sp.fd[0]));
    // A refused attach claims nothing.
    standin_->freePort(6);
    // A marker value: it must still be there after the refused attach, which shows that the output
    // is written on success and otherwise left alone.
    uint64_t refused = 7;
    standin_->refuseAttaches(EBUSY);
    stderrOf([&] { EXPECT_EQ(vhci_conn_attach(sp.fd[0], 1, 4, 3, &refused), -1); });
    EXPECT_EQ(refused, 7u);
}

TEST_F(VhciAttachTest, DetachOfAFreePortIsNotReported) {
    start({1});
    if (IsSkipped()) return;
    // The kernel side refuses with EINVAL, as the record below shows, but the port is free either
    // way, so the caller gets 0.
    EXPECT_EQ(vhci_conn_detach(1), 0);
    ASSERT_EQ(standin_->detaches().size(), 1u);
    EXPECT_EQ(standin_->detaches()[0].error, EINVAL);
}

TEST_F(VhciAttachTest, TwoThreadsNeverChooseTheSamePort) {
    start({3});
    if (IsSkipped()) return;
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        // Each thread brings a socket of its own, so the port is the one thing they compete for.
        StreamSocketPair a, b;
        // Serves as a starting gate: each thread counts itself in and waits until both are there,
        // so that the two calls overlap as far as possible.
        std::atomic<int> ready{0};
        // Neither expected result is -2, so a thread that stored nothing would be noticed.
        int result[2] = {-2, -2};
        auto attach = [&](int i, int fd) {
            ready++;
            while (ready.load() < 2) std::this_thread::yield();
            result[i] = vhci_conn_attach(fd, 1, 2, 3);
        };
        // The records pile up over the rounds, so the check below looks at the increase.
        size_t before = standin_->attaches().size();
        // The threads are started and joined inside the capture, so the message of the losing one
        // cannot slip out after it ends.
        std::string err = stderrOf([&] {
            std::thread t1(attach, 0, a.fd[0]);
            std::thread t2(attach, 1, b.fd[0]);
            t1.join();
            t2.join();
        });
        // Either thread may win. The smaller result must be the failure and the larger one port 3,
        // whichever thread got it. This holds as long as reading the status, choosing and writing
        // happen as one step.
        EXPECT_EQ(std::min(result[0], result[1]), -1);
        EXPECT_EQ(std::max(result[0], result[1]), 3);
        EXPECT_CONTAINS(err, "No free vhci port found!");
        // One attach text only: the second thread's re-read already saw the port taken.
        EXPECT_EQ(standin_->attaches().size(), before + 1);
        standin_->freePort(3);
    }
}

// ---------------------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------------------

class VhciInitTest : public VhciConnTest {
protected:
    // The tools replace modinfo and modprobe for the length of a test and record how they are
    // called, so start-up can run without touching the machine's modules.
    void SetUp() override {
        VhciConnTest::SetUp();
        tools_ = std::make_unique<VhciModuleTools>(root_.path() + "/bin");
    }
    void TearDown() override {
        tools_.reset();
        VhciConnTest::TearDown();
    }
    // A stand-in with the given options; skips the test when it cannot run.
    bool standin(VhciStandin::Options o = {}) {
        standin_ = std::make_unique<VhciStandin>(root_.path(), o);
        return standin_->ok();
    }
    // Returns the result of the start-up and replaces *err with the error output of this one call.
    int init(std::string *err) {
        int result = 0;
        *err = stderrOf([&] { result = vhci_conn_init(); });
        return result;
    }
    std::unique_ptr<VhciModuleTools> tools_;
    std::unique_ptr<VhciStandin> standin_;
};

// This has to be a macro because GTEST_SKIP returns from the function it stands in; inside a
// helper it would end the helper and let the test run on. It takes variable arguments so that it
// works with options or without.
#define START_STANDIN(...)                                                                  \
    if (!standin(__VA_ARGS__)) GTEST_SKIP() << standin_->why()

TEST_F(VhciInitTest, RealKernelFilesWithTwoHundredFortyPorts) {
    START_STANDIN(VhciStandin::realKernel());
    // With port 0 in use, the first free "hs" port is 1, which the high-speed attach below relies
    // on.
    standin_->setPortStatus(0, 6);
    // The two INFO lines checked below need the verbose mode; TearDown switches it off again.
    verbose_mode = 1;
    std::string err;
    ASSERT_EQ(init(&err), 0);
    EXPECT_CONTAINS(err, "WARN: Found 240 vhci ports but only 128 are supported");
    EXPECT_CONTAINS(err, "INFO: Use vhci-Config 1");
    EXPECT_CONTAINS(err, "INFO: Init vhci");
    EXPECT_EQ(vhci_cur_config, &vhci_configs[1]);
    // The table is cut to the supported size and start-up still succeeds.
    EXPECT_EQ(vhci_nports, 128);
    // "hs" 0-7 placed; "hs" 8-14 pass through entry 8 until "ss" 15 places it; "ss" 15-22
    // placed in entries 8-15; "ss" 23-29 share entry 16; the rest stays unfilled.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(entry(i).port, i);
        EXPECT_EQ(entry(i).hubSpeed, VHCI_HUB_HS);
        EXPECT_EQ(entry(i).initDone, 1);
    }
    for (int i = 8; i < 16; i++) {
        // Entry 8 holds port 15 and entry 15 holds port 22, since the seven "hs" ports 8 to 14
        // have no place of their own.
        EXPECT_EQ(entry(i).port, i + 7);
        EXPECT_EQ(entry(i).hubSpeed, VHCI_HUB_SS);
        EXPECT_EQ(entry(i).initDone, 1);
    }
    EXPECT_EQ(entry(16).port, 29);
    EXPECT_EQ(entry(16).initDone, 0);
    EXPECT_EQ(entry(17).filled, 0);
    EXPECT_EQ(vhci_conn_get_port_status(0), 6);
    // A super-speed device goes to the first "ss" port, a high-speed one to the first free
    // "hs" port; the kernel's hub choice by speed lands them on those very ports.
    StreamSocketPair ss, hs;
    EXPECT_EQ(vhci_conn_attach(ss.fd[0], 1, 2, 5), 15);
    EXPECT_EQ(vhci_conn_attach(hs.fd[0], 1, 3, 3), 1);
    EXPECT_EQ(standin_->portStatus(15), 6);
    EXPECT_EQ(standin_->portStatus(1), 6);
    // Both configurations are probed with one modinfo and one modprobe, and the fifth call then
    // loads the module for the one chosen.
    EXPECT_EQ(tools_->calls(),
              (std::vector<std::string>{"modinfo vhci_hcd", "modprobe vhci_hcd",
                                        "modinfo vhci_hcd", "modprobe vhci_hcd",
                                        "modprobe vhci_hcd"}));
}

TEST_F(VhciInitTest, EachLayoutAndDirectory) {
    struct Case {
        VhciStandin::Layout layout;
        bool oldDir;
        int config;
    } cases[] = {{VhciStandin::Layout::Hub, true, 0},
                 {VhciStandin::Layout::Port, false, 1},
                 {VhciStandin::Layout::Prt, true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.config);
        resetVhciConnector();
        VhciTestRoot root; // each layout in its own root
        VhciStandin::Options o;
        o.layout = c.layout;
        o.oldDir = c.oldDir;
        o.hsPorts = 4;
        o.ssPorts = 4;
        VhciStandin st(root.path(), o);
        if (!st.ok()) GTEST_SKIP() << st.why();
        std::string err;
        ASSERT_EQ(init(&err), 0) << err;
        EXPECT_EQ(vhci_cur_config, &vhci_configs[c.config]);
        // Four ports of each kind are set up, but the layouts without a hub column list just the
        // four high-speed ones.
        int ports = c.layout == VhciStandin::Layout::Hub ? 8 : 4;
        EXPECT_EQ(vhci_nports, ports);
        for (int i = 0; i < ports; i++) {
            EXPECT_EQ(entry(i).port, i);
            EXPECT_EQ(entry(i).hubSpeed, i < 4 ? VHCI_HUB_HS : VHCI_HUB_SS);
        }
        StreamSocketPair sp;
        int port = vhci_conn_attach(sp.fd[0], 1, 2, 3);
        EXPECT_EQ(port, 0);
        // The look-up by port does not read the file, so the attach shows in it after a re-read.
        vhci_conn_parse_status();
        EXPECT_EQ(vhci_conn_get_port_status(0), 6);
        EXPECT_EQ(vhci_conn_get_port_by_busid("1-1"), 0);
        EXPECT_EQ(vhci_conn_detach(port), 0);
        vhci_conn_parse_status();
        EXPECT_EQ(vhci_conn_get_port_status(0), 4);
        vhci_conn_deinit();
    }
}

TEST_F(VhciInitTest, FailingModuleTools) {
    struct Case {
        const char *name;
        int modinfo, modprobe;
        // Stands in for modprobe where a fixed exit status is not enough, because the outcome has
        // to change from call to call.
        const char *modprobeScript; // replaces modprobe when set
        const char *log;
    } cases[] = {
        {"modinfo fails", 1, 0, nullptr,
         "ERR: Kernel or vhci-Version is not supported! Please contact Korvelin GmbH Support "
         "(" CONTACT_HOMEPAGE ", " CONTACT_PHONE ")."},
        {"modprobe fails", 0, 2, nullptr, "ERR: Kernel or vhci-Version is not supported!"},
        {"modprobe fails only when loading", 0, 0,
         // The third call is the load after both probes.
         "[ $(grep -c '^modprobe' \"$(dirname \"$0\")/calls.log\") -ge 3 ] && exit 1\nexit 0\n",
         "ERR: An error occured while loading the kernel module via command modprobe vhci_hcd "
         "2>/dev/null:\n- Please ensure that you have the kernel module 'vhci_hcd' installed!"},
    };
    // The kernel files are all in order, so the failures below come from the tools alone.
    START_STANDIN();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetVhciConnector();
        // The last case counts its calls in this log. Lines left by an earlier case would bring
        // the count to 3 during the probes and fail the wrong step.
        fs::remove(tools_->dir() + "/calls.log");
        // Both are set for every case, since the exit status chosen by the case before would
        // otherwise stay in force.
        tools_->setStatus("modinfo", c.modinfo);
        tools_->setStatus("modprobe", c.modprobe);
        // Comes after setStatus so that the script is what remains in place of modprobe.
        if (c.modprobeScript) tools_->setScript("modprobe", c.modprobeScript);
        std::string err;
        EXPECT_EQ(init(&err), -1);
        EXPECT_CONTAINS(err, c.log);
        EXPECT_EQ(vhci_port_table, nullptr);
    }
}

TEST_F(VhciInitTest, ProcModules) {
    struct Case {
        const char *name;
        // No value means that the file does not exist, which is a different failure from a file
        // without the module.
        std::optional<std::string> modules;
        int result;
        const char *log;
    } cases[] = {
        {"missing", std::nullopt, -1,
         "Could not read file '/proc/modules': No such file or directory\nERR: It seems that "
         "the kernel module 'vhci_hcd' doesn't work as expected!"},
        {"no vhci line", std::string("usbcore 1 0 - Live 0x0\nusbip_core 1 0 - Live 0x0\n"), -1,
         "ERR: Could not find vhci module at /proc/modules"},
        {"only inside another module's line",
         std::string("usbcore 1 0 - Live 0x0\nusbip_core 1 1 vhci_hcd, Live 0x0\n"), 0, nullptr},
    };
    // The last case succeeds although no line begins with the module's name: it is enough that the
    // name occurs somewhere, here in the list of users of usbip_core.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetVhciConnector();
        VhciTestRoot root;
        VhciStandin::Options o;
        o.procModules = c.modules;
        VhciStandin st(root.path(), o);
        if (!st.ok()) GTEST_SKIP() << st.why();
        VhciModuleTools tools(root.path() + "/bin");
        std::string err;
        EXPECT_EQ(init(&err), c.result);
        if (c.log) {
            EXPECT_CONTAINS(err, c.log);
        }
        vhci_conn_deinit();
    }
}

// Drops the capabilities that let root read any file, so that a mode of 000 refuses it.
bool dropFileReadOverride() {
    // Process id 0 means the calling thread. Version 3 of this interface spreads the capabilities
    // over two 32-bit blocks, hence the array of two.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // The current sets are read first so that the call at the end changes two bits and leaves the
    // other capabilities as they are.
    if (syscall(SYS_capget, &hdr, data) != 0) return false;
    // Either of the two is enough to read a file against its mode, so both must go. Their numbers
    // are below 32, which puts them into the first block.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[0].effective &= ~(1u << cap);
        // Cleared together with the effective bit, because the kernel refuses an effective
        // capability that is not permitted.
        data[0].permitted &= ~(1u << cap);
    }
    return syscall(SYS_capset, &hdr, data) == 0;
}

TEST_F(VhciInitTest, ProcModulesWithoutReadPermission) {
    START_STANDIN();
    // Mode 0 takes the read right from the owner as well, so this also works when the tests do not
    // run as root.
    ASSERT_EQ(chmod(standin_->procModulesPath().c_str(), 0), 0);
    std::string errPath = root_.path() + "/child.err";
    // In a child, since the dropped capabilities cannot come back.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit code: 3 when the capabilities could not be dropped, 0
    // when start-up failed as expected, 1 otherwise. It leaves by _exit so that it does not run
    // the test program's exit handlers or remove the shared root directory.
    if (pid == 0) {
        int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The error output goes to a file because a string captured in the child would be lost to
        // the parent.
        dup2(fd, 2);
        if (!dropFileReadOverride()) _exit(3);
        _exit(vhci_conn_init() == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Asked before the result is judged: without the drop, root could read the file and the test
    // would say nothing.
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot drop capabilities";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string err = readTextFile(errPath);
    EXPECT_CONTAINS(err, "Could not read file '/proc/modules': Permission denied");
    EXPECT_CONTAINS(err, "ERR: You don't have permissions to open file '/proc/modules'! "
                               "We recommend to open it with superuser permissions (typically "
                               "as root)!");
}

TEST_F(VhciInitTest, PortCount) {
    struct Case {
        std::optional<std::string> nports; // nullopt: no file
        int result;
        // Expected table size, looked at when start-up succeeds.
        int entries;
        const char *log; // nullptr: no warning or error
    } cases[] = {
        {std::string("200\n"), 0, 128, "WARN: Found 200 vhci ports but only 128 are supported"},
        {std::string("128\n"), 0, 128, nullptr},
        {std::string("  8 ports\n"), 0, 8, nullptr},
        {std::string(""), 0, 0, nullptr},
        {std::string("x\n"), 0, 0, nullptr},
        // Would wrap to 1 in 16 bits.
        {std::string("65537\n"), 0, 128, "WARN: Found 65537 vhci ports but only 128 are supported"},
        {std::nullopt, -1, 0,
         "Could not read file nports: No such file or directory\nERR: It seems that the kernel "
         "module 'vhci_hcd' doesn't work as expected!"},
    };
    // Reading stops at the first character that is no digit, after leading blanks, so "  8 ports"
    // gives 8, while an empty file or "x" gives 0. Exactly 128 fits without a warning, and 200 is
    // cut to 128.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nports ? "nports '" + *c.nports + "'" : "no nports");
        resetVhciConnector();
        VhciTestRoot root;
        VhciStandin::Options o;
        o.nports = c.nports.value_or("");
        VhciStandin st(root.path(), o);
        if (!st.ok()) GTEST_SKIP() << st.why();
        if (!c.nports) fs::remove(st.nportsPath());
        VhciModuleTools tools(root.path() + "/bin");
        std::string err;
        ASSERT_EQ(init(&err), c.result);
        if (c.log) {
            EXPECT_CONTAINS(err, c.log);
        } else {
            EXPECT_EQ(err, "");
        }
        if (c.result == 0) {
            EXPECT_EQ(vhci_nports, c.entries);
            // No ports is not a start-up error; the lack shows at the first attach.
            if (c.entries == 0) {
                StreamSocketPair sp;
                std::string aerr = stderrOf([&] { EXPECT_EQ(vhci_conn_attach(sp.fd[0], 1, 2, 3), -1); });
                EXPECT_CONTAINS(aerr, "ERR: No free vhci port found!");
            }
        }
        vhci_conn_deinit();
    }
}

TEST_F(VhciInitTest, UnreadableStatusEndsStartUp) {
    START_STANDIN();
    // The module and the port count are fine, so start-up gets as far as its first read of the
    // status and fails there.
    standin_->writeStatusText("bus sta\n");
    std::string err;
    EXPECT_EQ(init(&err), -1);
    EXPECT_CONTAINS(err, "ERR: Unknown vhci status format\nERR: Could not parse vhci status");
    // The table already made for this read must not be left behind after the failure.
    EXPECT_EQ(vhci_port_table, nullptr);
}

TEST_F(VhciInitTest, NeitherDirectoryPresent) {
    std::string err;
    EXPECT_EQ(init(&err), -1);
    EXPECT_CONTAINS(err, "ERR: Kernel or vhci-Version is not supported!");
}

} // namespace
