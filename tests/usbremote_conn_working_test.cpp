// The working state of a connection against the simulated USB server and the vhci_hcd
// stand-in: the control connection, the device's status at the server, the port status,
// the keep-alive, and power-cycle requests from the kernel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>

#include "conn_fixture.h"
#include "log_capture.h"
#include "process.h"
#include "utils.h"
#include "utils/listing.h"

// Found by argument lookup, so it lives beside conn_tick in the global namespace.
void PrintTo(conn_tick v, std::ostream *os) {
    const char *names[] = {"fine", "ctrl_trouble", "device_lost"};
    *os << names[static_cast<int>(v)];
}

namespace {

using Clock = std::chrono::steady_clock;

// A tick's verdict from its findings: what calls for a rebuild comes first, then a device
// the server no longer holds, then the watch of the control connection.
struct VerdictCase {
    conn_tick control; // the watch of the control connection
    int device;        // the device check on it
    bool port_fault;
    bool keepalive_failed;
    conn_tick expected;
};
void PrintTo(const VerdictCase &c, std::ostream *os) {
    *os << "control " << ::testing::PrintToString(c.control) << ", device " << c.device << ", port fault "
        << c.port_fault << ", keep-alive failed " << c.keepalive_failed;
}

TEST(TickVerdict, FollowsTheOrderOfPrecedence) {
    using T = conn_tick;
    const VerdictCase cases[] = {
        {T::fine, USB_DEVICE_HELD, false, false, T::fine},
        {T::ctrl_trouble, USB_DEVICE_HELD, false, false, T::ctrl_trouble},
        {T::fine, USB_DEVICE_NO_CONTACT, false, false, T::ctrl_trouble},
        {T::fine, USB_DEVICE_FREE, false, false, T::device_lost},
        {T::fine, USB_DEVICE_NOT_LISTED, false, false, T::device_lost},
        {T::fine, USB_DEVICE_BAD_PATH, false, false, T::device_lost},
        // A lost device is not rebuilt for: a troubled watch does not save it.
        {T::ctrl_trouble, USB_DEVICE_FREE, false, false, T::device_lost},
        {T::ctrl_trouble, USB_DEVICE_NOT_LISTED, false, false, T::device_lost},
        // A port fault or a failed keep-alive has the rebuild ask about the device anew.
        {T::fine, USB_DEVICE_NOT_LISTED, true, false, T::ctrl_trouble},
        {T::fine, USB_DEVICE_FREE, false, true, T::ctrl_trouble},
        {T::fine, USB_DEVICE_HELD, true, false, T::ctrl_trouble},
        {T::fine, USB_DEVICE_HELD, false, true, T::ctrl_trouble},
        {T::ctrl_trouble, USB_DEVICE_NO_CONTACT, true, true, T::ctrl_trouble},
    };
    for (const VerdictCase &c : cases) {
        EXPECT_EQ(usbremote_conn_tick_verdict(c.control, c.device, c.port_fault,
                                              c.keepalive_failed),
                  c.expected)
            << ::testing::PrintToString(c);
    }
}

// The vhci_hcd port statuses that a working device must not show, as the kernel numbers
// them: 6 in use and 5 not assigned are not, nor 0 (no such port) and unknown values.
TEST(TickVerdict, PortFaults) {
    const bool fault[] = {false, true, true, true, true, false, false, true, false, false};
    for (uint16_t s = 0; s < std::size(fault); s++)
        EXPECT_EQ(usbremote_conn_port_fault(s), fault[s]) << "status " << s;
    EXPECT_FALSE(usbremote_conn_port_fault(0xffff));
}

// A working connection to the device at server port `port_text` ("1": depth 1), the
// server releasing a device when its data connection closes, as a real one does.
class WorkingTest : public SimConnTest {
protected:
    void SetUp() override {
        SimConnTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        sim->command("release-on-close on");
    }
    void work(const char *port_text, std::vector<uint8_t> path, uint32_t reset_wait_ms = 0) {
        SimDevice d;
        d.port = port_text;
        d.bus = 1;
        d.dev = 4;
        addDevice(d);
        plugAndWork(path, reset_wait_ms);
    }
    // A second device, at server port 2, for slot 2.
    void addSecond() {
        SimDevice d;
        d.port = "2";
        d.dev = 5;
        addDevice(d);
    }
    // Two working connections: the device at server port 1 in slot 1, at port 2 in slot 2.
    void workTwo() {
        work("1", {1});
        addSecond();
        plugAndWork({2}, 0, 1);
    }
    // True when the slot stays working for `seconds` (polled).
    bool staysWorking(double seconds) {
        return !waitFor([] { return slotView(0).info.state != CONN_STATE_WORKING; }, seconds);
    }
    int port() { return slotView(0).vhci_port; }
    // Polls until slot 1 works again on a port other than `old_port`.
    bool waitWorkingOnAnotherPort(int old_port, double timeout_s) {
        return waitFor(
            [old_port] {
                SlotView a = slotView(0);
                return a.info.state == CONN_STATE_WORKING && a.vhci_port >= 0 &&
                       a.vhci_port != old_port;
            },
            timeout_s);
    }
    // From now on the port of an attach of device number `dev` stays not yet addressed
    // (5), as the kernel shows a device that does not enumerate: no device id in the line.
    void stayUnaddressed(uint8_t dev) {
        VhciStandin *v = vhci.get();
        v->onAttach([v, dev](const VhciStandin::Attach &a) {
            if (a.error == 0 && (a.devid & 0xff) == dev) v->setPortStatus(a.placedPort, 5);
        });
    }
    static usbremote_conn_close_result closePath(uint32_t ip, uint8_t server_port) {
        const uint8_t path[1] = {server_port};
        return usbremote_conn_close(ip, path, 1, 0);
    }
    // Holds the slot lock until the thread waits for it at the end of a tick (a tick lasts
    // about a second), runs `meanwhile`, releases the lock and lets that tick end. What the
    // test does next lands in the following tick, which spends its first second waiting on
    // the control connection.
    void holdTick(const std::function<void()> &meanwhile) {
        sem_t *lock = &usbremote_conn_slots[0].lock;
        while (sem_wait(lock) != 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        meanwhile();
        sem_post(lock);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
};

// The server closes the control connection: rebuilt in the same tick, still working.
TEST_F(WorkingTest, ControlConnectionClosedByServerIsRebuilt) {
    work("1", {1});
    LogCapture log;
    ASSERT_EQ(sim->closeControlConnections(), 1);
    ASSERT_TRUE(log.waitFor("INFO: Client closed control connection", 1, 5)) << log.text();
    EXPECT_TRUE(staysWorking(2.5));
    EXPECT_EQ(vhci->detaches().size(), 0u);
    // A new control connection beside the data connection.
    auto conns = sim->command("connections");
    int control = 0, data = 0;
    for (const auto &c : conns) {
        if (c.find(" control") != std::string::npos) control++;
        if (c.find(" data ") != std::string::npos) data++;
    }
    EXPECT_EQ(control, 1);
    EXPECT_EQ(data, 1);
}

// The server no longer reports the device as held: back to state 2, the port detached
// after the 3 s pause, and a new series that plugs the device again once it is there.
struct LostCase {
    const char *name;
    bool remove; // removed from the list (else released)
    const char *message;
};
void PrintTo(const LostCase &c, std::ostream *os) { *os << c.name; }

class DeviceLostTest : public WorkingTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(DeviceLostTest, EndsTheWorkingStateAndStartsANewSeries) {
    work("1", {1});
    LogCapture log;
    verbose_mode = 1;
    if (GetParam().remove)
        sim->removeDevice(device);
    else
        sim->release(device);
    ASSERT_TRUE(log.waitFor(GetParam().message, 1, 5)) << log.text();
    auto t = Clock::now();
    EXPECT_TRUE(waitState(0, CONN_STATE_CONNECTING, 2));
    ASSERT_TRUE(vhci->waitDetaches(1, 6));
    EXPECT_GE(secondsSince(t), CONN_RETRY_PAUSE_S - 0.5);
    EXPECT_EQ(vhci->detaches()[0].port, 0);
    // The next attempt is the first of a series.
    EXPECT_TRUE(log.waitFor("INFO: Try reconnect", 1, 1));
    EXPECT_TRUE(log.waitFor("INFO: No connection to usbserver, try to connect...", 1, 3));
    if (GetParam().remove) {
        EXPECT_TRUE(waitLastError(0, "Usb device not found", 5));
        // Between attempts the slot names no port. (A released device is attached again at
        // once, so only a missing one leaves time to look.)
        EXPECT_EQ(slotView(0).vhci_port, -1);
        ASSERT_TRUE(waitSim("WAIT conn=", 1, 5));
        SimDevice d;
        d.port = "1";
        d.dev = 4;
        addDevice(d);
        sim->busChange();
    }
    EXPECT_TRUE(waitState(0, CONN_STATE_WORKING, 5)) << slotView(0).info.last_error;
    EXPECT_EQ(vhci->attaches().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Server, DeviceLostTest,
    ::testing::Values(
        LostCase{"Released", false, "ERR: Ask for device status: Status unexpectedly changed (0)!"},
        LostCase{"Removed", true, "ERR: Ask for device status: Status unexpectedly changed (2)!"}),
    [](const auto &info) { return std::string(info.param.name); });

// The port status in the stand-in changes under a working connection.
struct PortCase {
    int status;
    const char *message; // logged once, on the change; nullptr none
    bool rebuild;        // the control connection is rebuilt on every tick
};
void PrintTo(const PortCase &c, std::ostream *os) { *os << "status " << c.status; }

class PortStatusTest : public WorkingTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortStatusTest, IsWatchedEveryTick) {
    const PortCase &c = GetParam();
    work("1", {1});
    ASSERT_TRUE(waitFor([] { return usbremote_conn_last_vhci_status.load() == 6; }, 3));
    LogCapture log;
    size_t closes = simCount("CLOSE conn=");
    vhci->setPortStatus(port(), c.status);
    rereadPorts();
    if (c.message) {
        EXPECT_TRUE(log.waitFor(c.message, 1, 3)) << log.text();
    }
    EXPECT_TRUE(staysWorking(3.5));
    if (c.message) {
        EXPECT_EQ(log.count(c.message), 1u) << "a repeated status is logged again";
    }
    if (c.rebuild) {
        EXPECT_GE(simCount("CLOSE conn="), closes + 3) << "control connection not rebuilt";
    } else {
        EXPECT_EQ(simCount("CLOSE conn="), closes);
    }
    EXPECT_EQ(vhci->detaches().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Vhci, PortStatusTest,
    ::testing::Values(PortCase{4, "ERR: Unexpected status 4 for vhci...", true},
                      PortCase{7, "ERR: Unexpected status 7 for vhci...", true},
                      PortCase{5, "WARN: Usb device not assigned until now...", false},
                      PortCase{9, nullptr, false}),
    [](const auto &info) { return "Status" + std::to_string(info.param.status); });

// The kernel frees the port and drops the socket, so the server releases the device: the
// rebuilt control connection finds it free, the working state ends, and the next attempt
// plugs and attaches it again. The freed port is forgotten, not detached.
TEST_F(WorkingTest, PortFreedByTheKernelIsRecovered) {
    work("1", {1});
    LogCapture log;
    vhci->freePort(port());
    rereadPorts();
    ASSERT_TRUE(log.waitFor("ERR: Unexpected status 4 for vhci...", 1, 3)) << log.text();
    EXPECT_TRUE(log.waitFor("WARN: Status of usb device at usb server unexpected (0)", 1, 3));
    EXPECT_TRUE(waitState(0, CONN_STATE_CONNECTING, 3));
    EXPECT_TRUE(waitFor([&] { return vhci->attaches().size() == 2; }, 6));
    EXPECT_TRUE(waitState(0, CONN_STATE_WORKING, 3)) << slotView(0).info.last_error;
    EXPECT_EQ(vhci->detaches().size(), 0u);
}

// The kernel frees A's port, and B's attach takes that port (the lowest free one) before A
// is done with its pause: A plugs again on another port and never detaches B's.
TEST_F(WorkingTest, PortTakenByAnotherDeviceIsNeverDetached) {
    work("1", {1});
    addSecond();
    int freed = port();
    vhci->freePort(freed);
    plugAndWork({2}, 0, 1);
    auto t = Clock::now();
    ASSERT_EQ(slotView(1).vhci_port, freed);
    EXPECT_TRUE(waitWorkingOnAnotherPort(freed, 5)) << "A not working again on another port";
    RecordProperty("a_working_again_s", std::to_string(secondsSince(t)));
    // Past the moment A's next failure path would end.
    EXPECT_FALSE(waitFor([] { return slotView(1).info.state != CONN_STATE_WORKING; }, 4));
    EXPECT_EQ(slotView(1).vhci_port, freed);
    EXPECT_EQ(vhci->detaches().size(), 0u);
    EXPECT_EQ(vhci->attaches().size(), 3u);
    // A power-cycle request for the port reaches B, whose device sits there.
    EXPECT_EQ(usbremote_conn_notify_thread_by_vhciport(freed, USBREMOTE_NOTIFY_PORT_POWER_RESET), 0);
    ASSERT_TRUE(waitSim("RESET conn=", 1, 4));
    EXPECT_NE(sim->logLines("RESET conn=")[0].find("port=2 "), std::string::npos)
        << sim->logLines("RESET conn=")[0];
}

// A device that the kernel has not addressed yet (for ever, when it does not enumerate)
// shows no device id on its port: the port stays the connection's through its ticks,
// without a port fault, a power-cycle request for it reaches the connection, and the close
// detaches it.
TEST_F(WorkingTest, PortOfADeviceNotYetAddressedStaysTheConnections) {
    stayUnaddressed(4);
    LogCapture log;
    work("1", {1});
    int vport = port();
    ASSERT_GE(vport, 0);
    ASSERT_EQ(vhci->portStatus(vport), 5);
    rereadPorts();
    EXPECT_TRUE(staysWorking(3.5));
    EXPECT_EQ(port(), vport);
    EXPECT_EQ(log.count("ERR: Unexpected status"), 0u) << log.text();
    EXPECT_EQ(usbremote_conn_notify_thread_by_vhciport(vport, USBREMOTE_NOTIFY_PORT_POWER_RESET), 0);
    ASSERT_TRUE(waitSim("RESET conn=", 1, 4));
    EXPECT_NE(sim->logLines("RESET conn=")[0].find("port=1 wait=3000"), std::string::npos);
    EXPECT_EQ(vhci->detaches().size(), 0u);
    EXPECT_EQ(closePath(sim->ip(), 1), 0);
    ASSERT_TRUE(vhci->waitDetaches(1, 3)) << "the port was left attached";
    EXPECT_EQ(vhci->detaches()[0].port, vport);
    EXPECT_EQ(vhci->portStatus(vport), 4);
}

// The kernel frees A's port and B's attach takes it, its device not addressed yet, so the
// line shows no device id: A never takes the port for its own, never detaches it, and a
// power-cycle request for it reaches B; A's close detaches only A's new port.
TEST_F(WorkingTest, PortTakenByADeviceNotYetAddressedIsNeverDetached) {
    work("1", {1});
    addSecond();
    stayUnaddressed(5);
    int freed = port();
    vhci->freePort(freed);
    plugAndWork({2}, 0, 1);
    ASSERT_EQ(slotView(1).vhci_port, freed);
    ASSERT_EQ(vhci->portStatus(freed), 5);
    EXPECT_TRUE(waitWorkingOnAnotherPort(freed, 5)) << "A not working again on another port";
    EXPECT_FALSE(waitFor([] { return slotView(1).info.state != CONN_STATE_WORKING; }, 4));
    EXPECT_EQ(slotView(1).vhci_port, freed);
    EXPECT_EQ(vhci->detaches().size(), 0u);
    EXPECT_EQ(usbremote_conn_notify_thread_by_vhciport(freed, USBREMOTE_NOTIFY_PORT_POWER_RESET), 0);
    EXPECT_EQ(slotView(0).reset_requested, 0);
    ASSERT_TRUE(waitSim("RESET conn=", 1, 4));
    EXPECT_NE(sim->logLines("RESET conn=")[0].find("port=2 "), std::string::npos)
        << sim->logLines("RESET conn=")[0];
    int a_port = port();
    EXPECT_EQ(closePath(sim->ip(), 1), 0);
    ASSERT_TRUE(vhci->waitDetaches(1, 3));
    EXPECT_EQ(vhci->detaches().size(), 1u);
    EXPECT_EQ(vhci->detaches()[0].port, a_port);
    EXPECT_EQ(vhci->portStatus(freed), 5);
}

// A server reboot drops the data connections of all its devices at once, and the kernel
// frees both ports. Round after round, both connections plug again and work, whichever
// comes first takes the lowest port, and no port is ever detached.
TEST_F(WorkingTest, BothDataConnectionsDroppedAtOnceRecoverWithoutAStrayDetach) {
    workTwo();
    const int rounds = 20;
    for (int round = 1; round <= rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        vhci->freePort(slotView(0).vhci_port);
        vhci->freePort(slotView(1).vhci_port);
        rereadPorts();
        size_t attaches = 2 + 2 * static_cast<size_t>(round);
        ASSERT_TRUE(waitFor(
            [&] {
                SlotView a = slotView(0), b = slotView(1);
                return vhci->attaches().size() >= attaches &&
                       a.info.state == CONN_STATE_WORKING && b.info.state == CONN_STATE_WORKING;
            },
            10))
            << vhci->attaches().size() << " attaches";
        ASSERT_EQ(vhci->detaches().size(), 0u);
        EXPECT_NE(slotView(0).vhci_port, slotView(1).vhci_port);
    }
}

// Descriptors beyond what select() takes: the working tick waits on such a control
// connection as the exchanges do, and the connection keeps working.
TEST_F(WorkingTest, DescriptorsBeyondFdSetSize) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const rlim_t need = FD_SETSIZE + 64;
    if (saved.rlim_max < need) GTEST_SKIP() << "descriptor limit " << saved.rlim_max;
    rlimit raised = saved;
    raised.rlim_cur = std::max(saved.rlim_cur, need);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<std::unique_ptr<ScopedFd>> filler;
    for (;;) {
        auto fd = std::make_unique<ScopedFd>(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_GE(fd->get(), 0);
        if (fd->get() >= FD_SETSIZE) break; // the next descriptors lie beyond
        filler.push_back(std::move(fd));
    }
    LogCapture log;
    work("1", {1});
    EXPECT_TRUE(staysWorking(3.5));
    EXPECT_EQ(log.count("ERR:"), 0u) << log.text();
    EXPECT_GE(simCount("name=LIST"), 3u);
    usbremote_conn_close_all(nullptr);
    filler.clear();
    setrlimit(RLIMIT_NOFILE, &saved);
}

// The keep-alive goes out on the fifth tick; after a failed one on every tick until one
// succeeds; then again on the fifth tick after it.
TEST_F(WorkingTest, KeepAliveOnTheFifthTickAndAfterAFailureOnEveryTick) {
    work("1", {1});
    LogCapture log;
    ASSERT_TRUE(waitSim("KEEPALIVE conn=", 1, 10));
    // Five status checks on the control connection precede it (the plug's list was on
    // the data connection).
    auto lines = sim->log();
    size_t lists = 0;
    bool plug_seen = false;
    for (const auto &l : lines) {
        if (l.find("PLUG conn=") != std::string::npos) plug_seen = true;
        if (l.find("KEEPALIVE conn=") != std::string::npos) break;
        if (plug_seen && l.find("name=LIST") != std::string::npos) lists++;
    }
    EXPECT_EQ(lists, 5u);

    sim->fault("keepalive-ack on");
    const std::string err = "ERR: Error while send keep alive to usb server";
    ASSERT_TRUE(log.waitFor(err, 1, 8)) << log.text();
    auto t = Clock::now();
    EXPECT_TRUE(log.waitFor(err, 3, 5)) << "the keep-alive is not repeated on every tick";
    EXPECT_LT(secondsSince(t), 4.5);
    EXPECT_EQ(slotView(0).info.state, CONN_STATE_WORKING);

    sim->clearFaults();
    size_t ka = simCount("KEEPALIVE conn=");
    ASSERT_TRUE(waitSim("KEEPALIVE conn=", ka + 1, 3)); // the first one that succeeds
    size_t errs = log.count(err);
    size_t lists_before = simCount("name=LIST");
    ASSERT_TRUE(waitSim("KEEPALIVE conn=", ka + 2, 10));
    EXPECT_EQ(log.count(err), errs);
    EXPECT_EQ(simCount("name=LIST") - lists_before, 5u);
}

// A kernel request on a fine tick for a device directly in a server port: the port is
// power-cycled with the plug's reset time or 3000 ms, and the connection stays working.
struct ResetCase {
    uint32_t reset_wait_ms;
    const char *server_line;
};
void PrintTo(const ResetCase &c, std::ostream *os) { *os << c.reset_wait_ms << " ms"; }

class KernelResetTest : public WorkingTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(KernelResetTest, OnAFineTickIsServedAtOnce) {
    work("1", {1}, GetParam().reset_wait_ms);
    LogCapture log;
    EXPECT_EQ(usbremote_conn_notify_thread_by_vhciport(port(), USBREMOTE_NOTIFY_PORT_POWER_RESET),
              0);
    ASSERT_TRUE(waitSim("RESET conn=", 1, 4));
    EXPECT_NE(sim->logLines("RESET conn=")[0].find(GetParam().server_line), std::string::npos)
        << sim->logLines("RESET conn=")[0];
    EXPECT_EQ(log.count("INFO: Get notification that port power reset is needed!"), 1u);
    EXPECT_EQ(slotView(0).reset_requested, 0);
    EXPECT_TRUE(staysWorking(2));
    EXPECT_EQ(vhci->detaches().size(), 0u);
    EXPECT_EQ(simCount("RESET conn="), 1u);
}

INSTANTIATE_TEST_SUITE_P(Wait, KernelResetTest,
                         ::testing::Values(ResetCase{0, "port=1 wait=3000"},
                                           ResetCase{700, "port=1 wait=700"}),
                         [](const auto &info) {
                             return "Wait" + std::to_string(info.param.reset_wait_ms);
                         });

// A device behind a hub is never power-cycled: the request ends the working state.
TEST_F(WorkingTest, KernelResetBehindAHubEndsTheWorkingState) {
    work("1.2", {1, 2});
    LogCapture log;
    EXPECT_EQ(usbremote_conn_notify_thread_by_vhciport(port(), USBREMOTE_NOTIFY_PORT_POWER_RESET),
              0);
    ASSERT_TRUE(log.waitFor("INFO: Get notification that port power reset is needed!", 1, 4));
    EXPECT_TRUE(waitState(0, CONN_STATE_CONNECTING, 2));
    EXPECT_TRUE(vhci->waitDetaches(1, 5));
    EXPECT_TRUE(waitState(0, CONN_STATE_WORKING, 6));
    EXPECT_EQ(simCount("RESET conn="), 0u);
}

// A request on a tick whose verdict is not fine ends the working state; the next attempt
// power-cycles the port (3000 ms without a reset time) before it plugs.
TEST_F(WorkingTest, KernelResetOnATroubledTickIsServedBeforeTheNextPlug) {
    work("1", {1});
    LogCapture log;
    int vport = port();
    holdTick([&] { sim->release(device); });
    EXPECT_EQ(usbremote_conn_notify_thread_by_vhciport(vport, USBREMOTE_NOTIFY_PORT_POWER_RESET),
              0);
    ASSERT_TRUE(log.waitFor("ERR: Ask for device status: Status unexpectedly changed (0)!", 1, 4));
    EXPECT_TRUE(log.waitFor("INFO: Get notification that port power reset is needed!", 1, 2));
    ASSERT_TRUE(vhci->waitDetaches(1, 6));
    ASSERT_TRUE(waitSim("RESET conn=", 1, 5)) << log.text();
    EXPECT_NE(sim->logLines("RESET conn=")[0].find("port=1 wait=3000"), std::string::npos);
    EXPECT_TRUE(waitState(0, CONN_STATE_WORKING, 8)) << slotView(0).info.last_error;
    // Reset before the plug, the wait for the bus change it caused, then the plug.
    auto lines = sim->log();
    std::vector<std::string> order = {"RESET conn=", "WAIT conn=", "BUSCHANGE reason=reset",
                                      "result=accepted"};
    size_t i = 0;
    for (const auto &l : lines)
        if (i < order.size() && l.find(order[i]) != std::string::npos) i++;
    EXPECT_EQ(i, order.size());
    EXPECT_EQ(simCount("RESET conn="), 1u);
}

// Requests that arrive before the thread looks at the flag reach it as one.
TEST_F(WorkingTest, TwoRequestsBeforeTheThreadLooksAreOne) {
    work("1", {1});
    holdTick([] {});
    EXPECT_EQ(usbremote_conn_notify_thread_by_vhciport(port(), USBREMOTE_NOTIFY_PORT_POWER_RESET),
              0);
    EXPECT_EQ(usbremote_conn_notify_thread_by_vhciport(port(), USBREMOTE_NOTIFY_PORT_POWER_RESET),
              0);
    ASSERT_TRUE(waitSim("RESET conn=", 1, 4));
    EXPECT_FALSE(waitSim("RESET conn=", 2, 2.5));
}

// All connection threads share the last port status seen: with two working connections
// whose ports differ, each tick of either sees a change, so the message repeats.
TEST_F(WorkingTest, SharedLastPortStatusRepeatsMessagesOfDifferingPorts) {
    workTwo();
    LogCapture log;
    vhci->setPortStatus(slotView(1).vhci_port, 5);
    rereadPorts();
    const std::string warn = "WARN: Usb device not assigned until now...";
    EXPECT_TRUE(log.waitFor(warn, 3, 4)) << "seen " << log.count(warn) << " times";
    EXPECT_EQ(slotView(0).info.state, CONN_STATE_WORKING);
    EXPECT_EQ(slotView(1).info.state, CONN_STATE_WORKING);
}

TEST_F(WorkingTest, UndefinedNotifyCommandChangesNothing) {
    work("1", {1});
    LogCapture log;
    EXPECT_EQ(usbremote_conn_notify_thread_by_vhciport(port(), 7), 0);
    EXPECT_EQ(log.count("ERR: Undefined notify cmd 7"), 1u);
    EXPECT_EQ(slotView(0).reset_requested, 0);
    EXPECT_EQ(usbremote_conn_notify_thread_by_vhciport(port() + 1, USBREMOTE_NOTIFY_PORT_POWER_RESET),
              1);
}

} // namespace
