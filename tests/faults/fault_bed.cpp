/*
 * Builds the environment the fault scenarios run in and prints their results. The constructor
 * creates the namespaces, moves the calling thread into the client one and starts the daemon
 * there, in that order, because the daemon inherits the namespace of the thread that forks it.
 * Commands, status queries and nftables partitions then act on that daemon, and the destructor
 * undoes the steps in reverse. Result rows go to one mutex-guarded list shared by the whole
 * process, so they outlive each bed until the table is printed.
 */
#include "fault_bed.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>

#include "utils.h"

namespace {

std::mutex rows_mu;
std::vector<FaultRow> rows;

// Searches fixed directories rather than PATH; an empty result means no executable of that name
// was found.
std::string findTool(const char *name) {
    for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// Returns exactly `w` bytes, padded or cut with a "~" mark: "abcdefg" at width 5 becomes "abcd~".
// `w` must be at least 1, or the unsigned subtractions wrap.
std::string cell(const std::string &s, size_t w) {
    std::string t = s.size() > w ? s.substr(0, w - 1) + "~" : s;
    return t + std::string(w - t.size(), ' ');
}

} // namespace

void recordRow(const FaultRow &row) {
    std::lock_guard<std::mutex> lk(rows_mu);
    rows.push_back(row);
}

void printFaultTable() {
    std::lock_guard<std::mutex> lk(rows_mu);
    size_t passed = 0;
    printf("\n%s | %s | %s | %s | %s\n", cell("scenario", 36).c_str(), cell("expected", 60).c_str(),
           cell("happened", 80).c_str(), "recovery", "result");
    printf("%s\n", std::string(200, '-').c_str());
    for (const FaultRow &r : rows) {
        char rec[16] = "-";
        if (r.recovery_s >= 0) snprintf(rec, sizeof rec, "%.1f s", r.recovery_s);
        // Long texts wrap onto continuation lines of their column.
        size_t lines = std::max({(r.scenario.size() + 35) / 36, (r.expected.size() + 59) / 60,
                                 (r.happened.size() + 79) / 80, size_t{1}});
        // The line count is the largest rounded-up quotient: 81 bytes of `happened` give (81 + 79)
        // / 80 = 2. The minimum of 1 keeps a row with empty texts visible.
        for (size_t i = 0; i < lines; i++) {
            // Slice `i` of a column, or blanks once its text is used up. A slice is no longer than
            // `w`, so cell() only pads here.
            auto part = [&](const std::string &s, size_t w) {
                return cell(i * w < s.size() ? s.substr(i * w, w) : "", w);
            };
            printf("%s | %s | %s | %-8s | %s\n", part(r.scenario, 36).c_str(),
                   part(r.expected, 60).c_str(), part(r.happened, 80).c_str(),
                   i == 0 ? rec : "", i == 0 ? (r.passed ? "pass" : "FAIL") : "");
        }
        if (r.passed) passed++;
    }
    printf("faults: %zu passed, %zu failed\n", passed, rows.size() - passed);
}

// setns() moves just the calling thread, hence thread-self rather than self, and the object must
// be destroyed on the thread that made it. On failure the thread stays where it was and ok() is
// false.
ScopedNetns::ScopedNetns(const std::string &ns) {
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || fd < 0) {
        if (fd >= 0) close(fd);
        return;
    }
    ok_ = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
}

ScopedNetns::~ScopedNetns() {
    if (ok_) setns(saved_, CLONE_NEWNET);
    if (saved_ >= 0) close(saved_);
}

std::unique_ptr<UsbSrvSim> startServer(const NetnsPair &net, const std::string &addr,
                                       const std::vector<std::string> &config) {
    SimOptions o;
    o.addr = addr;
    o.tcp_port = FaultBed::kServerPort;
    o.discovery = false;
    o.netns = net.serverNs();
    o.config = {"release-on-close on"};
    o.config.insert(o.config.end(), config.begin(), config.end());
    return std::make_unique<UsbSrvSim>(o);
}

// A path that cannot be formatted yields "?", which matches no real port text in connection().
std::string portText(const usb_port_path &path) {
    char buf[USB_PORT_TEXT_SIZE];
    if (portToString(path, USB_PORT_PATH_MAX, buf, sizeof buf) < 0) return "?";
    return buf;
}

// Each failed step sets skip_ and returns, leaving later members null, so net() and daemon() may
// be used only after skipReason() is found empty. A missing nft is not a reason to skip: it only
// makes partition() return false.
FaultBed::FaultBed() {
    if (geteuid() != 0) {
        skip_ = "needs root for network namespaces";
        return;
    }
    net_ = std::make_unique<NetnsPair>();
    if (!net_->ok()) {
        skip_ = "no network namespaces: " + net_->error();
        return;
    }
    nft_ok_ = !findTool("nft").empty();
    in_client_ = std::make_unique<ScopedNetns>(net_->clientNs());
    if (!in_client_->ok()) {
        skip_ = "cannot join the client namespace";
        return;
    }
    DaemonOptions o;
    o.verbose = true;
    daemon_ = std::make_unique<TestDaemon>(o); // forked here, so it runs in the client ns
    if (!daemon_->started()) {
        skip_ = "daemon did not start: " + daemon_->err();
        return;
    }
    if (!daemon_->vhciOk()) {
        skip_ = "vhci_hcd stand-in needs FUSE: " + daemon_->vhci().why();
        return;
    }
    // The control socket below the test root, for status() of this process.
    setenv("KVP_TEST_ROOT", daemon_->root().dir().c_str(), 1);
}

FaultBed::~FaultBed() {
    // Healing comes first because nft() needs both the daemon's root directory and the client
    // namespace.
    if (partitioned_) heal();
    daemon_.reset();
    in_client_.reset();
    net_.reset();
}

ProcResult FaultBed::user(const std::vector<std::string> &args, double timeout_s) {
    return daemon_->run(args, timeout_s);
}

// Extra options go before the address: {"-b"} gives "plug -b addr:32032 port".
ProcResult FaultBed::plug(const std::string &addr, const std::string &port,
                          const std::vector<std::string> &extra) {
    std::vector<std::string> args = {"plug"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(addr + ":" + std::to_string(kServerPort));
    args.push_back(port);
    return user(args);
}

std::vector<usbremote_conn_info> FaultBed::status() {
    std::vector<usbremote_conn_info> out;
    int fd = iface_pkg_connect();
    if (fd < 0) return out;
    // Bounds each receive, so an unresponsive daemon yields an empty list instead of a hung test.
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    iface_pkg_ptr pkt;
    if (iface_pkg_send_status(fd, 0) == 0 && iface_pkg_get(fd, &pkt) == 0 &&
        pkt->id == IFACE_PKG_STATUS_RESP) {
        for (const usbremote_conn_info &c : iface_pkg_conn_infos(pkt.get())) out.push_back(c);
    }
    close(fd);
    return out;
}

bool FaultBed::connection(const std::string &addr, const std::string &port,
                          usbremote_conn_info *out) {
    uint32_t ip = ipv4(addr);
    for (const usbremote_conn_info &c : status()) {
        if (c.state != CONN_STATE_FREE && c.ip == ip && portText(c.path) == port) {
            *out = c;
            return true;
        }
    }
    return false;
}

// A connection already in `state` returns almost at once, so a caller timing a recovery must first
// let the connection leave that state.
double FaultBed::waitState(const std::string &addr, const std::string &port, int state,
                           double timeout_s) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = waitFor(
        [&] {
            usbremote_conn_info c{};
            bool found = connection(addr, port, &c) && c.state == state;
            if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(90));
            return found;
        },
        timeout_s);
    return ok ? secondsSince(t0) : -1;
}

bool FaultBed::nft(const std::string &script) {
    std::string path = daemon_->root().dir() + "/nft.rules";
    {
        // The inner scope closes the stream, flushing the rules to disk before nft reads them.
        std::ofstream f(path);
        f << script;
    }
    ProcOptions o;
    o.timeout_s = 20;
    ProcResult r = runProgram(findTool("ip"), {"netns", "exec", net_->clientNs(),
                                               findTool("nft"), "-f", path}, o);
    if (r.status != 0) fprintf(stderr, "nft failed: %s\n", r.err.c_str());
    return r.status == 0;
}

// Packets are dropped silently in both directions, so neither side sees a reset or close and must
// rely on its own time-outs.
bool FaultBed::partition(const std::string &addr) {
    if (!nft_ok_) return false;
    partitioned_ = nft("table inet kvp_fault {\n"
                       "  chain out { type filter hook output priority 0; ip daddr " + addr +
                       " drop; }\n"
                       "  chain in { type filter hook input priority 0; ip saddr " + addr +
                       " drop; }\n"
                       "}\n");
    return partitioned_;
}

bool FaultBed::heal() {
    if (!partitioned_) return true;
    // If the delete fails the flag stays set, so the destructor tries again.
    partitioned_ = !nft("delete table inet kvp_fault\n");
    return !partitioned_;
}

// Counts the entries of the daemon's fd directory without "." and ".."; -1 when it cannot be
// opened, for instance after the process has ended.
int FaultBed::daemonFds() const {
    std::string dir = "/proc/" + std::to_string(daemon_->pid()) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// Skips the six characters of "VmRSS:"; atol() then passes the blanks and stops at the unit, so
// "VmRSS:   5120 kB" gives 5120. Returns -1 when the line is absent.
long FaultBed::daemonRssKb() const {
    std::ifstream f("/proc/" + std::to_string(daemon_->pid()) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
    return -1;
}
