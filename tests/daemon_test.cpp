// The daemon command as a process: arguments, lock file, start-up and shutdown, signals,
// the background case, and "kill"/"stop" (inside a private PID namespace, so that only
// processes of the test are ever found or signalled).
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon_fixture.h"
#include "main.h"
#include "process.h"
#include "sys_paths.h"
#include "usbsrv_sim.h"

namespace {

const char kProg[] = "kv-usb-porthauler-test";

// The daemon's own tests need no command server: ready means started successfully.
DaemonOptions daemonOptions() {
    DaemonOptions o;
    o.wait_for_socket = false;
    return o;
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The part of the help that belongs to the daemon command (banner and contact aside).
std::string daemonHelpBody() {
    return std::string("Help for '") + kProg + " daemon [command-options] [cmd]'\n" +
           "Start USB porthauler process as daemon.\n"
           "\n"
           "  [command-options]:\n"
           "    -h - Print this help\n"
           "    -f - Start daemon in foreground\n"
           "    -v - Print verbose output\n"
           "  <cmd>:\n"
           "    kill - Search for running daemon and send SIGTERM to pid\n"
           "    stop - Same as cmd 'kill'\n"
           "\n";
}

// Whether another process could take the lock on `path` now (false: someone holds it).
bool lockIsFree(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    bool free_now = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free_now;
}

// The environment that preloads `lib` into the daemon.
std::vector<std::pair<std::string, std::string>> preloading(const char *lib) {
    const char *asan = getenv("ASAN_OPTIONS");
    std::string asan_options = std::string(asan != nullptr ? asan : "");
    if (!asan_options.empty()) asan_options += ":";
    // A sanitizer runtime would refuse to run behind a preloaded library.
    asan_options += "verify_asan_link_order=0";
    return {{"LD_PRELOAD", lib}, {"ASAN_OPTIONS", asan_options}};
}

// ---------------------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------------------

struct ArgCase {
    std::vector<std::string> args;
    int status;
    std::string err_part; // must occur in standard error ("" : standard error is empty)
};

TEST(DaemonArgs, HelpAndUsageErrors) {
    TestDaemon d(daemonOptions()); // a daemon that must survive every case
    ASSERT_TRUE(d.started()) << d.err();
    const std::string bin = KVP_TEST_BIN;
    const ArgCase cases[] = {
        {{"daemon", "-h"}, 0, ""},
        {{"daemon", "-h", "kill"}, 0, ""},
        {{"daemon", "-v", "-h", "stop"}, 0, ""},
        {{"daemon", "-x"}, 22, "daemon: invalid option -- 'x'\n" + bin + ": '?': Invalid argument\n"},
        {{"daemon", "kill", "stop"}, 22, "ERR: Get too much options 'kill stop' for command daemon\n"},
        {{"daemon", "-f", "a", "b", "c"}, 22, "ERR: Get too much options 'a b' for command daemon\n"},
        {{"daemon", "restart"}, 22, bin + ": restart: Invalid argument\n"},
        {{"daemon", "Kill"}, 22, bin + ": Kill: Invalid argument\n"},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const auto &a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        ProcResult r = d.run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(contains(r.out, daemonHelpBody())) << r.out;
        if (c.err_part.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_TRUE(contains(r.err, c.err_part)) << r.err;
        EXPECT_TRUE(d.started()) << "the running daemon was stopped";
    }
    // The whole help: banner, the daemon's part, contact, an empty line.
    ProcResult r = d.run({"daemon", "-h"});
    EXPECT_EQ(r.out.rfind("\nKVN USB Porthauler Software for Linux", 0), 0u);
    EXPECT_TRUE(contains(r.out, "Version: \"3.10\"\n\n" + daemonHelpBody() +
                                    "If you have any questions"));
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "\n\n");
}

// ---------------------------------------------------------------------------------------
// Start-up, lock file and shutdown
// ---------------------------------------------------------------------------------------

TEST(DaemonLifecycle, LocksOutASecondInstanceAndCleansUpOnSigterm) {
    mode_t old_mask = umask(0); // the lock file's mode must not depend on the umask
    TestDaemon d(daemonOptions());
    umask(old_mask);
    ASSERT_TRUE(d.started()) << d.err();
    EXPECT_TRUE(contains(d.err(), std::string("INFO: Version: 3.10 (") + BUILD_COMMIT_ID + ")\n"));
    EXPECT_TRUE(contains(d.err(), "INFO: Daemon started successfully\n"));
    EXPECT_FALSE(contains(d.err(), "Put daemon to background"));

    struct stat st;
    ASSERT_EQ(stat(d.lockPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "lock file mode " << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_FALSE(lockIsFree(d.lockPath()));

    ProcResult second = d.run({"daemon", "-f"});
    EXPECT_EQ(second.status, 11);
    EXPECT_TRUE(contains(second.err, "ERR: Daemon is already running! Only one instance is allowed.\n"))
        << second.err;
    EXPECT_FALSE(contains(second.err, "Daemon started successfully"));
    EXPECT_TRUE(d.started());
    EXPECT_TRUE(exists(d.lockPath()));
    EXPECT_FALSE(lockIsFree(d.lockPath()));

    EXPECT_EQ(d.stop(10.0), 0);
    const std::string err = d.err();
    size_t sig = err.find("INFO: Signal 'Terminated' (15) received, terminating\n");
    size_t done = err.find("INFO: Daemon terminated\n");
    EXPECT_NE(sig, std::string::npos) << err;
    EXPECT_NE(done, std::string::npos) << err;
    EXPECT_LT(sig, done);
    EXPECT_FALSE(exists(d.lockPath()));
}

TEST(DaemonLifecycle, EveryTerminatingSignalEndsItCleanlyAndSigpipeDoesNot) {
    struct SignalCase {
        int sig;
        const char *text;
    };
    const SignalCase cases[] = {
        {SIGTERM, "Terminated"},   {SIGHUP, "Hangup"},
        {SIGINT, "Interrupt"},     {SIGABRT, "Aborted"},
        {SIGUSR1, "User defined signal 1"}, {SIGUSR2, "User defined signal 2"},
    };
    // One daemon per signal, all at once, plus one that gets SIGPIPE.
    std::vector<std::unique_ptr<TestDaemon>> daemons;
    for (size_t i = 0; i <= std::size(cases); ++i) daemons.push_back(std::make_unique<TestDaemon>(daemonOptions()));
    for (auto &d : daemons) ASSERT_TRUE(d->started()) << d->err();

    TestDaemon &piped = *daemons.back();
    ASSERT_EQ(kill(piped.pid(), SIGPIPE), 0);
    for (size_t i = 0; i < std::size(cases); ++i) ASSERT_EQ(kill(daemons[i]->pid(), cases[i].sig), 0);

    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        TestDaemon &d = *daemons[i];
        EXPECT_EQ(d.wait(10.0), 0);
        std::string line = std::string("INFO: Signal '") + cases[i].text + "' (" +
                           std::to_string(cases[i].sig) + ") received, terminating\n";
        EXPECT_TRUE(contains(d.err(), line)) << d.err();
        EXPECT_TRUE(contains(d.err(), "INFO: Daemon terminated\n"));
        EXPECT_FALSE(exists(d.lockPath()));
    }
    EXPECT_TRUE(piped.started()) << "SIGPIPE ended the daemon";
    EXPECT_FALSE(contains(piped.err(), "received, terminating"));
    EXPECT_EQ(piped.stop(10.0), 0);
}

TEST(DaemonLifecycle, LockFileTheUserMayNotOpen) {
    DaemonOptions o = daemonOptions();
    o.start = false;
    TestDaemon d(o);
    // The lock file belongs to root and may be read but not written by others; the
    // daemon then runs as an unprivileged user.
    ASSERT_EQ(chmod(d.root().dir().c_str(), 0755), 0);
    ASSERT_TRUE(d.root().writeFile("var/run/kv-usb-porthauler-daemon.pid", "", 0644));
    ASSERT_EQ(chmod(d.root().path("/var").c_str(), 0755), 0);
    ASSERT_EQ(chmod(d.root().path("/var/run").c_str(), 0755), 0);
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to drop privileges";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";

    ProcOptions po;
    po.env = d.env();
    ProcResult r = runProgram("/usr/bin/setpriv",
                              {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                               KVP_TEST_BIN, "daemon", "-f"},
                              po);
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.err, "ERR: Error while open file " + d.lockPath() +
                         " - Permission denied\n"
                         "ERR: Not enough permissions for start daemon\n");
}

TEST(DaemonLifecycle, VhciStartUpFailureEndsWithMinusOneAndKeepsTheLockFile) {
    DaemonOptions o = daemonOptions();
    o.vhci = false; // no controller files at all
    o.modprobe_status = 1;
    o.start = false;
    TestDaemon d(o);
    ProcResult r = d.run({"daemon", "-f"}, 20.0);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "ERR: Kernel or vhci-Version is not supported!")) << r.err;
    EXPECT_TRUE(contains(r.err, "ERR: Could not init vhci driver\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "Daemon started successfully"));
    EXPECT_TRUE(exists(d.lockPath()));
    EXPECT_TRUE(lockIsFree(d.lockPath()));
}

TEST(DaemonLifecycle, ControlSocketThatCannotBeOpenedIsAStartUpFailure) {
    struct Case {
        const char *what;
        std::function<bool(TestDaemon &)> plant;
        const char *reason; // the open's own ERR line
        bool dir_stays;     // what another user made at the path is not the daemon's to remove
    };
    const Case cases[] = {
        // A local user's directory at the path: the unlink fails, then the bind.
        {"a directory at the socket path",
         [](TestDaemon &d) { return mkdir(d.socketPath().c_str(), 0755) == 0; },
         "ERR: Address already in use\n", true},
        {"the socket's directory missing",
         [](TestDaemon &d) { return rmdir(d.root().path("/tmp").c_str()) == 0; },
         "ERR: No such file or directory\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DaemonOptions o = daemonOptions();
        o.start = false;
        TestDaemon d(o);
        ASSERT_TRUE(c.plant(d));
        ProcResult r = d.run({"daemon", "-f"}, 20.0);
        EXPECT_EQ(r.status, 255) << r.err;
        const size_t reason = r.err.find(c.reason);
        const size_t fatal = r.err.find("ERR: Could't start user interface\n");
        const size_t done = r.err.find("INFO: Daemon terminated\n");
        EXPECT_NE(reason, std::string::npos) << r.err;
        EXPECT_NE(fatal, std::string::npos) << r.err;
        EXPECT_NE(done, std::string::npos) << r.err;
        EXPECT_LT(reason, fatal);
        EXPECT_LT(fatal, done);
        EXPECT_FALSE(contains(r.err, "Daemon started successfully")) << r.err;
        EXPECT_FALSE(exists(d.lockPath())) << "the shutdown removes the lock file";
        if (c.dir_stays) {
            struct stat st;
            ASSERT_EQ(lstat(d.socketPath().c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
    }
}

TEST(DaemonLifecycle, ControlSocketIsCreatedBeforeAnyOtherThreadRuns) {
    // The socket's mode 0777 comes from clearing the process-wide file-creation mask around
    // its bind: a thread running then would create its files with that mask as well.
    TestRoot probe("kvp-probe");
    const std::string record = probe.dir() + "/binds";
    DaemonOptions o; // waits for the socket
    o.env = preloading(KVP_BIND_PROBE_LIB);
    o.env.push_back({"KVP_BIND_PROBE", record});
    TestDaemon d(o);
    ASSERT_TRUE(d.started()) << d.err();
    std::ifstream in(record);
    std::string line;
    std::vector<std::string> socket_binds;
    while (std::getline(in, line))
        if (line.rfind(d.socketPath() + " ", 0) == 0) socket_binds.push_back(line);
    ASSERT_EQ(socket_binds.size(), 1u) << "binds of the control socket";
    EXPECT_EQ(socket_binds[0], d.socketPath() + " threads=1");
    EXPECT_EQ(d.stop(10.0), 0);
}

TEST(DaemonLifecycle, CommandServerThatCannotStartLeavesNoSocketFile) {
    DaemonOptions o = daemonOptions();
    o.env = preloading(KVP_NO_THREADS_LIB);
    TestDaemon d(o);
    EXPECT_EQ(d.wait(20.0), 0) << d.err();
    EXPECT_TRUE(contains(d.err(), "ERR: Could not start thread for user cmd\n")) << d.err();
    EXPECT_TRUE(contains(d.err(), "INFO: Daemon terminated\n")) << d.err();
    EXPECT_FALSE(exists(d.socketPath()));
    EXPECT_FALSE(exists(d.lockPath()));
}

// A daemon started with more descriptors open than a select() can watch still serves:
// it closes what it inherited before it opens its own.
TEST(DaemonLifecycle, InheritedDescriptorsAreClosedAtStartUp) {
    constexpr int kInherited = 1100;
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < kInherited + 64) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;
    DaemonOptions o;
    o.inherited_fds = kInherited;
    TestDaemon d(o);
    ASSERT_TRUE(d.started()) << d.err();
    int open_fds = 0;
    if (DIR *dir = opendir(("/proc/" + std::to_string(d.pid()) + "/fd").c_str())) {
        while (dirent *e = readdir(dir))
            if (e->d_name[0] != '.') open_fds++;
        closedir(dir);
    }
    EXPECT_LT(open_fds, 100);

    ProcResult st = d.run({"status"});
    EXPECT_EQ(st.status, 0) << st.err << d.err();
    UsbSrvSim sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    sim.addDevice("1", 1, 5);
    ProcResult plug = d.run({"plug", "-b", sim.addr() + ":" + std::to_string(sim.port()), "1"});
    EXPECT_EQ(plug.status, 0) << plug.err << d.err();
    EXPECT_TRUE(sim.waitForLog("result=accepted", 20.0)) << d.err();
    EXPECT_EQ(d.stop(10.0), 0);
}

TEST(DaemonLifecycle, LockFileThatIsNoPlainFileIsReportedAsItIs) {
    struct Case {
        const char *what;
        std::function<bool(TestDaemon &, const std::string &target)> plant;
        const char *error;
    };
    const Case cases[] = {
        // Followed, the link would have the daemon create (and lock) a file of the
        // planter's choosing.
        {"a dangling symbolic link",
         [](TestDaemon &d, const std::string &target) {
             return symlink(target.c_str(), d.lockPath().c_str()) == 0;
         },
         "Too many levels of symbolic links"},
        {"a directory",
         [](TestDaemon &d, const std::string &) { return mkdir(d.lockPath().c_str(), 0755) == 0; },
         "Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DaemonOptions o = daemonOptions();
        o.start = false;
        TestDaemon d(o);
        const std::string target = d.root().dir() + "/chosen-by-someone";
        ASSERT_TRUE(c.plant(d, target));
        ProcResult r = d.run({"daemon", "-f"}, 20.0);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "ERR: Error while open file " + d.lockPath() + " - " + c.error + "\n");
        EXPECT_FALSE(exists(target)) << "the link's target was created";
    }
}

// Processes whose parent is this process and whose command line starts with `argv0`.
std::vector<pid_t> ownChildrenRunning(const std::string &argv0) {
    std::vector<pid_t> found;
    DIR *dir = opendir("/proc");
    if (dir == nullptr) return found;
    while (dirent *e = readdir(dir)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream st(std::string("/proc/") + e->d_name + "/stat");
        std::string stat_line;
        std::getline(st, stat_line);
        size_t paren = stat_line.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream rest(stat_line.substr(paren + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != getpid() || state == 'Z') continue;
        std::ifstream cl(std::string("/proc/") + e->d_name + "/cmdline");
        std::string first;
        std::getline(cl, first, '\0');
        if (first == argv0) found.push_back(pid);
    }
    closedir(dir);
    return found;
}

TEST(DaemonLifecycle, WithoutForegroundTheStarterEndsAndTheBackgroundDaemonHoldsTheLock) {
    // The daemon leaves its starter behind; as subreaper this process becomes its parent,
    // so the test can find it among its own children and stop it by its PID.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    DaemonOptions o = daemonOptions();
    o.start = false;
    TestDaemon d(o);
    auto t0 = std::chrono::steady_clock::now();
    ProcResult r = d.run({"daemon"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, std::string("INFO: Version: 3.10 (") + BUILD_COMMIT_ID +
                         ")\nINFO: Put daemon to background\n");
    EXPECT_LT(took, 5.0);

    std::vector<pid_t> bg;
    ASSERT_TRUE(waitFor([&] { return !(bg = ownChildrenRunning(KVP_TEST_BIN)).empty(); }, 5.0))
        << "no background daemon";
    ASSERT_EQ(bg.size(), 1u);
    pid_t pid = bg[0];
    EXPECT_FALSE(lockIsFree(d.lockPath()));
    ProcResult second = d.run({"daemon", "-f"});
    EXPECT_EQ(second.status, 11);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int ws = 0;
    bool reaped = waitFor([&] { return waitpid(pid, &ws, WNOHANG) == pid; }, 10.0);
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
    }
    ASSERT_TRUE(reaped) << "the background daemon did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    EXPECT_FALSE(exists(d.lockPath()));
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// ---------------------------------------------------------------------------------------
// Supervision loop, end to end
// ---------------------------------------------------------------------------------------

// The local bus id the stand-in's status file lists for vhci port `port` ("" when none).
std::string busidOfPort(const std::string &status_text, int port) {
    std::istringstream lines(status_text);
    std::string line;
    std::getline(lines, line); // header
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string hub, busid;
        int p = -1, sta = 0, spd = 0;
        std::string dev, sock;
        if (f >> hub >> p >> sta >> spd >> dev >> sock >> busid && p == port) return busid;
    }
    return "";
}

TEST(DaemonSupervision, KernelPowerCycleRequestReachesTheConnectionOfItsPort) {
    TestDaemon d;
    ASSERT_TRUE(d.started()) << d.err();
    if (!d.vhciOk()) GTEST_SKIP() << "vhci_hcd stand-in: " << d.vhci().why();
    UsbSrvSim sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    sim.addDevice("1", 1, 5);
    std::string server = sim.addr() + ":" + std::to_string(sim.port());

    ProcResult plug = d.run({"plug", "-b", server, "1"});
    ASSERT_EQ(plug.status, 0) << plug.err << d.err();
    ASSERT_TRUE(d.vhci().waitAttaches(1, 10.0));
    int port = d.vhci().attaches()[0].placedPort;
    std::string busid = busidOfPort(d.vhci().statusText(), port);
    size_t dash = busid.find('-');
    ASSERT_NE(dash, std::string::npos) << d.vhci().statusText();
    std::string kernel_port = "usb" + busid.substr(0, dash) + "-port" + busid.substr(dash + 1);
    ASSERT_TRUE(sim.logLines("RESET conn=").empty());

    // Requests for ports of other controllers and of hubs are dropped without a word; the
    // one for the vhci port reaches the connection, which power-cycles its server port.
    ASSERT_TRUE(d.appendKmsg("usb usb9-port1: attempt power cycle"));
    ASSERT_TRUE(d.appendKmsg("usb 1-1-port2: attempt power cycle"));
    ASSERT_TRUE(d.appendKmsg("usb " + kernel_port + ": attempt power cycle"));
    EXPECT_TRUE(sim.waitForLog("RESET conn=", 20.0)) << d.err();
    std::vector<std::string> resets = sim.logLines("RESET conn=");
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_NE(resets[0].find(" port=1 "), std::string::npos) << resets[0];
    EXPECT_FALSE(contains(d.err(), "Tried to send port power reset notify")) << d.err();

    EXPECT_EQ(d.stop(10.0), 0);
    EXPECT_TRUE(contains(d.err(), "INFO: Daemon terminated\n"));
    EXPECT_FALSE(exists(d.lockPath()));
}

// ---------------------------------------------------------------------------------------
// Stopping a running daemon (each test runs in a private PID namespace)
// ---------------------------------------------------------------------------------------

// A stand-in process that only looks like one: its command line is `argv0 word`, run by
// the shell from a script named `word` in the test root, and it ignores SIGTERM when asked.
// The script's only child is one `sleep` (a shell forking in a loop would show copies of
// itself under the same command line). It lives at most 30 s; its process group is killed
// by its id when the object goes away.
class LookAlike {
public:
    LookAlike(const TestRoot &root, const std::string &argv0, const std::string &word,
              bool ignore_term) {
        std::string dir = root.dir() + "/lookalike-" + word;
        root.makeDir("lookalike-" + word);
        root.writeFile("lookalike-" + word + "/" + word,
                       std::string(ignore_term ? "trap '' TERM\n" : "") + "sleep 30\n");
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            if (ignore_term) signal(SIGTERM, SIG_IGN);
            if (chdir(dir.c_str()) != 0) _exit(127);
            execl("/bin/sh", argv0.c_str(), word.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid_ > 0) setpgid(pid_, pid_);
    }
    ~LookAlike() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // True once the shell runs its script and waits for its `sleep`.
    bool ready() const {
        std::string self = std::to_string(pid_);
        std::ifstream children("/proc/" + self + "/task/" + self + "/children");
        std::string child;
        if (!(children >> child)) return false;
        std::ifstream comm("/proc/" + child + "/comm");
        std::string name;
        return (comm >> name) && name == "sleep";
    }

private:
    pid_t pid_ = -1;
};

TEST(DaemonStop, KillWithNoDaemonRunning) {
    if (reexecInPrivatePidNamespace()) return;
    TestRoot root("kvp-stop");
    // A user command of the program and an unrelated program called daemon are running.
    LookAlike user_cmd(root, kProg, "status", false);
    LookAlike other(root, "daemon", "idle", false);
    ASSERT_TRUE(waitFor([&] { return user_cmd.ready() && other.ready(); }, 5.0));
    for (const char *word : {"kill", "stop"}) {
        SCOPED_TRACE(word);
        ProcResult r = runProgram(KVP_TEST_BIN, {"daemon", word});
        EXPECT_EQ(r.status, 14);
        EXPECT_EQ(r.err, "ERR: Could not get pid of daemon process\n");
    }
    EXPECT_TRUE(user_cmd.alive());
    EXPECT_TRUE(other.alive());
}

TEST(DaemonStop, KillAndStopEndTheRunningDaemonOnly) {
    if (reexecInPrivatePidNamespace()) return;
    struct StopCase {
        std::vector<std::string> args;
        bool verbose;
    };
    const StopCase cases[] = {
        {{"daemon", "kill"}, false},
        {{"daemon", "stop"}, false},
        {{"daemon", "-v", "-f", "kill"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back() + (c.verbose ? " -v" : ""));
        TestDaemon d(daemonOptions());
        ASSERT_TRUE(d.started()) << d.err();
        LookAlike user_cmd(d.root(), kProg, "plug", false);
        LookAlike other(d.root(), "daemon", "idle", false);
        ASSERT_TRUE(waitFor([&] { return user_cmd.ready() && other.ready(); }, 5.0));

        ProcResult r = d.run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string pid = std::to_string(d.pid());
        EXPECT_EQ(contains(r.err, "INFO: Send SIGTERM to " + pid + "\n"), c.verbose) << r.err;
        EXPECT_TRUE(contains(r.err, "INFO: Successfully killed daemon process " + pid + "\n"))
            << r.err;
        EXPECT_EQ(d.wait(5.0), 0);
        EXPECT_TRUE(contains(d.err(), "INFO: Daemon terminated\n"));
        EXPECT_FALSE(exists(d.lockPath()));
        EXPECT_TRUE(user_cmd.alive()) << "a user command was signalled";
        EXPECT_TRUE(other.alive()) << "an unrelated program called daemon was signalled";
    }
}

TEST(DaemonStop, ADaemonThatIgnoresSigtermTimesOut) {
    if (reexecInPrivatePidNamespace()) return;
    TestRoot root("kvp-stop");
    LookAlike stubborn(root, kProg, "daemon", true);
    ASSERT_TRUE(waitFor([&] { return stubborn.ready(); }, 5.0));

    auto t0 = std::chrono::steady_clock::now();
    ProcResult r = runProgram(KVP_TEST_BIN, {"daemon", "kill"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 62);
    EXPECT_EQ(r.err, "ERR: Timeout occured while kill daemon process " +
                         std::to_string(stubborn.pid()) + "\n");
    EXPECT_GE(took, 2.0);
    EXPECT_LT(took, 10.0);
    EXPECT_TRUE(stubborn.alive());
}

} // namespace
