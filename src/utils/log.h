// The logger and the process-wide switches it and the daemon read.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <pthread.h>
#include <syslog.h>

// 1 once the daemon is stopping; set by the signal handler and failed start-up steps.
extern std::atomic<int> terminate_flag;
// 1 when -v was given; gates progress messages at their call sites.
extern std::atomic<int> verbose_mode;
// 1 while the daemon runs in the background; makes the logger also write to syslog.
extern std::atomic<int> log_to_syslog;
// Base name of argv[0], set once by main before any thread exists.
extern const char *prog_name;

static_assert(std::atomic<int>::is_always_lock_free, "flags are set from a signal handler");

// Formats the message into an 8192-byte buffer, appends a line end when missing (and the
// text is shorter than 8191 characters), writes "LABEL: text" on standard error and, while
// log_to_syslog is set, the text to syslog with `level` as priority. Labels: 3 "ERR",
// 4 "WARN", 6 "INFO", 7 "DEBUG", anything else "ERR". file, function, line and thread
// are passed by every call site and not printed.
void logMessage(int level, const char *file, const char *function, unsigned int line,
                uint32_t thread, const char *format, ...)
    __attribute__((format(printf, 6, 7)));

// Call-site macro: passes the source file, function, line and the calling thread's id.
#define LOG(level, ...)                                                                  \
    logMessage((level), __FILE__, __func__, __LINE__,                                    \
               static_cast<uint32_t>(pthread_self()), __VA_ARGS__)

// Holds back a flood of like failure messages, such as those of a local client that
// connects and fails in a loop, for each local user (uid) on its own: one user's flood
// never holds back the lines of another's requests. Each LogLimitScope is one event of one
// uid: the messages that one request or failure logs together. Each uid has a budget of
// `burst` lines, refilled by `per_second` lines each second; each message below INFO takes
// one line of it and is written while a whole line is left, counted instead past it. So
// one long request is cut at the burst as a loop of short ones is, and the budget never
// goes below zero: no request silences its user for longer than the refill of a line.
// Once a second has passed since the first message so left out, one WARN line says how
// many were left out for that uid. Not shared between threads.
class LogLimiter {
public:
    // The key of events of no known uid (an invalid uid).
    static constexpr uint32_t NO_UID = UINT32_MAX;

    LogLimiter(unsigned burst, unsigned per_second) : burst_(burst), per_second_(per_second) {}

    // Starts an event of `uid`: its messages take lines of that uid's budget.
    void beginEvent(uint32_t uid);
    // One message of the current event at `now_ms` (monotonic milliseconds): true when it
    // is to be written (taking a line), false when it is counted as left out.
    bool admit(uint64_t now_ms);
    // The number of messages of `uid` left out in a second that has ended by `now_ms`,
    // which is then forgotten; 0 when none was left out or the second still runs.
    unsigned takeLeftOut(uint32_t uid, uint64_t now_ms);
    // As takeLeftOut for every uid, writing one WARN line for each with a number other
    // than 0; forgets the uids whose budget is full again.
    void report(uint64_t now_ms);

    // Monotonic milliseconds, the time base of the functions above.
    static uint64_t nowMs();

private:
    struct Budget {
        int64_t milli_lines = 0; // lines left, in thousandths (0 to burst)
        uint64_t refilled_ms = 0;
        unsigned left_out = 0;
        uint64_t left_out_since_ms = 0; // the first message left out since the last report
    };
    Budget &budgetAt(uint32_t uid, uint64_t now_ms);
    bool full(const Budget &b) const;

    unsigned burst_;
    unsigned per_second_;
    std::map<uint32_t, Budget> budgets_;
    uint32_t uid_ = NO_UID;
};

// While alive, every message that the calling thread logs below INFO passes through
// `limiter` as one event of `uid` (see LogLimiter). Scopes do not nest.
class LogLimitScope {
public:
    LogLimitScope(LogLimiter &limiter, uint32_t uid);
    ~LogLimitScope();
    LogLimitScope(const LogLimitScope &) = delete;
    LogLimitScope &operator=(const LogLimitScope &) = delete;
};
