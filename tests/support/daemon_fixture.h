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
//   dev/kmsg              an empty regular file: the kernel log stand-in (append records)
//   sys/devices/platform/vhci_hcd.0/{status,nports,attach,detach}
//   proc/modules          names vhci_hcd
//   bin/modinfo, bin/modprobe   stand-ins that exit 0; bin/ comes first in the daemon's PATH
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

// One line of the vhci status file that the fixture writes before the daemon starts.
struct DaemonVhciPort {
    std::string hub = "hs";   // "hs" or "ss"
    int port = 0;
    int status = 4;           // 4 free, 6 in use, 7 error
    int speed = 0;
    unsigned dev_id = 0;
    unsigned sockfd = 0;
    std::string busid = "0-0";
};

struct DaemonOptions {
    bool verbose = false;                   // add -v
    std::vector<std::string> extra_args;    // more words/options after "daemon -f"
    std::vector<std::pair<std::string, std::string>> env; // more environment for the daemon
    double start_timeout_s = 10.0;          // bounded wait for the control socket
    bool start = true;                      // false: lay out only; call start() later
    bool wait_for_socket = true;            // false: start() returns once the process runs
    // vhci stand-in: the ports of the status file ("hub" layout); empty gives 8 free "hs"
    // ports 0-7 and 8 free "ss" ports 8-15. nports is the number of lines.
    std::vector<DaemonVhciPort> vhci_ports;
    // Runs after the layout and before the daemon starts (for example to change a file).
    std::function<void(TestRoot &)> prepare;
};

class TestDaemon {
public:
    explicit TestDaemon(const DaemonOptions &opts = {});
    ~TestDaemon();
    TestDaemon(const TestDaemon &) = delete;
    TestDaemon &operator=(const TestDaemon &) = delete;

    // Starts the daemon (when not started by the constructor) and waits, bounded, for its
    // control socket. Returns true when the socket appeared (or, without wait_for_socket,
    // when the process was started).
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
    // Rewrites the vhci status file (atomically) with these ports, "hub" layout.
    bool setVhciPorts(const std::vector<DaemonVhciPort> &ports);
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
