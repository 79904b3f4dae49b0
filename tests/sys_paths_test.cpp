// The system-path seam: the test variant puts every absolute system path below
// $KVP_TEST_ROOT, the product ignores the variable.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "process.h"
#include "sys_paths.h"

namespace fs = std::filesystem;

namespace {

// Checks the path prefix from two sides. The first test calls sysPath in this process with the
// variable set, unset and empty. The second runs both built programs with the variable pointing at
// a temporary directory, where RootSocket takes the daemon's place: a client arriving there shows
// that the program looked below the root, and none arriving shows that it did not.
TEST(SysPath, TestVariantPrefixesTheTestRoot) {
    const char *old = getenv("KVP_TEST_ROOT");
    // The copy is needed because setenv and unsetenv may invalidate the pointer that getenv
    // returned.
    const std::string saved = old != nullptr ? old : "";

    setenv("KVP_TEST_ROOT", "/tmp/root-x", 1);
    EXPECT_EQ(sysPath(DAEMON_LOCK_FILE), "/tmp/root-x/var/run/kv-usb-porthauler-daemon.pid");
    EXPECT_EQ(sysPath(IFACE_SOCKET_PATH), "/tmp/root-x/tmp/.kv-usb-porthauler-client.socket");
    EXPECT_EQ(sysPath(VHCI_SYSFS_DIR "status"),
              "/tmp/root-x/sys/devices/platform/vhci_hcd.0/status");
    EXPECT_EQ(sysPath(VHCI_SYSFS_DIR_OLD), "/tmp/root-x/sys/devices/platform/vhci_hcd/");
    EXPECT_EQ(sysPath(PROC_MODULES_PATH), "/tmp/root-x/proc/modules");
    EXPECT_EQ(sysPath(KMSG_PATH), "/tmp/root-x/dev/kmsg");

    unsetenv("KVP_TEST_ROOT");
    EXPECT_EQ(sysPath(KMSG_PATH), "/dev/kmsg");
    // An empty value counts as unset: the path comes back without a prefix.
    setenv("KVP_TEST_ROOT", "", 1);
    EXPECT_EQ(sysPath(KMSG_PATH), "/dev/kmsg");

    if (old != nullptr)
        setenv("KVP_TEST_ROOT", saved.c_str(), 1);
    else
        unsetenv("KVP_TEST_ROOT");
}

// Listens on the control socket below a fresh test root and counts the clients that come.
class RootSocket {
public:
    RootSocket() {
        char tmpl[] = "/tmp/kvp-paths-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        root_ = tmpl;
        fs::create_directories(root_ / "tmp");
        std::string path = (root_ / "tmp/.kv-usb-porthauler-client.socket").string();
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must fit with its terminating NUL. Each early return leaves ok_ false and the
        // thread unstarted, and the destructor copes with whatever was set up until then.
        if (path.size() >= sizeof addr.sun_path) return;
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(fd_, 4) != 0)
            return;
        ok_ = true;
        server_ = std::thread([this] {
            // Accept and hang up at once, until told to stop; at most 60 s.
            for (int i = 0; i < 600 && !stop_; ++i) {
                pollfd p{fd_, POLLIN, 0};
                // The 100 ms timeout bounds how long the destructor's join waits after stop_ is
                // set.
                if (poll(&p, 1, 100) <= 0) continue;
                int c = accept(fd_, nullptr, nullptr);
                if (c >= 0) {
                    ++clients_;
                    close(c);
                }
            }
        });
    }
    ~RootSocket() {
        stop_ = true;
        // Join before closing, since the thread still polls and accepts on fd_.
        if (server_.joinable()) server_.join();
        if (fd_ >= 0) close(fd_);
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    bool ok() const { return ok_; }
    std::string root() const { return root_.string(); }
    int clients() const { return clients_; }

private:
    fs::path root_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> clients_{0};
    std::thread server_;
};

TEST(SysPath, OnlyTheTestVariantReadsTheTestRoot) {
    {
        RootSocket sock;
        ASSERT_TRUE(sock.ok());
        ProcOptions opts;
        opts.env = {{"KVP_TEST_ROOT", sock.root()}};
        opts.timeout_s = 20;
        runProgram(KVP_TEST_BIN, {"status"}, opts);
        // The program may have exited before the server thread accepts and counts its connection,
        // so the count is polled.
        EXPECT_TRUE(waitFor([&] { return sock.clients() == 1; }, 5.0))
            << "the test variant asks the daemon below the test root";
    }
    {
        RootSocket sock;
        ASSERT_TRUE(sock.ok());
        ProcOptions opts;
        opts.env = {{"KVP_TEST_ROOT", sock.root()}};
        opts.timeout_s = 20;
        runProgram(KVP_PROD_BIN, {"status"}, opts);
        EXPECT_FALSE(waitFor([&] { return sock.clients() > 0; }, 0.5))
            << "the product must not read KVP_TEST_ROOT";
    }
}

} // namespace
