// The logger: labels and line ends, the limiter of like failure messages, and the system
// log switch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "utils/log.h"

namespace {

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

constexpr uint32_t kRoot = 0, kNobody = 65534;

// One event of the limiter: begun for `uid` at `at_ms`, it logs `lines` messages, of which
// `written` pass.
struct Step {
    uint32_t uid;
    uint64_t at_ms;
    unsigned lines, written;
};

template <size_t N> void runSteps(LogLimiter &limiter, const Step (&steps)[N]) {
    for (const Step &k : steps) {
        SCOPED_TRACE("uid " + std::to_string(k.uid) + " at " + std::to_string(k.at_ms));
        limiter.beginEvent(k.uid);
        unsigned written = 0;
        for (unsigned i = 0; i < k.lines; i++) written += limiter.admit(k.at_ms);
        EXPECT_EQ(written, k.written);
    }
}

// The limiter by simulated times, with a budget of 4 lines refilled by 2 each second. One
// user's flood leaves another user's budget whole.
TEST(LogLimiterTest, BudgetPerUidRefilledEachSecond) {
    const Step steps[] = {
        {kNobody, 1000, 2, 2}, // 2 left
        {kNobody, 1000, 3, 2}, // cut where the budget ends (1 left out)
        {kNobody, 1000, 1, 0}, // nothing left: held (2)
        {kRoot, 1000, 4, 4},   // another uid: its own budget
        {kNobody, 1500, 2, 1}, // half a second gives one line back (3)
        {kNobody, 1700, 1, 0}, // 0.4 of a line is none (4)
        {kNobody, 2000, 0, 0}, // an event that logs nothing takes nothing
        {kNobody, 2000, 1, 1}, // 0.6 more make one
        {kNobody, 2000, 1, 0}, // held (5)
        {kRoot, 1500, 1, 1},   // root's budget came back too
    };
    LogLimiter limiter(4, 2);
    runSteps(limiter, steps);
    // Left-out lines are told once a second has passed since the first of them (at 1000).
    EXPECT_EQ(limiter.takeLeftOut(kRoot, 70000), 0u);
    EXPECT_EQ(limiter.takeLeftOut(kNobody, 1999), 0u);
    EXPECT_EQ(limiter.takeLeftOut(kNobody, 2000), 5u);
    EXPECT_EQ(limiter.takeLeftOut(kNobody, 70000), 0u);
}

// With the command server's budget (50 lines, 5 a second): one event far longer than the
// burst, such as a request naming hundreds of unreachable servers, is cut at the burst and
// leaves no debt, so its user's next failure 20 s later is written.
TEST(LogLimiterTest, LongEventIsCutAtTheBurstAndLeavesNoDebt) {
    const Step steps[] = {
        {kNobody, 1000, 600, 50}, // cut at the burst (550 left out)
        {kRoot, 1000, 50, 50},    // another uid keeps its whole burst
        {kNobody, 1100, 1, 0},    // half a line back: none whole
        {kNobody, 21000, 1, 1},   // 20 s later
        {kNobody, 21000, 49, 49}, // the budget is whole again, and never above the burst
        {kNobody, 21000, 1, 0},
    };
    LogLimiter limiter(50, 5);
    runSteps(limiter, steps);
    EXPECT_EQ(limiter.takeLeftOut(kNobody, 21000), 552u);
    EXPECT_EQ(limiter.takeLeftOut(kRoot, 21000), 0u);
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

// Within a scope the messages below INFO pass through the limiter, each taking a line of
// the budget; INFO always passes, and outside a scope nothing is held back.
TEST(LogLimiterTest, ScopeHoldsBackOnlyFailureMessagesOfItsThread) {
    LogLimiter limiter(2, 1);
    std::string err = stderrOf([&] {
        {
            LogLimitScope first(limiter, 5);
            LOG(LOG_ERR, "first");
            LOG(LOG_WARNING, "first too");
            LOG(LOG_ERR, "first, past the budget");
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

} // namespace
