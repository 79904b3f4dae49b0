/*
 * Starts the simulator as a background process and drives it with text lines over a Unix socket in
 * a private temporary directory. The constructor repeats start() until an attempt succeeds;
 * start() writes the config file, launches the program, waits for its ready line, connects the
 * control socket and asks for the TCP port. Device, identity, fault and log methods then build a
 * command line and send it through command() to tryCommand(), which holds the mutex for the whole
 * exchange so that answers to different threads cannot mix. The destructor closes the socket,
 * stops the process and removes the directory, in that order.
 */
#include "usbsrv_sim.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#ifndef KVP_USBSRV_SIM_BIN
#error "KVP_USBSRV_SIM_BIN must name the usbsrv-sim program"
#endif

namespace {

std::string quoteWord(const std::string &s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// An empty list becomes "-" so that it still fills its place in the command: {} and {1, 2} give
// "buses - 1,2".
std::string joinInts(const std::vector<int> &v) {
    if (v.empty()) return "-";
    std::string s;
    for (int x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
    return s;
}

} // namespace

std::string uniqueLoopbackAddress() {
    static std::atomic<unsigned> counter{0};
    unsigned pid = unsigned(getpid());
    unsigned n = counter++;
    // 127.a.b.c with a in 1..250: distinct for every pid below 64000 and 250 calls each.
    unsigned a = 1 + (pid >> 8) % 250;
    // For pid 1000 and the first call: a = 1 + 3 = 4, b = 1000 & 255 = 232, c = 1, so 127.4.232.1.
    unsigned b = pid & 0xff;
    unsigned c = 1 + n % 250;
    return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

uint32_t ipv4(const std::string &dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return a.s_addr;
}

UsbSrvSim::UsbSrvSim(const SimOptions &opts) {
    char tmpl[] = "/tmp/kvp-usbsrv-sim-XXXXXX";
    if (!mkdtemp(tmpl)) {
        // dir_ stays empty here, which tells the destructor that there is no directory to remove.
        error_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    dir_ = tmpl;
    control_path_ = dir_ + "/control";
    // An address picked by us may still be taken by another suite: try a few more.
    for (int attempt = 0; attempt < 8 && !ok_; ++attempt) {
        std::string addr = opts.addr.empty() ? uniqueLoopbackAddress() : opts.addr;
        ok_ = start(opts, addr);
        // An address given by the caller is tried once, since a further attempt could only use the
        // same one.
        if (!opts.addr.empty()) break;
    }
}

UsbSrvSim::~UsbSrvSim() {
    if (ctl_fd_ >= 0) close(ctl_fd_);
    if (proc_) proc_->stop(SIGTERM, 5.0);
    proc_.reset();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool UsbSrvSim::start(const SimOptions &opts, const std::string &addr) {
    // An earlier attempt may have left a connection and a process behind; both go before the
    // control path and config file are used again.
    if (ctl_fd_ >= 0) close(ctl_fd_);
    ctl_fd_ = -1;
    proc_.reset();
    std::string config_path = dir_ + "/config";
    {
        // The file is closed, and so flushed, before the simulator is launched to read it.
        FILE *f = fopen(config_path.c_str(), "w");
        if (!f) {
            error_ = "cannot write " + config_path;
            return false;
        }
        for (const auto &l : opts.config) fprintf(f, "%s\n", l.c_str());
        fclose(f);
    }
    std::vector<std::string> args = {"--addr", addr, "--port", std::to_string(opts.tcp_port),
                                      "--control", control_path_, "--config", config_path};
    if (!opts.discovery) args.push_back("--no-discovery");
    if (!opts.discovery_bind.empty()) {
        args.push_back("--discovery-bind");
        args.push_back(opts.discovery_bind);
    }
    std::string program = KVP_USBSRV_SIM_BIN;
    if (!opts.netns.empty()) {
        // The simulator's own options stay behind the inserted words: "ip netns exec <netns>
        // <program> --addr ...".
        args.insert(args.begin(), {"netns", "exec", opts.netns, program});
        program = "/usr/sbin/ip";
        if (access(program.c_str(), X_OK) != 0) program = "/sbin/ip";
    }
    proc_ = std::make_unique<BackgroundProcess>(program, args);
    // The wait also ends when the child exits, so a failed start shows at once and not after 10 s.
    // That is why running() is asked again below.
    bool ready = waitFor(
        [&] { return proc_->out().find("usbsrv-sim ready") != std::string::npos || !proc_->running(); },
        10.0);
    if (!ready || !proc_->running() || !connectControl(5.0)) {
        // The child's standard error goes into the message before the kill. proc_ stays set, so
        // stderrText() still works after the last failed attempt.
        error_ = "usbsrv-sim did not start on " + addr + ": " + proc_->err();
        proc_->stop(SIGKILL, 5.0);
        return false;
    }
    addr_ = addr;
    std::vector<std::string> out;
    if (!tryCommand("port", &out) || out.empty()) {
        error_ = "usbsrv-sim does not answer";
        return false;
    }
    // With tcp_port 0 the number is known only to the simulator, so the port comes from its answer
    // and not from the options.
    port_ = uint16_t(std::stoi(out[0]));
    return true;
}

// Tries every 10 ms with a new socket, closing the one that failed. On success ctl_fd_ owns the
// connection until the destructor or the next start().
bool UsbSrvSim::connectControl(double timeout_s) {
    return waitFor(
        [&] {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", control_path_.c_str());
            if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
                close(fd);
                return false;
            }
            ctl_fd_ = fd;
            return true;
        },
        timeout_s);
}

// Sends one line, then reads until a closing line: "= x" adds x to the data, "OK" ends with
// success, and other text is the reason of the refusal. "= 5", "= 6", "OK" thus gives {"5", "6"}.
// *out is written on success only, *err on failure only.
bool UsbSrvSim::tryCommand(const std::string &line, std::vector<std::string> *out,
                           std::string *err) {
    std::lock_guard<std::mutex> lock(mu_);
    auto fail = [&](const std::string &why) {
        if (err) *err = why;
        return false;
    };
    if (ctl_fd_ < 0) return fail("simulator not running");
    std::string msg = line + "\n";
    // MSG_NOSIGNAL turns a simulator that has gone away into a failed send; without it SIGPIPE
    // would end the test program.
    if (send(ctl_fd_, msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size()))
        return fail("control write failed");
    std::string in;
    std::vector<std::string> lines;
    // The 10 s cover the whole answer, not each read.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        size_t nl;
        // One recv may bring several lines or part of one; an unfinished line stays in `in` until
        // the rest arrives.
        while ((nl = in.find('\n')) != std::string::npos) {
            std::string l = in.substr(0, nl);
            in.erase(0, nl + 1);
            if (l.rfind("= ", 0) == 0) {
                lines.push_back(l.substr(2));
            } else if (l == "OK") {
                if (out) *out = std::move(lines);
                return true;
            } else {
                return fail(l);
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("control answer timed out");
        pollfd p = {ctl_fd_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check above.
        if (poll(&p, 1, int(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t n = recv(ctl_fd_, buf, sizeof(buf), 0);
        if (n <= 0) return fail("control connection closed");
        in.append(buf, size_t(n));
    }
}

std::vector<std::string> UsbSrvSim::command(const std::string &line) {
    std::vector<std::string> out;
    std::string err;
    // ADD_FAILURE marks the test as failed but lets it run on, so callers must cope with an empty
    // list.
    if (!tryCommand(line, &out, &err)) ADD_FAILURE() << "usbsrv-sim '" << line << "': " << err;
    return out;
}

int UsbSrvSim::addDevice(const SimDevice &d) {
    auto out = command("device add port=" + quoteWord(d.port) + " bus=" + std::to_string(d.bus) +
                       " dev=" + std::to_string(d.dev) + " speed=" + std::to_string(d.speed) +
                       " name=" + quoteWord(d.name) + " owner=" + quoteWord(d.owner));
    return out.empty() ? -1 : std::stoi(out[0]);
}
int UsbSrvSim::addDevice(const std::string &port, int bus, int dev, int speed,
                         const std::string &name, const std::string &owner) {
    SimDevice d;
    d.port = port;
    d.bus = bus;
    d.dev = dev;
    d.speed = speed;
    d.name = name;
    d.owner = owner;
    return addDevice(d);
}
// The fields go out as written, without quoting, so one call can set several of them.
void UsbSrvSim::setDevice(int id, const std::string &fields) {
    command("device set " + std::to_string(id) + " " + fields);
}
void UsbSrvSim::removeDevice(int id) { command("device del " + std::to_string(id)); }
void UsbSrvSim::clearDevices() { command("device clear"); }
void UsbSrvSim::fillDevices(int n) { command("device fill " + std::to_string(n)); }
std::string UsbSrvSim::holder(int id) {
    auto out = command("holder " + std::to_string(id));
    return out.empty() ? "" : out[0];
}
void UsbSrvSim::release(int id) { command("release " + std::to_string(id)); }

void UsbSrvSim::setPortConfig(const std::vector<int> &l1, const std::vector<int> &l2) {
    command("buses " + joinInts(l1) + " " + joinInts(l2));
}
void UsbSrvSim::setModel(uint32_t part, uint32_t variant) {
    command("model " + std::to_string(part) + " " + std::to_string(variant));
}
void UsbSrvSim::setFirmware(int major, int minor) {
    command("firmware " + std::to_string(major) + " " + std::to_string(minor));
}
void UsbSrvSim::setMac(const std::string &hex) { command("mac " + hex); }
void UsbSrvSim::setSystemName(const std::string &name) { command("name " + quoteWord(name)); }
void UsbSrvSim::setProtocolVersion(uint32_t v) { command("protversion " + std::to_string(v)); }

void UsbSrvSim::fault(const std::string &switches) { command("fault " + switches); }
void UsbSrvSim::clearFaults() { command("fault clear"); }
void UsbSrvSim::busChange(int delay_ms) { command("bus-change " + std::to_string(delay_ms)); }
int UsbSrvSim::closeControlConnections() {
    auto out = command("close-control");
    return out.empty() ? 0 : std::stoi(out[0]);
}

std::vector<std::string> UsbSrvSim::log() { return command("log"); }
void UsbSrvSim::clearLog() { command("log clear"); }
// Fetches the complete log each time and filters it here.
std::vector<std::string> UsbSrvSim::logLines(const std::string &needle) {
    std::vector<std::string> hits;
    for (auto &l : log())
        if (l.find(needle) != std::string::npos) hits.push_back(l);
    return hits;
}
// Lines logged before the call count as well; to wait for a new event, call clearLog() before
// causing it.
bool UsbSrvSim::waitForLog(const std::string &needle, double timeout_s) {
    return waitFor([&] { return !logLines(needle).empty(); }, timeout_s);
}

std::string UsbSrvSim::stderrText() const { return proc_ ? proc_->err() : ""; }
