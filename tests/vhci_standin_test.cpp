// The vhci_hcd stand-in plays the kernel's side as the connector and the daemon's tests
// rely on: files laid out, attach and detach taken or refused like sysfs, held sockets.
#include "vhci_standin.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"

extern char **environ;

namespace {

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// Writes `text` to `path` as a buffered writer would; returns 0, or the errno of the failed
// write or close.
int writeText(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return errno;
    int failed = fputs(text.c_str(), f) < 0 ? errno : 0;
    if (fclose(f) != 0 && failed == 0) failed = errno;
    return failed;
}

// True when the peer of `fd` has closed: a read within `timeout_s` returns 0.
bool peerClosed(int fd, double timeout_s) {
    return waitFor(
        [&] {
            char c;
            return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
        },
        timeout_s);
}

std::string attachText(int port, int fd, unsigned devid, int speed) {
    return std::to_string(port) + " " + std::to_string(fd) + " " + std::to_string(devid) + " " +
           std::to_string(speed);
}

class VhciStandinTest : public testing::Test {
protected:
    void start(VhciStandin::Options o = {}) {
        st_ = std::make_unique<VhciStandin>(root_.path(), o);
        if (!st_->ok()) GTEST_SKIP() << st_->why();
    }
    void TearDown() override { st_.reset(); }
    std::string statusLine(int port) { return lines(readTextFile(st_->statusPath())).at(port + 1); }

    VhciTestRoot root_;
    std::unique_ptr<VhciStandin> st_;
};

TEST_F(VhciStandinTest, LaysOutTheFilesAsTheKernelShowsThem) {
    start();
    if (IsSkipped()) return;
    EXPECT_EQ(st_->dir(), root_.path() + "/sys/devices/platform/vhci_hcd.0/");
    auto status = lines(readTextFile(st_->statusPath()));
    ASSERT_EQ(status.size(), 31u);
    EXPECT_EQ(status[0], "hub port sta spd dev      sockfd local_busid");
    EXPECT_EQ(status[1], "hs  0000 004 000 00000000 000000 0-0");
    EXPECT_EQ(status[15], "hs  0014 004 000 00000000 000000 0-0");
    EXPECT_EQ(status[16], "ss  0015 004 000 00000000 000000 0-0");
    EXPECT_EQ(status[30], "ss  0029 004 000 00000000 000000 0-0");
    EXPECT_EQ(readTextFile(st_->nportsPath()), "30\n");
    EXPECT_NE(readTextFile(st_->procModulesPath()).find("vhci_hcd "), std::string::npos);
}

TEST_F(VhciStandinTest, OtherLayoutsAndTheOldDirectory) {
    VhciStandin::Options o;
    o.layout = VhciStandin::Layout::Prt;
    o.oldDir = true;
    o.hsPorts = 2;
    o.nports = "";
    o.procModules = std::nullopt;
    start(o);
    if (IsSkipped()) return;
    EXPECT_EQ(st_->dir(), root_.path() + "/sys/devices/platform/vhci_hcd/");
    EXPECT_EQ(readTextFile(st_->statusPath()),
              "prt sta spd dev      socket           local_busid\n"
              "0000 004 000 00000000 0000000000000000 0-0\n"
              "0001 004 000 00000000 0000000000000000 0-0\n");
    EXPECT_EQ(readTextFile(st_->nportsPath()), "");
    EXPECT_FALSE(std::ifstream(st_->procModulesPath()).good());
}

TEST_F(VhciStandinTest, AttachHoldsTheSocketUntilDetach) {
    start();
    if (IsSkipped()) return;
    std::vector<int> seen;
    st_->onAttach([&](const VhciStandin::Attach &a) { seen.push_back(a.placedPort); });
    StreamSocketPair sp;
    ASSERT_EQ(writeText(st_->attachPath(), attachText(1, sp.fd[0], 0x10002, 3)), 0);
    char expected[64];
    snprintf(expected, sizeof(expected), "hs  0001 006 003 00010002 %06d 1-2", sp.fd[0]);
    EXPECT_EQ(statusLine(1), expected);
    EXPECT_EQ(seen, std::vector<int>{1});
    ASSERT_EQ(st_->attaches().size(), 1u);
    EXPECT_EQ(st_->attaches()[0].pid, getpid());

    // The held copy is the same connection; closing our own leaves it open.
    int held = st_->heldSocket(1);
    ASSERT_GE(held, 0);
    sp.closeEnd(0);
    ASSERT_EQ(write(held, "x", 1), 1);
    char c = 0;
    ASSERT_EQ(read(sp.fd[1], &c, 1), 1);
    EXPECT_FALSE(peerClosed(sp.fd[1], 0.05));
    // Still held before the detach. The look-up takes the stand-in's lock, which orders
    // our write on the held copy before the stand-in's close of it for ThreadSanitizer:
    // it cannot see the order that the kernel gives the detach request.
    EXPECT_EQ(st_->heldSocket(1), held);

    ASSERT_EQ(writeText(st_->detachPath(), "1"), 0);
    EXPECT_TRUE(peerClosed(sp.fd[1], 5));
    EXPECT_EQ(st_->heldSocket(1), -1);
    EXPECT_EQ(statusLine(1), "hs  0001 004 000 00000000 000000 0-0");
    ASSERT_EQ(st_->detaches().size(), 1u);
    EXPECT_EQ(st_->detaches()[0].error, 0);
}

TEST_F(VhciStandinTest, RefusalsReachTheWriter) {
    start();
    if (IsSkipped()) return;
    StreamSocketPair sp;
    int notSocket = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(notSocket, 0);
    ASSERT_EQ(writeText(st_->attachPath(), attachText(0, sp.fd[0], 1, 2)), 0);
    struct Case {
        std::string text;
        int err;
    } cases[] = {
        {attachText(0, sp.fd[0], 1, 2), EBUSY},       // port in use
        {attachText(30, sp.fd[0], 1, 2), EINVAL},     // no such port
        {attachText(2, notSocket, 1, 2), EINVAL},     // no socket
        {attachText(2, 999, 1, 2), EINVAL},           // no descriptor
        {attachText(2, sp.fd[0], 1, 0), EINVAL},      // no speed
        {"2 5 1", EINVAL},                            // three numbers
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(writeText(st_->attachPath(), c.text), c.err);
        EXPECT_EQ(st_->attaches().back().error, c.err);
    }
    st_->setAttachPolicy([](const VhciStandin::Attach &a) { return a.port == 3 ? EPERM : 0; });
    EXPECT_EQ(writeText(st_->attachPath(), attachText(3, sp.fd[0], 1, 2)), EPERM);
    st_->refuseAttaches(EAGAIN);
    EXPECT_EQ(writeText(st_->attachPath(), attachText(4, sp.fd[0], 1, 2)), EAGAIN);
    for (int p = 1; p < 30; p++) EXPECT_EQ(st_->portStatus(p), 4) << p;
    EXPECT_EQ(writeText(st_->detachPath(), "5"), EINVAL);  // not attached
    EXPECT_EQ(writeText(st_->detachPath(), "x"), EINVAL);
    close(notSocket);
}

TEST_F(VhciStandinTest, KernelSidePortChanges) {
    start();
    if (IsSkipped()) return;
    StreamSocketPair sp;
    ASSERT_EQ(writeText(st_->attachPath(), attachText(20, sp.fd[0], 0x20003, 5)), 0);
    sp.closeEnd(0);
    st_->setPortStatus(20, 7);
    EXPECT_EQ(statusLine(20).substr(0, 13), "ss  0020 007 ");
    EXPECT_FALSE(peerClosed(sp.fd[1], 0.05));
    st_->freePort(20);
    EXPECT_TRUE(peerClosed(sp.fd[1], 5));
    EXPECT_EQ(statusLine(20), "ss  0020 004 000 00000000 000000 0-0");
    EXPECT_TRUE(st_->detaches().empty());
}

TEST_F(VhciStandinTest, KernelHubChoiceFollowsTheSpeed) {
    VhciStandin::Options o;
    o.kernelHubChoice = true;
    start(o);
    if (IsSkipped()) return;
    StreamSocketPair sp;
    ASSERT_EQ(writeText(st_->attachPath(), attachText(3, sp.fd[0], 1, 5)), 0);
    EXPECT_EQ(st_->attaches().back().placedPort, 18);
    EXPECT_EQ(statusLine(18).substr(0, 13), "ss  0018 006 ");
    EXPECT_EQ(statusLine(18).substr(statusLine(18).size() - 4), " 2-4");
    EXPECT_EQ(st_->portStatus(3), 4);
    ASSERT_EQ(writeText(st_->attachPath(), attachText(18, sp.fd[0], 1, 3)), 0);
    EXPECT_EQ(st_->attaches().back().placedPort, 3);
}

// Starts /bin/sh -c `script` with `fd` as its descriptor 3; returns its pid.
pid_t spawnShell(const std::string &script, int fd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (fd >= 0) posix_spawn_file_actions_adddup2(&fa, fd, 3);
    const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Exit status of `pid`, or -1 when it has not ended within 10 s.
int reap(pid_t pid) {
    int status = -1;
    bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10);
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(VhciStandinTest, WriterInAnotherProcess) {
    start();
    if (IsSkipped()) return;
    StreamSocketPair sp;
    pid_t pid = spawnShell("printf '%s' '7 3 65538 3' > '" + st_->attachPath() + "'", sp.fd[0]);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(reap(pid), 0);
    ASSERT_TRUE(st_->waitAttaches(1, 5));
    EXPECT_EQ(st_->attaches()[0].pid, pid);
    EXPECT_EQ(st_->attaches()[0].error, 0);
    // The writer is gone and our copy closed: the stand-in's copy keeps the connection.
    sp.closeEnd(0);
    EXPECT_FALSE(peerClosed(sp.fd[1], 0.05));

    // A refusal shows in the other process too.
    StreamSocketPair other;
    st_->refuseAttaches(EBUSY);
    pid = spawnShell("printf '%s' '8 3 65538 3' > '" + st_->attachPath() + "'", other.fd[0]);
    EXPECT_NE(reap(pid), 0);
    EXPECT_EQ(st_->portStatus(8), 4);

    pid = spawnShell("printf '%s' 7 > '" + st_->detachPath() + "'", -1);
    EXPECT_EQ(reap(pid), 0);
    EXPECT_TRUE(peerClosed(sp.fd[1], 5));
}

TEST_F(VhciStandinTest, ReadersAlwaysSeeAWholeStatusFile) {
    start();
    if (IsSkipped()) return;
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (int i = 0; i < 300; i++) st_->setPortStatus(i % 30, i % 2 ? 7 : 4);
        done = true;
    });
    int reads = 0, partial = 0;
    for (; reads < 3000 && !done; reads++)
        if (lines(readTextFile(st_->statusPath())).size() != 31) partial++;
    changer.join();
    EXPECT_EQ(partial, 0) << "of " << reads << " reads";
}

} // namespace
