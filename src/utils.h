// Shared foundation: the logger and process-wide switches, the parsing helpers for host
// names, ports and USB port paths, the process lookup, and the USB server discovery and
// device-listing helpers used by the daemon and the user commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <syslog.h>

// ---------------------------------------------------------------------------------------
// Logger and process-wide switches
// ---------------------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------------------
// Process lookup
// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------
// Host names, IPv4 addresses and network ports
// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------
// USB port paths, unplug patterns and kernel port names
// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------
// USB server discovery and firmware support
// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------
// Scan entry formatting
// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------
// Device listing and availability checks
// ---------------------------------------------------------------------------------------
