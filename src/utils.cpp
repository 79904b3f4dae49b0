#include "utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <error.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include "main.h"
#include "porthauler_iface.h"

// ---------------------------------------------------------------------------------------
// Logger and process-wide switches
// ---------------------------------------------------------------------------------------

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

ScopedFd::~ScopedFd() {
    if (fd_ >= 0) close(fd_);
}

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
    if (log_to_syslog.load(std::memory_order_relaxed)) syslog(level, "%s", text);
    fprintf(stderr, "%s: %s", levelLabel(level), text);
}

// ---------------------------------------------------------------------------------------
// Process lookup
// ---------------------------------------------------------------------------------------

namespace {
// Longest command line "pidof NAME EXTRA" the lookup accepts, end of text excluded.
constexpr size_t kPidofLineMax = 1023;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Closes a descriptor when it goes out of scope.
struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
};

// Runs `pidof name extra` without a shell and reads the first line it prints (at most
// kPidofLineMax characters) into `line`. The child is always waited for. Returns the
// number of characters read; 0 when it printed nothing or could not be started.
size_t readPidofLine(const char *name, const char *extra, char (&line)[kPidofLineMax + 1]) {
    line[0] = '\0';
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    FdGuard rd{fds[0]};
    char *const argv[] = {const_cast<char *>("pidof"), const_cast<char *>(name),
                          const_cast<char *>(extra), nullptr};
    pid_t child = fork();
    if (child < 0) {
        close(fds[1]);
        return 0;
    }
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
        execvp("pidof", argv);
        _exit(127);
    }
    close(fds[1]);
    size_t len = 0;
    while (len < kPidofLineMax) {
        ssize_t got = read(rd.fd, line + len, kPidofLineMax - len);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const char *nl = static_cast<const char *>(memchr(line + len, '\n', got));
        if (nl != nullptr) {
            len = static_cast<size_t>(nl - line);
            break;
        }
        len += static_cast<size_t>(got);
    }
    line[len] = '\0';
    // Closing the read end first lets a child still writing end on SIGPIPE.
    close(rd.fd);
    rd.fd = -1;
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return len;
}

// True when process `pid` runs this program as the daemon: the first argument of its
// command line is "daemon" and no later one is "kill" or "stop" (a `daemon kill` that is
// stopping the daemon right now must not be taken for the daemon itself). Reads the real
// /proc, like pidof does, so it is not a path the test root replaces.
bool runsAsDaemon(long pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    FdGuard guard{fd};
    char cmdline[4096];
    size_t len = 0;
    while (len < sizeof cmdline - 1) {
        ssize_t got = read(fd, cmdline + len, sizeof cmdline - 1 - len);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        len += static_cast<size_t>(got);
    }
    cmdline[len] = '\0';
    // Arguments are separated by NUL bytes; index 0 is the program.
    int index = 0;
    for (size_t pos = 0; pos < len; pos += strlen(cmdline + pos) + 1, ++index) {
        const char *arg = cmdline + pos;
        if (index == 1 && strcmp(arg, "daemon") != 0) return false;
        if (index >= 2 && (strcmp(arg, "kill") == 0 || strcmp(arg, "stop") == 0)) return false;
    }
    return index >= 2;
}
} // namespace

int getPidByName(const char *name, const char *extra, int *pid) {
    // "pidof" and two blanks take 7 characters of the line.
    if (strlen(name) + strlen(extra) + 7 > kPidofLineMax) {
        LOG(LOG_ERR, "Processname %s is too long for getPidByName()", name);
        return -1;
    }
    char line[kPidofLineMax + 1];
    if (readPidofLine(name, extra, line) == 0) {
        LOG(LOG_ERR, "Can't read PID of %s", name);
        return -1;
    }
    const long self = getpid();
    for (const char *p = line; *p != '\0';) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        long value = 0;
        bool digits = false;
        for (; isAsciiDigit(*p); ++p) {
            digits = true;
            if (value <= INT_MAX / 10) value = value * 10 + (*p - '0');
        }
        while (*p != '\0' && *p != ' ') ++p;
        if (!digits || value <= 0 || value > INT_MAX || value == self) continue;
        if (!runsAsDaemon(value)) continue;
        *pid = static_cast<int>(value);
        return 0;
    }
    return -1;
}

// ---------------------------------------------------------------------------------------
// Host names, IPv4 addresses and network ports
// ---------------------------------------------------------------------------------------

int splitHostPort(char *host) {
    // The ':' can only follow a dotted IPv4 address, which has 7 to 15 characters.
    size_t host_len = strlen(host);
    size_t colon = 7;
    for (; colon <= 15; ++colon) {
        if (colon >= host_len) return 0;
        if (host[colon] == ':') break;
    }
    if (colon > 15) return 0;
    const char *port = host + colon + 1;
    for (size_t i = 0; i < 6 && port[i] != '\0'; ++i) {
        if (!isAsciiDigit(port[i])) {
            reportUsageError("only digits are allowed for network port! Invalid character '%c' "
                             "found in '%s'",
                             port[i], port);
            return -1;
        }
    }
    long value = 0;
    size_t len = strlen(port);
    for (size_t i = 0; i < len && i < 6; ++i) value = value * 10 + (port[i] - '0');
    if (len >= 7 || value < 1 || value > 65535) {
        reportUsageError("value '%s' for network port is out of range [1-65535]", port);
        return -1;
    }
    host[colon] = '\0';
    return static_cast<int>(value);
}

int checkHostname(const char *name) {
    if (!isAsciiLetter(name[0])) {
        LOG(LOG_ERR, "First character of hostname '%s' must be [a-zA-Z]!", name);
        return -1;
    }
    for (size_t i = 0; name[i] != '\0'; ++i) {
        if (i == 253) {
            LOG(LOG_ERR, "To much characters for hostname '%s'! Only 253 characters are allowed",
                name);
            return -1;
        }
        char c = name[i];
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '.' && c != '-') {
            LOG(LOG_ERR, "Invalid character '%c' in hostname '%s'", c, name);
            return -1;
        }
    }
    return 0;
}

int resolveHostname(const char *name, char *out) {
    if (checkHostname(name) != 0) return 1;
    const hostent *host = gethostbyname(name);
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 ||
        host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr)
        return 1;
    if (inet_ntop(AF_INET, host->h_addr_list[0], out, IP_TEXT_SIZE) == nullptr) return 1;
    return 0;
}

int isIpAddress(const char *text) {
    if (text == nullptr || !isAsciiDigit(text[0]) || strlen(text) > 15) return 0;
    int dots = 0;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        if (isAsciiDigit(text[i])) continue;
        if (text[i] != '.') return 0;
        // text[0] is a digit, so i > 0 here.
        if (!isAsciiDigit(text[i - 1]) || !isAsciiDigit(text[i + 1])) return 0;
        ++dots;
    }
    return dots == 3 ? 1 : 0;
}

const char *ipToString(uint32_t address) {
    static char text[IP_TEXT_SIZE];
    uint8_t bytes[4];
    memcpy(bytes, &address, sizeof bytes);
    snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
}

// ---------------------------------------------------------------------------------------
// USB port paths, unplug patterns and kernel port names
// ---------------------------------------------------------------------------------------

int stringToPort(uint8_t *out, uint8_t max_levels, const char *text) {
    const char *shown = text != nullptr ? text : "";
    if (text == nullptr || text[0] == '\0' || max_levels == 0) {
        LOG(LOG_WARNING, "Invalid port %s for usb device", shown);
        return -1;
    }
    const char *p = text;
    for (int level = 1;; ++level) {
        unsigned value = 0;
        for (int digits = 0; digits < 3 && isAsciiDigit(*p); ++digits, ++p)
            value = value * 10 + static_cast<unsigned>(*p - '0');
        // A level is one byte: a value whose low byte is 0 (0, 256, ...) is refused as a 0,
        // any other value above 255 as an invalid port, never cut to its low byte.
        out[level - 1] = static_cast<uint8_t>(value);
        if (out[level - 1] == 0) {
            LOG(LOG_ERR, "0 is not allowed in usb device port!");
            LOG(LOG_WARNING, "Invalid port %s for usb device", shown);
            return -1;
        }
        if (value > UINT8_MAX) {
            LOG(LOG_WARNING, "Invalid port %s for usb device", shown);
            return -1;
        }
        if (*p == '\0') {
            if (level < max_levels) out[level] = 0;
            return level;
        }
        if (level == max_levels || *p != '.') {
            LOG(LOG_WARNING, "Invalid port %s for usb device", shown);
            return -1;
        }
        ++p;
    }
}

bool portPathMatches(const uint8_t *path, const uint8_t *levels, uint8_t depth) {
    size_t d = depth > USB_PORT_PATH_MAX ? USB_PORT_PATH_MAX : depth;
    if (d > 0 && memcmp(path, levels, d) != 0) return false;
    return d == USB_PORT_PATH_MAX || path[d] == 0;
}

int portToString(const uint8_t *path, uint8_t max_levels, char *buf, int size) {
    // The whole text is built first and then cut to the buffer, so a short buffer keeps
    // the leading characters of the text as a user would read it.
    char text[4 * 255 + 1];
    size_t len = 0;
    for (int i = 0; i < max_levels && path[i] != 0; ++i)
        len += static_cast<size_t>(snprintf(text + len, sizeof text - len, "%d.", path[i]));
    if (len > 0) --len;
    text[len] = '\0';
    if (size > 0) snprintf(buf, static_cast<size_t>(size), "%s", text);
    return 0;
}

namespace {
// The syntax of an unplug pattern: digit groups of at most `group_max` digits joined by
// single dots (three at most), optionally ended by '*' or '+', at most `text_max` long.
int checkPattern(const char *text, size_t text_max, int group_max) {
    if (text == nullptr || strlen(text) > text_max) return -1;
    char before = '.';
    int group = 0;
    int dots = 0;
    for (const char *p = text; *p != '\0'; before = *p++) {
        if (isAsciiDigit(*p)) {
            if (++group > group_max) return -1;
        } else if (*p == '.') {
            if (before == '.' || ++dots == 4) return -1;
            group = 0;
        } else if (*p == '*' || *p == '+') {
            return p[1] == '\0' ? 1 : -1;
        } else {
            return -1;
        }
    }
    return 0;
}

// Number of ASCII digits at the start of `text`.
size_t digitRun(const char *text) {
    size_t n = 0;
    while (isAsciiDigit(text[n])) ++n;
    return n;
}
} // namespace

int checkIpPattern(const char *text) { return checkPattern(text, 15, 3); }

int checkUsbPortPattern(const char *text) { return checkPattern(text, 19, 4); }

namespace {
// True when the pattern ends in '*' or '+'; *prefix is then its text before the first '*'
// or '+'.
bool isPrefixPattern(std::string_view pattern, std::string_view *prefix) {
    if (pattern.empty() || (pattern.back() != '*' && pattern.back() != '+')) return false;
    *prefix = pattern.substr(0, pattern.find_first_of("*+"));
    return true;
}
} // namespace

bool hostPatternMatches(std::string_view pattern, std::string_view host) {
    std::string_view prefix;
    if (isPrefixPattern(pattern, &prefix)) return host.starts_with(prefix);
    return host == pattern;
}

bool usbPortPatternMatches(std::string_view pattern, std::string_view port) {
    std::string_view prefix;
    if (isPrefixPattern(pattern, &prefix)) return port.starts_with(prefix);
    if (pattern.empty() || !port.starts_with(pattern)) return false;
    return port.size() == pattern.size() || port[pattern.size()] == '.';
}

int usbPortNameToDeviceName(const char *name, char *out, size_t size) {
    size_t len = strlen(name);
    if (len < 10 || len > 12 || strncmp(name, "usb", 3) != 0) return -1;
    const char *bus = name + 3;
    size_t bus_len = digitRun(bus);
    if (bus_len < 1 || bus_len > 2 || strncmp(bus + bus_len, "-port", 5) != 0) return -1;
    const char *port = bus + bus_len + 5;
    size_t port_len = digitRun(port);
    if (port_len < 1 || port_len > 2 || port[port_len] != '\0') return -1;
    if (size < bus_len + port_len + 2) return -1;
    snprintf(out, size, "%.*s-%s", static_cast<int>(bus_len), bus, port);
    return 0;
}


// ---------------------------------------------------------------------------------------
// USB server discovery and firmware support
// ---------------------------------------------------------------------------------------

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>

#include "daemon/usbserver_iface.h"
#include "porthauler_iface.h"

namespace {

// Discovery reply offsets.
constexpr uint8_t kReplyMarker[4] = {0x01, 0x03, 0x00, 0x01};
constexpr size_t kReplyPort = 42;
constexpr size_t kReplyName = 44;
constexpr size_t kReplyNameSize = 48;
constexpr size_t kReplyModel = 96;
constexpr size_t kReplyFwMajor = 216;
constexpr size_t kReplyFwMinor = 218;
constexpr size_t kReplyMac = 260;
constexpr size_t kReplyMaxReceive = 1023;

constexpr char kDiscoveryRequest[] = "Version 1.03"; // sent with its NUL

using ScanClock = std::chrono::steady_clock;

// Asks the server of a new entry for its protocol version; sets `supported` when it is
// above 2.
void probeServer(usbsrv_scan_entry *entry, bool quiet) {
    char addr[INET_ADDRSTRLEN] = "";
    uint32_t ip = entry->ip;
    inet_ntop(AF_INET, &ip, addr, sizeof(addr));
    ScopedFd conn(usbsrv_iface_connect(ip, entry->port, quiet));
    if (conn.get() < 0) {
        if (!quiet) LOG(LOG_WARNING, "Could not connect to process of usb server %s", addr);
        return;
    }
    uint32_t version = 0;
    if (usbsrv_iface_get_rem_protversion(conn.get(), USBSRV_PROT_VERSION, &version) != 0) {
        LOG(LOG_WARNING, "Could not get protocolversion from usb server %s! Support is unknown",
            addr);
        return;
    }
    if (int32_t(version) > 2) entry->supported = 1;
}

} // namespace

const usbsrv_model_row usbsrv_model_table[] = {
    {512, 1, 0},
    {513, 1, 0},
    {1024, 2, 10},
    {0, 0, 0},
};

int checkFirmwareSupport(uint32_t model, uint16_t fw_major, uint16_t fw_minor) {
    if (model == 0) return -1;
    for (const usbsrv_model_row *row = usbsrv_model_table; row->model != 0; ++row) {
        if (row->model != model) continue;
        if (fw_major != row->fw_major) return fw_major > row->fw_major ? 0 : 2;
        return fw_minor >= row->fw_minor ? 0 : 2;
    }
    return 1;
}

int kv_scan_parse_reply(const uint8_t *data, size_t len, usbsrv_scan_entry *entry) {
    if (len < USBSRV_DISCOVERY_REPLY_MIN) return -1;
    if (memcmp(data, kReplyMarker, sizeof(kReplyMarker)) != 0) return -1;
    uint64_t model = usbsrv_le64(data + kReplyModel);
    uint32_t part_number = (uint32_t(model) + USBSRV_PART_NUMBER_OFFSET) / 10;
    uint16_t fw_major = usbsrv_le16(data + kReplyFwMajor);
    uint16_t fw_minor = usbsrv_le16(data + kReplyFwMinor);
    int support = checkFirmwareSupport(part_number, fw_major, fw_minor);
    if (support != 0 && support != 2) return -1;

    usbsrv_scan_entry e = {};
    memcpy(e.mac, data + kReplyMac, sizeof(e.mac));
    e.port = usbsrv_le16(data + kReplyPort);
    e.part_number = part_number;
    e.part_variant = uint32_t(model >> 48);
    e.fw_major = fw_major;
    e.fw_minor = fw_minor;
    const char *name = reinterpret_cast<const char *>(data + kReplyName);
    memcpy(e.name, name, strnlen(name, kReplyNameSize));
    *entry = e;
    return 0;
}

int kv_scan(std::vector<usbsrv_scan_entry> *list, const char *ifname, uint32_t target,
            bool quiet) {
    ScopedFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        LOG(LOG_ERR, "Could not create socket - %s", strerror(errno));
        return -1;
    }
    int fd = sock.get();
    size_t limit = target ? 1 : USBSRV_SCAN_MAX_SERVERS;
    if (!target) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    }
    int rcvbuf = 2 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));

    if (ifname && ifname[0] != '\0') {
        struct ifreq ifr;
        static_assert(sizeof(ifr) == 40 && sizeof(ifr.ifr_name) == 16);
        memset(&ifr, 0, sizeof(ifr));
        memcpy(ifr.ifr_name, ifname, strnlen(ifname, sizeof(ifr.ifr_name)));
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &ifr, sizeof(ifr)) != 0) {
            LOG(LOG_ERR, "Could open socket for network interface %s - %s", ifname,
                strerror(errno));
            return -1;
        }
    }

    struct sockaddr_in dest = {};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(USBSRV_DISCOVERY_PORT);
    dest.sin_addr.s_addr = target ? target : htonl(INADDR_BROADCAST);
    if (sendto(fd, kDiscoveryRequest, sizeof(kDiscoveryRequest), 0,
               reinterpret_cast<struct sockaddr *>(&dest), sizeof(dest)) < 0)
        LOG(LOG_WARNING, "sendto() - %s", strerror(errno));

    std::vector<usbsrv_scan_entry> found;
    if (terminate_flag) {
        *list = std::move(found);
        return 0;
    }

    auto deadline = ScanClock::now() + std::chrono::seconds(3);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                          ScanClock::now());
        if (left.count() <= 0) break;
        struct timeval tv = {time_t(left.count() / 1000000),
                             suseconds_t(left.count() % 1000000)};
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        int ready = select(fd + 1, &readable, nullptr, nullptr, &tv);
        if (ready == 0) break;
        if (ready < 0) {
            if (errno != EINTR) LOG(LOG_ERR, "select() - %s", strerror(errno));
            break;
        }

        uint8_t buf[kReplyMaxReceive];
        struct sockaddr_in from = {};
        socklen_t fromlen = sizeof(from);
        // Never block: a datagram that select reported may still be dropped by the kernel
        // (a bad checksum), and the wait must stay bounded.
        ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&from), &fromlen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            LOG(LOG_ERR, "recvfrom() - %s", strerror(errno));
            return -1;
        }

        usbsrv_scan_entry entry;
        // Asking one server, only that server may answer: another host must not be able
        // to redirect the caller to a port of its choosing. A server already listed is
        // heard once: its repeats would fill the list and be probed again.
        bool from_target = !target || from.sin_addr.s_addr == target;
        bool known = std::any_of(found.begin(), found.end(), [&](const usbsrv_scan_entry &e) {
            return e.ip == from.sin_addr.s_addr;
        });
        if (from_target && !known && kv_scan_parse_reply(buf, size_t(n), &entry) == 0) {
            entry.ip = from.sin_addr.s_addr;
            try {
                found.push_back(entry);
            } catch (const std::bad_alloc &) {
                LOG(LOG_ERR, "malloc() - %s", strerror(ENOMEM));
                return -1;
            }
            probeServer(&found.back(), quiet);
            // Only a reply opens a new wait: a stream of other datagrams must not keep
            // the discovery, and the command server with it, waiting.
            deadline = ScanClock::now() + std::chrono::seconds(2);
        }

        if (terminate_flag) break;
        if (found.size() >= limit) break;
    }
    int count = int(found.size());
    *list = std::move(found);
    return count;
}

// ---------------------------------------------------------------------------------------
// Scan entry formatting
// ---------------------------------------------------------------------------------------

namespace {
char mac_text[14];
char fw_text[12];
char part_text[14];
char system_name_text[128];

constexpr char kMacMarker[] = "<kvn1>";
constexpr size_t kMacMarkerLen = sizeof(kMacMarker) - 1;
} // namespace

const char *macToString(const uint8_t *mac) {
    snprintf(mac_text, sizeof(mac_text), "%02x%02x%02x:%02x%02x%02x", mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5]);
    return mac_text;
}

const char *fwVersionToString(uint16_t fw_major, uint16_t fw_minor) {
    snprintf(fw_text, sizeof(fw_text), fw_minor <= 99 ? "%d.%02d" : "%d.%d", fw_major,
             fw_minor);
    return fw_text;
}

const char *partNumberToString(uint16_t part_number, uint16_t part_variant) {
    if (part_variant != 0)
        snprintf(part_text, sizeof(part_text), "%u#%u", part_number, part_variant);
    else
        snprintf(part_text, sizeof(part_text), "%u", part_number);
    return part_text;
}

const char *systemNameToString(const char *name, const uint8_t *mac) {
    if (!name) {
        system_name_text[0] = '\0';
        return system_name_text;
    }
    snprintf(system_name_text, sizeof(system_name_text), "%s", name);
    for (char *at = strstr(system_name_text, kMacMarker); at; at = strstr(at, kMacMarker)) {
        // The last six digits of the MAC text, after its colon.
        memcpy(at, macToString(mac) + 7, kMacMarkerLen);
    }
    return system_name_text;
}

// ---------------------------------------------------------------------------------------
// Device listing and availability checks
// ---------------------------------------------------------------------------------------

namespace {

// Opens a connection to the server and runs the version exchange and the clock setting.
// Returns the descriptor, or -1 after the failing step's message (the connection closed).
int openListingConnection(uint32_t ip, uint16_t port) {
    int fd = usbsrv_iface_connect(ip, port, true);
    if (fd < 0) {
        LOG(LOG_ERR, "Could not connect to usb server");
        return -1;
    }
    uint32_t version = 0;
    if (usbsrv_iface_get_rem_protversion(fd, USBSRV_PROT_VERSION, &version) != 0) {
        LOG(LOG_ERR, "Firmware on usbserver is too old for communication! Please update "
                     "firmware to latest version!");
        close(fd);
        return -1;
    }
    if (usbsrv_iface_set_timestamp(fd) != 0) {
        LOG(LOG_ERR, "Communication error to usbsrv - Could not set local timestamp!");
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int kv_list_devices(std::vector<usb_device_entry> *list, uint32_t ip, uint16_t port) {
    ScopedFd conn(openListingConnection(ip, port));
    if (conn.get() < 0) return -1;
    return _kv_list_devices(conn.get(), list, ip);
}

int _kv_list_devices(int fd, std::vector<usb_device_entry> *list, uint32_t server_ip) {
    usbsrv_info info;
    if (usbsrv_iface_get_usbsrv_info(fd, &info, true) != 0) {
        LOG(LOG_ERR, "Communication error to usbsrv - Could not get server information!");
        return -1;
    }
    std::vector<usb_device_entry> devices;
    uint8_t count = 0;
    if (usbsrv_iface_get_device_list(fd, &info, &devices, &count, server_ip) != 0) {
        LOG(LOG_ERR, "Communication error to usbsrv - Could not get usb device list!");
        return -1;
    }
    *list = std::move(devices);
    return count;
}

int checkUsbDeviceStatusAtUsbServer(uint32_t ip, uint16_t port, const uint8_t *path,
                                    uint8_t depth) {
    std::vector<usb_device_entry> devices;
    int count;
    {
        ScopedFd conn(openListingConnection(ip, port));
        if (conn.get() < 0) return USB_DEVICE_NO_CONTACT;
        count = _kv_list_devices(conn.get(), &devices, ip);
    }
    if (count < 0) return USB_DEVICE_NO_CONTACT;
    return _checkUsbDeviceStatusAtUsbServer(std::move(devices), count, path, depth);
}

int checkUsbDeviceStatusOnConnection(int fd, uint32_t ip, const uint8_t *path,
                                     uint8_t depth) {
    std::vector<usb_device_entry> devices;
    int count = _kv_list_devices(fd, &devices, ip);
    if (count < 0) return USB_DEVICE_NO_CONTACT;
    return _checkUsbDeviceStatusAtUsbServer(std::move(devices), count, path, depth);
}

int _checkUsbDeviceStatusAtUsbServer(std::vector<usb_device_entry> list, int count,
                                     const uint8_t *path, uint8_t depth) {
    if (depth > USB_PORT_PATH_MAX) {
        LOG(LOG_ERR, "Invalid port size");
        return USB_DEVICE_BAD_PATH;
    }
    if (count <= 0) return USB_DEVICE_NOT_LISTED;
    size_t n = std::min(size_t(count), list.size());
    for (size_t i = 0; i < n; ++i) {
        const usb_device_entry &e = list[i];
        if (!portPathMatches(e.path, path, depth)) continue;
        return e.owner_ip != 0 ? USB_DEVICE_HELD : USB_DEVICE_FREE;
    }
    return USB_DEVICE_NOT_LISTED;
}
