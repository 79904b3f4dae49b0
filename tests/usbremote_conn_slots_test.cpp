// Connection slots driven directly: creating, snapshots, closing by address and path,
// close-all and the slot limit. The connections here point at a loopback port that refuses
// every connection, so their threads keep failing their attempts (state 2) until closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <thread>
#include <unistd.h>

#include "conn_fixture.h"
#include "log_capture.h"
#include "process.h"
#include "utils.h"

namespace {

const uint32_t kServer = loopbackAddress("127.0.0.1");

class SlotTest : public ConnTest {
protected:
    RefusingPort dead;

    // Creates a connection to the refusing port; expects success.
    void create(std::vector<uint8_t> path, uint32_t server = kServer) {
        ASSERT_EQ(usbremote_conn_new(server, dead.port(), path.data(),
                                     static_cast<uint8_t>(path.size()), 0),
                  0);
    }
};

TEST_F(SlotTest, IdleSnapshotHoldsOnlyTheIds) {
    auto list = snapshot();
    ASSERT_EQ(list.size(), 8u);
    for (int i = 0; i < 8; i++) {
        usbremote_conn_info expected{};
        expected.id = static_cast<uint16_t>(i + 1);
        EXPECT_EQ(memcmp(&list[i], &expected, sizeof(expected)), 0) << "slot " << i + 1;
    }
}

TEST_F(SlotTest, StateNamesTable) {
    const char *texts[] = {"Free",
                           "Initializing",
                           "Connecting to usb server",
                           "Get remote connection to usb device",
                           "Attach usb device to local vhci driver",
                           "Working"};
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(usbremote_conn_state_names[i].state, static_cast<uint64_t>(i));
        EXPECT_STREQ(usbremote_conn_state_names[i].name, texts[i]);
    }
}

// A create hands the slot to its thread; a snapshot right after it waits for the hand-over
// and shows the slot in use. A refused server leaves it between attempts in state 2.
TEST_F(SlotTest, CreateFillsTheSlotAndTheThreadTakesItOver) {
    LogCapture log;
    int before = openDescriptorCount();
    create({2, 1});
    auto list = snapshot();
    EXPECT_GE(list[0].state, CONN_STATE_INITIALIZING);
    EXPECT_EQ(list[0].ip, kServer);
    EXPECT_EQ(list[0].port, dead.port());
    const uint8_t path[5] = {2, 1, 0, 0, 0};
    EXPECT_EQ(memcmp(list[0].path, path, 5), 0);
    EXPECT_EQ(list[1].state, 0);

    ASSERT_TRUE(waitLastError(0, "Connect to usb server failed", 5));
    EXPECT_EQ(slotView(0).info.state, CONN_STATE_CONNECTING);
    EXPECT_EQ(slotView(0).vhci_port, -1);
    EXPECT_TRUE(log.waitFor("ERR: Could not connect to usbserver", 1, 5));

    // Closed: the thread is gone, the slot free but still holding its last connection.
    EXPECT_EQ(usbremote_conn_close(kServer, path, 2, 0), 0);
    SlotView v = slotView(0);
    EXPECT_EQ(v.in_use, 0);
    EXPECT_EQ(v.info.state, CONN_STATE_CONNECTING);
    EXPECT_EQ(v.info.ip, kServer);
    EXPECT_EQ(v.vhci_port, -1);
    list = snapshot();
    usbremote_conn_info zero{};
    zero.id = 1;
    EXPECT_EQ(memcmp(&list[0], &zero, sizeof(zero)), 0);
    EXPECT_EQ(openDescriptorCount(), before) << "descriptors left behind";
}

TEST_F(SlotTest, NinthCreateIsRefusedAndChangesNothing) {
    for (uint8_t i = 1; i <= 8; i++) create({i});
    auto before = snapshot();
    LogCapture log;
    const uint8_t path[1] = {9};
    EXPECT_EQ(usbremote_conn_new(kServer, dead.port(), path, 1, 0), 1);
    EXPECT_EQ(log.count("ERR: No more free thread for connection! Only 8 connections to remote "
                        "usbdevicesare allowed!"),
              1u);
    auto after = snapshot();
    for (int i = 0; i < 8; i++) {
        EXPECT_NE(after[i].state, 0) << "slot " << i + 1;
        EXPECT_EQ(after[i].path[0], i + 1);
    }
    int fds = openDescriptorCount();
    usbremote_conn_close_all(nullptr);
    for (int i = 0; i < 8; i++) EXPECT_EQ(slotView(i).in_use, 0) << "slot " << i + 1;
    // Each thread held at most its data socket between attempts.
    EXPECT_LE(openDescriptorCount(), fds);
    EXPECT_EQ(snapshot()[3].state, 0);
}

// Pass 1 of the search never waits: a slot whose lock is held elsewhere does not delay a
// create that another slot can take.
TEST_F(SlotTest, HeldLockDoesNotDelayCreateInAnotherSlot) {
    ASSERT_EQ(sem_trywait(&usbremote_conn_slots[0].lock), 0);
    auto start = std::chrono::steady_clock::now();
    const uint8_t path[1] = {4};
    int rc = usbremote_conn_new(kServer, dead.port(), path, 1, 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sem_post(&usbremote_conn_slots[0].lock);
    EXPECT_EQ(rc, 0);
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(slotView(0).in_use, 0);
    EXPECT_TRUE(waitFor([] { return slotView(1).in_use == 1; }, 2));
    EXPECT_EQ(slotView(1).info.path[0], 4);
}

// A slot in use is no candidate for a new connection: its lock, held for as long as a
// thread's plug exchange lasts, delays neither the refusal of a ninth connection nor a
// power-cycle request for a port that no connection holds.
TEST_F(SlotTest, LockHeldForAPlugExchangeDelaysNeitherCreateNorNotify) {
    for (uint8_t i = 1; i <= 8; i++) create({i});
    ASSERT_TRUE(waitFor(
        [] {
            for (int i = 0; i < 8; i++)
                if (slotView(i).in_use != 1) return false;
            return true;
        },
        2));
    // Held as a thread in its plug exchange holds it; given back after 4 s at the latest,
    // so that a search that waits for it ends too.
    ASSERT_EQ(sem_wait(&usbremote_conn_slots[2].lock), 0);
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::seconds(4));
        sem_post(&usbremote_conn_slots[2].lock);
    });
    auto start = std::chrono::steady_clock::now();
    const uint8_t path[1] = {9};
    int created = usbremote_conn_new(kServer, dead.port(), path, 1, 0);
    double create_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    int notified = usbremote_conn_notify_thread_by_vhciport(5, USBREMOTE_NOTIFY_PORT_POWER_RESET);
    double notify_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    release.join();
    EXPECT_EQ(created, 1);
    EXPECT_LT(create_s, 1.0) << "the create waited for a slot in use";
    EXPECT_EQ(notified, 1);
    EXPECT_LT(notify_s, 1.0) << "the notification waited for a slot in its exchange";
}

// Matching by address and path: the first d bytes equal and the slot's path ends there;
// depth 0 matches only an empty path; a depth above 5 counts as 5; the first matching slot
// decides, even when it is free and a later one with the same path is in use.
TEST_F(SlotTest, CloseMatchesAddressAndPath) {
    const uint32_t other = loopbackAddress("127.0.0.2");
    create({1, 3});          // slot 1
    create({1, 3, 2});       // slot 2
    create({});              // slot 3
    create({1, 2, 3, 4, 5}); // slot 4
    create({1, 3}, other);   // slot 5
    create({1, 3});          // slot 6: same as slot 1
    verbose_mode = 1;
    LogCapture log;

    struct Case {
        uint32_t ip;
        std::vector<uint8_t> path; // the bytes passed
        uint8_t depth;
        int result;
        int freed; // slot index that the close frees, -1 none
    } cases[] = {
        {kServer, {1, 3, 9}, 2, 0, 0},    // depth 2 compares 1.3 only; 1.3.2 does not match
        {kServer, {1, 3}, 2, 1, -1},      // slot 1 matches first and is free; slot 6 stays
        {kServer, {}, 0, 0, 2},           // the empty path
        {kServer, {1, 2, 3, 4, 5}, 7, 0, 3},
        {kServer, {1, 3, 2}, 3, 0, 1},
        {kServer, {7}, 1, -1, -1},        // no slot matches
        {other, {1, 3}, 2, 0, 4},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes = c.path;
        bytes.resize(5, 0);
        std::vector<int32_t> in_use_before;
        for (int i = 0; i < 8; i++) in_use_before.push_back(slotView(i).in_use);
        EXPECT_EQ(usbremote_conn_close(c.ip, bytes.data(), c.depth, 0), c.result)
            << "depth " << int(c.depth);
        for (int i = 0; i < 8; i++) {
            int32_t expected = i == c.freed ? 0 : in_use_before[i];
            EXPECT_EQ(slotView(i).in_use, expected) << "slot " << i + 1 << " depth " << int(c.depth);
        }
    }
    EXPECT_EQ(slotView(5).in_use, 1);
    EXPECT_GE(log.count("INFO: port not match"), 1u);
    EXPECT_GE(log.count("INFO: Cancel thread"), 5u);
    EXPECT_GE(log.count("INFO: Wait for exit thread"), 5u);
}

// A connection in state 2 or 3 gets no power reset on close, whatever the reset time.
TEST_F(SlotTest, CloseWithResetTimeOfConnectingConnectionResetsNothing) {
    create({1});
    ASSERT_TRUE(waitLastError(0, "Connect to usb server failed", 5));
    LogCapture log;
    const uint8_t path[5] = {1};
    EXPECT_EQ(usbremote_conn_close(kServer, path, 1, 500), 0);
    EXPECT_EQ(log.count("Connect to usb server failed"), 0u);
    EXPECT_EQ(log.count("Failed to do port reset"), 0u);
}

TEST_F(SlotTest, NotifyFindsNoConnectionWithoutAnAttachedPort) {
    create({1});
    ASSERT_TRUE(waitFor([] { return slotView(0).in_use == 1; }, 2));
    EXPECT_EQ(usbremote_conn_notify_thread_by_vhciport(0, USBREMOTE_NOTIFY_PORT_POWER_RESET), 1);
    EXPECT_EQ(slotView(0).reset_requested, 0);
}

// A thread with cancellation enabled (as the command server runs) that is cancelled while
// it holds a slot lock and logs must not leave the lock taken: close-all would wait for it
// for ever. Here its log write blocks on a full pipe while it holds the lock.
struct CloseArgs {
    uint32_t ip;
    int result = 0;
};

void *closeWithCancellationEnabled(void *arg) {
    auto *a = static_cast<CloseArgs *>(arg);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    const uint8_t other[5] = {9};
    a->result = usbremote_conn_close(a->ip, other, 1, 0);
    pthread_testcancel();
    return nullptr;
}

TEST_F(SlotTest, LockHolderIsNotCancelledWhileItLogs) {
    create({1});
    ASSERT_TRUE(waitFor([] { return slotView(0).in_use == 1; }, 2));
    verbose_mode = 1;

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    fcntl(pipefd[1], F_SETFL, O_NONBLOCK);
    char fill[4096] = {};
    while (write(pipefd[1], fill, sizeof(fill)) > 0) {
    }
    fcntl(pipefd[1], F_SETFL, 0);
    fflush(stderr);
    int saved = dup(2);
    dup2(pipefd[1], 2);

    CloseArgs args{kServer};
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, closeWithCancellationEnabled, &args), 0);
    // The close now waits in its "port not match" message with slot 1 locked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pthread_cancel(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread drain([&] {
        char buf[4096];
        for (int i = 0; i < 100; i++)
            if (read(pipefd[0], buf, sizeof(buf)) <= 0) break;
    });
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    int joined = pthread_timedjoin_np(t, nullptr, &deadline);
    dup2(saved, 2);
    close(saved);
    close(pipefd[1]);
    drain.join();
    close(pipefd[0]);
    ASSERT_EQ(joined, 0);
    EXPECT_EQ(args.result, -1) << "the close was cut short";

    // A lock is left taken when it cannot be had for a while: the slot's own thread takes
    // it for a moment now and then, so one sample of its value would not tell.
    for (auto &slot : usbremote_conn_slots) {
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 2;
        bool free = sem_timedwait(&slot.lock, &until) == 0;
        EXPECT_TRUE(free) << "slot " << slot.info.id << " lock left taken";
        sem_post(&slot.lock); // given back, or freed so that the close-all at the end can finish
    }
}

// A wait for a slot lock that a signal interrupts is resumed: no lock is released that was
// not taken, and the search goes on as usual (here the power-cycle notification's second
// pass, which waits for a slot whose lock is held).
TEST_F(SlotTest, InterruptedLockWaitIsResumed) {
    create({1});
    ASSERT_TRUE(waitFor([] { return slotView(0).in_use == 1; }, 2));
    struct sigaction sa = {}, old = {};
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, &old); // no SA_RESTART, as the daemon installs its handler
    ASSERT_EQ(sem_wait(&usbremote_conn_slots[0].lock), 0);
    // A candidate for the notification: a connection on the port asked for. The port holds
    // no device, so the search finds nothing once it has the lock.
    usbremote_conn_slots[0].vhci_port = 5;
    std::atomic<int> rc{-2};
    std::thread notify([&] {
        rc = usbremote_conn_notify_thread_by_vhciport(5, USBREMOTE_NOTIFY_PORT_POWER_RESET);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rc.load(), -2) << "the second pass did not wait for the held lock";
    pthread_kill(notify.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rc.load(), -2) << "the interrupted wait was not resumed";
    sem_post(&usbremote_conn_slots[0].lock);
    notify.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(rc.load(), 1);
    int value = -1;
    sem_getvalue(&usbremote_conn_slots[0].lock, &value);
    EXPECT_LE(value, 1) << "a lock was released that was not taken";
}

} // namespace
