/*
 * Reaches a Unix socket as another user by connecting in a forked child that has switched its uid.
 * ProcessAsUser forks, switches, runs the work and reaps the child. connectAsUser() builds on it:
 * the child connects and passes each connected descriptor back over a socket pair with SCM_RIGHTS.
 * connectUnixSocket() is the connecting step shared with failInALoop().
 */
#include "peer_user.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

bool canActAsOtherUser() { return geteuid() == 0; }

void openPathToOtherUsers(const std::string &path) {
    // Goes from the innermost directory outwards: for /tmp/a/b/s it handles /tmp/a/b, then /tmp/a,
    // and stops at /tmp itself.
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        std::string dir = path.substr(0, slash);
        if (dir.rfind("/tmp/", 0) != 0) break;
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH))
            chmod(dir.c_str(), (st.st_mode & 07777) | S_IXOTH);
    }
}

int connectUnixSocket(const std::string &path, double timeout_s) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating null must fit too, so a path that exactly fills sun_path is refused.
    if (path.size() >= sizeof addr.sun_path) return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    // Tries at least once, even with a zero timeout. A non-blocking connect fails at once on a
    // full backlog, which keeps the deadline in force; other connect failures, such as a socket
    // file not there yet, are retried the same way.
    do {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        close(fd);
        usleep(5000);
    } while (std::chrono::steady_clock::now() < end);
    return -1;
}

int failInALoop(const std::string &path, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (int i = 0; i < 2000000 && std::chrono::steady_clock::now() < end; i++) {
        // The time limit is checked between rounds, so the last connect may overrun it by up to 2
        // seconds.
        int fd = connectUnixSocket(path, 2.0);
        if (fd < 0) return 1;
        uint8_t byte = 4; // the first byte of a STATUS header
        (void)!send(fd, &byte, 1, MSG_NOSIGNAL);
        close(fd);
    }
    return 0;
}

namespace {

// Groups change first, because after the uid is dropped the process may no longer change them.
// Setting the real, effective and saved ids leaves no way back to root. The gid gets the same
// number as the uid.
bool becomeUser(uid_t uid) {
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
           setresuid(uid, uid, uid) == 0;
}

// A message of one byte with room for one descriptor.
struct FdMessage {
    // A stream socket carries a descriptor only along with at least one byte of ordinary data.
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    // msg points into this object, so a copy would refer to the buffers of the original.
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;
};

// Sends one descriptor over the socket `via`.
bool sendFd(int via, int fd) {
    FdMessage m;
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(via, &m.msg, MSG_NOSIGNAL) == 1;
}

// Receives one descriptor; -1 at the end of the stream or on failure.
int receiveFd(int via) {
    FdMessage m;
    // Reading one byte takes one message and so one descriptor. Close-on-exec does not travel with
    // a descriptor, so it is set again on receipt.
    if (recvmsg(via, &m.msg, MSG_CMSG_CLOEXEC) != 1) return -1;
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

} // namespace

std::vector<int> connectAsUser(const std::string &path, uid_t uid, int count, int gap_us) {
    std::vector<int> fds;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fds;
    int via = pair[1];
    ProcessAsUser child(uid, [&] {
        close(pair[0]);
        for (int i = 0; i < count; i++) {
            int fd = connectUnixSocket(path, 5.0);
            if (fd < 0 || !sendFd(via, fd)) return 1;
            // The sent copy keeps the connection open after this close.
            close(fd);
            if (gap_us > 0) usleep(static_cast<useconds_t>(gap_us));
        }
        return 0;
    });
    // If the parent kept this end open, a child that stopped early would not cause an end of
    // stream, and receiveFd() would wait for its timeout.
    close(pair[1]);
    // Limits each receive to 30 seconds, not the loop as a whole.
    timeval tv{30, 0};
    setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int i = 0; i < count && child.started(); i++) {
        int fd = receiveFd(pair[0]);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    close(pair[0]);
    child.wait(30.0);
    return fds;
}

ProcessAsUser::ProcessAsUser(uid_t uid, const std::function<int()> &work) {
    pid_ = fork();
    if (pid_ == 0) {
        // _exit skips the exit handlers and stdio buffers inherited from the parent. Status 126
        // means that the switch of user failed and the work did not run.
        _exit(becomeUser(uid) ? work() : 126);
    }
}

ProcessAsUser::~ProcessAsUser() {
    // wait(0) first picks up a child that has already ended, so that it is not signalled; the wait
    // after the kill reaps the child.
    if (pid_ > 0 && status_ < 0 && wait(0) < 0) {
        kill(pid_, SIGKILL);
        wait(10.0);
    }
}

int ProcessAsUser::wait(double timeout_s) {
    if (pid_ <= 0) return -1;
    // A child can be reaped only once, so later calls return the stored status.
    if (status_ >= 0) return status_;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        int ws;
        pid_t r = waitpid(pid_, &ws, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
            return status_;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
