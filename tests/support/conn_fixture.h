// Helpers for in-process tests of the remote device connections: a fresh slot table per
// test, snapshots, bounded waits for a slot's state, descriptor counts, and a loopback
// "server" that refuses every connection, and one whose connects never complete.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/usbremote_conn.h"
#include "usbsrv_sim.h"
#include "vhci_standin.h"

// The IPv4 address (network order) of the dotted loopback text.
uint32_t loopbackAddress(const char *text);

// The number of descriptors this process holds open (entries of /proc/self/fd).
int openDescriptorCount();

// Copies the raw fields of a slot under both its locks (the test's view of what a thread
// left); waits for a plug exchange or attach in progress.
struct SlotView {
    usbremote_conn_info info;
    int32_t vhci_port;
    int32_t in_use;
    uint8_t reset_requested;
};
SlotView slotView(int index);

// A TCP port on 127.0.0.1 (or the loopback address `ip`, network order) that is bound but
// never listens: every connection to it is refused at once. The port stays reserved for
// the object's lifetime.
class RefusingPort {
public:
    RefusingPort();
    explicit RefusingPort(uint32_t ip);
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A listener at ip (network order) : port that never accepts and whose queue a connection
// of its own fills, so that the kernel drops every further SYN: a connect to it waits out
// its SYN retries. To stand in for a server that stopped answering, take over its port
// once it closed its own listener. ok() is false when the port could not be taken or
// filled.
class StalledListener {
public:
    StalledListener(uint32_t ip, uint16_t port);
    ~StalledListener();
    StalledListener(const StalledListener &) = delete;
    StalledListener &operator=(const StalledListener &) = delete;
    bool ok() const { return ok_; }

private:
    int fd_ = -1;
    std::vector<int> fillers_;
    bool ok_ = false;
};

// Base fixture: ignores SIGPIPE as the daemon does, initialises the slots, and closes every
// connection at the end.
class ConnTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A snapshot through usbremote_conn_status (fails the test when it fails).
    std::vector<usbremote_conn_info> snapshot();
    // Polls the slot's state (read under its lock) until it is `state`; true when it was.
    bool waitState(int index, uint16_t state, double timeout_s);
    // Polls until the slot's last_error reads `text`.
    bool waitLastError(int index, const std::string &text, double timeout_s);
};

// ConnTest with a vhci_hcd stand-in below a fresh test root (hub layout, 15 "hs" and 15
// "ss" ports) and a fresh connector started on it (resetVhciConnector before and after).
// Skips the test when the stand-in cannot run.
class VhciConnTest : public ConnTest {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<VhciTestRoot> root;
    std::unique_ptr<VhciModuleTools> tools;
    std::unique_ptr<VhciStandin> vhci;
};

// VhciConnTest with a simulated USB server on a loopback address of its own. `device` is
// the simulator's id of the device added by addDevice().
class SimConnTest : public VhciConnTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds a device to the simulator (port text, bus, device number, speed code, name).
    int addDevice(const SimDevice &d);
    // Creates a connection to the simulator for the device at `path`; expects success.
    void plug(std::vector<uint8_t> path, uint32_t reset_wait_ms = 0);
    // Plugs the free device at `path` and waits until slot `index` is working.
    void plugAndWork(std::vector<uint8_t> path, uint32_t reset_wait_ms = 0, int index = 0);
    // Lines of the simulator's log containing `needle`.
    size_t simCount(const std::string &needle);
    // Polls the simulator's log until `n` lines contain `needle`.
    bool waitSim(const std::string &needle, size_t n, double timeout_s);
    // Plays the supervision loop's part: re-reads the vhci_hcd port status.
    void rereadPorts();

    std::unique_ptr<UsbSrvSim> sim;
    int device = -1;
};
