#include "daemon/vhci_connector.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "main.h"
#include "sys_paths.h"
#include "utils.h"
#include "utils/cancel.h"

const vhci_config vhci_configs[2] = {
    {VHCI_SYSFS_DIR_OLD "status", VHCI_SYSFS_DIR_OLD "attach", VHCI_SYSFS_DIR_OLD "detach",
     VHCI_SYSFS_DIR_OLD "nports", "vhci_hcd"},
    {VHCI_SYSFS_DIR "status", VHCI_SYSFS_DIR "attach", VHCI_SYSFS_DIR "detach",
     VHCI_SYSFS_DIR "nports", "vhci_hcd"},
};
const vhci_config *vhci_cur_config = nullptr;
vhci_port_entry *vhci_port_table = nullptr;
uint16_t vhci_nports = 0;
uint16_t vhci_hs_count = 0;
uint16_t vhci_ss_count = 0;
pthread_mutex_t vhci_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

const char kModuleNotWorking[] =
    "It seems that the kernel module 'vhci_hcd' doesn't work as expected! Please ensure "
    "that you have installed the module correctly!";

// Closes a stream with cancellation held off, so that a destructor running during a
// cancellation's unwinding meets no cancellation point. Returns fclose's result.
int closeStream(FILE *f) {
    CancelHold hold;
    return fclose(f);
}

struct StreamCloser {
    void operator()(FILE *f) const { closeStream(f); }
};
using Stream = std::unique_ptr<FILE, StreamCloser>;

struct LineBuffer {
    char *text = nullptr;
    size_t size = 0;
    ~LineBuffer() { free(text); }
    // Reads the next line; false at the end of the file or on a read error.
    bool next(FILE *f) { return getline(&text, &size, f) != -1; }
};

class VhciLock {
public:
    VhciLock() { pthread_mutex_lock(&vhci_mutex); }
    ~VhciLock() { pthread_mutex_unlock(&vhci_mutex); }
    VhciLock(const VhciLock &) = delete;
    VhciLock &operator=(const VhciLock &) = delete;
};

Stream openStream(const char *path, const char *mode) {
    return Stream(fopen(sysPath(path).c_str(), mode));
}

// How the write of a sysfs attribute ended.
enum class SysfsWrite {
    done,
    not_opened,  // the file did not open (perror given)
    not_written, // the text did not go into the stream
    not_taken,   // the close failed: the kernel refused the text
};

// Writes `text` to the sysfs attribute `path` through a buffered stream. The kernel takes
// or refuses the text when the stream is flushed at its close, so a failed close is a
// refusal. A file that does not open is reported with perror(open_failure).
SysfsWrite writeSysfsAttribute(const char *path, const char *text, const char *open_failure) {
    Stream file = openStream(path, "w");
    if (!file) {
        perror(open_failure);
        return SysfsWrite::not_opened;
    }
    bool written = fputs(text, file.get()) >= 0;
    bool taken = closeStream(file.release()) == 0;
    if (!written) return SysfsWrite::not_written;
    return taken ? SysfsWrite::done : SysfsWrite::not_taken;
}

// Runs `command` through the shell. Only a normal exit with a non-zero status counts as a
// failure (-1); a command ended by a signal or a shell that did not start count as 0.
int runShell(const char *command) {
    int rc = system(command);
    if (rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) != 0) return -1;
    return 0;
}

// Entries a walk may visit: none once the table is gone.
uint16_t entryCount() { return vhci_port_table != nullptr ? vhci_nports : 0; }

// Reads an unsigned decimal number as nports holds it: leading blanks skipped, stops at the
// first other character, 0 when no digit comes first. Saturates instead of wrapping.
unsigned long long readPortCount(const char *text) {
    while (*text == ' ' || *text == '\t') text++;
    unsigned long long n = 0;
    for (; isAsciiDigit(*text); text++) {
        unsigned digit = static_cast<unsigned>(*text - '0');
        n = n > (~0ULL - digit) / 10 ? ~0ULL : n * 10 + digit;
    }
    return n;
}

// The daemon's last attach on each port it attached, by port number: a status line shows
// the device id only once the kernel has addressed the device, so until then this alone
// tells whose device a port holds. Guarded by vhci_mutex.
struct PortClaim {
    uint16_t port;
    uint64_t claim; // 0: the record is unused
};
PortClaim portClaims[VHCI_MAX_PORTS];
uint64_t lastClaim = 0; // the claim of the latest attach; guarded by vhci_mutex

PortClaim *claimRecord(uint16_t port) {
    for (PortClaim &c : portClaims)
        if (c.claim != 0 && c.port == port) return &c;
    return nullptr;
}

// A new claim on `port`, replacing its last one. With every record taken, the oldest
// claim gives way.
uint64_t newClaim(uint16_t port) {
    PortClaim *c = claimRecord(port);
    for (PortClaim &r : portClaims) {
        if (c != nullptr) break;
        if (r.claim == 0) c = &r;
    }
    if (c == nullptr) {
        c = &portClaims[0];
        for (PortClaim &r : portClaims)
            if (r.claim < c->claim) c = &r;
    }
    *c = PortClaim{port, ++lastClaim};
    return c->claim;
}

uint64_t portClaim(uint16_t port) {
    const PortClaim *c = claimRecord(port);
    return c != nullptr ? c->claim : 0;
}

enum class StatusLayout { Hub, Port, Prt };

// One port line as scanned; `fields` is the count that decides whether it is accepted.
struct StatusLine {
    int fields = 0;
    char hub[3] = "hs";
    int port = 0;
    int status = 0;
    int speed = 0;
    unsigned devId = 0;
    unsigned sockFd = 0;
    char lbusID[32] = "";
};

StatusLine scanStatusLine(StatusLayout layout, const char *text) {
    StatusLine l;
    char sock[17];
    switch (layout) {
    case StatusLayout::Hub:
        l.fields = sscanf(text, "%2s  %d %d %d %x %u %31s\n", l.hub, &l.port, &l.status,
                          &l.speed, &l.devId, &l.sockFd, l.lbusID);
        break;
    case StatusLayout::Port:
        l.fields = sscanf(text, "%d %d %d %x %u %31s\n", &l.port, &l.status, &l.speed,
                          &l.devId, &l.sockFd, l.lbusID);
        break;
    case StatusLayout::Prt:
        l.fields = sscanf(text, "%d %d %d %x %16s %31s\n", &l.port, &l.status, &l.speed,
                          &l.devId, sock, l.lbusID);
        if (l.fields < 6) {
            // Older form: bus and device number as two decimals instead of the device id.
            StatusLine r;
            int bus = 0, dev = 0;
            r.fields = sscanf(text, "%d %d %d %d %d %16s %31s\n", &r.port, &r.status,
                              &r.speed, &bus, &dev, sock, r.lbusID);
            r.devId = vhci_conn_devid(static_cast<uint8_t>(bus), static_cast<uint8_t>(dev));
            l = r;
        }
        l.sockFd = 0;
        break;
    }
    return l;
}

// Finds the entry of the line's port (placing a new one when the port is new) and fills
// it. Returns 1 when the entry's status changed, 0 when not or when the line is dropped.
int placeStatusLine(const StatusLine &l) {
    uint16_t port = static_cast<uint16_t>(l.port);
    vhci_port_entry *own = nullptr;
    vhci_port_entry *open = nullptr;
    for (uint16_t i = 0; i < entryCount(); i++) {
        vhci_port_entry &e = vhci_port_table[i];
        if (e.initDone && e.port == port) {
            own = &e;
            break;
        }
        if (!e.initDone && open == nullptr) open = &e;
    }
    bool hs = strcmp(l.hub, "hs") == 0;
    bool ss = strcmp(l.hub, "ss") == 0;
    vhci_port_entry *e = own != nullptr ? own : open;
    if (e == nullptr) {
        LOG(LOG_ERR, "Invalid value %d for port! Could not find it in port list", l.port);
        return 0;
    }
    if (!hs && !ss) {
        LOG(LOG_ERR, "Invalid speed %s for hub found", l.hub);
        return 0;
    }
    if (own == nullptr) {
        uint16_t &count = hs ? vhci_hs_count : vhci_ss_count;
        if (count < VHCI_MAX_HUB_PORTS) {
            count++;
            e->initDone = 1;
        }
    }
    e->hubSpeed = hs ? VHCI_HUB_HS : VHCI_HUB_SS;
    int changed = e->status != static_cast<uint16_t>(l.status) ? 1 : 0;
    e->port = port;
    e->status = static_cast<uint16_t>(l.status);
    e->speed = static_cast<uint8_t>(l.speed);
    e->devId = l.devId;
    e->sockFd = l.sockFd;
    memcpy(e->lbusID, l.lbusID, sizeof(e->lbusID));
    e->lbusID[sizeof(e->lbusID) - 1] = '\0';
    e->filled = 1;
    // A port seen free holds nothing the daemon attached any more.
    if (e->status == VHCI_ST_FREE) {
        if (PortClaim *c = claimRecord(port)) c->claim = 0;
    }
    return changed;
}

} // namespace

int vhci_conn_check_config(const vhci_config &config) {
    char command[256];
    snprintf(command, sizeof(command), "modinfo %s >> /dev/null", config.moduleName);
    if (runShell(command) != 0) return -1;
    snprintf(command, sizeof(command), "modprobe %s", config.moduleName);
    if (runShell(command) != 0) return -1;
    Stream status = openStream(config.statusPath, "r");
    return status ? 0 : -1;
}

int vhci_conn_init() {
    int chosen = -1;
    for (int row = 0; row < 2 && chosen < 0; row++)
        if (vhci_conn_check_config(vhci_configs[row]) == 0) chosen = row;
    if (chosen < 0) {
        LOG(LOG_ERR, "Kernel or vhci-Version is not supported! Please contact Korvelin GmbH "
                     "Support (" CONTACT_HOMEPAGE ", " CONTACT_PHONE ").");
        return -1;
    }
    const vhci_config &config = vhci_configs[chosen];
    vhci_cur_config = &config;
    if (verbose_mode) {
        LOG(LOG_INFO, "Use vhci-Config %d", chosen);
        LOG(LOG_INFO, "Init vhci");
    }

    char command[256];
    snprintf(command, sizeof(command), "modprobe %s 2>/dev/null", config.moduleName);
    if (runShell(command) != 0) {
        LOG(LOG_ERR,
            "An error occured while loading the kernel module via command %s:\n- Please "
            "ensure that you have the kernel module 'vhci_hcd' installed!\n  -> e.g. Ubuntu: "
            "'sudo apt-get install linux-tools-generic'\n  -> e.g. Suse: 'sudo zypper in "
            "usbip-utils'\n- Please ensure that you have permissions to run 'modprobe'. We "
            "recommend to run it with superuser permissions (typically as root)!",
            command);
        return -1;
    }

    {
        Stream modules = openStream(PROC_MODULES_PATH, "r");
        if (!modules) {
            int err = errno;
            perror("Could not read file '/proc/modules'");
            if (err == EACCES)
                LOG(LOG_ERR, "You don't have permissions to open file '/proc/modules'! We "
                             "recommend to open it with superuser permissions (typically as "
                             "root)!");
            else
                LOG(LOG_ERR, "%s", kModuleNotWorking);
            return -1;
        }
        LineBuffer line;
        bool found = false;
        while (!found && line.next(modules.get()))
            found = strstr(line.text, config.moduleName) != nullptr;
        if (!found) {
            LOG(LOG_ERR, "Could not find vhci module at /proc/modules");
            return -1;
        }
    }

    unsigned long long nports = 0;
    {
        Stream file = openStream(config.nportsPath, "r");
        if (!file) {
            perror("Could not read file nports");
            LOG(LOG_ERR, "%s", kModuleNotWorking);
            return -1;
        }
        LineBuffer line;
        if (line.next(file.get())) nports = readPortCount(line.text);
    }
    // Compared while still wide: a count such as 65536 must not wrap to a small table.
    if (nports > VHCI_MAX_PORTS) {
        LOG(LOG_WARNING, "Found %llu vhci ports but only 128 are supported", nports);
        nports = VHCI_MAX_PORTS;
    }

    vhci_port_entry *table = new (std::nothrow) vhci_port_entry[nports]();
    if (table == nullptr) {
        LOG(LOG_ERR, "malloc() - %s", errorText(ENOMEM).c_str());
        return -1;
    }
    vhci_nports = static_cast<uint16_t>(nports);
    vhci_port_table = table;
    if (vhci_conn_parse_status() == -1) {
        LOG(LOG_ERR, "Could not parse vhci status");
        delete[] vhci_port_table;
        vhci_port_table = nullptr;
        return -1;
    }
    return 0;
}

int _vhci_conn_parse_status() {
    if (vhci_cur_config == nullptr) return -1;
    Stream file = openStream(vhci_cur_config->statusPath, "r");
    if (!file) {
        perror("Could not read file status");
        LOG(LOG_ERR, "%s", kModuleNotWorking);
        return -1;
    }
    LineBuffer line;
    if (!line.next(file.get())) {
        LOG(LOG_ERR, "Could not read init line vhci status");
        return -1;
    }
    StatusLayout layout;
    if (strncmp(line.text, "hub", 3) == 0) {
        layout = StatusLayout::Hub;
    } else if (strncmp(line.text, "port", 4) == 0) {
        layout = StatusLayout::Port;
    } else if (strncmp(line.text, "prt", 3) == 0) {
        layout = StatusLayout::Prt;
    } else {
        LOG(LOG_ERR, "Unknown vhci status format");
        return -1;
    }

    int result = 0;
    for (uint16_t considered = 0; considered < entryCount() && line.next(file.get());
         considered++) {
        StatusLine l = scanStatusLine(layout, line.text);
        if (l.fields < 5) {
            LOG(LOG_ERR, "Scan status failed! Invalid format (%d) - '%s'", l.fields, line.text);
            continue;
        }
        if (placeStatusLine(l)) result = 1;
    }
    return result;
}

int vhci_conn_parse_status() {
    VhciLock lock;
    return _vhci_conn_parse_status();
}

void vhci_conn_print_status() {
    printf("VHCI Portstatus: [Port, Hubspeed, initDone]\n");
    {
        VhciLock lock;
        for (uint16_t i = 0; i < entryCount(); i++) {
            const vhci_port_entry &e = vhci_port_table[i];
            printf("  [%u/%u/%u]: ", e.port, e.hubSpeed, e.initDone);
            printf(" Dev: %u, Sock: %u, Status: %u, Speed: %u, lbusID: %s\n", e.devId,
                   e.sockFd, e.status, e.speed, e.lbusID);
        }
    }
    fflush(stdout);
}

namespace {

// The entry that answers for `port`: the last filled one in table order; nullptr none.
// Called with vhci_mutex held.
const vhci_port_entry *portEntry(uint16_t port) {
    const vhci_port_entry *found = nullptr;
    for (uint16_t i = 0; i < entryCount(); i++) {
        const vhci_port_entry &e = vhci_port_table[i];
        if (e.filled && e.port == port) found = &e;
    }
    return found;
}

// vhci_conn_port_holds for a caller that holds vhci_mutex.
bool portHolds(int port, uint64_t claim, uint32_t devid, uint32_t sockfd) {
    if (port < 0 || port > UINT16_MAX || claim == 0) return false;
    const vhci_port_entry *e = portEntry(static_cast<uint16_t>(port));
    if (e == nullptr || e->status == VHCI_ST_FREE || e->status == VHCI_ST_NONE) return false;
    if (portClaim(e->port) != claim) return false;
    // Not yet addressed (or in error): the line shows no device to compare.
    if (e->devId == 0) return true;
    return e->devId == devid && (e->sockFd == 0 || e->sockFd == sockfd);
}

} // namespace

uint16_t vhci_conn_get_port_status(uint16_t port) {
    VhciLock lock;
    const vhci_port_entry *e = portEntry(port);
    if (e == nullptr) return VHCI_ST_NONE;
    return e->status;
}

bool vhci_conn_port_holds(uint16_t port, uint64_t claim, uint32_t devid, uint32_t sockfd) {
    VhciLock lock;
    return portHolds(port, claim, devid, sockfd);
}

int vhci_conn_get_port_by_busid(const char *busid) {
    vhci_conn_parse_status();
    VhciLock lock;
    for (uint16_t i = 0; i < entryCount(); i++) {
        const vhci_port_entry &e = vhci_port_table[i];
        if (e.filled && strcmp(e.lbusID, busid) == 0) return e.port;
    }
    return -1;
}

void vhci_conn_deinit() {
    VhciLock lock;
    delete[] vhci_port_table;
    vhci_port_table = nullptr;
    for (PortClaim &c : portClaims) c.claim = 0;
}

int vhci_conn_attach(const int &sockfd, uint8_t bus, uint8_t dev, uint16_t speed,
                     uint64_t *claim) {
    if (vhci_cur_config == nullptr) return -1;
    VhciLock lock;
    // The choice works on the table as it was when the re-read fails.
    _vhci_conn_parse_status();

    const vhci_port_entry *chosen = nullptr;
    for (uint16_t i = 0; i < entryCount(); i++) {
        const vhci_port_entry &e = vhci_port_table[i];
        if (e.status != VHCI_ST_FREE) continue;
        chosen = &e;
        if (e.hubSpeed >= speed) break;
    }
    if (chosen == nullptr) {
        LOG(LOG_ERR, "No free vhci port found!");
        return -1;
    }

    char text[64];
    int devId = static_cast<int>(vhci_conn_devid(bus, dev));
    snprintf(text, sizeof text, "%d %d %d %d", chosen->port, sockfd, devId, speed);
    switch (writeSysfsAttribute(vhci_cur_config->attachPath, text,
                                "Could not open file 'attach'")) {
    case SysfsWrite::done: {
        uint64_t taken = newClaim(chosen->port);
        if (claim != nullptr) *claim = taken;
        return chosen->port;
    }
    case SysfsWrite::not_opened: return -1;
    case SysfsWrite::not_written:
    case SysfsWrite::not_taken: break;
    }
    LOG(LOG_ERR, "Could not attach usb device to vhci");
    return -1;
}

uint32_t vhci_conn_devid(uint8_t bus, uint8_t dev) {
    return static_cast<uint32_t>(bus) * 65536 + dev;
}

int vhci_conn_detach_held(int port, uint64_t claim, uint32_t devid, uint32_t sockfd) {
    VhciLock lock;
    // The table may be older than the last attach of another thread: read it anew.
    _vhci_conn_parse_status();
    if (!portHolds(port, claim, devid, sockfd)) return 1;
    return vhci_conn_detach(port);
}

int vhci_conn_detach(int port) {
    if (vhci_cur_config == nullptr) return -1;
    char text[16];
    snprintf(text, sizeof text, "%d", port);
    switch (writeSysfsAttribute(vhci_cur_config->detachPath, text,
                                "Could not open file 'detach'")) {
    case SysfsWrite::not_opened: return -1;
    case SysfsWrite::not_written:
        LOG(LOG_ERR, "Could not detach usb device to vhci");
        return -1;
    // A refused text is not reported: the caller forgets the port either way.
    case SysfsWrite::done:
    case SysfsWrite::not_taken: break;
    }
    return 0;
}
