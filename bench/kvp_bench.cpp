// kvp-bench: how fast a device comes up and comes back, and what the daemon costs.
//
// Runs the test variant of the daemon below a fresh test root with the vhci_hcd stand-in,
// against simulated USB servers on loopback addresses of its own (and, for the scan, in a
// pair of network namespaces it makes), drives it through the control socket, and prints
// one table: each figure's median, minimum and maximum over repeated runs, and its goal.
// Times are taken on the monotonic clock of this process; the daemon's CPU time and memory
// come from /proc/PID/stat and /proc/PID/status. A missed goal is shown, never fatal: the
// exit status is 0 unless the benchmark itself could not run.
//
//   kvp-bench [--runs N] [--idle-seconds S] [--scan-servers N] [--only LIST]
//
// LIST is a comma list of plug, status, idle, restart, scan, vm (default: all). The vm
// figure boots the virtual machine of tests/vm/run.sh (see its requirements there).

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_client.h"
#include "bench_report.h"
#include "daemon_fixture.h"
#include "daemon/usbserver_iface.h"
#include "netns.h"
#include "usbsrv_sim.h"
#include "utils.h"

namespace {

constexpr uint16_t CONN_STATE_WORKING = 5;
constexpr double POLL_INTERVAL_S = 0.0005;  // STATUS is asked every 0.5 ms while waiting
constexpr double WORKING_TIMEOUT_S = 15.0;  // longest wait for one device to work
constexpr int PLUG_SERVERS = 4;
constexpr int DEVICES_PER_SERVER = 2;
constexpr int STATUS_REQUESTS = 1000;
constexpr int IDLE_WINDOWS = 6;
// The scenario of tests/vm/scenarios.sh that runs kvp-bench-vm-plug in the guest.
constexpr const char *VM_BENCH_SCENARIO = "8";
constexpr int VM_BENCH_RUNS = 5; // as the scenario runs it

struct Settings {
    int runs = 5;             // plug runs (each plugs all 8 devices)
    int restart_runs = 3;
    int scan_runs = 3;
    double idle_s = 60;
    int scan_servers = 200;
    std::set<std::string> only; // empty: every figure
    bool wants(const std::string &figure) const { return only.empty() || only.count(figure); }
};

// Config lines of a simulated server with `n` free devices at its ports 1..n, freed again
// when their data connection closes (so that an unplugged device can be plugged again).
std::vector<std::string> serverConfig(int n) {
    std::vector<std::string> lines = {"release-on-close on"};
    for (int i = 1; i <= n; ++i)
        lines.push_back("device add port=" + std::to_string(i) + " bus=1 dev=" +
                        std::to_string(i) + " name=\"Bench device " + std::to_string(i) + "\"");
    return lines;
}

// Asks STATUS on `ctl` every POLL_INTERVAL_S until `done` holds for the table, at most
// timeout_s. Returns the monotonic time of the answer that satisfied it, or -1.
template <typename Pred>
double pollStatus(ControlClient &ctl, Pred done, double timeout_s) {
    double end = monotonicNow() + timeout_s;
    std::vector<usbremote_conn_info> table;
    double next = monotonicNow();
    while (monotonicNow() < end) {
        if (ctl.status(&table) != 0) return -1;
        double seen = monotonicNow();
        if (done(table)) return seen;
        next += POLL_INTERVAL_S;
        double wait = next - monotonicNow();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        else next = monotonicNow();
    }
    return -1;
}

bool isWorking(const std::vector<usbremote_conn_info> &table, uint32_t ip, uint8_t level) {
    const usbremote_conn_info *c = findConnection(table, ip, level);
    return c != nullptr && c->state == CONN_STATE_WORKING;
}

int workingCount(ControlClient &ctl) {
    std::vector<usbremote_conn_info> table;
    if (ctl.status(&table) != 0) return -1;
    int n = 0;
    for (const auto &c : table) n += c.state == CONN_STATE_WORKING;
    return n;
}

// The daemon and the four simulated servers of the plug figures.
struct PlugBed {
    std::vector<std::unique_ptr<UsbSrvSim>> servers;
    std::unique_ptr<TestDaemon> daemon;
    std::string error;

    // The daemon goes first, while its servers still answer: its connection threads end
    // at their next working tick instead of sitting out retry pauses.
    ~PlugBed() { stopDaemon(); }
    // Stops the daemon; returns how long that took (s), or -1 when none runs.
    double stopDaemon() {
        if (!daemon) return -1;
        double t0 = monotonicNow();
        daemon->stop(30);
        double took = monotonicNow() - t0;
        daemon.reset();
        return took;
    }

    bool start() {
        daemon = std::make_unique<TestDaemon>();
        if (!daemon->started()) return fail("daemon did not start: " + daemon->err());
        if (!daemon->vhciOk()) return fail("no vhci_hcd stand-in: " + daemon->vhci().why());
        for (int i = 0; i < PLUG_SERVERS; ++i) {
            SimOptions o;
            o.discovery = false;
            o.config = serverConfig(DEVICES_PER_SERVER);
            servers.push_back(std::make_unique<UsbSrvSim>(o));
            if (!servers.back()->ok()) return fail(servers.back()->error());
        }
        return true;
    }
    bool fail(const std::string &why) {
        error = why;
        return false;
    }
};

// Plugs every device of the bed, one after the other, each timed from its PLUG to the
// first STATUS answer that shows it Working. Appends the times (ms) to `samples`, and the
// times until the PLUG was answered (the command server's share) to `answered`.
bool plugAll(PlugBed &bed, std::vector<double> &samples, std::vector<double> &answered,
             std::string *error) {
    ControlClient ctl(bed.daemon->socketPath());
    if (!ctl.ok()) return *error = "cannot connect to the daemon", false;
    for (auto &srv : bed.servers) {
        for (uint8_t level = 1; level <= DEVICES_PER_SERVER; ++level) {
            std::string text;
            double t0 = monotonicNow();
            if (ctl.plug(srv->ip(), srv->port(), level, &text) != 0)
                return *error = "PLUG refused: " + text, false;
            answered.push_back((monotonicNow() - t0) * 1000);
            uint32_t ip = srv->ip();
            double t1 = pollStatus(
                ctl, [&](const auto &table) { return isWorking(table, ip, level); },
                WORKING_TIMEOUT_S);
            if (t1 < 0) return *error = "device did not reach Working", false;
            samples.push_back((t1 - t0) * 1000);
        }
    }
    return true;
}

Figure plugFigure() {
    return {"plug request to Working", "ms", {}, "median <= 10 ms", medianAtMost(10), "", false};
}

// Plug runs on fresh daemons; the last run's bed is handed back (8 devices Working) for
// the status and idle figures.
std::unique_ptr<PlugBed> runPlug(const Settings &s, Figure &fig, Figure &answer) {
    std::unique_ptr<PlugBed> bed;
    for (int run = 0; run < s.runs; ++run) {
        bed = std::make_unique<PlugBed>();
        std::string error;
        if (!bed->start() || !plugAll(*bed, fig.samples, answer.samples, &error)) {
            fig.note = "run " + std::to_string(run + 1) + ": " + (bed->error.empty() ? error : bed->error);
            return nullptr;
        }
    }
    fig.note = std::to_string(PLUG_SERVERS * DEVICES_PER_SERVER) + " devices on " +
               std::to_string(PLUG_SERVERS) + " servers, " + std::to_string(s.runs) +
               " runs on fresh daemons";
    answer.note = "from the PLUG to its answer: the device check at the server before the "
                  "connection starts";
    return bed;
}

void runStatus(PlugBed &bed, Figure &fig) {
    ControlClient ctl(bed.daemon->socketPath());
    std::vector<usbremote_conn_info> table;
    int failed = 0;
    for (int i = 0; i < STATUS_REQUESTS; ++i) {
        double t0 = monotonicNow();
        if (ctl.status(&table) != 0) {
            ++failed;
            break;
        }
        fig.samples.push_back((monotonicNow() - t0) * 1000);
    }
    fig.note = std::to_string(fig.samples.size()) + " requests on one connection, " +
               std::to_string(workingCount(ctl)) + " devices Working";
    if (failed) fig.note += "; a request failed";
}

void runIdle(PlugBed &bed, double idle_s, Figure &cpu, Figure &mem) {
    pid_t pid = bed.daemon->pid();
    double window = idle_s / IDLE_WINDOWS;
    double t_prev = monotonicNow(), c_prev = processCpuSeconds(pid);
    double t_start = t_prev, c_start = c_prev;
    for (int w = 0; w < IDLE_WINDOWS; ++w) {
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        double t = monotonicNow(), c = processCpuSeconds(pid);
        if (c < 0 || c_prev < 0) break;
        cpu.samples.push_back((c - c_prev) / (t - t_prev) * 100);
        mem.samples.push_back(processStatusMiB(pid, "VmHWM"));
        t_prev = t;
        c_prev = c;
    }
    ControlClient ctl(bed.daemon->socketPath());
    int working = workingCount(ctl);
    char buf[224];
    snprintf(buf, sizeof buf, "%.2f %% over the whole %.0f s; %d windows; %d devices Working "
             "at the end; CPU time counted in %ld Hz ticks",
             (c_prev - c_start) / (t_prev - t_start) * 100, t_prev - t_start, IDLE_WINDOWS,
             working, sysconf(_SC_CLK_TCK));
    cpu.note = buf;
    snprintf(buf, sizeof buf, "peak resident (VmHWM) after each window; VmRSS at the end "
             "%.2f MiB", processStatusMiB(pid, "VmRSS"));
    mem.note = buf;
}

// A device Working at a server that is stopped, then started again 1 s later at the same
// address and port; each run times the restart to Working.
void runRestart(const Settings &s, Figure &fig) {
    TestDaemon daemon;
    if (!daemon.started() || !daemon.vhciOk()) {
        fig.skipped = true;
        fig.note = "no daemon or no vhci_hcd stand-in";
        return;
    }
    SimOptions o;
    o.addr = uniqueLoopbackAddress();
    o.tcp_port = 32032;
    o.discovery = false;
    o.config = serverConfig(1);
    auto server = std::make_unique<UsbSrvSim>(o);
    if (!server->ok()) {
        fig.skipped = true;
        fig.note = server->error();
        return;
    }
    uint32_t ip = server->ip();
    ControlClient ctl(daemon.socketPath());
    std::string text;
    auto working = [&](const auto &table) { return isWorking(table, ip, 1); };
    if (ctl.plug(ip, o.tcp_port, 1, &text) != 0 || pollStatus(ctl, working, WORKING_TIMEOUT_S) < 0) {
        fig.note = "device did not reach Working: " + text;
        return;
    }
    int unnoticed = 0;
    for (int run = 0; run < s.restart_runs; ++run) {
        double t_kill = monotonicNow();
        server.reset();
        bool left = pollStatus(ctl, [&](const auto &t) { return !working(t); }, 1.0) > 0;
        double pause = t_kill + 1.0 - monotonicNow();
        if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause));
        // The daemon's control socket closes after 10 s of silence: keep asking.
        server = std::make_unique<UsbSrvSim>(o);
        double t0 = monotonicNow();
        if (!server->ok()) {
            fig.note = "server did not start again: " + server->error();
            return;
        }
        double t1 = pollStatus(
            ctl,
            [&](const auto &t) {
                if (!working(t)) left = true;
                return left && working(t);
            },
            WORKING_TIMEOUT_S);
        if (t1 < 0) {
            fig.note = "device did not reach Working again";
            return;
        }
        if (!left) ++unnoticed;
        fig.samples.push_back(t1 - t0);
    }
    fig.note = std::to_string(fig.samples.size()) +
               " runs: server stopped, started again 1 s later; time from its start";
    if (unnoticed) fig.note += "; " + std::to_string(unnoticed) + " runs never left Working";
}

// Starts `n` simulated servers in the server namespace, several at a time.
std::vector<std::unique_ptr<UsbSrvSim>> startScanServers(NetnsPair &ns, int n,
                                                         std::string *error) {
    std::vector<std::string> addrs = {ns.serverAddr()};
    while (int(addrs.size()) < n) {
        std::string a = ns.addServerAddress();
        if (a.empty()) {
            *error = ns.error();
            return {};
        }
        addrs.push_back(a);
    }
    std::vector<std::unique_ptr<UsbSrvSim>> servers(addrs.size());
    constexpr int STARTERS = 8;
    std::vector<std::thread> starters;
    for (int k = 0; k < STARTERS; ++k)
        starters.emplace_back([&, k] {
            for (size_t i = size_t(k); i < addrs.size(); i += STARTERS) {
                SimOptions o;
                o.addr = addrs[i];
                o.netns = ns.serverNs();
                o.discovery_bind = "0.0.0.0";
                servers[i] = std::make_unique<UsbSrvSim>(o);
            }
        });
    for (auto &t : starters) t.join();
    for (auto &srv : servers)
        if (!srv->ok()) {
            *error = srv->error();
            return {};
        }
    return servers;
}

void runScan(const Settings &s, Figure &fig, Figure &probes) {
    NetnsPair ns;
    if (!ns.ok()) {
        fig.skipped = probes.skipped = true;
        fig.note = "no network namespaces: " + ns.error();
        return;
    }
    std::string error;
    auto servers = startScanServers(ns, s.scan_servers, &error);
    if (servers.empty()) {
        fig.skipped = probes.skipped = true;
        fig.note = "simulated servers did not start: " + error;
        return;
    }
    bool joined = ns.runInClient([&] {
        // The daemon is started from this thread, so it runs in the client namespace.
        TestDaemon daemon;
        if (!daemon.started()) {
            error = "daemon did not start: " + daemon.err();
            return;
        }
        int short_runs = 0;
        for (int run = 0; run < s.scan_runs; ++run) {
            ControlClient ctl(daemon.socketPath());
            std::vector<usbsrv_scan_entry> found;
            double t0 = monotonicNow();
            if (ctl.scan(&found) != 0) {
                error = "SCAN failed";
                return;
            }
            fig.samples.push_back(monotonicNow() - t0);
            if (int(found.size()) != s.scan_servers) ++short_runs;
            fig.note = std::to_string(found.size()) + " of " + std::to_string(s.scan_servers) +
                       " servers listed in the last run";
        }
        if (short_runs) fig.note += "; " + std::to_string(short_runs) + " runs missed servers";
        // What the probes alone cost: one connection and version exchange per server, in
        // a row, from the same namespace.
        for (int run = 0; run < s.scan_runs; ++run) {
            double t0 = monotonicNow();
            for (auto &srv : servers) {
                int fd = usbsrv_iface_connect(srv->ip(), srv->port(), true);
                uint32_t version = 0;
                if (fd >= 0) usbsrv_iface_get_rem_protversion(fd, USBSRV_PROT_VERSION, &version);
                if (fd >= 0) close(fd);
            }
            probes.samples.push_back(monotonicNow() - t0);
        }
    });
    if (!joined) error = "cannot join the client namespace";
    if (!error.empty()) {
        fig.note = error;
        return;
    }
    double limit = 2.0 + probes.median();
    char buf[64];
    snprintf(buf, sizeof buf, "<= 2 s + probes = %.2f s", limit);
    fig.goal = buf;
    int expected = s.scan_servers;
    std::string note = fig.note;
    fig.met = [limit, expected, note](const Figure &f) {
        return f.max() <= limit &&
               note.rfind(std::to_string(expected) + " of ", 0) == 0 &&
               note.find("missed") == std::string::npos;
    };
    probes.note = std::to_string(s.scan_servers) +
                  " connections with version exchange in a row, from the benchmark";
}

// The guest side (kvp-bench-vm-plug) runs as a scenario of the virtual machine harness;
// its lines come back in the guest's serial log.
void runVm(Figure &fig, Figure &attach) {
    std::string harness = std::string(KVP_SOURCE_DIR) + "/tests/vm/run.sh";
    if (access(harness.c_str(), X_OK) != 0) {
        fig.skipped = true;
        fig.note = "no virtual machine harness at tests/vm/run.sh";
        return;
    }
    TestRoot out("kvp-bench-vm");
    ProcOptions o;
    // The guest is bounded by the harness; the rest is its build of the static binaries.
    o.timeout_s = 900;
    ProcResult r = runProgram("/bin/bash", {harness, "--scenarios", VM_BENCH_SCENARIO, "--quiet",
                                            "--timeout", "300", "--out", out.dir()}, o);
    std::ifstream log(out.dir() + "/serial.log");
    std::string line;
    int runs = 0;
    while (std::getline(log, line)) {
        double ms = 0, attach_ms = 0;
        int run = 0;
        if (sscanf(line.c_str(), "run %d: attached after %lf ms, enumerated after %lf ms", &run,
                   &attach_ms, &ms) == 3) {
            fig.samples.push_back(ms);
            attach.samples.push_back(attach_ms);
            ++runs;
        }
    }
    if (fig.samples.empty()) {
        fig.skipped = attach.skipped = true;
        fig.note = "the virtual machine run gave no figure (harness exit status " +
                   std::to_string(r.status) + ")";
        std::string tail = r.out.size() > 600 ? r.out.substr(r.out.size() - 600) : r.out;
        fprintf(stderr, "kvp-bench: virtual machine run:\n%s%s\n", tail.c_str(), r.err.c_str());
        return;
    }
    fig.note = std::to_string(runs) + " of " + std::to_string(VM_BENCH_RUNS) +
               " runs enumerated: plug -b of the gadget-backed device in a guest with the "
               "real vhci_hcd (software-emulated CPU), until /sys/bus/usb/devices lists it";
    attach.note = "until a vhci_hcd port first reads other than free: the daemon's share; the "
                  "rest is the kernel's enumeration";
}

int parseSettings(int argc, char **argv, Settings *s) {
    static const option longopts[] = {{"runs", required_argument, nullptr, 'r'},
                                      {"idle-seconds", required_argument, nullptr, 'i'},
                                      {"scan-servers", required_argument, nullptr, 's'},
                                      {"only", required_argument, nullptr, 'o'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
        switch (c) {
        case 'r': s->runs = std::max(1, atoi(optarg)); break;
        case 'i': s->idle_s = std::max(1.0, atof(optarg)); break;
        case 's': s->scan_servers = std::max(1, std::min(200, atoi(optarg))); break;
        case 'o': {
            std::stringstream list(optarg);
            std::string item;
            while (std::getline(list, item, ',')) s->only.insert(item);
            break;
        }
        default:
            fprintf(stderr,
                    "usage: kvp-bench [--runs N] [--idle-seconds S] [--scan-servers N] "
                    "[--only plug,status,idle,restart,scan,vm]\n");
            return c == 'h' ? 0 : 22;
        }
    }
    return -1;
}

} // namespace

int main(int argc, char **argv) {
    prog_name = "kvp-bench";
    Settings s;
    int rc = parseSettings(argc, argv, &s);
    if (rc >= 0) return rc;

    std::vector<Figure> figures;
    Figure plug = plugFigure();
    Figure plug_answer{"plug: the PLUG answer alone", "ms", {}, "", nullptr, "", false};
    Figure status{"status round trip", "ms", {}, "median <= 1 ms", medianAtMost(1), "", false};
    Figure cpu{"idle CPU, 8 devices", "% core", {}, "median <= 1 %", medianAtMost(1), "", false};
    Figure mem{"idle peak resident", "MiB", {}, "<= 8 MiB", maxAtMost(8), "", false};
    Figure back{"server back to Working", "s", {}, "<= 3.5 s", maxAtMost(3.5), "", false};
    Figure scan{"scan of many servers", "s", {}, "", nullptr, "", false};
    Figure probes{"scan: the probes alone", "s", {}, "", nullptr, "", false};
    Figure vm{"VM: plug -b to enumerated", "ms", {}, "", nullptr, "", false};
    Figure vm_attach{"VM: plug -b to attached", "ms", {}, "", nullptr, "", false};

    bool need_bed = s.wants("plug") || s.wants("status") || s.wants("idle");
    std::unique_ptr<PlugBed> bed;
    if (need_bed) {
        fprintf(stderr, "kvp-bench: plug request to Working...\n");
        bed = runPlug(s, plug, plug_answer);
    }
    if (s.wants("plug")) {
        figures.push_back(plug);
        figures.push_back(plug_answer);
    }
    if (s.wants("status")) {
        if (bed) {
            fprintf(stderr, "kvp-bench: status round trip...\n");
            runStatus(*bed, status);
        } else {
            status.skipped = true;
            status.note = "no devices Working (see the plug figure)";
        }
        figures.push_back(status);
    }
    if (s.wants("idle")) {
        if (bed) {
            fprintf(stderr, "kvp-bench: idle cost for %.0f s...\n", s.idle_s);
            runIdle(*bed, s.idle_s, cpu, mem);
        } else {
            cpu.skipped = mem.skipped = true;
            cpu.note = "no devices Working (see the plug figure)";
        }
        figures.push_back(cpu);
        figures.push_back(mem);
    }
    bed.reset();
    if (s.wants("restart")) {
        fprintf(stderr, "kvp-bench: server back to Working...\n");
        runRestart(s, back);
        figures.push_back(back);
    }
    if (s.wants("scan")) {
        fprintf(stderr, "kvp-bench: scan of %d servers...\n", s.scan_servers);
        runScan(s, scan, probes);
        figures.push_back(scan);
        figures.push_back(probes);
    }
    if (s.wants("vm")) {
        fprintf(stderr, "kvp-bench: in the virtual machine, plug to enumerated...\n");
        runVm(vm, vm_attach);
        figures.push_back(vm);
        figures.push_back(vm_attach);
    }
    printTable(figures);
    return 0;
}
