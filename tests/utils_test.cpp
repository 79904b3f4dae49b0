// The foundation helpers: logger, descriptors and whole writes, host/port parsing, USB port paths, unplug patterns and
// kernel port names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log_capture.h"
#include "utils.h"

namespace {

// The line error() writes for a usage error: invocation name, text, EINVAL's description.
std::string usageErrorLine(const std::string &text) {
    return std::string(program_invocation_name) + ": " + text + ": Invalid argument\n";
}

// ---------------------------------------------------------------------------------------
// Logger
// ---------------------------------------------------------------------------------------

TEST(Logger, LabelsByLevel) {
    struct Case {
        int level;
        const char *label;
    };
    const Case cases[] = {{LOG_ERR, "ERR"},   {LOG_WARNING, "WARN"}, {LOG_INFO, "INFO"},
                          {LOG_DEBUG, "DEBUG"}, {LOG_NOTICE, "ERR"},  {0, "ERR"},
                          {2, "ERR"},         {8, "ERR"},            {-1, "ERR"}};
    for (const Case &c : cases) {
        std::string err = stderrOf([&] { logMessage(c.level, "f", "fn", 1, 0, "text %d", 7); });
        EXPECT_EQ(err, std::string(c.label) + ": text 7\n") << "level " << c.level;
    }
}

TEST(Logger, LineEndRules) {
    struct Case {
        std::string text;
        std::string written; // after the label
    };
    const std::string a8190(8190, 'a');
    const std::string a8191(8191, 'a');
    const std::string a10000(10000, 'a');
    const Case cases[] = {
        {"Daemon started successfully", "Daemon started successfully\n"},
        {"ends with a line end\n", "ends with a line end\n"},
        {"two lines\nsecond", "two lines\nsecond\n"},
        {"", "\n"},
        {"\n", "\n"},
        {a8190, a8190 + "\n"},          // still room for the line end
        {a8190 + "\n", a8190 + "\n"},   // 8191 characters that end with one
        {a8191, a8191},                 // full buffer: no line end appended
        {a10000, a8191},                // cut after 8191 characters, no line end
    };
    for (const Case &c : cases) {
        std::string err =
            stderrOf([&] { logMessage(LOG_INFO, "f", "fn", 1, 0, "%s", c.text.c_str()); });
        EXPECT_EQ(err, "INFO: " + c.written) << "text of " << c.text.size() << " characters";
    }
}

TEST(Logger, PercentSignsPassThrough) {
    std::string err = stderrOf([] { LOG(LOG_WARNING, "%s", "100% done, %d %s %n left"); });
    EXPECT_EQ(err, "WARN: 100% done, %d %s %n left\n");
    err = stderrOf([] { LOG(LOG_INFO, "rate %d%%", 50); });
    EXPECT_EQ(err, "INFO: rate 50%\n");
}

// The limiter by simulated times, with a budget of 4 lines refilled by 2 each second: each
// step begins an event of `uid` at `at_ms` that logs `lines` messages, `written` of them
// pass. One user's flood leaves another user's budget whole.
TEST(LogLimiterTest, BudgetPerUidRefilledEachSecond) {
    constexpr uint32_t kRoot = 0, kNobody = 65534;
    struct Step {
        uint32_t uid;
        uint64_t at_ms;
        unsigned lines, written;
    };
    const Step steps[] = {
        {kNobody, 1000, 2, 2}, // 2 left
        {kNobody, 1000, 3, 3}, // a line left decides: the event is written whole (-1 left)
        {kNobody, 1000, 1, 0}, // nothing left: held (1 left out)
        {kRoot, 1000, 4, 4},   // another uid: its own budget
        {kNobody, 1500, 2, 0}, // half a second gives one line back: 0 left, held (3)
        {kNobody, 2000, 0, 0}, // an event that logs nothing takes nothing
        {kNobody, 2000, 1, 1}, // one line back
        {kNobody, 2000, 1, 0}, // held (4)
        {kRoot, 1500, 1, 1},   // root's budget came back too
        {kNobody, 60000, 7, 7}, // a quiet time fills the budget, never above 4 lines
        {kNobody, 60000, 1, 0},
    };
    LogLimiter limiter(4, 2);
    for (const Step &k : steps) {
        SCOPED_TRACE("uid " + std::to_string(k.uid) + " at " + std::to_string(k.at_ms));
        limiter.beginEvent(k.uid);
        unsigned written = 0;
        for (unsigned i = 0; i < k.lines; i++) written += limiter.admit(k.at_ms);
        EXPECT_EQ(written, k.written);
    }
    // Left-out lines are told once a second has passed since the first of them (at 1000).
    EXPECT_EQ(limiter.takeLeftOut(kRoot, 70000), 0u);
    EXPECT_EQ(limiter.takeLeftOut(kNobody, 1999), 0u);
    EXPECT_EQ(limiter.takeLeftOut(kNobody, 2000), 5u);
    EXPECT_EQ(limiter.takeLeftOut(kNobody, 70000), 0u);
}

// The report names each uid with its left-out count, once; the key of no uid is named
// by none.
TEST(LogLimiterTest, ReportNamesTheUid) {
    LogLimiter limiter(1, 1);
    for (uint32_t uid : {7u, 7u, 7u, 9u, LogLimiter::NO_UID, LogLimiter::NO_UID}) {
        limiter.beginEvent(uid);
        (void)limiter.admit(1000);
    }
    EXPECT_EQ(stderrOf([&] { limiter.report(1500); }), "");
    EXPECT_EQ(stderrOf([&] { limiter.report(2000); }),
              "WARN: 2 more failure messages left out within one second for uid 7\n"
              "WARN: 1 more failure messages left out within one second\n");
    EXPECT_EQ(stderrOf([&] { limiter.report(9000); }), "");
}

// Within a scope the messages below INFO pass through the limiter; INFO always passes,
// and outside a scope nothing is held back.
TEST(LogLimiterTest, ScopeHoldsBackOnlyFailureMessagesOfItsThread) {
    LogLimiter limiter(2, 1);
    std::string err = stderrOf([&] {
        {
            LogLimitScope first(limiter, 5);
            LOG(LOG_ERR, "first");
            LOG(LOG_WARNING, "first too");
        }
        {
            LogLimitScope second(limiter, 5);
            LOG(LOG_ERR, "second");
            LOG(LOG_INFO, "info passes");
        }
        {
            LogLimitScope other(limiter, 6);
            LOG(LOG_ERR, "another uid");
        }
        LOG(LOG_ERR, "outside");
    });
    EXPECT_EQ(err, "ERR: first\nWARN: first too\nINFO: info passes\nERR: another uid\n"
                   "ERR: outside\n");
}

// With log_to_syslog set the text also goes to the system log with the level as priority;
// with it clear nothing does. The system log socket is replaced inside a private mount
// namespace of a child process, so the machine's log sees nothing.
TEST(Logger, SyslogOnlyWhileSwitchIsSet) {
    char dir_tmpl[] = "/tmp/kvp-logger-XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl;
    const std::string result = dir + "/result";

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 2: cannot set up the namespace (skip); 1: failure; 0: result file written.
        if (unshare(CLONE_NEWNS) != 0) _exit(2);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
        if (mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) _exit(2);
        int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            _exit(2);
        timeval tv{5, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

        log_to_syslog = 0;
        logMessage(LOG_ERR, "f", "fn", 1, 0, "%s", "not for syslog");
        log_to_syslog = 1;
        logMessage(LOG_NOTICE, "f", "fn", 1, 0, "%s", "50% of %s");
        log_to_syslog = 0;

        char buf[2048];
        ssize_t got = recv(sock, buf, sizeof buf - 1, 0);
        if (got <= 0) _exit(1);
        buf[got] = '\0';
        ssize_t more = recv(sock, buf + got, 1, MSG_DONTWAIT);
        int fd = open(result.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) _exit(1);
        std::string out = std::string(buf) + (more > 0 ? "\nMORE" : "");
        if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(1);
        close(fd);
        _exit(0);
    }
    int ws = 0;
    ASSERT_EQ(waitpid(child, &ws, 0), child);
    ASSERT_TRUE(WIFEXITED(ws));
    std::string datagram;
    if (FILE *f = fopen(result.c_str(), "r")) {
        char buf[4096];
        size_t n = fread(buf, 1, sizeof buf, f);
        datagram.assign(buf, n);
        fclose(f);
    }
    unlink(result.c_str());
    rmdir(dir.c_str());
    if (WEXITSTATUS(ws) == 2) GTEST_SKIP() << "cannot make a private mount namespace";
    ASSERT_EQ(WEXITSTATUS(ws), 0);
    // Default facility LOG_USER (8) plus the level 5, unchanged.
    EXPECT_EQ(datagram.rfind("<13>", 0), 0u) << datagram;
    EXPECT_NE(datagram.find("50% of %s"), std::string::npos) << datagram;
    EXPECT_EQ(datagram.find("not for syslog"), std::string::npos) << datagram;
    EXPECT_EQ(datagram.find("MORE"), std::string::npos) << datagram;
    EXPECT_EQ(datagram.find("ERR"), std::string::npos) << "the label is not sent";
}

// ---------------------------------------------------------------------------------------
// Host names, IPv4 addresses and network ports
// ---------------------------------------------------------------------------------------

TEST(SplitHostPort, Cases) {
    const std::string host20 = "abcdefghijklmnopqrst";
    struct Case {
        std::string text;
        int result;
        std::string host;   // the argument afterwards
        std::string report; // usage error text, "" for none
    };
    const Case cases[] = {
        {"192.168.1.10:32032", 32032, "192.168.1.10", ""},
        {"10.0.0.1", 0, "10.0.0.1", ""},
        {"10.0.0.1:1", 1, "10.0.0.1", ""},
        {"10.0.0.1:65535", 65535, "10.0.0.1", ""},
        {"10.0.0.1:065535", 65535, "10.0.0.1", ""},
        {"255.255.255.255:80", 80, "255.255.255.255", ""},
        {"srv:80", 0, "srv:80", ""},
        {"1.2.3.4", 0, "1.2.3.4", ""},
        {"", 0, "", ""},
        {"abcdefg:80", 80, "abcdefg", ""},             // a name of 7 characters is split too
        {"ab:defghij:80", 80, "ab:defghij", ""},       // a ':' before position 7 is not looked at
        {host20 + ":80", 0, host20 + ":80", ""},       // ':' at position 20
        {"abcdefghijklmnop:80", 0, "abcdefghijklmnop:80", ""}, // ':' at 16
        {"abcdefghijklmno:80", 80, "abcdefghijklmno", ""},     // ':' at 15
        {"10.0.0.1:", -1, "10.0.0.1:", "value '' for network port is out of range [1-65535]"},
        {"10.0.0.1:0", -1, "10.0.0.1:0", "value '0' for network port is out of range [1-65535]"},
        {"10.0.0.1:65536", -1, "10.0.0.1:65536",
         "value '65536' for network port is out of range [1-65535]"},
        {"10.0.0.1:123456", -1, "10.0.0.1:123456",
         "value '123456' for network port is out of range [1-65535]"},
        {"10.0.0.1:1234567", -1, "10.0.0.1:1234567",
         "value '1234567' for network port is out of range [1-65535]"},
        {"10.0.0.1:123456x", -1, "10.0.0.1:123456x",
         "value '123456x' for network port is out of range [1-65535]"},
        {"10.0.0.1:8o", -1, "10.0.0.1:8o",
         "only digits are allowed for network port! Invalid character 'o' found in '8o'"},
        {"10.0.0.1:12345x", -1, "10.0.0.1:12345x",
         "only digits are allowed for network port! Invalid character 'x' found in '12345x'"},
        {"10.0.0.1:-1", -1, "10.0.0.1:-1",
         "only digits are allowed for network port! Invalid character '-' found in '-1'"},
    };
    for (const Case &c : cases) {
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        int result = 0;
        std::string err = stderrOf([&] { result = splitHostPort(buf.data()); });
        EXPECT_EQ(result, c.result) << c.text;
        EXPECT_EQ(std::string(buf.data()), c.host) << c.text;
        EXPECT_EQ(err, c.report.empty() ? "" : usageErrorLine(c.report)) << c.text;
    }
}

TEST(CheckHostname, Cases) {
    const std::string l253(253, 'h');
    const std::string l254(254, 'h');
    struct Case {
        std::string name;
        int result;
        std::string message; // ERR text, "" for none
    };
    const Case cases[] = {
        {"localhost", 0, ""},
        {"a", 0, ""},
        {"Srv-1.example.org", 0, ""},
        {"a..--.", 0, ""},
        {l253, 0, ""},
        {l254, -1, "To much characters for hostname '" + l254 + "'! Only 253 characters are allowed"},
        {l253 + "_", -1,
         "To much characters for hostname '" + l253 + "_'! Only 253 characters are allowed"},
        {l253.substr(1) + "_x", -1, "Invalid character '_' in hostname '" + l253.substr(1) + "_x'"},
        {"my_host", -1, "Invalid character '_' in hostname 'my_host'"},
        {"host:80", -1, "Invalid character ':' in hostname 'host:80'"},
        {"1host", -1, "First character of hostname '1host' must be [a-zA-Z]!"},
        {"192.168.1.1", -1, "First character of hostname '192.168.1.1' must be [a-zA-Z]!"},
        {"-host", -1, "First character of hostname '-host' must be [a-zA-Z]!"},
        {"", -1, "First character of hostname '' must be [a-zA-Z]!"},
    };
    for (const Case &c : cases) {
        int result = 0;
        std::string err = stderrOf([&] { result = checkHostname(c.name.c_str()); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(err, c.message.empty() ? "" : "ERR: " + c.message + "\n") << c.name;
    }
}

TEST(ResolveHostname, InvalidNamesAreRefusedBeforeAnyLookup) {
    for (const char *name : {"1.2.3.4", "my_host", "", "srv:80"}) {
        char out[IP_TEXT_SIZE] = "unchanged";
        int result = 0;
        std::string err = stderrOf([&] { result = resolveHostname(name, out); });
        EXPECT_EQ(result, 1) << name;
        EXPECT_STREQ(out, "unchanged") << name;
        EXPECT_NE(err.find("ERR: "), std::string::npos) << name;
    }
}

// Only a name the hosts file answers, so no query leaves the machine.
TEST(ResolveHostname, LocalhostFromHostsFile) {
    FILE *hosts = fopen("/etc/hosts", "r");
    bool listed = false;
    if (hosts != nullptr) {
        char line[512];
        while (fgets(line, sizeof line, hosts) != nullptr)
            if (strncmp(line, "127.0.0.1", 9) == 0 && strstr(line, "localhost") != nullptr)
                listed = true;
        fclose(hosts);
    }
    if (!listed) GTEST_SKIP() << "/etc/hosts does not list localhost as 127.0.0.1";
    char out[IP_TEXT_SIZE] = {};
    EXPECT_EQ(resolveHostname("localhost", out), 0);
    EXPECT_STREQ(out, "127.0.0.1");
}

TEST(IsIpAddress, Cases) {
    struct Case {
        const char *text;
        int result;
    };
    const Case cases[] = {
        {"1.2.3.4", 1},          {"192.168.1.10", 1}, {"255.255.255.255", 1},
        {"999.1.1.1", 1},        {"01.2.3.4", 1},     {"1234.5.6.7", 1},
        {"1.2.3", 0},            {"1.2.3.4.", 0},     {"1..2.3", 0},
        {"1.2.3.4.5", 0},        {".1.2.3", 0},       {"a.b.c.d", 0},
        {"1.2.3.4a", 0},         {"1.2.3.4 ", 0},     {"", 0},
        {"1111.2222.3333.4", 0}, // 16 characters
        {"host", 0},             {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isIpAddress(c.text), c.result) << (c.text != nullptr ? c.text : "(none)");
}

TEST(IpToString, MemoryOrderAndStaticBuffer) {
    const uint8_t a[4] = {192, 168, 1, 10};
    const uint8_t b[4] = {255, 255, 255, 255};
    const uint8_t z[4] = {0, 0, 0, 0};
    uint32_t ia, ib, iz;
    memcpy(&ia, a, 4);
    memcpy(&ib, b, 4);
    memcpy(&iz, z, 4);
    EXPECT_STREQ(ipToString(ia), "192.168.1.10");
    EXPECT_STREQ(ipToString(ib), "255.255.255.255");
    EXPECT_STREQ(ipToString(iz), "0.0.0.0");
    EXPECT_STREQ(ipToString(inet_addr("10.1.2.3")), "10.1.2.3");
    const char *first = ipToString(ia);
    ipToString(ib);
    EXPECT_STREQ(first, "255.255.255.255") << "one buffer, overwritten by the next call";
}

// ---------------------------------------------------------------------------------------
// USB port paths, unplug patterns and kernel port names
// ---------------------------------------------------------------------------------------

constexpr char kInvalidPortPrefix[] = "WARN: Invalid port ";
constexpr char kZeroLevel[] = "ERR: 0 is not allowed in usb device port!\n";

TEST(StringToPort, Cases) {
    struct Case {
        const char *text;
        uint8_t max;
        int result;
        std::vector<uint8_t> bytes; // expected leading bytes of out (0xEE: untouched)
        bool zero_error;            // ERR about a 0 level before the WARN
    };
    const Case cases[] = {
        {"2", 5, 1, {2, 0, 0xEE}, false},
        {"1.2.3", 5, 3, {1, 2, 3, 0, 0xEE}, false},
        {"1.2.3.4.5", 5, 5, {1, 2, 3, 4, 5, 0xEE}, false}, // full: no terminator
        {"01.002", 5, 2, {1, 2, 0}, false},
        {"255.255.255.255.255", 5, 5, {255, 255, 255, 255, 255}, false},
        {"300", 5, -1, {}, false}, // a level above 255 is refused, never cut to 44
        {"1.999", 5, -1, {}, false},
        {"2.300.1", 5, -1, {}, false},
        {"255.1", 5, 2, {255, 1, 0}, false},
        {"1.2", 2, 2, {1, 2, 0xEE}, false},
        {"7", 1, 1, {7, 0xEE}, false},
        {"1.2.3.4.5.6", 5, -1, {}, false},
        {"1.2", 1, -1, {}, false},
        {"1a", 5, -1, {}, false},
        {"1234", 5, -1, {}, false}, // three digits, then not a '.'
        {"1.2 ", 5, -1, {}, false},
        {"", 5, -1, {}, false},
        {"2", 0, -1, {}, false},
        {"0", 5, -1, {}, true},
        {"1.0", 5, -1, {}, true},
        {"256", 5, -1, {}, true},
        {"1.512", 5, -1, {}, true},
        {"1..2", 5, -1, {}, true}, // an empty level counts as 0
        {"1.2.", 5, -1, {}, true},
        {".1", 5, -1, {}, true},
        {"a", 5, -1, {}, true},
    };
    for (const Case &c : cases) {
        uint8_t out[8];
        memset(out, 0xEE, sizeof out);
        int result = 0;
        std::string err = stderrOf([&] { result = stringToPort(out, c.max, c.text); });
        EXPECT_EQ(result, c.result) << c.text;
        if (c.result > 0) {
            EXPECT_EQ(err, "") << c.text;
            for (size_t i = 0; i < c.bytes.size(); ++i)
                EXPECT_EQ(out[i], c.bytes[i]) << c.text << " byte " << i;
        } else {
            std::string warn = std::string(kInvalidPortPrefix) + c.text + " for usb device\n";
            EXPECT_EQ(err, (c.zero_error ? std::string(kZeroLevel) : "") + warn) << c.text;
        }
    }
}

TEST(StringToPort, NoTextIsInvalid) {
    uint8_t out[5];
    std::string err = stderrOf([&] { EXPECT_EQ(stringToPort(out, 5, nullptr), -1); });
    EXPECT_EQ(err.rfind(kInvalidPortPrefix, 0), 0u);
}

TEST(PortToString, Cases) {
    struct Case {
        std::vector<uint8_t> path;
        uint8_t max;
        int size;
        const char *text;
    };
    const Case cases[] = {
        {{1, 2, 3, 0, 9}, 5, 20, "1.2.3"},
        {{2, 0}, 5, 20, "2"},
        {{255, 255, 255, 255, 255}, 5, 20, "255.255.255.255.255"},
        {{255, 255, 255, 255, 255}, 5, 19, "255.255.255.255.25"},
        {{0, 1, 2}, 5, 20, ""},
        {{1, 2, 3}, 0, 20, ""},
        {{1, 2, 3, 4, 5}, 2, 20, "1.2"},
        {{10, 20, 0}, 5, 4, "10."}, // cut from the full text 10.20
        {{10, 20, 0}, 5, 3, "10"},
        {{10, 20, 0}, 5, 1, ""},
    };
    for (const Case &c : cases) {
        char buf[32];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(portToString(c.path.data(), c.max, buf, c.size), 0);
        EXPECT_STREQ(buf, c.text) << "size " << c.size;
        EXPECT_EQ(buf[c.size], 'x') << "wrote past the buffer of " << c.size;
    }
    char untouched = 'x';
    EXPECT_EQ(portToString(cases[0].path.data(), 5, &untouched, 0), 0);
    EXPECT_EQ(untouched, 'x');
}

TEST(PortPath, TextRoundTrip) {
    for (const char *text : {"1", "2.3", "1.2.3.4.5", "9.99.199.255.1"}) {
        usb_port_path path;
        ASSERT_GT(stringToPort(path, USB_PORT_PATH_MAX, text), 0) << text;
        char buf[USB_PORT_TEXT_SIZE];
        portToString(path, USB_PORT_PATH_MAX, buf, sizeof buf);
        EXPECT_STREQ(buf, text);
    }
    static_assert(sizeof(usb_port_path) == 5);
}

TEST(PortPath, MatchesTheLevelsAndEndsThere) {
    struct Case {
        std::vector<uint8_t> path; // the whole path, up to five bytes (shorter: zero-filled)
        std::vector<uint8_t> levels;
        uint8_t depth;
        bool matches;
    };
    const Case cases[] = {
        {{2}, {2}, 1, true},
        {{1, 2, 3}, {1, 2, 3}, 3, true},
        {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, 5, true}, // full depth: no terminator to look at
        {{1, 2, 3, 4, 6}, {1, 2, 3, 4, 5}, 5, false},
        {{1, 2, 3, 4, 5}, {1, 2, 3, 4}, 4, false},   // a longer path
        {{1, 2}, {1}, 1, false},                     // behind a hub at that port
        {{1, 3}, {1, 2}, 2, false},                  // a sibling behind the same hub
        {{1}, {1, 2}, 2, false},                     // the hub itself
        {{2}, {1}, 1, false},
        {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6}, 6, true}, // a depth over 5 counts as 5
        {{}, {}, 0, true},                              // no levels: only an empty path
        {{1}, {}, 0, false},
    };
    for (const Case &c : cases) {
        // Exactly five bytes on the heap, so that a look past the path is caught under ASan.
        auto path = std::make_unique<uint8_t[]>(USB_PORT_PATH_MAX);
        std::copy(c.path.begin(), c.path.end(), path.get());
        std::vector<uint8_t> levels = c.levels;
        levels.resize(8, 0xEE); // bytes past depth must not count
        EXPECT_EQ(portPathMatches(path.get(), levels.data(), c.depth), c.matches)
            << "path of " << c.path.size() << " levels, depth " << int(c.depth);
    }
}

TEST(UnplugPatterns, HostPattern) {
    struct Case {
        const char *text;
        int result;
    };
    const Case cases[] = {
        {"", 0},           {"1.2.", 0},        {"192.168.1.10", 0}, {"1", 0},
        {"192.168.1.*", 1}, {"*", 1},          {"+", 1},            {"10.0.0.+", 1},
        {"255.255.255.25*", 1},                 // 15 characters
        {".1", -1},        {"1..2", -1},       {"1.2.3.4.5", -1},   {"1.2.3.4.", -1},
        {"1234", -1},      {"1*2", -1},        {"**", -1},          {"1.a", -1},
        {"192.168.100.100*", -1},               // 16 characters
        {nullptr, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(checkIpPattern(c.text), c.result) << (c.text != nullptr ? c.text : "(none)");
}

TEST(UnplugPatterns, UsbPortPattern) {
    struct Case {
        const char *text;
        int result;
    };
    const Case cases[] = {
        {"2", 0},
        {"1.2.3+", 1},
        {"1234.5", 0},
        {"1.2.3.4", 0},
        {"255.255.255.255*", 1},
        {"1234.1234.1234.123", 0}, // 18 characters
        {"1234.1234.1234.1234", 0}, // 19 characters
        {"1234.1234.1234.1234*", -1}, // 20 characters
        {"12345", -1},
        {"1.2.3.4.5", -1}, // a fourth dot
        {"1.*.2", -1},
        {nullptr, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(checkUsbPortPattern(c.text), c.result)
            << (c.text != nullptr ? c.text : "(none)");
}

// One case of a pattern matcher: the pattern, the text it is matched on, and the outcome.
struct MatchCase {
    const char *pattern;
    const char *text;
    bool matches;
};

template <size_t N>
void expectMatches(bool (*matcher)(std::string_view, std::string_view),
                   const MatchCase (&cases)[N]) {
    for (const MatchCase &c : cases)
        EXPECT_EQ(matcher(c.pattern, c.text), c.matches) << "'" << c.pattern << "' on " << c.text;
}

TEST(UnplugPatterns, HostMatching) {
    const MatchCase cases[] = {
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.12", false}, // a plain pattern is the whole address
        {"10.0.0", "10.0.0.1", false},
        {"10.0.0.1*", "10.0.0.12", true},
        {"10.0.0.1+", "10.0.0.1", true},
        {"10.0.0.*", "10.0.0.200", true},
        {"10.0.0.*", "10.0.1.1", false},
        {"*", "192.168.1.1", true},
        {"+", "192.168.1.1", true},
        {"1*.2*", "1.9.9.9", true}, // cut at the first '*'
        {"1*2", "1*2", true},       // not ending in '*' or '+': a plain text
        {"1*2", "1.2.3.4", false},
        {"", "10.0.0.1", false},
    };
    expectMatches(hostPatternMatches, cases);
}

TEST(UnplugPatterns, UsbPortMatching) {
    const MatchCase cases[] = {
        {"1", "1", true},
        {"1", "1.2", true},         // behind a hub at port 1
        {"1", "1.2.3.4.5", true},
        {"1", "10", false},         // another root port
        {"1", "2.1", false},
        {"1.2", "1.2.3", true},
        {"1.2", "1.23", false},
        {"1.2", "1", false},
        {"1.2.3.4.5", "1.2.3.4.5", true},
        {"1*", "10", true},         // a prefix of the text, not of the levels
        {"1+", "1.3", true},
        {"1.*", "1", false},
        {"1.*", "1.2", true},
        {"*", "3", true},
        {"+", "255.255.255.255.255", true},
        {"", "1", false},
    };
    expectMatches(usbPortPatternMatches, cases);
}

TEST(UsbPortNameToDeviceName, Cases) {
    struct Case {
        const char *name;
        size_t size;
        int result;
        const char *device; // expected text, or what stays in the buffer
    };
    const Case cases[] = {
        {"usb3-port2", 6, 0, "3-2"},
        {"usb12-port10", 6, 0, "12-10"},
        {"usb01-port02", 6, 0, "01-02"},
        {"usb3-port2", 4, 0, "3-2"},
        {"usb3-port2", 3, -1, "keep"},
        {"usb12-port10", 5, -1, "keep"},
        {"usb123-port1", 6, -1, "keep"},
        {"usb1-port123", 6, -1, "keep"},
        {"usb1-port2x", 6, -1, "keep"},
        {"1-1-port2", 6, -1, "keep"},
        {"usb-port2", 6, -1, "keep"},
        {"usb1-port", 6, -1, "keep"},
        {"usb1-prt22", 6, -1, "keep"},
        {"USB1-port2", 6, -1, "keep"},
        {"usb1-port2 ", 6, -1, "keep"},
        {"", 6, -1, "keep"},
    };
    for (const Case &c : cases) {
        char out[16] = "keep";
        EXPECT_EQ(usbPortNameToDeviceName(c.name, out, c.size), c.result) << c.name;
        EXPECT_STREQ(out, c.device) << c.name;
    }
}

// ---------------------------------------------------------------------------------------
// Descriptors and whole writes
// ---------------------------------------------------------------------------------------

// True when the peer of `fd` has gone: the other end of the pair was closed.
bool peerClosed(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(ScopedFdTest, ClosesOnScopeEndAndResetUnlessReleased) {
    int a[2], b[2], c[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
    {
        ScopedFd none;
        EXPECT_EQ(none.get(), -1);
        ScopedFd fd(a[0]);
        fd.reset(b[0]);
        EXPECT_TRUE(peerClosed(a[1]));
        EXPECT_EQ(fd.get(), b[0]);
        EXPECT_FALSE(peerClosed(b[1]));
        ScopedFd kept(c[0]);
        EXPECT_EQ(kept.release(), c[0]);
        EXPECT_EQ(kept.get(), -1);
    }
    EXPECT_TRUE(peerClosed(b[1]));
    EXPECT_FALSE(peerClosed(c[1]));
    for (int fd : {a[1], b[1], c[0], c[1]}) close(fd);
}

// A thread cancelled while it waits still closes what it owns.
TEST(ScopedFdTest, CancellationClosesTheDescriptor) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pthread_t waiter;
    auto body = [](void *arg) -> void * {
        ScopedFd fd(*static_cast<int *>(arg));
        char byte;
        (void)!read(fd.get(), &byte, 1); // a cancellation point; no data ever comes
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&waiter, nullptr, body, &sv[0]), 0);
    pthread_cancel(waiter);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(waiter, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_TRUE(peerClosed(sv[1]));
    close(sv[1]);
}

// More pieces than one sendmsg takes, empty ones among them, through a socket buffer far
// smaller than the data: every byte arrives once and in order.
TEST(SendAll, ManyPiecesThroughShortWrites) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int size = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv = {10, 0};
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::vector<std::vector<uint8_t>> data;
    std::vector<uint8_t> expected;
    for (int i = 0; i < 21; ++i) {
        std::vector<uint8_t> piece(i % 4 == 1 ? 0 : 1000 + 997 * i);
        for (size_t k = 0; k < piece.size(); ++k) piece[k] = uint8_t(i * 31 + k);
        expected.insert(expected.end(), piece.begin(), piece.end());
        data.push_back(std::move(piece));
    }
    std::vector<struct iovec> pieces;
    for (auto &d : data) pieces.push_back({d.data(), d.size()});

    std::vector<uint8_t> got;
    std::thread reader([&] {
        uint8_t buf[1500];
        while (got.size() < expected.size()) {
            ssize_t n = recv(sv[1], buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    size_t sent = 1;
    int rc = sendAll(sv[0], pieces, MSG_NOSIGNAL, &sent);
    reader.join();
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sent, expected.size());
    EXPECT_TRUE(got == expected);
}

TEST(SendAll, NothingToSendWritesNothing) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]); // a write would fail
    uint8_t byte = 0;
    struct iovec empty[2] = {{&byte, 0}, {&byte, 0}};
    size_t sent = 1;
    EXPECT_EQ(sendAll(sv[0], empty, MSG_NOSIGNAL, &sent), 0);
    EXPECT_EQ(sent, 0u);
    close(sv[0]);
}

// A peer that went away is an error with its errno, not a signal, and nothing counts as
// sent.
TEST(SendAll, PeerGoneFailsWithErrno) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    uint8_t bytes[16] = {};
    struct iovec piece = {bytes, sizeof bytes};
    size_t sent = 1;
    errno = 0;
    EXPECT_EQ(sendAll(sv[0], std::span(&piece, 1), MSG_NOSIGNAL, &sent), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(sent, 0u);
    close(sv[0]);
}

} // namespace
