// A scripted stand-in for the daemon's side of the local control socket, for testing the
// user commands without a daemon: it listens at the command socket below a test root,
// records every request it receives and answers each with bytes the test wrote by hand.
// The wire helpers of wire_bytes.h build those bytes from the packet layouts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "process.h"
#include "wire_bytes.h"

class FakeDaemon {
public:
    // Called for each request with its index (from 0 over the whole run) and its bytes
    // (header included); returns the bytes to send back (any number of packets, possibly
    // none), or nullopt to close the client's connection without an answer.
    using Responder =
        std::function<std::optional<std::string>(int index, const std::string &request)>;

    // Listens at <root>/tmp/.kv-usb-porthauler-client.socket (the path the test variant
    // uses with KVP_TEST_ROOT=root) and serves clients one after another. With
    // `close_after_answer` each client's connection is closed after its first answer.
    FakeDaemon(const std::string &root, Responder responder, bool close_after_answer = false);
    // A daemon that answers every request with the same bytes.
    FakeDaemon(const std::string &root, std::string answer, bool close_after_answer = false);
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon &) = delete;
    FakeDaemon &operator=(const FakeDaemon &) = delete;

    // The requests received so far, in order, header included.
    std::vector<std::string> requests() const;

private:
    void serve();
    void serveClient(int fd);

    Responder responder_;
    bool close_after_answer_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Runs the test variant of the program with `args` and KVP_TEST_ROOT=root.
ProcResult runCommand(const std::string &root, const std::vector<std::string> &args,
                      double timeout_s = 30.0);

// The help text of a user command: the banner, an empty line, "Help for
// 'kv-usb-porthauler-test <usage>'", the description, `body` (the lines after the
// description, each with its line end), then an empty line, the contact block and an
// empty line.
std::string expectedHelp(const std::string &usage, const std::string &description,
                         const std::string &body);

// `text` padded with blanks to `width` characters, as "%-<width>s" prints it.
std::string padded(const std::string &text, size_t width);

// Base fixture of the user command tests: a fresh test root, and the command run in it.
class UserCommandTest : public ::testing::Test {
protected:
    TestRoot root;
    ProcResult run(const std::vector<std::string> &args) { return runCommand(root.dir(), args); }
};

// Expects the fake daemon to have received exactly `expected`, in order.
void expectRequests(const FakeDaemon &daemon, const std::vector<std::string> &expected);

// Base fixture of the user command tests against a running test daemon (with the vhci_hcd
// stand-in, so devices can reach the Working state). The daemon starts in SetUp unless the
// test suite calls startDaemon itself; a test skips when the stand-in cannot run here.
class LiveCommandTest : public ::testing::Test {
protected:
    void SetUp() override { startDaemon(); }
    // Starts the daemon from a thread prepared by `enter` (for example one that joined
    // a network namespace), or from this thread when `enter` is empty.
    void startDaemon(const std::function<bool(const std::function<void()> &)> &enter = {});
    ProcResult run(const std::vector<std::string> &args, double timeout_s = 30.0) {
        return daemon->run(args, timeout_s);
    }
    // Polls the status table (bounded) until it contains `text`; *table gets the last one.
    bool waitStatus(const std::string &text, double timeout_s, std::string *table = nullptr);

    std::unique_ptr<TestDaemon> daemon;
};
