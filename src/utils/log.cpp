#include "utils/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

std::atomic<int> terminate_flag{0};
std::atomic<int> verbose_mode{0};
std::atomic<int> log_to_syslog{0};
const char *prog_name = "";

namespace {
constexpr int kLogBufferSize = 8192;

const char *levelLabel(int level) {
    switch (level) {
    case LOG_WARNING: return "WARN";
    case LOG_INFO: return "INFO";
    case LOG_DEBUG: return "DEBUG";
    default: return "ERR";
    }
}
} // namespace

namespace {
// The limiter of the scope the calling thread is in, if any.
thread_local LogLimiter *t_log_limiter = nullptr;
constexpr uint64_t kMsPerSecond = 1000;
} // namespace

bool LogLimiter::admit(uint64_t now_ms) {
    if (!decided_) {
        if (!started_ || now_ms - second_start_ms_ >= kMsPerSecond) {
            // What the second that ended left out is reported before a new one starts.
            report(now_ms);
            started_ = true;
            second_start_ms_ = now_ms;
            events_ = 0;
        }
        decided_ = true;
        admitted_ = events_ < per_second_;
        events_++;
    }
    if (!admitted_) left_out_++;
    return admitted_;
}

unsigned LogLimiter::takeLeftOut(uint64_t now_ms) {
    if (left_out_ == 0 || now_ms - second_start_ms_ < kMsPerSecond) return 0;
    unsigned n = left_out_;
    left_out_ = 0;
    return n;
}

void LogLimiter::report(uint64_t now_ms) {
    unsigned n = takeLeftOut(now_ms);
    if (n == 0) return;
    LogLimiter *scope = t_log_limiter;
    t_log_limiter = nullptr; // the report itself is never held back
    LOG(LOG_WARNING, "%u more failure messages left out within one second", n);
    t_log_limiter = scope;
}

uint64_t LogLimiter::nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kMsPerSecond +
           static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

LogLimitScope::LogLimitScope(LogLimiter &limiter) {
    limiter.beginEvent();
    t_log_limiter = &limiter;
}

LogLimitScope::~LogLimitScope() { t_log_limiter = nullptr; }

void logMessage(int level, const char * /*file*/, const char * /*function*/,
                unsigned int /*line*/, uint32_t /*thread*/, const char *format, ...) {
    if (t_log_limiter != nullptr && level < LOG_INFO &&
        !t_log_limiter->admit(LogLimiter::nowMs()))
        return;
    char text[kLogBufferSize];
    va_list args;
    va_start(args, format);
    int rc = vsnprintf(text, kLogBufferSize, format, args);
    va_end(args);
    if (rc < 0) return;
    size_t len = strlen(text);
    if ((len == 0 || text[len - 1] != '\n') && len < kLogBufferSize - 1) {
        text[len++] = '\n';
        text[len] = '\0';
    }
    // Writing the line is no cancellation point: a thread cancelled in the middle would
    // leave half a line in the log.
    int oldstate;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldstate);
    if (log_to_syslog.load(std::memory_order_relaxed)) syslog(level, "%s", text);
    fprintf(stderr, "%s: %s", levelLabel(level), text);
    pthread_setcancelstate(oldstate, nullptr);
}
