// A stand-in for the kernel's vhci_hcd below a test root, for in-process and process tests.
//
// It lays out <root>/sys/devices/platform/vhci_hcd.0/ (or the old vhci_hcd/) with
// `status`, `nports`, `attach` and `detach`, and <root>/proc/modules. `status` and `nports`
// are ordinary files; `status` is rewritten atomically (new file, rename) on every change.
// `attach` and `detach` are each a one-file FUSE mount served by a thread of the stand-in,
// so a write to them behaves as with sysfs: the write(2) returns only after the stand-in
// took or refused the text, and a refusal is the write's error (EINVAL, EBUSY...), which a
// buffered writer sees at its flush or close.
//
// The writer may be this process or any other (a daemon started by the test): the stand-in
// learns the writing thread from the FUSE request, and for an attach takes its own copy of
// the writer's descriptor with pidfd_getfd (needs root, or ptrace rights over the writer).
// It holds that copy while the port is in use and closes it when the port is detached or
// freed, so a simulated USB server sees the connection close as with the kernel's detach.
//
// Callbacks and the attach policy run on the stand-in's thread while the writer waits
// inside its write: they must not write the stand-in's attach/detach files nor wait for
// the writer (an in-process writer may hold vhci_mutex).
//
// Needs /dev/fuse and the right to mount; ok() is false (and why() tells) otherwise, so a
// test can GTEST_SKIP.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class VhciStandin {
public:
    // The three status layouts: a "hub" column ("hs"/"ss"), a "port" header without hub
    // column, and a "prt" header whose lines carry a socket text instead of a descriptor.
    enum class Layout { Hub, Port, Prt };

    struct Options {
        Layout layout = Layout::Hub;
        bool oldDir = false;  // sys/devices/platform/vhci_hcd/ instead of vhci_hcd.0/
        int hsPorts = 15;     // ports listed first ("hs" in the hub layout)
        int ssPorts = 15;     // "ss" ports after them; hub layout only
        // Text of `nports`; default: the number of ports listed. "" makes an empty file.
        std::optional<std::string> nports;
        // Content of proc/modules; std::nullopt leaves the file out.
        std::optional<std::string> procModules =
            std::string("vhci_hcd 61440 0 - Live 0x0000000000000000\n"
                        "usbip_core 36864 1 vhci_hcd, Live 0x0000000000000000\n");
        // As the real kernel: an attach goes to the hub its speed selects (speed 5 and up
        // the "ss" hub, else "hs"), at port % ports-of-that-hub. Off: the named port.
        bool kernelHubChoice = false;
        // As the real kernel: refuse (EINVAL) a descriptor that is no stream socket in the
        // writer's process, and speeds outside 1..6.
        bool checkSocket = true;
    };
    // Options that show what the real kernel shows: 15 "hs" and 15 "ss" ports, `nports`
    // reading 240 (all controllers), and the hub chosen by the attach's speed.
    static Options realKernel();

    // One attach text as the stand-in received it.
    struct Attach {
        std::string text;     // exactly as written
        int port = -1;        // port named in the text
        int sockfd = -1;      // descriptor number in the writer's process
        uint32_t devid = 0;
        int speed = 0;
        pid_t pid = 0;        // the writer's process
        int placedPort = -1;  // port marked in use (differs from `port` with kernelHubChoice)
        int error = 0;        // 0 taken; else the errno the writer's write failed with
    };
    // One detach text as the stand-in received it.
    struct Detach {
        std::string text;
        int port = -1;
        pid_t pid = 0;
        int error = 0;        // 0 taken; else the errno the writer's write failed with
    };

    // Lays the files out below `root` (created as needed) and starts serving. Check ok().
    explicit VhciStandin(const std::string &root, Options options);
    explicit VhciStandin(const std::string &root) : VhciStandin(root, Options{}) {}
    // Stops serving, unmounts, closes every held socket. The files stay below the root.
    ~VhciStandin();
    VhciStandin(const VhciStandin &) = delete;
    VhciStandin &operator=(const VhciStandin &) = delete;

    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }

    std::string dir() const;          // the vhci_hcd directory, ending in '/'
    std::string statusPath() const { return dir() + "status"; }
    std::string attachPath() const { return dir() + "attach"; }
    std::string detachPath() const { return dir() + "detach"; }
    std::string nportsPath() const { return dir() + "nports"; }
    std::string procModulesPath() const { return root_ + "/proc/modules"; }
    int portCount() const;            // ports listed in `status`

    // Decides each attach before it is taken: return 0 to take it or an errno to refuse it
    // (the port stays as it was and the writer's write fails with that errno). Runs after
    // the kernel-like checks; an empty function takes everything they pass.
    void setAttachPolicy(std::function<int(const Attach &)> policy);
    // Shorthand: refuse every following attach with `err` (0: take them again).
    void refuseAttaches(int err);
    // Called after each attach and detach text was handled (taken or refused).
    void onAttach(std::function<void(const Attach &)> cb);
    void onDetach(std::function<void(const Detach &)> cb);

    std::vector<Attach> attaches() const;  // every attach text so far, in order
    std::vector<Detach> detaches() const;  // every detach text so far, in order
    // Waits until at least `n` attach (detach) texts arrived; false on time-out.
    bool waitAttaches(size_t n, double timeout_s) const;
    bool waitDetaches(size_t n, double timeout_s) const;

    // The kernel's side of a port. Each rewrites `status` at once. As with the kernel, a
    // port line shows speed, device id, descriptor and bus id only in status 6 (in use);
    // in any other status they read 000 00000000 000000 0-0, kept for a return to 6.
    int portStatus(int port) const;           // -1 for a port not listed
    void setPortStatus(int port, int status); // e.g. 7 error, 5 not yet addressed
    // Frees the port on the stand-in's own account (as when the peer closed): status 4,
    // held socket closed.
    void freePort(int port);
    // The stand-in's own copy of the socket attached to `port` (owned by the stand-in,
    // valid until the port is freed); -1 when none.
    int heldSocket(int port) const;
    // Replaces `status` with `text` (atomically) until the next change of a port.
    void writeStatusText(const std::string &text);
    // The status text the stand-in would write now.
    std::string statusText() const;

private:
    struct Port {
        bool ss = false;
        int status = 4;
        int speed = 0;
        uint32_t devid = 0;
        int sockfd = 0;       // descriptor number as the attach text gave it
        int held = -1;        // the stand-in's copy of that descriptor
        std::string lbusid = "0-0";
    };
    struct Mount;

    void serve();
    void handleRequest(Mount &m, const char *buf, size_t len);
    int handleAttach(const std::string &text, pid_t tid);
    int handleDetach(const std::string &text, pid_t tid);
    void releasePortLocked(Port &p);
    void writeStatusLocked();
    std::string statusTextLocked() const;
    bool startMount(Mount &m, const std::string &path);

    std::string root_;
    Options opt_;
    bool ok_ = false;
    std::string why_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Port> ports_;
    std::vector<Attach> attaches_;
    std::vector<Detach> detaches_;
    std::function<int(const Attach &)> policy_;
    int refuseErr_ = 0;
    std::function<void(const Attach &)> onAttach_;
    std::function<void(const Detach &)> onDetach_;
    Mount *attachMount_ = nullptr;
    Mount *detachMount_ = nullptr;
    int stopFd_ = -1;
    std::thread thread_;
};

// A fresh temporary test root (mkdtemp below $TMPDIR or /tmp) set as KVP_TEST_ROOT for its
// lifetime; restores the previous value and removes the tree afterwards.
class VhciTestRoot {
public:
    VhciTestRoot();
    ~VhciTestRoot();
    VhciTestRoot(const VhciTestRoot &) = delete;
    VhciTestRoot &operator=(const VhciTestRoot &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> saved_;
};

// Puts stand-ins for `modinfo` and `modprobe` into `dir` (created as needed), each a shell
// script that exits with the given status, and puts `dir` first in PATH for its lifetime
// (restored afterwards). Every call appends the script's arguments, one line per call, to
// `dir`/calls.log.
class VhciModuleTools {
public:
    VhciModuleTools(const std::string &dir, int modinfoStatus = 0, int modprobeStatus = 0);
    ~VhciModuleTools();
    VhciModuleTools(const VhciModuleTools &) = delete;
    VhciModuleTools &operator=(const VhciModuleTools &) = delete;
    // Rewrites one tool ("modinfo" or "modprobe") to exit with `status`.
    void setStatus(const std::string &tool, int status);
    // Rewrites one tool as a shell script running `body` after the call is logged.
    void setScript(const std::string &tool, const std::string &body);
    // Lines of calls.log so far, e.g. "modprobe vhci_hcd".
    std::vector<std::string> calls() const;
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    std::optional<std::string> savedPath_;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string readTextFile(const std::string &path);

// A connected pair of Unix stream sockets (what an attach text may name), closed when the
// object goes away; fd[i] is -1 once closed or when socketpair failed.
struct StreamSocketPair {
    int fd[2] = {-1, -1};
    StreamSocketPair();
    ~StreamSocketPair();
    StreamSocketPair(const StreamSocketPair &) = delete;
    StreamSocketPair &operator=(const StreamSocketPair &) = delete;
    void closeEnd(int i);
};
