// Shared foundation: the logger and process-wide switches, the parsing helpers for host
// names, ports and USB port paths, the process lookup, and the USB server discovery and
// device-listing helpers used by the daemon and the user commands.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <string_view>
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

// Owns a descriptor: closes it when it goes away, also when a cancellation unwinds the
// stack, unless release() handed it on first.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd();
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    int get() const { return fd_; }
    // Gives up ownership; returns the descriptor.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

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

// True when `path`, a whole usb_port_path, names the device at `levels`: its first `depth`
// bytes equal those levels and, when depth is below USB_PORT_PATH_MAX, it ends there (a
// device behind a hub at that port, or beside it on the same hub, is another device). A
// depth above USB_PORT_PATH_MAX counts as USB_PORT_PATH_MAX; depth 0 matches an empty path.
bool portPathMatches(const uint8_t *path, const uint8_t *levels, uint8_t depth);

// Parses a port path text such as "2" or "1.2.3" (up to three digits per level, levels
// joined by '.') into `out`, which has room for `max_levels` bytes. Returns the number of
// levels (1..max_levels), with a 0 byte after the last one when fewer than max_levels;
// -1 when the text is invalid, a level above 255 included (WARN logged; ERR as well for a
// level whose low byte is 0, such as 0 or 256).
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
// Match an unplug pattern against the text of a connection's server address or USB port.
// A pattern that ends in '*' or '+' is a prefix: it is cut at its first '*' or '+' and
// matches every text that begins with the rest ("*" matches all). Any other pattern
// matches whole components only: a host text equal to it; a USB port text equal to it or
// going on with '.' after it (a device behind a hub at that port), so "1" matches 1 and
// 1.2 but not 10. An empty plain pattern matches no USB port.
bool hostPatternMatches(std::string_view pattern, std::string_view host);
bool usbPortPatternMatches(std::string_view pattern, std::string_view port);
// Maps a kernel root-hub port name "usbB-portP" (B and P one or two digits) to the name of
// the device attached to it, "B-P", written into `out` of `size` bytes. Returns 0 when
// written; -1 when the name has another form or the buffer is too small (nothing written).
int usbPortNameToDeviceName(const char *name, char *out, size_t size);

// ---------------------------------------------------------------------------------------
// USB server discovery and firmware support
// ---------------------------------------------------------------------------------------

#include <cstddef>
#include <vector>

struct usbsrv_scan_entry;
struct usb_device_entry;

// UDP port on which USB servers answer the discovery request.
constexpr uint16_t USBSRV_DISCOVERY_PORT = 8513;
// Added to the low 32 bits of a reply's model field before the division by 10.
constexpr uint32_t USBSRV_PART_NUMBER_OFFSET = 0;
// Smallest datagram that holds every field of a discovery reply.
constexpr size_t USBSRV_DISCOVERY_REPLY_MIN = 266;
// Most replies a broadcast discovery accepts.
constexpr int USBSRV_SCAN_MAX_SERVERS = 200;

// One supported server model and the oldest firmware it needs; model 0 ends the table.
struct usbsrv_model_row {
    uint32_t model;
    uint16_t fw_major;
    uint16_t fw_minor;
};
extern const usbsrv_model_row usbsrv_model_table[];

// Looks model up in usbsrv_model_table. Returns -1 when model is 0, 1 when the model is
// not listed, 2 when its first row demands newer firmware, 0 otherwise.
int checkFirmwareSupport(uint32_t model, uint16_t fw_major, uint16_t fw_minor);

// Decodes one discovery datagram into *entry (ip and supported left 0). Returns 0 when
// it is an accepted reply (long enough, the reply marker, a listed model whatever its
// firmware), -1 when it is to be ignored.
int kv_scan_parse_reply(const uint8_t *data, size_t len, usbsrv_scan_entry *entry);

// Finds USB servers: asks `target` (network order), or every host by broadcast when
// target is 0, on interface ifname (null or empty: none), and probes each accepted
// reply's server for its protocol version. quiet is passed to the probe's connect and
// silences the failed-probe warning. Returns the number of servers found with *list
// holding them (empty when none), or -1 (logged) with *list untouched.
int kv_scan(std::vector<usbsrv_scan_entry> *list, const char *ifname, uint32_t target,
            bool quiet);

// ---------------------------------------------------------------------------------------
// Scan entry formatting
// ---------------------------------------------------------------------------------------

// The formatters return static buffers that their next call overwrites; they are not
// for concurrent use. systemNameToString also overwrites macToString's text when it
// expands a marker.

// "xxxxxx:xxxxxx" of the six MAC bytes, lower-case hex.
const char *macToString(const uint8_t *mac);
// "major.minor" with the minor in two digits when it is at most 99.
const char *fwVersionToString(uint16_t fw_major, uint16_t fw_minor);
// "number#variant", or "number" when the variant is 0.
const char *partNumberToString(uint16_t part_number, uint16_t part_variant);
// The name cut to 127 characters with every "<kvn1>" replaced by the last six hex digits
// of the MAC text; the empty text for a null name.
const char *systemNameToString(const char *name, const uint8_t *mac);

// ---------------------------------------------------------------------------------------
// Device listing and availability checks
// ---------------------------------------------------------------------------------------

// Fetches the device list of the server at ip:port over a connection of its own
// (version exchange, clock, port configuration, list). Returns the number of devices
// (0 to 128) with *list holding them, or -1 (logged) with *list untouched.
int kv_list_devices(std::vector<usb_device_entry> *list, uint32_t ip, uint16_t port);

// Reads port configuration and device list on the open connection fd, writing server_ip
// into every entry. Returns the count with *list, or -1 (logged) with *list untouched.
// The connection stays open.
int _kv_list_devices(int fd, std::vector<usb_device_entry> *list, uint32_t server_ip);

// Results of the availability checks (returned as int).
enum usb_device_check : int {
    USB_DEVICE_FREE = 0,        // listed, no client holds it (owner_ip 0)
    USB_DEVICE_NO_CONTACT = 1,  // no contact or a command failed (the two outer checks only)
    USB_DEVICE_NOT_LISTED = 2,  // not listed, or the server lists no device at all
    USB_DEVICE_HELD = 3,        // listed and held by a client, this host included
    USB_DEVICE_BAD_PATH = -1,   // a path of more than 5 levels
};

// Checks the device at path (depth levels) at the server ip:port over a connection of
// its own.
int checkUsbDeviceStatusAtUsbServer(uint32_t ip, uint16_t port, const uint8_t *path,
                                    uint8_t depth);
// Checks the device on the caller's open connection fd to the server at ip (no version
// exchange, no clock); the connection stays open.
int checkUsbDeviceStatusOnConnection(int fd, uint32_t ip, const uint8_t *path,
                                     uint8_t depth);
// Looks path up in a device list of count entries, which it takes over. The first entry
// whose path ends at exactly those levels decides.
int _checkUsbDeviceStatusAtUsbServer(std::vector<usb_device_entry> list, int count,
                                     const uint8_t *path, uint8_t depth);
