// The supervision loop in this process, on the vhci_hcd stand-in: kernel power-cycle events
// reach the connection slot that holds the port, others are dropped, the verbose port
// table, and the end of the loop on terminate_flag.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "conn_fixture.h"
#include "daemon/daemon.h"
#include "daemon/kernel-monitor.h"
#include "daemon/vhci_connector.h"
#include "log_capture.h"
#include "process.h"
#include "utils.h"

namespace {

class SuperviseTest : public VhciConnTest {
protected:
    void SetUp() override {
        VhciConnTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        while (kmon_event_get() != nullptr) {
        }
        terminate_flag = 0;
    }
    void TearDown() override {
        stopLoop();
        // Slots that the test marked by hand have no thread for close-all to cancel.
        for (auto &slot : usbremote_conn_slots) {
            if (slot.in_use && slot.thread == pthread_t{}) {
                sem_wait(&slot.lock);
                slot.in_use = 0;
                slot.vhci_port = -1;
                sem_post(&slot.lock);
            }
        }
        for (int fd : sockets_) close(fd);
        VhciConnTest::TearDown();
    }

    // Attaches one end of a fresh socket pair as a high-speed device; returns the vhci
    // port and its kernel root-hub port name (from the local bus id "B-P": "usbB-portP").
    int attach(std::string *kernel_name) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        sockets_.push_back(sv[0]);
        sockets_.push_back(sv[1]);
        uint8_t dev = static_cast<uint8_t>(2 + sockets_.size());
        uint64_t claim = 0;
        int port = vhci_conn_attach(sv[0], 1, dev, 3, &claim);
        if (port < 0) return -1;
        claims_[port] = claim;
        devids_[port] = vhci_conn_devid(1, dev);
        sockfds_[port] = static_cast<uint32_t>(sv[0]);
        vhci_conn_parse_status();
        std::string busid;
        pthread_mutex_lock(&vhci_mutex);
        for (uint16_t i = 0; i < vhci_nports; ++i)
            if (vhci_port_table[i].filled && vhci_port_table[i].port == port)
                busid = vhci_port_table[i].lbusID;
        pthread_mutex_unlock(&vhci_mutex);
        size_t dash = busid.find('-');
        if (dash == std::string::npos) return -1;
        *kernel_name = "usb" + busid.substr(0, dash) + "-port" + busid.substr(dash + 1);
        return port;
    }

    // Marks slot `index` as a connection in use on vhci port `port` (no thread behind it).
    // Slot `index` in use as a connection that attached its device to `port`; with
    // `other_device`, as one whose port the kernel has given to another device since.
    void holdPort(int index, int port, bool other_device = false) {
        usbremote_conn_slot &slot = usbremote_conn_slots[index];
        sem_wait(&slot.lock);
        slot.in_use = 1;
        slot.thread = pthread_t{};
        slot.vhci_port = port;
        slot.vhci_claim = claims_[port];
        slot.vhci_devid = devids_[port] + (other_device ? 1 : 0);
        slot.vhci_sockfd = sockfds_[port];
        slot.reset_requested = 0;
        slot.info.state = CONN_STATE_WORKING;
        sem_post(&slot.lock);
    }

    static void put(const char *name, uint32_t type = KMON_EVENT_POWER_CYCLE) {
        kmon_event e{};
        snprintf(e.name, sizeof e.name, "%s", name);
        e.type = type;
        kmon_event_put(e);
    }

    void startLoop() { loop_ = std::thread(daemon_supervise); }
    // Sets terminate_flag and waits for the loop; returns how long that took.
    double stopLoop() {
        if (!loop_.joinable()) return 0;
        auto t0 = std::chrono::steady_clock::now();
        terminate_flag = 1;
        loop_.join();
        terminate_flag = 0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    std::vector<int> sockets_;
    std::map<int, uint32_t> devids_, sockfds_; // of each attached port
    std::map<int, uint64_t> claims_;
    std::thread loop_;
};

TEST_F(SuperviseTest, PowerCycleEventsReachTheSlotOfTheirPortOrAreDropped) {
    std::string name_a, name_b;
    int port_a = attach(&name_a);
    int port_b = attach(&name_b);
    ASSERT_GE(port_a, 0);
    ASSERT_GE(port_b, 0);
    ASSERT_NE(name_a, name_b);
    holdPort(0, port_a);
    holdPort(1, port_b, true);

    LogCapture log;
    // One event a pass, in this order; only the last two do something.
    put("usb9-port1");        // a root-hub port of another host controller
    put("1-1-port2");         // a port of an external hub
    put("usb1-port1.2");      // not a root-hub port name
    put(name_a.c_str(), 2);   // an event of another type
    put(name_b.c_str());      // a vhci port whose device no connection attached
    put(name_a.c_str());      // the port of slot 0
    startLoop();

    EXPECT_TRUE(waitFor([&] { return slotView(0).reset_requested == 1; }, 15.0))
        << "the power-cycle request did not reach the slot";
    stopLoop();
    EXPECT_EQ(log.text(), "ERR: Tried to send port power reset notify to vhci port " +
                              std::to_string(port_b) + ", but error occured\n");
    for (int i = 1; i < MAX_REMOTE_CONNECTIONS; ++i) EXPECT_EQ(slotView(i).reset_requested, 0);
    EXPECT_EQ(kmon_event_get(), nullptr);
}

TEST_F(SuperviseTest, VerboseTablePrintedOnlyWhenAStatusChanged) {
    for (int verbose : {0, 1}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        verbose_mode = verbose;
        vhci_conn_parse_status();
        testing::internal::CaptureStdout();
        startLoop();
        usleep(1500 * 1000); // passes without a change
        std::string quiet_passes = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        vhci->setPortStatus(3, 7);
        usleep(1500 * 1000);
        stopLoop();
        std::string changed = testing::internal::GetCapturedStdout();
        vhci->setPortStatus(3, 4);

        EXPECT_EQ(quiet_passes, "");
        const std::string header = "VHCI Portstatus: [Port, Hubspeed, initDone]\n";
        if (verbose) {
            EXPECT_EQ(changed.rfind(header, 0), 0u) << changed;
            EXPECT_NE(changed.find("Status: 7,"), std::string::npos) << changed;
            EXPECT_EQ(changed.find(header, 1), std::string::npos) << "printed without a change";
        } else {
            EXPECT_EQ(changed, "");
        }
    }
}

TEST_F(SuperviseTest, EndsWithinASecondOfTerminateFlagAndNotAtAllWhenSetBefore) {
    startLoop();
    usleep(300 * 1000);
    EXPECT_LT(stopLoop(), 1.6);

    // Set before the loop starts: no pass, so the pending event stays in the ring.
    put("usb1-port1");
    terminate_flag = 1;
    auto t0 = std::chrono::steady_clock::now();
    daemon_supervise();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);
    terminate_flag = 0;
    kmon_event *left = kmon_event_get();
    ASSERT_NE(left, nullptr);
    EXPECT_STREQ(left->name, "usb1-port1");
}

// The kernel logs "attempt power cycle" for a device that never got an address while
// vhci_hcd may still show its port as not yet addressed (005, bus id 0-0). The loop keeps
// such a request and tries the look-up again on its next passes, for a few seconds.
TEST_F(SuperviseTest, PowerCycleEventForAPortNotYetAddressedIsRetriedForAFewSeconds) {
    std::string name;
    int port = attach(&name);
    ASSERT_GE(port, 0);
    char prefix[16];
    snprintf(prefix, sizeof prefix, "hs  %04d ", port);
    std::string status = vhci->statusText();
    size_t at = status.find(prefix);
    ASSERT_NE(at, std::string::npos) << status;
    std::string unaddressed = status;
    unaddressed.replace(at, status.find('\n', at) - at,
                        std::string(prefix) + "005 000 00000000 000000 0-0");

    LogCapture log;
    struct Case {
        const char *what;
        double addressed_after_s; // when the port shows its bus id
        bool served;
    };
    for (Case c : {Case{"addressed a second later", 1.3, true},
                   Case{"not addressed for ten seconds", 10.0, false}}) {
        SCOPED_TRACE(c.what);
        holdPort(0, port);
        vhci->writeStatusText(unaddressed);
        put(name.c_str());
        startLoop();
        usleep(static_cast<useconds_t>(c.addressed_after_s * 1e6));
        EXPECT_EQ(slotView(0).reset_requested, 0) << "served before the port had its bus id";
        vhci->setPortStatus(port, 6); // rewrites the line with the bus id
        bool served = waitFor([&] { return slotView(0).reset_requested == 1; }, 2.5);
        EXPECT_EQ(served, c.served);
        stopLoop();
    }
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(kmon_event_get(), nullptr);
}

} // namespace
