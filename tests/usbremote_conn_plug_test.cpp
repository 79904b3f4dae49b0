// The connection thread from the plug request to the attach, against the simulated USB
// server on loopback and the vhci_hcd stand-in: the plug of a free device, each plug
// result and attach failure, the power reset before the plug, and the wait for a bus change.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "conn_fixture.h"
#include "daemon/vhci_connector.h"
#include "log_capture.h"
#include "process.h"
#include "utils.h"

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors of this process that refer to the same socket as `fd`, `fd` included.
int descriptorsOfSocket(int fd) {
    struct stat want;
    if (fstat(fd, &want) != 0) return -1;
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        struct stat st;
        std::string p = std::string("/proc/self/fd/") + e->d_name;
        if (e->d_name[0] != '.' && stat(p.c_str(), &st) == 0 && st.st_ino == want.st_ino &&
            st.st_dev == want.st_dev)
            n++;
    }
    closedir(d);
    return n;
}

// A device of the simulator's list: port text, bus and device number, owner (empty: free).
SimDevice simDevice(const char *port, int bus = 1, int dev = 1, const char *owner = "") {
    SimDevice d;
    d.port = port;
    d.bus = bus;
    d.dev = dev;
    d.owner = owner;
    return d;
}

using PlugTest = SimConnTest;

// States 1 to 5 in order, the attach text, the slot filled from the device list, and only
// the stand-in (playing the kernel) still holding the data socket.
TEST_F(PlugTest, FreeDeviceIsPluggedAttachedAndWorking) {
    SimDevice stick = simDevice("1", 2, 7);
    stick.speed = 3;
    stick.name = "Simulated stick";
    addDevice(stick);
    verbose_mode = 1;
    LogCapture log;
    std::vector<uint16_t> seen;
    std::atomic<bool> stop{false};
    std::atomic<bool> created{false};
    // Sampling starts once the create has returned: a sampler holding slot 1's lock at the
    // moment of the create would make the search pass over that slot.
    std::thread sampler([&] {
        for (int i = 0; i < 20000 && !stop; i++) {
            if (!created) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            uint16_t s = slotView(0).info.state;
            if (seen.empty() || seen.back() != s) seen.push_back(s);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    plug({1});
    created = true;
    bool working = waitState(0, CONN_STATE_WORKING, 10);
    stop = true;
    sampler.join();
    ASSERT_TRUE(working) << log.text();

    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "states out of order";
    EXPECT_EQ(seen.back(), CONN_STATE_WORKING);

    const char *steps[] = {"INFO: Thread start for usb device connection with plugID 1",
                           "INFO: No connection to usbserver, try to connect...",
                           "INFO: No control connection to usbserver, try to connect...",
                           "INFO: Try to plug usb device...",
                           "INFO: Usb device successfully plugged",
                           "INFO: Try to attach device to vhci driver 2-7...",
                           "INFO: Use vhci port 0",
                           "INFO: Usb device successfully attached to vhci"};
    std::string text = log.text();
    size_t at = 0;
    for (const char *step : steps) {
        size_t pos = text.find(step, at);
        EXPECT_NE(pos, std::string::npos) << "missing or out of order: " << step;
        if (pos != std::string::npos) at = pos;
    }

    ASSERT_EQ(vhci->attaches().size(), 1u);
    VhciStandin::Attach a = vhci->attaches()[0];
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(a.devid, 2u * 65536 + 7);
    EXPECT_EQ(a.speed, 3);
    EXPECT_EQ(a.error, 0);

    SlotView v = slotView(0);
    EXPECT_STREQ(v.info.name, "Simulated stick");
    EXPECT_EQ(v.info.busnum, 2);
    EXPECT_EQ(v.info.devnum, 7);
    EXPECT_EQ(v.info.speed, 3);
    EXPECT_STREQ(v.info.last_error, "");
    EXPECT_EQ(v.vhci_port, 0);

    int held = vhci->heldSocket(0);
    ASSERT_GE(held, 0);
    EXPECT_EQ(descriptorsOfSocket(held), 1) << "the daemon kept its copy of the data socket";
    EXPECT_FALSE(sim->holder(device).empty());
}

// A device name longer than the slot's field is cut to 48 characters.
TEST_F(PlugTest, LongDeviceNameIsCut) {
    SimDevice d = simDevice("1");
    d.name = std::string(60, 'n');
    addDevice(d);
    plug({1});
    ASSERT_TRUE(waitState(0, CONN_STATE_WORKING, 10)) << slotView(0).info.last_error;
    SlotView v = slotView(0);
    EXPECT_EQ(std::string(v.info.name), std::string(48, 'n'));
    EXPECT_EQ(v.info.name[48], 0);
}

// Each failure of the plug step and the attach: its last_error, its message, and whether
// the thread then waits for a bus change.
struct PlugFailure {
    const char *name;
    SimDevice device;
    const char *fault;      // simulator fault switch, or nullptr
    int busy_ports;         // vhci ports marked in use beforehand (30: none free)
    int refuse_attach;      // errno the stand-in refuses attaches with, 0 none
    const char *last_error;
    const char *message;
    bool bus_wait;
};

void PrintTo(const PlugFailure &c, std::ostream *os) { *os << c.name; }

class PlugFailureTest : public SimConnTest, public ::testing::WithParamInterface<PlugFailure> {};

TEST_P(PlugFailureTest, ReportsAndRetries) {
    const PlugFailure &c = GetParam();
    addDevice(c.device);
    if (c.fault) sim->fault(c.fault);
    for (int p = 0; p < c.busy_ports; p++) vhci->setPortStatus(p, 6);
    if (c.refuse_attach) vhci->refuseAttaches(c.refuse_attach);
    LogCapture log;
    int fds = openDescriptorCount();
    plug({1});
    ASSERT_TRUE(waitLastError(0, c.last_error, 15)) << log.text();
    EXPECT_TRUE(log.waitFor(c.message, 1, 5)) << log.text();
    EXPECT_TRUE(waitState(0, CONN_STATE_CONNECTING, 5));
    EXPECT_EQ(slotView(0).vhci_port, -1);
    // The bus wait follows the failure at once; the plain pause lasts 3 s.
    EXPECT_EQ(waitSim("WAIT conn=", 1, 1.5), c.bus_wait);
    EXPECT_EQ(log.count("INFO: Wait for usb bus change on server"), c.bus_wait ? 1u : 0u);
    usbremote_conn_close_all(nullptr);
    EXPECT_EQ(openDescriptorCount(), fds) << "descriptors left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Results, PlugFailureTest,
    ::testing::Values(
        PlugFailure{"NotListed", simDevice("2"), nullptr, 0, 0, "Usb device not found",
                    "WARN: Could not plug device at usbserver, so waiting and retry...", true},
        PlugFailure{"Occupied", simDevice("1", 1, 1, "10.0.0.9"), nullptr, 0, 0, "Occupied",
                    "WARN: Device already plugged by other client, so waiting and retry...",
                    true},
        PlugFailure{"Refused", simDevice("1"), "ack plug 2", 0, 0, "Get error on plug from server",
                    "WARN: Get error from usb server while trying plug...", false},
        PlugFailure{"CommunicationError", simDevice("1"), "ack info 3", 0, 0,
                    "Communicationerror with usb server",
                    "ERR: Connectionerror while plug usb device", false},
        PlugFailure{"BusNumberZero", simDevice("1", 0, 5), nullptr, 0, 0,
                    "Invalid usb config for vhci", "ERR: Invalid busId 0 or deviceId 5", false},
        PlugFailure{"DeviceNumberZero", simDevice("1", 3, 0), nullptr, 0, 0,
                    "Invalid usb config for vhci", "ERR: Invalid busId 3 or deviceId 0", false},
        PlugFailure{"NoFreeVhciPort", simDevice("1"), nullptr, 30, 0,
                    "Attach usb device to vhci failed", "ERR: No free vhci port found!", false},
        PlugFailure{"AttachRefused", simDevice("1"), nullptr, 0, EINVAL,
                    "Attach usb device to vhci failed",
                    "ERR: Connectionerror while attach usb device to vhci", false}),
    [](const auto &info) { return std::string(info.param.name); });

// A device missing or held at the server: the thread waits on the data connection for a
// bus change, and one reported by the server starts the next attempt at once, as the first
// of a series (its warning logged again), without the 3 s pause.
TEST_F(PlugTest, BusChangeStartsTheNextAttemptAtOnce) {
    addDevice(simDevice("1", 1, 1, "10.0.0.9"));
    LogCapture log;
    const std::string warn = "WARN: Device already plugged by other client, so waiting and retry...";
    plug({1});
    ASSERT_TRUE(waitSim("WAIT conn=", 1, 5));
    ASSERT_EQ(log.count(warn), 1u);
    auto t = Clock::now();
    sim->busChange();
    ASSERT_TRUE(log.waitFor(warn, 2, 5));
    EXPECT_LT(secondsSince(t), 2.5) << "paused after the bus change";
    EXPECT_STREQ(slotView(0).info.last_error, "Occupied");

    // Freed at the server: the bus change it reports brings the device up.
    ASSERT_TRUE(waitSim("WAIT conn=", 2, 5));
    sim->release(device);
    sim->busChange();
    EXPECT_TRUE(waitState(0, CONN_STATE_WORKING, 5)) << slotView(0).info.last_error;
}

// A server that reports no bus change within the 30 s wait: the thread pauses 3 s more,
// and the next attempt is not the first of a series (its warning stays quiet).
TEST_F(PlugTest, BusWaitWithoutReportIsFollowedByThePause) {
    addDevice(simDevice("2"));
    LogCapture log;
    plug({1});
    ASSERT_TRUE(waitSim("WAIT conn=", 1, 5));
    auto t = Clock::now();
    ASSERT_TRUE(waitSim("WAIT conn=", 2, CONN_BUS_WAIT_S + CONN_RETRY_PAUSE_S + 10));
    EXPECT_GE(secondsSince(t), CONN_BUS_WAIT_S + CONN_RETRY_PAUSE_S - 0.5);
    EXPECT_EQ(log.count("WARN: Could not plug device at usbserver, so waiting and retry..."), 1u);
    EXPECT_EQ(log.count("INFO: Wait for usb bus change on server"), 2u);
}

// A refused plug with a reset time: the next attempt finds the device free at depth 1,
// power-cycles its port with that time, then waits for the bus change the reset causes
// before plugging again.
TEST_F(PlugTest, RefusedPlugPowerCyclesThePortBeforeTheNextPlug) {
    addDevice(simDevice("1"));
    sim->fault("ack plug 2");
    verbose_mode = 1;
    LogCapture log;
    plug({1}, 400);
    ASSERT_TRUE(waitSim("RESET conn=", 1, 10)) << log.text();
    sim->clearFaults();
    EXPECT_TRUE(waitState(0, CONN_STATE_WORKING, 10)) << log.text();
    auto lines = sim->log();
    std::vector<std::string> order = {"result=refused", "RESET conn=", "WAIT conn=",
                                      "BUSCHANGE reason=reset", "result=accepted"};
    size_t i = 0;
    for (const auto &l : lines)
        if (i < order.size() && l.find(order[i]) != std::string::npos) i++;
    EXPECT_EQ(i, order.size()) << "server saw the steps out of order";
    EXPECT_EQ(sim->logLines("RESET conn=").size(), 1u);
    EXPECT_NE(sim->logLines("RESET conn=")[0].find("port=1 wait=400"), std::string::npos);
    EXPECT_EQ(log.count("INFO: Port power reset for port 1 successfull"), 1u);
    EXPECT_EQ(log.count("INFO: Wait for port power reset timeout 400"), 1u);
}

// No reset without a reset time, nor for a device behind a hub.
TEST_F(PlugTest, RefusedPlugWithoutResetTimeOrBehindAHubResetsNothing) {
    addDevice(simDevice("1"));
    addDevice(simDevice("2.3", 1, 9));
    sim->fault("ack plug 2");
    plug({1});
    plug({2, 3}, 400);
    ASSERT_TRUE(waitFor([&] { return simCount("result=refused") >= 4; }, 12));
    EXPECT_EQ(simCount("RESET conn="), 0u);
    EXPECT_STREQ(slotView(1).info.last_error, "Get error on plug from server");
}

// A thread in its plug exchange holds its slot lock (the server does not answer); creating
// another connection takes the next slot without waiting for it.
TEST_F(PlugTest, SlotLockHeldByItsThreadDoesNotDelayACreate) {
    addDevice(simDevice("1"));
    sim->fault("silent on");
    plug({1});
    ASSERT_TRUE(waitSim("name=INFO", 1, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int value = -1;
    sem_getvalue(&usbremote_conn_slots[0].lock, &value);
    ASSERT_EQ(value, 0) << "the thread does not hold its lock during the plug exchange";
    auto t = Clock::now();
    plug({2});
    EXPECT_LT(secondsSince(t), 1.0);
    EXPECT_TRUE(waitFor([] { return slotView(1).in_use == 1; }, 8));
}

// A server that answers every packet of the plug exchange just inside the data
// connection's 6 s, one byte every 15 ms (a device entry takes about 4.7 s), would keep the
// slot locked for the whole list; the exchange is given up after 12 s as a failed receive.
// Status requests do not wait for it meanwhile.
TEST_F(PlugTest, TricklingServerHoldsTheSlotLockAtMostTwelveSeconds) {
    for (int i = 1; i <= 4; i++) addDevice(simDevice(("1." + std::to_string(i)).c_str(), 1, i));
    sim->fault("one-byte on 15");
    LogCapture log;
    plug({1, 4});
    ASSERT_TRUE(waitSim("name=INFO", 1, 5));
    auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int value = -1;
    sem_getvalue(&usbremote_conn_slots[0].lock, &value);
    ASSERT_EQ(value, 0) << "the thread does not hold its lock during the plug exchange";
    auto t = Clock::now();
    EXPECT_EQ(snapshot()[0].state, CONN_STATE_GET_REMOTE_DEVICE);
    EXPECT_LT(secondsSince(t), 0.5) << "the snapshot waited for the exchange";
    slotView(0); // waits for the slot's lock
    double held = secondsSince(started);
    EXPECT_LT(held, 13.0);
    EXPECT_GE(held, 11.0);
    EXPECT_TRUE(waitLastError(0, "Communicationerror with usb server", 2)) << log.text();
    EXPECT_TRUE(log.waitFor("ERR: Could not receive pkg from usb server", 1, 1)) << log.text();
    EXPECT_TRUE(log.waitFor("ERR: Connectionerror while plug usb device", 1, 1)) << log.text();
    EXPECT_EQ(simCount("name=PLUG"), 0u); // never asked for the device
}

// Attempts with the retry counter at 1 to 10 are quiet; the eleventh failure starts a new
// series, whose first attempt logs again.
TEST_F(PlugTest, RetrySeriesLogsOnlyItsFirstAttempt) {
    sim->fault("refuse-connections on");
    verbose_mode = 1;
    LogCapture log;
    plug({1});
    const std::string first_err = "ERR: Could not connect to usbserver";
    const std::string first_warn = "WARN: Could not connect to usb server - ";
    const std::string progress = "INFO: No connection to usbserver, try to connect...";
    ASSERT_TRUE(log.waitFor("INFO: Try reconnect", 1, 11 * 3 + 10)) << log.text();
    EXPECT_EQ(log.count(first_err), 1u);
    EXPECT_EQ(log.count(first_warn), 1u);
    EXPECT_EQ(log.count(progress), 1u);
    ASSERT_TRUE(log.waitFor(first_err, 2, 10));
    EXPECT_EQ(log.count(first_warn), 2u);
    EXPECT_EQ(log.count(progress), 2u);
    EXPECT_EQ(log.count("INFO: Try reconnect"), 1u);
    EXPECT_STREQ(slotView(0).info.last_error, "Connect to usb server failed");
}

} // namespace
