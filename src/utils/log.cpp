#include "utils/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "utils/cancel.h"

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
// Budgets are kept in thousandths of a line, so that a refill of a few lines each second
// is exact to the millisecond.
constexpr int64_t kMilli = 1000;
} // namespace

LogLimiter::Budget &LogLimiter::budgetAt(uint32_t uid, uint64_t now_ms) {
    const int64_t cap = int64_t{burst_} * kMilli;
    auto [it, fresh] = budgets_.try_emplace(uid);
    Budget &b = it->second;
    if (fresh) {
        b.milli_lines = cap;
    } else if (now_ms > b.refilled_ms) {
        // per_second lines each 1000 ms: per_second thousandths each millisecond.
        int64_t gained = static_cast<int64_t>(now_ms - b.refilled_ms) * per_second_;
        b.milli_lines = std::min(cap, b.milli_lines + gained);
    }
    b.refilled_ms = std::max(b.refilled_ms, now_ms);
    return b;
}

bool LogLimiter::full(const Budget &b) const {
    return b.milli_lines >= int64_t{burst_} * kMilli && b.left_out == 0;
}

void LogLimiter::beginEvent(uint32_t uid) { uid_ = uid; }

bool LogLimiter::admit(uint64_t now_ms) {
    Budget &b = budgetAt(uid_, now_ms);
    if (b.milli_lines >= kMilli) {
        b.milli_lines -= kMilli;
        return true;
    }
    if (b.left_out++ == 0) b.left_out_since_ms = now_ms;
    return false;
}

unsigned LogLimiter::takeLeftOut(uint32_t uid, uint64_t now_ms) {
    auto it = budgets_.find(uid);
    if (it == budgets_.end()) return 0;
    Budget &b = it->second;
    if (b.left_out == 0 || now_ms - b.left_out_since_ms < kMsPerSecond) return 0;
    unsigned n = b.left_out;
    b.left_out = 0;
    return n;
}

void LogLimiter::report(uint64_t now_ms) {
    LogLimiter *scope = t_log_limiter;
    t_log_limiter = nullptr; // the report itself is never held back
    for (auto it = budgets_.begin(); it != budgets_.end();) {
        uint32_t uid = it->first;
        if (unsigned n = takeLeftOut(uid, now_ms); n != 0) {
            if (uid == NO_UID)
                LOG(LOG_WARNING, "%u more failure messages left out within one second", n);
            else
                LOG(LOG_WARNING, "%u more failure messages left out within one second for uid %u",
                    n, uid);
        }
        // A uid whose budget is whole again is as good as one never seen.
        if (full(budgetAt(uid, now_ms)))
            it = budgets_.erase(it);
        else
            ++it;
    }
    t_log_limiter = scope;
}

uint64_t LogLimiter::nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * kMsPerSecond +
           static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

LogLimitScope::LogLimitScope(LogLimiter &limiter, uint32_t uid) {
    limiter.beginEvent(uid);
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
    CancelHold hold;
    if (log_to_syslog.load(std::memory_order_relaxed)) syslog(level, "%s", text);
    fprintf(stderr, "%s: %s", levelLabel(level), text);
}
