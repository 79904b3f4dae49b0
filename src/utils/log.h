// The logger and the process-wide switches it and the daemon read.
#pragma once

#include <atomic>
#include <cstdint>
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
// connects and fails in a loop. Each LogLimitScope is one event: the messages that one
// failure logs together. At most `per_second` events in each second have their messages
// below INFO written; the messages of later events in that second are counted instead,
// and once the second is over one WARN line says how many were left out. Not shared
// between threads.
class LogLimiter {
public:
    explicit LogLimiter(unsigned per_second) : per_second_(per_second) {}

    // Starts an event; it counts once it logs its first message.
    void beginEvent() { decided_ = false; }
    // One message of the current event at `now_ms` (monotonic milliseconds): true when it
    // is to be written, false when it is counted as left out. The first message decides
    // for its event: written when fewer than per_second events have logged in the second
    // that runs. A second that has ended is reported first (see report).
    bool admit(uint64_t now_ms);
    // The number of messages left out in a second that has ended by `now_ms`, which is
    // then forgotten; 0 when none was left out or the second still runs.
    unsigned takeLeftOut(uint64_t now_ms);
    // As takeLeftOut, writing one WARN line with the number when it is not 0.
    void report(uint64_t now_ms);

    // Monotonic milliseconds, the time base of the functions above.
    static uint64_t nowMs();

private:
    unsigned per_second_;
    bool started_ = false;
    uint64_t second_start_ms_ = 0;
    unsigned events_ = 0;
    unsigned left_out_ = 0;
    bool decided_ = false;
    bool admitted_ = true;
};

// While alive, every message that the calling thread logs below INFO passes through
// `limiter` as one event (see LogLimiter). Scopes do not nest.
class LogLimitScope {
public:
    explicit LogLimitScope(LogLimiter &limiter);
    ~LogLimitScope();
    LogLimitScope(const LogLimitScope &) = delete;
    LogLimitScope &operator=(const LogLimitScope &) = delete;
};
