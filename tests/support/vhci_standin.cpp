/*
 * Imitates the kernel's vhci_hcd directory below a test root: nports and status are plain files,
 * while attach and detach are each served over a FUSE connection of their own. A write to one of
 * these reaches the serve() thread, passes through handleRequest() to handleAttach() or
 * handleDetach(), and is answered only after the port table and the status file are up to date.
 * Test threads share the table, records and hooks under mu_; the policy and callbacks run without
 * that lock, so they may call the object's methods. Smaller helpers set up the environment, fake
 * module tools and socket pairs.
 */
#include "vhci_standin.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

// Writes `text` to `path` so that a reader sees either the old or the new file whole.
void writeAtomically(const std::string &path, const std::string &text) {
    // The new file lies in the same directory, so the rename stays within one file system and
    // replaces the old file in one step.
    std::string tmp = path + ".new";
    if (writeFile(tmp, text)) ::rename(tmp.c_str(), path.c_str());
}

// Process (thread group) of the thread `tid`, from /proc; 0 when it is gone.
pid_t tgidOf(pid_t tid) {
    std::ifstream f("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Tgid:", 0) == 0) return static_cast<pid_t>(std::atoi(line.c_str() + 5));
    return 0;
}

// The stand-in's own copy of descriptor `fd` of process `pid`; -1 with errno on failure.
int copyDescriptor(pid_t pid, int fd) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return -1;
    int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    // close may change errno, and the caller is promised the reason why the copy failed.
    int saved = errno;
    ::close(pidfd);
    errno = saved;
    return copy;
}

bool isStreamSocket(int fd) {
    int type = 0;
    socklen_t len = sizeof(type);
    // The query fails on a descriptor that is not a socket, so files and pipes give false as well.
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

// The kernel refuses reads with a buffer below FUSE_MIN_READ_BUFFER; the rest is ample room for
// the 4096 bytes of max_write agreed in FUSE_INIT.
constexpr size_t kFuseBuf = FUSE_MIN_READ_BUFFER + 65536;

} // namespace

// One file served over its own FUSE connection, mounted over a placeholder file.
struct VhciStandin::Mount {
    std::string path;
    // Owned by the Mount; closed in ~VhciStandin, also after a start that failed halfway.
    int fd = -1;
    bool mounted = false;
    // Sends writes to handleAttach() when true and to handleDetach() when false.
    bool attach = false;
};

bool VhciStandin::startMount(Mount &m, const std::string &path) {
    m.path = path;
    // A mount over a single file needs an existing file to cover.
    if (!writeFile(path, "")) {
        why_ = "cannot create " + path;
        return false;
    }
    m.fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (m.fd < 0) {
        why_ = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
        return false;
    }
    // rootmode is octal: 100000 is S_IFREG, which makes the root of the mount a regular file and
    // not a directory. allow_other lets processes of other users reach it.
    std::string data = "fd=" + std::to_string(m.fd) +
                       ",rootmode=100000,user_id=0,group_id=0,allow_other";
    if (::mount("vhci-standin", path.c_str(), "fuse", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
        why_ = std::string("cannot mount fuse over ") + path + ": " + std::strerror(errno);
        return false;
    }
    m.mounted = true;
    return true;
}

VhciStandin::Options VhciStandin::realKernel() {
    // The nports file then reads 240 whatever the size of the port table, and handleAttach() picks
    // the hub from the speed.
    Options o;
    o.nports = "240\n";
    o.kernelHubChoice = true;
    return o;
}

VhciStandin::VhciStandin(const std::string &root, Options options)
    : root_(root), opt_(std::move(options)) {
    // Only the Hub layout lists the ss ports, and they follow the hs ones: with 8 of each, ports 0
    // to 7 are hs and 8 to 15 are ss.
    int listed = opt_.hsPorts + (opt_.layout == Layout::Hub ? opt_.ssPorts : 0);
    for (int i = 0; i < listed; i++) {
        Port p;
        p.ss = opt_.layout == Layout::Hub && i >= opt_.hsPorts;
        ports_.push_back(p);
    }
    std::error_code ec;
    fs::create_directories(dir(), ec);
    fs::create_directories(root_ + "/proc", ec);
    if (opt_.procModules) writeFile(procModulesPath(), *opt_.procModules);
    writeFile(nportsPath(), opt_.nports ? *opt_.nports : std::to_string(listed) + "\n");
    {
        std::lock_guard<std::mutex> lk(mu_);
        writeStatusLocked();
    }
    attachMount_ = new Mount;
    attachMount_->attach = true;
    detachMount_ = new Mount;
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    // On failure ok_ stays false and no thread runs; the destructor still cleans up whatever was
    // opened or mounted.
    if (!startMount(*attachMount_, attachPath()) || !startMount(*detachMount_, detachPath()))
        return;
    ok_ = true;
    // The kernel's FUSE_INIT is answered by this thread, and access to the two files waits until
    // that has happened.
    thread_ = std::thread([this] { serve(); });
}

VhciStandin::~VhciStandin() {
    if (thread_.joinable()) {
        // An eventfd takes 8-byte values; a value above 0 makes it readable and so ends the
        // endless poll in serve().
        uint64_t one = 1;
        if (::write(stopFd_, &one, sizeof(one)) < 0) {
        }
        thread_.join();
    }
    // Closing the FUSE descriptor first aborts the connection, so the unmount never waits.
    for (Mount *m : {attachMount_, detachMount_}) {
        if (m == nullptr) continue;
        if (m->fd >= 0) ::close(m->fd);
        if (m->mounted) ::umount2(m->path.c_str(), MNT_DETACH);
        delete m;
    }
    if (stopFd_ >= 0) ::close(stopFd_);
    // These are the copies taken from the clients. The thread has ended by now, so no lock is
    // needed.
    for (Port &p : ports_)
        if (p.held >= 0) ::close(p.held);
}

std::string VhciStandin::dir() const {
    return root_ + (opt_.oldDir ? "/sys/devices/platform/vhci_hcd/"
                                : "/sys/devices/platform/vhci_hcd.0/");
}

int VhciStandin::portCount() const { return static_cast<int>(ports_.size()); }

void VhciStandin::serve() {
    std::vector<char> buf(kFuseBuf);
    pollfd pfd[3] = {{stopFd_, POLLIN, 0}, {attachMount_->fd, POLLIN, 0},
                     {detachMount_->fd, POLLIN, 0}};
    for (;;) {
        if (::poll(pfd, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the mounts, so a stop wins over requests that are still waiting.
        if (pfd[0].revents) return;
        for (int i = 1; i < 3; i++) {
            if (!(pfd[i].revents & POLLIN)) {
                if (pfd[i].revents & (POLLERR | POLLHUP)) return;
                continue;
            }
            Mount &m = i == 1 ? *attachMount_ : *detachMount_;
            ssize_t n = ::read(m.fd, buf.data(), buf.size());
            if (n < 0) {
                // ENOENT means that the request was withdrawn before it could be read; the
                // connection itself is still good.
                if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
                return; // ENODEV: unmounted
            }
            // One read delivers one whole request, so no bytes have to be kept for the next round.
            handleRequest(m, buf.data(), static_cast<size_t>(n));
        }
    }
}

void VhciStandin::handleRequest(Mount &m, const char *buf, size_t len) {
    if (len < sizeof(fuse_in_header)) return;
    fuse_in_header in;
    // Copied out because a char buffer does not promise the alignment the struct needs.
    std::memcpy(&in, buf, sizeof(in));
    const char *arg = buf + sizeof(in);
    size_t argLen = len - sizeof(in);

    // Takes a positive errno and sends it negated, as FUSE expects; an error answer is the header
    // alone. Header and body must go out in one write, and `unique` ties the answer to its
    // request.
    auto reply = [&](int error, const void *body, size_t bodyLen) {
        fuse_out_header out{static_cast<uint32_t>(sizeof(out) + (error ? 0 : bodyLen)),
                            -error, in.unique};
        std::vector<char> msg(sizeof(out) + (error ? 0 : bodyLen));
        std::memcpy(msg.data(), &out, sizeof(out));
        if (!error && bodyLen) std::memcpy(msg.data() + sizeof(out), body, bodyLen);
        if (::write(m.fd, msg.data(), msg.size()) < 0) {
            // The requester was interrupted; nothing waits for this answer.
        }
    };
    // Describes an empty, write-only regular file. The validity times stay 0, so the kernel does
    // not cache these attributes.
    auto attrOut = [&]() {
        fuse_attr_out a{};
        a.attr.ino = 1;
        a.attr.mode = S_IFREG | 0200;
        a.attr.nlink = 1;
        a.attr.blksize = 4096;
        return a;
    };

    switch (in.opcode) {
    case FUSE_INIT: {
        fuse_init_out o{};
        o.major = FUSE_KERNEL_VERSION;
        o.minor = FUSE_KERNEL_MINOR_VERSION;
        // Truncation then comes as part of the open, so a shell's "echo ... > attach" needs no
        // separate SETATTR.
        o.flags = FUSE_ATOMIC_O_TRUNC;
        o.max_write = 4096;
        o.max_background = 4;
        o.congestion_threshold = 3;
        o.time_gran = 1;
        reply(0, &o, sizeof(o));
        return;
    }
    case FUSE_GETATTR:
    // Changes are accepted without effect: the answer is the same fixed set of attributes.
    case FUSE_SETATTR: {
        fuse_attr_out a = attrOut();
        reply(0, &a, sizeof(a));
        return;
    }
    case FUSE_OPEN: {
        fuse_open_out o{};
        o.fh = 1;
        // Direct I/O bypasses the page cache, so a write arrives here at once and the writer gets
        // this handler's error as the result of its own write().
        o.open_flags = FOPEN_DIRECT_IO;
        reply(0, &o, sizeof(o));
        return;
    }
    case FUSE_READ:
        reply(0, nullptr, 0); // reads as empty
        return;
    case FUSE_WRITE: {
        if (argLen < sizeof(fuse_write_in)) {
            reply(EINVAL, nullptr, 0);
            return;
        }
        fuse_write_in w;
        std::memcpy(&w, arg, sizeof(w));
        // Never takes more than really arrived, whatever size the request states.
        size_t size = std::min<size_t>(w.size, argLen - sizeof(w));
        std::string text(arg + sizeof(w), size);
        // FUSE names the calling thread, not its process, hence the lookup through tgidOf() in the
        // handlers.
        pid_t tid = static_cast<pid_t>(in.pid);
        int err = m.attach ? handleAttach(text, tid) : handleDetach(text, tid);
        if (err) {
            reply(err, nullptr, 0);
        } else {
            fuse_write_out o{};
            // Reporting the full size tells the writer that nothing is left to send again.
            o.size = static_cast<uint32_t>(size);
            reply(0, &o, sizeof(o));
        }
        return;
    }
    case FUSE_FLUSH:
    case FUSE_RELEASE:
    case FUSE_FSYNC:
    case FUSE_ACCESS:
        reply(0, nullptr, 0);
        return;
    case FUSE_STATFS: {
        fuse_statfs_out s{};
        s.st.bsize = 4096;
        s.st.namelen = 255;
        reply(0, &s, sizeof(s));
        return;
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
    case FUSE_INTERRUPT:
        return; // no answer expected
    default:
        reply(ENOSYS, nullptr, 0);
        return;
    }
}

// Reads "port sockfd devid speed", chooses and checks the port, copies the writer's socket, asks
// the policy and then marks the port as used. Returns 0 or a positive errno. Refused attempts are
// recorded too, with placedPort -1.
int VhciStandin::handleAttach(const std::string &text, pid_t tid) {
    Attach a;
    a.text = text;
    a.pid = tgidOf(tid);
    unsigned port = 0, sockfd = 0, devid = 0, speed = 0;
    std::function<void(const Attach &)> cb;
    {
        std::unique_lock<std::mutex> lk(mu_);
        int n = std::sscanf(text.c_str(), "%u %u %u %u", &port, &sockfd, &devid, &speed);
        a.port = static_cast<int>(port);
        a.sockfd = static_cast<int>(sockfd);
        a.devid = devid;
        a.speed = static_cast<int>(speed);
        int held = -1;
        if (n != 4) {
            a.error = EINVAL;
        } else if (opt_.checkSocket && (speed < 1 || speed > 6)) {
            a.error = EINVAL;
        } else {
            int index = a.port;
            if (opt_.kernelHubChoice) {
                // With 8 hs and 8 ss ports, port 9 at speed 5 lands at 8 + 9 % 8 = 9, but at speed
                // 3 at 9 % 8 = 1. A hub without ports gives -1, which avoids a division by zero
                // and ends in EINVAL.
                bool ss = speed >= 5 && opt_.layout == Layout::Hub && opt_.ssPorts > 0;
                int hubPorts = ss ? opt_.ssPorts : opt_.hsPorts;
                index = hubPorts > 0 ? (ss ? opt_.hsPorts : 0) + a.port % hubPorts : -1;
            }
            if (index < 0 || index >= portCount()) {
                a.error = EINVAL;
            } else if (ports_[index].status != 4) {
                a.error = EBUSY;
            } else {
                a.placedPort = index;
                held = a.pid > 0 ? copyDescriptor(a.pid, a.sockfd) : -1;
                if (opt_.checkSocket && (held < 0 || !isStreamSocket(held))) a.error = EINVAL;
            }
        }
        if (!a.error) {
            // Copied under the lock, since another thread may replace the policy while this one
            // runs it unlocked.
            auto policy = policy_;
            int refuse = refuseErr_;
            lk.unlock();
            // An error set by refuseAttaches() comes first; the policy is then not asked.
            a.error = refuse ? refuse : (policy ? policy(a) : 0);
            lk.lock();
            // The port may have been changed, for example by setPortStatus(), while the lock was
            // released.
            if (!a.error && ports_[a.placedPort].status != 4) a.error = EBUSY;
        }
        if (a.error) {
            if (held >= 0) ::close(held);
            a.placedPort = -1;
        } else {
            Port &p = ports_[a.placedPort];
            p.status = 6;
            p.speed = a.speed;
            p.devid = a.devid;
            p.sockfd = a.sockfd;
            p.held = held;
            int hubIndex = p.ss ? a.placedPort - opt_.hsPorts : a.placedPort;
            // Bus ids count from 1 within each hub: with 8 hs ports, port 3 becomes "1-4" and ss
            // port 9 becomes "2-2".
            p.lbusid = std::to_string(p.ss ? 2 : 1) + "-" + std::to_string(hubIndex + 1);
            writeStatusLocked();
        }
        // Recorded before the waiters are woken and the callback runs, so both find this attempt
        // in attaches().
        attaches_.push_back(a);
        cb = onAttach_;
    }
    cv_.notify_all();
    if (cb) cb(a);
    return a.error;
}

// The counterpart of handleAttach(): frees the port named in the text, or gives EINVAL when it is
// already free. Either outcome is recorded and reported to the callback.
int VhciStandin::handleDetach(const std::string &text, pid_t tid) {
    Detach d;
    d.text = text;
    d.pid = tgidOf(tid);
    std::function<void(const Detach &)> cb;
    {
        std::lock_guard<std::mutex> lk(mu_);
        unsigned port = 0;
        if (std::sscanf(text.c_str(), "%u", &port) != 1 ||
            static_cast<int>(port) >= portCount()) {
            d.error = EINVAL;
        } else {
            d.port = static_cast<int>(port);
            Port &p = ports_[d.port];
            if (p.status == 4) {
                d.error = EINVAL; // not connected
            } else {
                releasePortLocked(p);
                writeStatusLocked();
            }
        }
        // A refused request keeps the number it asked for, or 0 when the text held none.
        if (d.port < 0) d.port = static_cast<int>(port);
        detaches_.push_back(d);
        cb = onDetach_;
    }
    cv_.notify_all();
    if (cb) cb(d);
    return d.error;
}

void VhciStandin::releasePortLocked(Port &p) {
    if (p.held >= 0) ::close(p.held);
    p.held = -1;
    p.status = 4;
    p.speed = 0;
    p.devid = 0;
    p.sockfd = 0;
    p.lbusid = "0-0";
}

// The caller must hold mu_. The columns depend on the layout, but each port takes one line in
// table order.
std::string VhciStandin::statusTextLocked() const {
    std::string out;
    char line[160];
    switch (opt_.layout) {
    case Layout::Hub: out = "hub port sta spd dev      sockfd local_busid\n"; break;
    case Layout::Port: out = "port sta spd dev      sockfd local_busid\n"; break;
    case Layout::Prt: out = "prt sta spd dev      socket           local_busid\n"; break;
    }
    for (int i = 0; i < portCount(); i++) {
        // As the kernel: speed, device id, descriptor and bus id only for a port in use (6);
        // a port attached but not yet addressed (5) shows them as a free one does.
        Port p = ports_[i];
        if (p.status != 6) {
            // p is a copy, so clearing its fields changes the printed line only; the table keeps
            // the real values and its descriptor.
            p.speed = 0;
            p.devid = 0;
            p.sockfd = 0;
            p.held = -1;
            p.lbusid = "0-0";
        }
        switch (opt_.layout) {
        case Layout::Hub:
            // Port 3 in use at speed 3 with device id 65538 and descriptor 7 prints as "hs  0003
            // 006 003 00010002 000007 1-4".
            std::snprintf(line, sizeof(line), "%s  %04d %03d %03d %08x %06d %s\n",
                          p.ss ? "ss" : "hs", i, p.status, p.speed, p.devid, p.sockfd,
                          p.lbusid.c_str());
            break;
        case Layout::Port:
            std::snprintf(line, sizeof(line), "%04d %03d %03d %08x %06d %s\n", i, p.status,
                          p.speed, p.devid, p.sockfd, p.lbusid.c_str());
            break;
        case Layout::Prt:
            // This layout shows a pointer-like value in place of the descriptor: a held copy 12
            // prints as ffff88800000000c, a port without one as sixteen zeros.
            std::snprintf(line, sizeof(line), "%04d %03d %03d %08x %016llx %s\n", i, p.status,
                          p.speed, p.devid,
                          p.held >= 0 ? 0xffff888000000000ULL + static_cast<unsigned>(p.held)
                                      : 0ULL,
                          p.lbusid.c_str());
            break;
        }
        out += line;
    }
    return out;
}

void VhciStandin::writeStatusLocked() { writeAtomically(statusPath(), statusTextLocked()); }

std::string VhciStandin::statusText() const {
    std::lock_guard<std::mutex> lk(mu_);
    return statusTextLocked();
}

// Lasts until the next change of the port table, which writes the real status over it.
void VhciStandin::writeStatusText(const std::string &text) {
    std::lock_guard<std::mutex> lk(mu_);
    writeAtomically(statusPath(), text);
}

// The policy runs on the serving thread while the writer waits, so a slow one delays that write
// and the requests behind it.
void VhciStandin::setAttachPolicy(std::function<int(const Attach &)> policy) {
    std::lock_guard<std::mutex> lk(mu_);
    policy_ = std::move(policy);
}

// Applies to attaches that would otherwise reach the policy; 0 ends the refusals.
void VhciStandin::refuseAttaches(int err) {
    std::lock_guard<std::mutex> lk(mu_);
    refuseErr_ = err;
}

void VhciStandin::onAttach(std::function<void(const Attach &)> cb) {
    std::lock_guard<std::mutex> lk(mu_);
    onAttach_ = std::move(cb);
}

void VhciStandin::onDetach(std::function<void(const Detach &)> cb) {
    std::lock_guard<std::mutex> lk(mu_);
    onDetach_ = std::move(cb);
}

std::vector<VhciStandin::Attach> VhciStandin::attaches() const {
    std::lock_guard<std::mutex> lk(mu_);
    return attaches_;
}

std::vector<VhciStandin::Detach> VhciStandin::detaches() const {
    std::lock_guard<std::mutex> lk(mu_);
    return detaches_;
}

// n counts from the construction of the object, refused attaches included, so a number already
// reached returns at once.
bool VhciStandin::waitAttaches(size_t n, double timeout_s) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s),
                        [&] { return attaches_.size() >= n; });
}

bool VhciStandin::waitDetaches(size_t n, double timeout_s) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::duration<double>(timeout_s),
                        [&] { return detaches_.size() >= n; });
}

int VhciStandin::portStatus(int port) const {
    std::lock_guard<std::mutex> lk(mu_);
    return port >= 0 && port < portCount() ? ports_[port].status : -1;
}

// Changes the status alone: the held socket and the other fields stay, unlike with freePort().
// Ports out of range are ignored.
void VhciStandin::setPortStatus(int port, int status) {
    std::lock_guard<std::mutex> lk(mu_);
    if (port < 0 || port >= portCount()) return;
    ports_[port].status = status;
    writeStatusLocked();
}

void VhciStandin::freePort(int port) {
    std::lock_guard<std::mutex> lk(mu_);
    if (port < 0 || port >= portCount()) return;
    releasePortLocked(ports_[port]);
    writeStatusLocked();
}

int VhciStandin::heldSocket(int port) const {
    std::lock_guard<std::mutex> lk(mu_);
    return port >= 0 && port < portCount() ? ports_[port].held : -1;
}

// ---------------------------------------------------------------------------------------

VhciTestRoot::VhciTestRoot() {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvp-vhci-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    // mkdtemp writes the final name into the buffer, which must be writable and end with a zero.
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
    // Kept so that the destructor can put back the value of an enclosing test root, or unset the
    // variable if there was none.
    if (const char *old = std::getenv("KVP_TEST_ROOT")) saved_ = old;
    setenv("KVP_TEST_ROOT", path_.c_str(), 1);
}

VhciTestRoot::~VhciTestRoot() {
    if (saved_) setenv("KVP_TEST_ROOT", saved_->c_str(), 1);
    else unsetenv("KVP_TEST_ROOT");
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

VhciModuleTools::VhciModuleTools(const std::string &dir, int modinfoStatus, int modprobeStatus)
    : dir_(dir) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    setStatus("modinfo", modinfoStatus);
    setStatus("modprobe", modprobeStatus);
    if (const char *old = std::getenv("PATH")) savedPath_ = old;
    // Placed first in PATH so that the scripts are found before the system's tools; the old
    // entries stay for everything else.
    std::string path = dir_ + (savedPath_ ? ":" + *savedPath_ : "");
    setenv("PATH", path.c_str(), 1);
}

VhciModuleTools::~VhciModuleTools() {
    if (savedPath_) setenv("PATH", savedPath_->c_str(), 1);
    else unsetenv("PATH");
}

void VhciModuleTools::setStatus(const std::string &tool, int status) {
    setScript(tool, "exit " + std::to_string(status) + "\n");
}

// The script logs its name and arguments before it runs `body`, so a call is recorded even if the
// body exits at once. It is made executable under a temporary name and then renamed, so a process
// starting the tool never meets a half-written one.
void VhciModuleTools::setScript(const std::string &tool, const std::string &body) {
    std::string path = dir_ + "/" + tool;
    std::string tmp = path + ".new";
    writeFile(tmp, "#!/bin/sh\necho \"" + tool + " $*\" >> '" + dir_ + "/calls.log'\n" + body);
    ::chmod(tmp.c_str(), 0755);
    ::rename(tmp.c_str(), path.c_str());
}

// The tools share one log, so the calls come in order across all of them; before the first call
// the file is missing and the list empty.
std::vector<std::string> VhciModuleTools::calls() const {
    std::vector<std::string> out;
    std::ifstream f(dir_ + "/calls.log");
    std::string line;
    while (std::getline(f, line)) out.push_back(line);
    return out;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readTextFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

StreamSocketPair::StreamSocketPair() {
    // Both ends become -1 on failure, which closeEnd() takes as nothing to close.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0) fd[0] = fd[1] = -1;
}

StreamSocketPair::~StreamSocketPair() {
    closeEnd(0);
    closeEnd(1);
}

void StreamSocketPair::closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    // Forgetting the number makes a second call harmless; otherwise the destructor could close a
    // descriptor that has since been given out again.
    fd[i] = -1;
}
