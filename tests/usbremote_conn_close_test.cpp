// Closing connections against the simulated USB server and the vhci_hcd stand-in: the
// thread is cancelled wherever it is, its cleanup detaches the port and closes both
// sockets, and a closed connection that had reached the attach gets its power reset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <thread>

#include "conn_fixture.h"
#include "log_capture.h"
#include "process.h"
#include "utils.h"

namespace {

using Clock = std::chrono::steady_clock;

class CloseTest : public SimConnTest {
protected:
    void SetUp() override {
        SimConnTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        sim->command("release-on-close on");
    }
    int addAt(const char *port_text, const char *owner = "") {
        SimDevice d;
        d.port = port_text;
        d.bus = 1;
        d.dev = next_dev++;
        d.owner = owner;
        return addDevice(d);
    }
    int next_dev = 2;
    // Live connections the simulator still has open.
    size_t simConnections() { return sim->command("connections").size(); }
};

// Closing a working connection with a power-reset time: the thread ends, its port is
// detached, both sockets close, and the server power-cycles the first path level over a
// new short connection (also for a device behind a hub). The slot keeps its state.
struct ResetCase {
    const char *name;
    const char *port_text;
    std::vector<uint8_t> path;
    const char *fault;       // simulator fault for the reset connection, nullptr none
    const char *server_line; // what the server sees, nullptr: no reset arrives
    const char *message;     // ERR logged, nullptr none
};
void PrintTo(const ResetCase &c, std::ostream *os) { *os << c.name; }

class CloseResetTest : public CloseTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(CloseResetTest, WorkingConnection) {
    const ResetCase &c = GetParam();
    addAt(c.port_text);
    LogCapture log;
    int fds = openDescriptorCount();
    plugAndWork(c.path, 0);
    ASSERT_EQ(simConnections(), 2u);
    if (c.fault) sim->fault(c.fault);
    EXPECT_EQ(usbremote_conn_close(sim->ip(), c.path.data(), static_cast<uint8_t>(c.path.size()),
                                   900),
              0);
    SlotView v = slotView(0);
    EXPECT_EQ(v.in_use, 0);
    EXPECT_EQ(v.vhci_port, -1);
    EXPECT_EQ(v.info.state, CONN_STATE_WORKING);
    ASSERT_EQ(vhci->detaches().size(), 1u);
    EXPECT_EQ(vhci->detaches()[0].port, 0);
    EXPECT_EQ(vhci->heldSocket(0), -1);
    if (c.server_line) {
        ASSERT_TRUE(waitSim("RESET conn=", 1, 3));
        std::string line = sim->logLines("RESET conn=")[0];
        EXPECT_NE(line.find(c.server_line), std::string::npos) << line;
        EXPECT_EQ(simCount("VERSION conn="), 0u) << "a version exchange preceded the reset";
    } else {
        EXPECT_EQ(simCount("RESET conn="), 0u);
    }
    if (c.message) {
        EXPECT_EQ(log.count(c.message), 1u) << log.text();
    }
    EXPECT_TRUE(waitFor([&] { return simConnections() == 0; }, 3)) << "a socket stayed open";
    EXPECT_EQ(openDescriptorCount(), fds) << "descriptors left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Reset, CloseResetTest,
    ::testing::Values(
        ResetCase{"RootPort", "1", {1}, nullptr, "port=1 wait=900", nullptr},
        ResetCase{"BehindAHub", "2.3", {2, 3}, nullptr, "port=2 wait=900", nullptr},
        ResetCase{"Refused", "1", {1}, "ack reset 2", "port=1 wait=900",
                  "ERR: Failed to do port reset for port 1"},
        ResetCase{"ServerUnreachable", "1", {1}, "refuse-connections on", nullptr,
                  "ERR: Connect to usb server failed"}),
    [](const auto &info) { return std::string(info.param.name); });

// Two working connections of one server closed with one set of reset deadlines: the two
// resets share the server's deadline, so a server that does not answer holds the closes up
// once (about the 1.5 s span here), not once per reset. Past the deadline the second reset
// fails at once; both connections are closed all the same.
struct DeadlineCase {
    const char *name;
    bool stalled;           // connects never complete (else: accepted, never answered)
    size_t connect_failed;  // ERR "Connect to usb server failed" lines
    size_t reset_failed;    // ERR "Failed to do port reset for port 1" lines
    size_t resets_seen;     // resets that reach the server
};
void PrintTo(const DeadlineCase &c, std::ostream *os) { *os << c.name; }

class CloseDeadlineTest : public CloseTest, public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(CloseDeadlineTest, ResetsToOneServerShareOneDeadline) {
    const DeadlineCase &c = GetParam();
    addAt("1");
    addAt("2");
    plugAndWork({1}, 0, 0);
    plugAndWork({2}, 0, 1);
    std::unique_ptr<StalledListener> stall;
    if (c.stalled) {
        sim->fault("refuse-connections on");
        stall = std::make_unique<StalledListener>(sim->ip(), sim->port());
        ASSERT_TRUE(stall->ok()) << "could not take over the server's port";
    } else {
        sim->fault("silent on");
    }
    LogCapture log;
    const auto span = std::chrono::milliseconds(1500);
    usbremote_reset_deadlines deadlines(span);
    auto t = Clock::now();
    for (uint8_t port : {1, 2}) {
        const uint8_t path[1] = {port};
        EXPECT_EQ(usbremote_conn_close(sim->ip(), path, 1, 900, &deadlines), 0);
    }
    double took = secondsSince(t);
    EXPECT_GE(took, 1.4) << "the deadline was cut short";
    EXPECT_LT(took, 2.5) << "each reset had a deadline of its own";
    EXPECT_EQ(log.count("ERR: Connect to usb server failed"), c.connect_failed) << log.text();
    EXPECT_EQ(log.count("ERR: Failed to do port reset for port 1"), c.reset_failed)
        << log.text();
    EXPECT_EQ(simCount("name=RESET"), c.resets_seen);
    EXPECT_EQ(slotView(0).in_use, 0);
    EXPECT_EQ(slotView(1).in_use, 0);
    EXPECT_EQ(vhci->detaches().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Server, CloseDeadlineTest,
    ::testing::Values(
        DeadlineCase{"ConnectsNeverComplete", true, 2, 0, 0},
        // The first reset waits for its answer until the deadline; the second is not sent.
        DeadlineCase{"NeverAnswers", false, 1, 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// Without a reset time, and for a connection that never reached the attach, no reset.
TEST_F(CloseTest, NoResetWithoutResetTimeOrBeforeTheAttach) {
    addAt("1");
    addAt("2", "10.0.0.9"); // held elsewhere: its connection stays in state 2
    plugAndWork({1});
    const uint8_t held[1] = {2};
    ASSERT_EQ(usbremote_conn_new(sim->ip(), sim->port(), held, 1, 0), 0);
    ASSERT_TRUE(waitLastError(1, "Occupied", 5));
    const uint8_t one[1] = {1};
    EXPECT_EQ(usbremote_conn_close(sim->ip(), one, 1, 0), 0);
    EXPECT_EQ(usbremote_conn_close(sim->ip(), held, 1, 900), 0);
    EXPECT_EQ(simCount("RESET conn="), 0u);
}

// A thread waiting for a bus change is cancelled at once, not after the 30 s wait.
TEST_F(CloseTest, CancelledDuringTheBusWait) {
    addAt("1", "10.0.0.9");
    int fds = openDescriptorCount();
    const uint8_t path[1] = {1};
    ASSERT_EQ(usbremote_conn_new(sim->ip(), sim->port(), path, 1, 0), 0);
    ASSERT_TRUE(waitSim("WAIT conn=", 1, 5));
    auto t = Clock::now();
    EXPECT_EQ(usbremote_conn_close(sim->ip(), path, 1, 0), 0);
    EXPECT_LT(secondsSince(t), 1.0);
    SlotView v = slotView(0);
    EXPECT_EQ(v.in_use, 0);
    EXPECT_EQ(v.info.state, CONN_STATE_CONNECTING);
    EXPECT_STREQ(v.info.last_error, "Occupied");
    EXPECT_TRUE(waitFor([&] { return simConnections() == 0; }, 3)) << "a socket stayed open";
    EXPECT_EQ(openDescriptorCount(), fds);
    EXPECT_EQ(vhci->detaches().size(), 0u);
}

// A thread in its pause after a failed attempt (the server refused the plug) ends at once
// when closed: nothing is left to pause for. The close logs nothing and leaves the state
// the failure set.
TEST_F(CloseTest, CancelledDuringThePause) {
    addAt("1");
    sim->fault("ack plug 2");
    const uint8_t path[1] = {1};
    ASSERT_EQ(usbremote_conn_new(sim->ip(), sim->port(), path, 1, 0), 0);
    ASSERT_TRUE(waitLastError(0, "Get error on plug from server", 5));
    LogCapture log;
    auto t = Clock::now();
    EXPECT_EQ(usbremote_conn_close(sim->ip(), path, 1, 0), 0);
    EXPECT_LT(secondsSince(t), 1.5) << "the close waited out the 3 s pause";
    EXPECT_EQ(log.count("ERR:"), 0u) << log.text();
    EXPECT_EQ(log.count("WARN:"), 0u) << log.text();
    EXPECT_EQ(slotView(0).in_use, 0);
    EXPECT_TRUE(waitFor([&] { return simConnections() == 0; }, 3)) << "a socket stayed open";
}

// A working connection whose server takes 0.4 s for every answer spends most of each tick
// inside an exchange. Closed there, the thread ends in the exchange: the closed
// connection logs no error or warning (no failed receive, no rebuilt control connection)
// and its cleanup still detaches the port and closes both sockets.
TEST_F(CloseTest, QuietInTheMiddleOfASlowExchange) {
    addAt("1");
    int fds = openDescriptorCount();
    plugAndWork({1});
    sim->fault("answer-delay 400");
    // The next tick asks for the port configuration, then for the device list.
    size_t asked = simCount("name=INFO");
    ASSERT_TRUE(waitSim("name=INFO", asked + 1, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        LogCapture log;
        const uint8_t path[1] = {1};
        EXPECT_EQ(usbremote_conn_close(sim->ip(), path, 1, 0), 0);
        EXPECT_EQ(log.count("ERR:"), 0u) << log.text();
        EXPECT_EQ(log.count("WARN:"), 0u) << log.text();
    }
    SlotView v = slotView(0);
    EXPECT_EQ(v.in_use, 0);
    EXPECT_EQ(v.vhci_port, -1);
    EXPECT_EQ(v.info.state, CONN_STATE_WORKING);
    EXPECT_EQ(vhci->detaches().size(), 1u);
    EXPECT_TRUE(waitFor([&] { return simConnections() == 0; }, 3)) << "a socket stayed open";
    EXPECT_EQ(openDescriptorCount(), fds) << "descriptors left behind";
}

// The power reset after a close is made by the command server, which may itself be
// cancelled while it waits for the server's answer: the reset connection is closed then
// too.
struct ResetCloser {
    uint32_t ip;
    uint8_t path[1];
};
void *closeWithReset(void *arg) {
    auto *c = static_cast<ResetCloser *>(arg);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    usbremote_conn_close(c->ip, c->path, 1, 900);
    return nullptr;
}

TEST_F(CloseTest, ResetConnectionClosedWhenTheCloserIsCancelled) {
    addAt("1");
    int fds = openDescriptorCount();
    plugAndWork({1});
    sim->fault("silent on"); // the reset is never answered
    ResetCloser closer{sim->ip(), {1}};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, closeWithReset, &closer), 0);
    // Within the reset connection's 2 s receive time-out.
    bool asked = waitSim("name=RESET", 1, 5);
    pthread_cancel(t);
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    ASSERT_EQ(pthread_timedjoin_np(t, nullptr, &deadline), 0);
    ASSERT_TRUE(asked) << "no reset arrived";
    EXPECT_EQ(slotView(0).in_use, 0);
    EXPECT_TRUE(waitFor([&] { return simConnections() == 0; }, 3))
        << "the reset connection stayed open";
    EXPECT_EQ(openDescriptorCount(), fds) << "descriptors left behind";
}

// The closer is the command server, which the daemon's stop cancels. Cancelled while it
// waits for the connection thread to end (here a detach that takes a second), it still
// waits: that thread's cleanup marks the slot free before the thread has ended, so
// close-all would pass over a thread left unjoined. The cancellation is acted on after
// the join: at the closer's next cancellation point, or, with a reset time, in the reset
// conversation, which then never reaches the server.
struct JoinCloser {
    uint32_t ip;
    uint8_t path[1];
    uint32_t reset_ms;
    std::atomic<bool> returned{false};
};
void *closeThenTestCancel(void *arg) {
    auto *c = static_cast<JoinCloser *>(arg);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    usbremote_conn_close(c->ip, c->path, 1, c->reset_ms);
    c->returned = true;
    pthread_testcancel();
    return nullptr;
}

class CloseCancelledInTheJoinTest : public CloseTest,
                                    public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CloseCancelledInTheJoinTest, JoinsTheConnectionThreadAllTheSame) {
    const uint32_t reset_ms = GetParam();
    addAt("1");
    int fds = openDescriptorCount();
    plugAndWork({1});
    std::atomic<bool> detaching{false};
    vhci->onDetach([&](const VhciStandin::Detach &) {
        detaching = true;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    JoinCloser closer{sim->ip(), {1}, reset_ms};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, closeThenTestCancel, &closer), 0);
    bool seen = waitFor([&] { return detaching.load(); }, 5);
    pthread_cancel(t);
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    void *result = nullptr;
    ASSERT_EQ(pthread_timedjoin_np(t, &result, &deadline), 0);
    // Read at once: the connection thread must have ended before the closer did.
    int32_t in_use = usbremote_conn_slots[0].in_use;
    vhci->onDetach(nullptr);
    ASSERT_TRUE(seen) << "the connection thread never detached";
    EXPECT_EQ(in_use, 0) << "the closer ended before the connection thread: never joined";
    EXPECT_EQ(result, PTHREAD_CANCELED) << "the cancellation was lost";
    EXPECT_EQ(closer.returned.load(), reset_ms == 0);
    EXPECT_EQ(simCount("RESET conn="), 0u) << "a reset was sent after the cancellation";
    EXPECT_TRUE(waitFor([&] { return simConnections() == 0; }, 3)) << "a socket stayed open";
    EXPECT_EQ(openDescriptorCount(), fds) << "descriptors left behind";
    // The slot serves a new connection.
    plugAndWork({1});
}

INSTANTIATE_TEST_SUITE_P(ResetTime, CloseCancelledInTheJoinTest, ::testing::Values(0u, 900u),
                         [](const auto &info) {
                             return info.param == 0 ? std::string("NoReset")
                                                    : std::string("WithReset");
                         });

// Close-all tells every thread before it waits for any: threads in their pauses end
// together, not one pause after another.
TEST_F(CloseTest, CloseAllEndsPausingThreadsTogether) {
    sim->fault("ack plug 2");
    const int n = 4;
    for (int i = 0; i < n; i++) addAt(std::to_string(i + 1).c_str());
    int fds = openDescriptorCount();
    for (int i = 0; i < n; i++) {
        const uint8_t path[1] = {static_cast<uint8_t>(i + 1)};
        ASSERT_EQ(usbremote_conn_new(sim->ip(), sim->port(), path, 1, 0), 0);
    }
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(waitLastError(i, "Get error on plug from server", 5)) << "slot " << i + 1;
    auto t = Clock::now();
    usbremote_conn_close_all(nullptr);
    EXPECT_LT(secondsSince(t), 2.0) << "close-all waited out pauses one after another";
    for (int i = 0; i < 8; i++) EXPECT_EQ(slotView(i).in_use, 0) << "slot " << i + 1;
    EXPECT_TRUE(waitFor([&] { return simConnections() == 0; }, 3)) << "a socket stayed open";
    EXPECT_EQ(openDescriptorCount(), fds) << "descriptors left behind";
}

// A thread in the middle of its plug exchange holds its slot lock; a close, a close-all
// and a snapshot reach it all the same at once. The thread ends in the exchange's wait:
// its cleanup releases the lock, closes both sockets and detaches nothing, and the
// connection leaves no failure behind (state 3, no error). The server here never answers,
// or answers the plug only after 5.9 s (inside the data connection's 6 s).
struct ExchangeCase {
    const char *name;
    const char *fault;
    const char *asked; // the request the thread waits to be answered
    bool all;          // close-all instead of close
};
void PrintTo(const ExchangeCase &c, std::ostream *os) { *os << c.name; }

class CloseInExchangeTest : public CloseTest, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(CloseInExchangeTest, EndsTheThreadAtOnce) {
    const ExchangeCase &c = GetParam();
    addAt("1");
    sim->fault(c.fault);
    LogCapture log;
    int fds = openDescriptorCount();
    const uint8_t path[1] = {1};
    ASSERT_EQ(usbremote_conn_new(sim->ip(), sim->port(), path, 1, 0), 0);
    ASSERT_TRUE(waitSim(c.asked, 1, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int value = -1;
    sem_getvalue(&usbremote_conn_slots[0].lock, &value);
    ASSERT_EQ(value, 0) << "the thread does not hold its lock during the plug exchange";
    auto t = Clock::now();
    auto list = snapshot();
    EXPECT_LT(secondsSince(t), 0.5) << "the snapshot waited for the exchange";
    EXPECT_EQ(list[0].state, CONN_STATE_GET_REMOTE_DEVICE);
    t = Clock::now();
    if (c.all)
        usbremote_conn_close_all(nullptr);
    else
        EXPECT_EQ(usbremote_conn_close(sim->ip(), path, 1, 0), 0);
    EXPECT_LT(secondsSince(t), 1.0) << "the close waited for the exchange";
    SlotView v = slotView(0); // the lock is free again
    EXPECT_EQ(v.in_use, 0);
    EXPECT_EQ(v.info.state, CONN_STATE_GET_REMOTE_DEVICE);
    EXPECT_STREQ(v.info.last_error, "");
    EXPECT_EQ(log.count("ERR:"), 0u) << log.text();
    EXPECT_EQ(vhci->attaches().size(), 0u);
    EXPECT_EQ(vhci->detaches().size(), 0u);
    EXPECT_TRUE(waitFor([&] { return simConnections() == 0; }, 3));
    EXPECT_EQ(openDescriptorCount(), fds);
    // The slot serves a new connection.
    sim->clearFaults();
    plugAndWork({1});
}

INSTANTIATE_TEST_SUITE_P(
    Server, CloseInExchangeTest,
    ::testing::Values(ExchangeCase{"Silent", "silent on", "name=INFO", false},
                      ExchangeCase{"SlowPlugAnswer", "answer-delay 5900 plug", "name=PLUG", false},
                      ExchangeCase{"SlowPlugAnswerCloseAll", "answer-delay 5900 plug",
                                   "name=PLUG", true}),
    [](const auto &info) { return std::string(info.param.name); });

// Close-all at shutdown: working connections and one between attempts all end, every port
// is detached and every descriptor closed.
TEST_F(CloseTest, CloseAllLeavesNothingBehind) {
    addAt("1");
    addAt("2");
    addAt("3", "10.0.0.9");
    LogCapture log;
    int fds = openDescriptorCount();
    plugAndWork({1}, 0, 0);
    plugAndWork({2}, 500, 1);
    const uint8_t held[1] = {3};
    ASSERT_EQ(usbremote_conn_new(sim->ip(), sim->port(), held, 1, 0), 0);
    ASSERT_TRUE(waitSim("WAIT conn=", 1, 5));
    usbremote_conn_close_all(nullptr);
    for (int i = 0; i < 8; i++) EXPECT_EQ(slotView(i).in_use, 0) << "slot " << i + 1;
    EXPECT_EQ(vhci->detaches().size(), 2u);
    EXPECT_EQ(simCount("RESET conn="), 0u);
    EXPECT_TRUE(waitFor([&] { return simConnections() == 0; }, 3)) << "a socket stayed open";
    EXPECT_EQ(openDescriptorCount(), fds) << "descriptors left behind";
    auto list = snapshot();
    for (int i = 0; i < 8; i++) EXPECT_EQ(list[i].state, 0);
}

} // namespace
