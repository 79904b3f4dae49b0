// The fault suite's test bed: a client network namespace in which the test daemon runs,
// a server namespace with simulated USB servers, joined by a veth pair (NetnsPair), the
// daemon's vhci_hcd stand-in served by this process, partitions made with nftables in the
// client namespace, and a table of what each scenario expected and what happened.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daemon/usbremote_conn.h"
#include "daemon_fixture.h"
#include "netns.h"
#include "porthauler_iface.h"
#include "process.h"
#include "usbsrv_sim.h"

// One row of the printed table.
struct FaultRow {
    std::string scenario;
    std::string expected;
    std::string happened;
    double recovery_s = -1; // -1: not measured in this scenario
    bool passed = false;
};
void recordRow(const FaultRow &row);
void printFaultTable();

// Moves the calling thread into a network namespace for its lifetime and back afterwards.
// Processes and threads started from the thread meanwhile stay in that namespace.
class ScopedNetns {
public:
    explicit ScopedNetns(const std::string &ns);
    ~ScopedNetns();
    ScopedNetns(const ScopedNetns &) = delete;
    ScopedNetns &operator=(const ScopedNetns &) = delete;
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

// A simulated server in the server namespace on a fixed address and port, with devices
// freed when their data connection closes (as a real server does).
std::unique_ptr<UsbSrvSim> startServer(const NetnsPair &net, const std::string &addr,
                                       const std::vector<std::string> &config = {});

class FaultBed {
public:
    static constexpr uint16_t kServerPort = 32032;

    FaultBed();
    ~FaultBed();
    FaultBed(const FaultBed &) = delete;
    FaultBed &operator=(const FaultBed &) = delete;

    // Empty when ready; otherwise why the bed could not be made (the test skips).
    const std::string &skipReason() const { return skip_; }

    NetnsPair &net() { return *net_; }
    TestDaemon &daemon() { return *daemon_; }

    // Runs a user command of the test variant against the daemon, in the client namespace.
    ProcResult user(const std::vector<std::string> &args, double timeout_s = 30.0);
    // "plug addr:32032 port"; returns the command's result.
    ProcResult plug(const std::string &addr, const std::string &port,
                    const std::vector<std::string> &extra = {});

    // The daemon's connection records (STATUS over the control socket); empty on failure.
    std::vector<usbremote_conn_info> status();
    // The record of the connection to addr with the port path text `port`; false if none.
    bool connection(const std::string &addr, const std::string &port, usbremote_conn_info *out);
    // Polls until that connection is in `state`; returns the seconds it took or -1.
    double waitState(const std::string &addr, const std::string &port, int state,
                     double timeout_s);

    // Drops every packet between the client namespace and `addr` (nftables), or heals it.
    bool partition(const std::string &addr);
    bool heal();
    bool nftAvailable() const { return nft_ok_; }

    // Open descriptors and resident memory (kB) of the daemon process.
    int daemonFds() const;
    long daemonRssKb() const;

private:
    bool nft(const std::string &script);

    std::unique_ptr<NetnsPair> net_;
    std::unique_ptr<ScopedNetns> in_client_;
    std::unique_ptr<TestDaemon> daemon_;
    std::string skip_;
    bool nft_ok_ = false;
    bool partitioned_ = false;
};

// The text of a port path as the status command shows it ("1", "1.2").
std::string portText(const usb_port_path &path);
