/*
 * Plays the daemon's side of the command socket with answers supplied by a test, and runs the user
 * commands against it or against a running test daemon. FakeDaemon listens before its constructor
 * returns, so a command can connect at once; its thread takes one client at a time, records each
 * request under the mutex and sends what the responder returns. Waits for input last at most 50 ms
 * before the stop flag is looked at again, which lets the destructor join the thread.
 * LiveCommandTest uses a TestDaemon instead and follows its state by polling the status command.
 */
#include "user_cmd_harness.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "main.h"

namespace {

// Waits up to `ms` for `fd` to become readable. Returns true when it is.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // A hangup or error also makes poll return above 0; the read or accept that follows then
    // reports it.
    return poll(&p, 1, ms) > 0;
}

// Reads exactly n bytes, waiting at most 10 s in all. Returns false on EOF, error or time-out.
bool readExactly(int fd, char *buf, size_t n, const std::atomic<bool> &stop) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t got = 0;
    while (got < n) {
        if (stop || std::chrono::steady_clock::now() > end) return false;
        // Waiting in short steps keeps both `stop` and the deadline in view while the client is
        // silent.
        if (!readable(fd, 50)) continue;
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

} // namespace

FakeDaemon::FakeDaemon(const std::string &root, Responder responder, bool close_after_answer)
    : responder_(std::move(responder)), close_after_answer_(close_after_answer) {
    std::string dir = root + "/tmp";
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/.kv-usb-porthauler-client.socket";
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too, so a path of exactly sizeof(sun_path) characters is
    // already too long.
    if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long");
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // bind fails on an existing path, so a socket file left by an earlier instance under the same
    // root has to go first.
    unlink(path.c_str());
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 8) != 0)
        throw std::runtime_error("fake daemon cannot listen at " + path);
    // Started last, when the socket and all members that serve() uses are ready.
    thread_ = std::thread([this] { serve(); });
}

FakeDaemon::FakeDaemon(const std::string &root, std::string answer, bool close_after_answer)
    : FakeDaemon(
          root, [answer](int, const std::string &) { return answer; }, close_after_answer) {}

FakeDaemon::~FakeDaemon() {
    stop_ = true;
    // Joining before the close keeps the thread from polling a descriptor that is no longer open.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
}

std::vector<std::string> FakeDaemon::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void FakeDaemon::serve() {
    // Bounded: ends when the test drops the object, and in any case after 120 s.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!stop_ && std::chrono::steady_clock::now() < end) {
        if (!readable(listen_fd_, 50)) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serveClient(fd);
        close(fd);
    }
}

void FakeDaemon::serveClient(int fd) {
    for (;;) {
        char head[4];
        if (!readExactly(fd, head, 4, stop_)) return;
        uint16_t len;
        // Bytes 2 and 3 hold the payload length in host byte order, without the header: a length
        // of 8 makes a request of 12 bytes.
        memcpy(&len, head + 2, 2);
        std::string request(head, 4);
        request.resize(4 + len);
        if (!readExactly(fd, request.data() + 4, len, stop_)) return;
        int index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            index = static_cast<int>(requests_.size());
            // Recorded before the answer is sent, so a client that has its answer finds its
            // request in requests(). The lock is released before the responder runs, which may
            // therefore call requests() itself.
            requests_.push_back(request);
        }
        std::optional<std::string> answer = responder_(index, request);
        // nullopt ends the connection, while an empty string sends nothing and goes on to the next
        // request unless close_after_answer_ is set.
        if (!answer) return;
        size_t sent = 0;
        while (sent < answer->size()) {
            ssize_t w = send(fd, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
            if (w <= 0) return;
            sent += static_cast<size_t>(w);
        }
        if (close_after_answer_) return;
    }
}

ProcResult runCommand(const std::string &root, const std::vector<std::string> &args,
                      double timeout_s) {
    ProcOptions opts;
    opts.env = {{"KVP_TEST_ROOT", root}};
    opts.timeout_s = timeout_s;
    return runProgram(KVP_TEST_BIN, args, opts);
}

std::string expectedHelp(const std::string &usage, const std::string &description,
                         const std::string &body) {
    return "\n"
           "KVN USB Porthauler Software for Linux, developed by Korvelin GmbH\n"
           "Version: \"3.10\"\n"
           "\n"
           "Help for 'kv-usb-porthauler-test " +
           usage + "'\n" + description + "\n" + body +
           "\n"
           "If you have any questions or need support, please contact Korvelin GmbH:\n"
           "  Homepage : " CONTACT_HOMEPAGE "\n"
           "  Email    : " CONTACT_EMAIL "\n"
           "  Phone    : " CONTACT_PHONE "\n"
           "\n";
}

void expectRequests(const FakeDaemon &daemon, const std::vector<std::string> &expected) {
    std::vector<std::string> got = daemon.requests();
    // A wrong count leaves this function at once, so the loop never reads past the end of `got`;
    // the calling test itself goes on.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "request " << i;
}

void LiveCommandTest::startDaemon(const std::function<bool(const std::function<void()> &)> &enter) {
    // A suite that has already started its own daemon keeps it.
    if (daemon) return;
    auto make = [this] { daemon = std::make_unique<TestDaemon>(); };
    if (enter) {
        ASSERT_TRUE(enter(make)) << "cannot start the daemon where the test wants it";
    } else {
        make();
    }
    // Catches an `enter` that returned true without calling `make`.
    ASSERT_TRUE(daemon);
    if (!daemon->vhciOk()) GTEST_SKIP() << "vhci_hcd stand-in unavailable: " << daemon->vhci().why();
    ASSERT_TRUE(daemon->started()) << daemon->err();
}

bool LiveCommandTest::waitStatus(const std::string &text, double timeout_s, std::string *table) {
    std::string last;
    bool found = waitFor(
        [&] {
            last = run({"status"}).out;
            return last.find(text) != std::string::npos;
        },
        timeout_s);
    // The last table is handed out after a time-out too, for use in a failure message.
    if (table != nullptr) *table = last;
    return found;
}

std::string padded(const std::string &text, size_t width) {
    // "ab" at width 4 gets two blanks; longer text is not cut, and the comparison keeps the
    // subtraction from wrapping below zero.
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}
