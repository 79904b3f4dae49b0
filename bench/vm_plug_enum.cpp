// kvp-bench-vm-plug: inside a virtual machine with the real vhci_hcd, times `plug -b` of a
// device until the kernel lists it under /sys/bus/usb/devices, over several runs, each
// followed by `unplug all` and the wait until the kernel has let the device go.
//
//   kvp-bench-vm-plug [--runs N] [--program PATH] [--vid HEX] [--pid HEX] HOST[:PORT] USBPORT
//
// Prints one line per run (also when the vhci_hcd port was first seen in use, the
// daemon's attach) and a closing line
//   "BENCH plug-to-enumerated runs=N median_ms=M min_ms=A max_ms=B"
// (only the runs whose device appeared count). Time is the monotonic clock of this
// process, from just before the plug command is started to the first poll (every 1 ms)
// that finds a device with the vendor and product ids. Exit status 0 when every run
// enumerated, 1 otherwise, 22 on a usage error. A plain program with no dependency, so a
// static build of it runs in a minimal guest.

#include <dirent.h>
#include <getopt.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double ENUM_TIMEOUT_S = 60;    // plug -b waits up to ten 1 s polls; slow guests
constexpr double GONE_TIMEOUT_S = 30;
constexpr double CHILD_TIMEOUT_S = 60;
constexpr auto POLL = std::chrono::milliseconds(1);
constexpr auto SETTLE = std::chrono::seconds(1);

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string firstLine(const std::string &path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

// True when a device with the ids is listed under /sys/bus/usb/devices.
bool deviceListed(const std::string &vid, const std::string &pid) {
    DIR *d = opendir("/sys/bus/usb/devices");
    if (!d) return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        std::string base = std::string("/sys/bus/usb/devices/") + e->d_name;
        if (e->d_name[0] == '.') continue;
        if (firstLine(base + "/idVendor") == vid && firstLine(base + "/idProduct") == pid) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// True when a port of vhci_hcd.0 reads another status than 004 (free): an attach.
bool portAttached() {
    std::ifstream f("/sys/devices/platform/vhci_hcd.0/status");
    std::string line, hub, port, sta;
    std::getline(f, line); // header
    while (f >> hub >> port >> sta) {
        if (sta != "004") return true;
        std::getline(f, line);
    }
    return false;
}

pid_t spawn(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits (bounded) for the child; kills it by its PID when it overruns. Returns its exit
// status, or -1.
int reap(pid_t pid, double timeout_s) {
    double end = now() + timeout_s;
    int ws = 0;
    while (now() < end) {
        pid_t r = waitpid(pid, &ws, WNOHANG);
        if (r == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        if (r < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &ws, 0);
    return -1;
}

template <typename F> bool pollFor(F cond, double timeout_s) {
    double end = now() + timeout_s;
    while (now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(POLL);
    }
    return cond();
}

} // namespace

int main(int argc, char **argv) {
    int runs = 5;
    std::string program = "/usr/sbin/kv-usb-porthauler";
    std::string vid = "1d6b", pid = "0104";
    static const option longopts[] = {{"runs", required_argument, nullptr, 'r'},
                                      {"program", required_argument, nullptr, 'p'},
                                      {"vid", required_argument, nullptr, 'V'},
                                      {"pid", required_argument, nullptr, 'P'},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
        switch (c) {
        case 'r': runs = std::max(1, std::min(100, atoi(optarg))); break;
        case 'p': program = optarg; break;
        case 'V': vid = optarg; break;
        case 'P': pid = optarg; break;
        default: return 22;
        }
    }
    if (argc - optind != 2) {
        fprintf(stderr, "usage: kvp-bench-vm-plug [--runs N] [--program PATH] [--vid HEX] "
                        "[--pid HEX] HOST[:PORT] USBPORT\n");
        return 22;
    }
    std::string host = argv[optind], usbport = argv[optind + 1];
    if (deviceListed(vid, pid)) {
        fprintf(stderr, "kvp-bench-vm-plug: a device %s:%s is listed already\n", vid.c_str(),
                pid.c_str());
        return 1;
    }

    std::vector<double> ms;
    for (int run = 1; run <= runs; ++run) {
        double t0 = now();
        pid_t child = spawn({program, "plug", "-b", host, usbport});
        double t_attach = -1;
        bool listed = child > 0 && pollFor(
                                       [&] {
                                           if (t_attach < 0 && portAttached()) t_attach = now();
                                           return deviceListed(vid, pid);
                                       },
                                       ENUM_TIMEOUT_S);
        double t1 = now();
        if (t_attach < 0) t_attach = t1;
        int status = child > 0 ? reap(child, CHILD_TIMEOUT_S) : -1;
        if (listed) ms.push_back((t1 - t0) * 1000);
        printf("run %d: attached after %.1f ms, %s after %.1f ms; plug -b exit status %d\n",
               run, (t_attach - t0) * 1000, listed ? "enumerated" : "NOT enumerated",
               (t1 - t0) * 1000, status);
        fflush(stdout);
        pid_t un = spawn({program, "unplug", "all"});
        if (un > 0) reap(un, CHILD_TIMEOUT_S);
        if (!pollFor([&] { return !deviceListed(vid, pid); }, GONE_TIMEOUT_S)) {
            printf("run %d: the device stayed after unplug all\n", run);
            break;
        }
        // Let the server free the device and its gadget settle before the next plug.
        std::this_thread::sleep_for(SETTLE);
    }
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    double median = s.empty() ? 0
                    : s.size() % 2 ? s[s.size() / 2]
                                   : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
    printf("BENCH plug-to-enumerated runs=%zu median_ms=%.1f min_ms=%.1f max_ms=%.1f\n",
           ms.size(), median, s.empty() ? 0 : s.front(), s.empty() ? 0 : s.back());
    return int(ms.size()) == runs ? 0 : 1;
}
