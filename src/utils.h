// Shared foundation: the logger and process-wide switches, the parsing helpers for host
// names, ports and USB port paths, the process lookup, and the USB server discovery and
// device-listing helpers used by the daemon and the user commands.
#pragma once

#include <atomic>
#include <cstddef>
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

// Finds another running instance of this program acting as the daemon. Asks `pidof` for
// the processes running a program named `name` or `extra` and takes the first one, other
// than the caller, whose command line has "daemon" as its first argument and neither
// "kill" nor "stop" after it. Returns 0 with its id stored in *pid; -1 when none was
// found or the lookup failed (*pid unchanged; ERR logged when pidof listed nothing or the
// names are too long).
int getPidByName(const char *name, const char *extra, int *pid);

// ---------------------------------------------------------------------------------------
// Host names, IPv4 addresses and network ports
// ---------------------------------------------------------------------------------------

// Size of a buffer for a dotted IPv4 address text: 15 characters and the end of text.
#define IP_TEXT_SIZE 16

// Splits a ":port" suffix off a host argument, looking for the ':' only at positions 7 to
// 15 (where it can follow a dotted IPv4 address). Returns the port 1..65535 with the ':'
// replaced by the end of text; 0 when the argument carries no port; -1 when the port text
// is invalid (reported through error() with EINVAL). On 0 and -1 the text is unchanged.
int splitHostPort(char *host);
// Returns 0 when `name` is a valid host name (a letter first, then letters, digits, '.'
// and '-', at most 253 characters); -1 otherwise, with an ERR message.
int checkHostname(const char *name);
// Resolves a host name to its first IPv4 address, written as dotted text into `out`
// (IP_TEXT_SIZE bytes). Returns 0 on success; 1 when the name is invalid or has no address.
int resolveHostname(const char *name, char *out);
// Returns 1 when `text` has the dotted form of an IPv4 address (digits and exactly three
// dots, each between digits, at most 15 characters; group values are not checked); 0
// otherwise, also for nullptr.
int isIpAddress(const char *text);
// Returns the dotted text of an IPv4 address held in network order. The text lives in one
// static buffer that the next call overwrites; not for concurrent use.
const char *ipToString(uint32_t address);

// ---------------------------------------------------------------------------------------
// USB port paths, unplug patterns and kernel port names
// ---------------------------------------------------------------------------------------

// Deepest position of a device behind a USB server: its root port and four hub levels.
#define USB_PORT_PATH_MAX 5
// Size of a buffer that holds the text of every port path: five "255" levels and the dots
// (19 characters) and the end of text.
#define USB_PORT_TEXT_SIZE 20

// Position of a device behind a USB server: one byte per level (root port first, then hub
// ports), each 1..255, ended by a 0 byte when it has fewer than USB_PORT_PATH_MAX levels.
typedef uint8_t usb_port_path[USB_PORT_PATH_MAX];

// Parses a port path text such as "2" or "1.2.3" (up to three digits per level, levels
// joined by '.') into `out`, which has room for `max_levels` bytes. Returns the number of
// levels (1..max_levels), with a 0 byte after the last one when fewer than max_levels;
// -1 when the text is invalid (WARN logged; ERR as well for a level of 0).
int stringToPort(uint8_t *out, uint8_t max_levels, const char *text);
// Writes the text of a port path (its levels up to the first 0 byte or max_levels, joined
// by '.') into `buf`, cut to size - 1 characters and always ended. Returns 0.
int portToString(const uint8_t *path, uint8_t max_levels, char *buf, int size);
// Checks an unplug host pattern: up to 15 characters of digit groups (at most 3 digits)
// separated by single dots (at most three), optionally ended by '*' or '+'. Returns 0 for
// a plain text, 1 when it ends with '*' or '+', -1 when invalid or nullptr.
int checkIpPattern(const char *text);
// As checkIpPattern for an unplug USB port pattern: up to 19 characters, at most 4 digits
// per group.
int checkUsbPortPattern(const char *text);
// Maps a kernel root-hub port name "usbB-portP" (B and P one or two digits) to the name of
// the device attached to it, "B-P", written into `out` of `size` bytes. Returns 0 when
// written; -1 when the name has another form or the buffer is too small (nothing written).
int usbPortNameToDeviceName(const char *name, char *out, size_t size);

// ---------------------------------------------------------------------------------------
// USB server discovery and firmware support
// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------
// Scan entry formatting
// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------
// Device listing and availability checks
// ---------------------------------------------------------------------------------------
