// A test daemon: the test variant of the program run as `daemon -f` in a background process
// of its own, below a fresh test root, with a vhci_hcd stand-in and stand-in module tools.
//
// Typical use in a process test:
//
//     TestDaemon d;                       // makes the root, lays out vhci, starts, waits
//     ASSERT_TRUE(d.started()) << d.err();
//     ProcResult r = d.run({"status"});   // a user command against this daemon
//     EXPECT_EQ(d.stop(), 0);             // SIGTERM (SIGKILL after the timeout) by PID
//
// Layout below the root (every system path of the program, see sys_paths.h):
//   var/run/              the lock file goes here
//   tmp/                  the control socket goes here
//   dev/kmsg              an empty regular file: the kernel log stand-in (appendKmsg)
//   sys/devices/platform/vhci_hcd.0/..., proc/modules   the VhciStandin (vhci_standin.h):
//                         it plays the kernel's part for attach and detach while it lives
//   bin/modinfo, bin/modprobe   VhciModuleTools stand-ins; bin/ comes first in PATH (of this
//                         process while the fixture lives, and of the daemon)
// The stand-in needs FUSE; when vhciOk() is false a test that needs attaches should skip
// (the status and nports files are still there, so the daemon itself starts).
//
// Everything the fixture starts is stopped by its PID and the root is removed when the
// object goes away. The fixture never signals a process it did not start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"
#include "vhci_standin.h"

// A fresh directory below /tmp (mkdtemp), removed with everything below it on destruction.
class TestRoot {
public:
    explicit TestRoot(const char *tag = "kvp");
    ~TestRoot();
    TestRoot(const TestRoot &) = delete;
    TestRoot &operator=(const TestRoot &) = delete;

    const std::string &dir() const { return dir_; }
    // The path below the root that the test variant uses for the system path `sys_path`
    // (for example path(DAEMON_LOCK_FILE)).
    std::string path(const char *sys_path) const { return dir_ + sys_path; }
    // Writes `text` to the file at `rel` below the root (creating parent directories),
    // replacing it atomically (a new file renamed over the old). Returns false on failure.
    bool writeFile(const std::string &rel, const std::string &text, int mode = 0644) const;
    // Appends `text` to the file at `rel` below the root in one write. Returns false on failure.
    bool appendFile(const std::string &rel, const std::string &text) const;
    // Creates the directory `rel` below the root and its parents. Returns false on failure.
    bool makeDir(const std::string &rel) const;

private:
    std::string dir_;
};

struct DaemonOptions {
    bool verbose = false;                   // add -v
    std::vector<std::string> extra_args;    // more words/options after "daemon -f"
    std::vector<std::pair<std::string, std::string>> env; // more environment for the daemon
    double start_timeout_s = 10.0;          // bounded wait until the daemon is ready
    bool start = true;                      // false: lay out only; call start() later
    // true: start() waits for the control socket; false: for "Daemon started successfully"
    // on the daemon's standard error (for tests that need no command server).
    bool wait_for_socket = true;
    // The vhci_hcd stand-in laid out below the root (false: none, so vhci start-up fails).
    bool vhci = true;
    VhciStandin::Options vhci_options;
    int modinfo_status = 0;                 // exit statuses of the module tool stand-ins
    int modprobe_status = 0;
    int inherited_fds = 0;                  // more open descriptors the daemon starts with
    // Runs after the layout and before the daemon starts (for example to change a file).
    std::function<void(TestRoot &)> prepare;
};

class TestDaemon {
public:
    explicit TestDaemon(const DaemonOptions &opts = {});
    ~TestDaemon();
    TestDaemon(const TestDaemon &) = delete;
    TestDaemon &operator=(const TestDaemon &) = delete;

    // Starts the daemon (when not started by the constructor) and waits, bounded, until it
    // is ready (see wait_for_socket). Returns true when it is ready and still running;
    // false when it ended or the wait timed out (err() tells why).
    bool start();
    // True when start() succeeded and the process has not ended since.
    bool started();
    // Sends SIGTERM, waits up to timeout_s for the exit, then SIGKILL. Returns the exit
    // status (128 + signal number when killed by a signal), or -1 when not started.
    int stop(double timeout_s = 10.0);
    // Waits up to timeout_s for the daemon to end by itself; returns its exit status or -1.
    int wait(double timeout_s);
    int pid() const;

    TestRoot &root() { return root_; }
    const TestRoot &root() const { return root_; }
    // Path of the control socket, the lock file and the kernel log stand-in.
    std::string socketPath() const;
    std::string lockPath() const;
    std::string kmsgPath() const;
    // The vhci_hcd stand-in (there only with DaemonOptions::vhci) and whether it
    // serves attach and detach; the module tool stand-ins.
    VhciStandin &vhci() { return *vhci_; }
    bool vhciOk() const { return vhci_ && vhci_->ok(); }
    VhciModuleTools &tools() { return *tools_; }
    // Appends one kernel log record "6,<seq>,<usec>,-;<message>\n" to the kmsg stand-in.
    bool appendKmsg(const std::string &message);

    // What the daemon wrote so far on standard output and standard error.
    std::string out() const;
    std::string err() const;
    // Polls (bounded) until the daemon's standard error contains `text`.
    bool waitForErr(const std::string &text, double timeout_s = 10.0) const;

    // Environment for programs that should talk to this daemon: KVP_TEST_ROOT and PATH.
    std::vector<std::pair<std::string, std::string>> env() const;
    // Runs the test variant with `args` (a user command, or "daemon", ...) in env().
    ProcResult run(const std::vector<std::string> &args, double timeout_s = 30.0) const;

private:
    void layout();

    DaemonOptions opts_;
    TestRoot root_;
    std::unique_ptr<VhciModuleTools> tools_;
    std::unique_ptr<VhciStandin> vhci_;
    std::unique_ptr<BackgroundProcess> proc_;
    bool started_ = false;
    int kmsg_seq_ = 0;
};

// The daemon's "kill" and "stop" find the daemon by its program name across the whole
// machine, where other tests' daemons run too. A test that runs them calls this first:
//
//     TEST(DaemonKill, X) {
//         if (reexecInPrivatePidNamespace()) return;  // the outer run ends here
//         ...                                         // runs inside the namespace
//     }
//
// Outside the namespace it runs this test program again, filtered to the current test,
// as pid 1 of a new PID namespace with its own /proc (`unshare --pid --fork
// --mount-proc`), reports its output, fails the test when it fails, and returns true.
// When no namespace can be made it marks the test skipped and returns true. Inside the
// namespace it returns false, so the test body goes on there.
bool reexecInPrivatePidNamespace();
