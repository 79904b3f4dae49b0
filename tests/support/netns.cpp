/*
 * Builds two network namespaces and the veth link between them by running the `ip` tool once per
 * step through ip(), which keeps the message of the latest failure in error_. The constructor
 * stops at the first failing step and sets ok_ only when the whole chain succeeded. runInClient()
 * uses no tool: it moves a short-lived thread into the client namespace with setns.
 */
#include "netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "process.h"

namespace {
std::string ipTool() { return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

// Splits at spaces and drops empty pieces. There is no quoting, so one argument cannot contain a
// space.
std::vector<std::string> words(const std::string &s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        if (j == std::string::npos) j = s.size();
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}
} // namespace

bool NetnsPair::ip(const std::string &args) {
    ProcOptions o;
    o.timeout_s = 20;
    ProcResult r = runProgram(ipTool(), words(args), o);
    if (r.status != 0) {
        error_ = "ip " + args + ": " + r.err;
        return false;
    }
    return true;
}

NetnsPair::NetnsPair() {
    static std::atomic<int> counter{0};
    int n = counter++;
    // The pid separates processes that run at once, the counter separates pairs within one
    // process: pid 1234 and the first pair give the tag 1234x0 and the interface kvc1234x0.
    std::string tag = std::to_string(getpid()) + "x" + std::to_string(n);
    client_ns_ = "kvp-" + tag + "-c";
    server_ns_ = "kvp-" + tag + "-s";
    client_if_ = "kvc" + tag; // at most 15 characters for pids below 10^7
    server_if_ = "kvs" + tag;
    // Linux refuses longer interface names. With a 7-digit pid, 3 + 7 + 1 characters leave four
    // digits for the counter.
    if (client_if_.size() > 15) {
        error_ = "interface name too long";
        return;
    }
    if (!ip("netns add " + client_ns_)) return;
    if (!ip("netns add " + server_ns_)) return;
    // The order matters: moving an interface to another namespace takes it down and drops its
    // addresses, so addresses and the up state come after the move, and the route needs an
    // interface that is up.
    ok_ = ip("link add " + client_if_ + " type veth peer name " + server_if_) &&
          ip("link set " + client_if_ + " netns " + client_ns_) &&
          ip("link set " + server_if_ + " netns " + server_ns_) &&
          ip("-n " + client_ns_ + " link set lo up") &&
          ip("-n " + server_ns_ + " link set lo up") &&
          ip("-n " + client_ns_ + " addr add 10.77.0.1/24 dev " + client_if_) &&
          ip("-n " + server_ns_ + " addr add 10.77.0.2/24 dev " + server_if_) &&
          ip("-n " + client_ns_ + " link set " + client_if_ + " up") &&
          ip("-n " + server_ns_ + " link set " + server_if_ + " up") &&
          // The limited broadcast 255.255.255.255 needs a route out of the client side.
          ip("-n " + client_ns_ + " route add default dev " + client_if_);
}

NetnsPair::~NetnsPair() {
    // Deleting a namespace removes the veth end inside it, and with it its peer.
    std::string keep = error_;
    ip("netns del " + client_ns_);
    ip("netns del " + server_ns_);
    error_ = keep;
}

std::string NetnsPair::addServerAddress() {
    // The number advances even when the command fails, so a failed address is not tried again.
    std::string addr = "10.77.0." + std::to_string(next_host_++);
    if (!ip("-n " + server_ns_ + " addr add " + addr + "/24 dev " + server_if_)) return "";
    return addr;
}

bool NetnsPair::runInClient(const std::function<void()> &fn) {
    bool joined = false;
    std::thread t([&] {
        int fd = open(("/run/netns/" + client_ns_).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        // The network namespace is per thread: only this thread moves.
        joined = setns(fd, CLONE_NEWNET) == 0;
        close(fd);
        if (joined) fn();
    });
    // The thread uses fn and `joined` by reference, so it must end before this returns.
    t.join();
    return joined;
}
