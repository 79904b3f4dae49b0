// Starts the simulated USB server (tests/sim/usbsrv-sim) for one test and drives it over
// its control socket: devices, port configuration, identity, fault switches, and the log
// of what it received. See tests/sim/README.md for the command language and log lines.
//
//   UsbSrvSim sim;                                   // unique 127.x.y.z, ephemeral TCP port
//   int id = sim.addDevice("1-1", 1, 5);              // port text, bus, device number
//   ... connect to sim.ip() / sim.port() ...
//   EXPECT_TRUE(sim.waitForLog("PLUG conn=", 5));
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "process.h"

// One device as the simulated server lists it.
struct SimDevice {
    std::string port = "1";   // port text, either scheme ("1-1.2" or "1.2")
    int bus = 1;
    int dev = 1;
    int speed = 3;            // server speed code: 1 low, 2 full, 3 high, 4 super
    std::string name = "Simulated device";
    std::string owner;        // dotted address of a client holding it; empty = free
};

struct SimOptions {
    // Address for TCP and discovery; empty picks a fresh 127.x.y.z (from the pid and a
    // counter), so the fixed discovery port 8513 and 32032 never collide between tests.
    std::string addr;
    uint16_t tcp_port = 0;        // 0: ephemeral; 32032 is the servers' usual port
    bool discovery = true;        // listen for discovery datagrams on addr:8513
    std::string discovery_bind;   // e.g. "0.0.0.0" to hear broadcasts; empty: addr
    std::string netns;            // run inside this network namespace (ip netns exec)
    std::vector<std::string> config; // command lines run before the server is ready
};

// A fresh 127.x.y.z address (never 127.0.0.x), different on each call in this process and
// across concurrently running test processes.
std::string uniqueLoopbackAddress();
// The address text in network byte order, as the project's functions take it.
uint32_t ipv4(const std::string &dotted);

class UsbSrvSim {
public:
    explicit UsbSrvSim(const SimOptions &opts = {});
    ~UsbSrvSim();
    UsbSrvSim(const UsbSrvSim &) = delete;
    UsbSrvSim &operator=(const UsbSrvSim &) = delete;

    // False when the simulator could not be started (the reason is in error()).
    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

    const std::string &addr() const { return addr_; }
    uint32_t ip() const { return ipv4(addr_); } // network byte order
    uint16_t port() const { return port_; }
    const std::string &controlPath() const { return control_path_; }

    // Runs one control command line; returns its data lines. A refused command fails the
    // current test (ADD_FAILURE) and returns nothing; tryCommand reports it instead.
    std::vector<std::string> command(const std::string &line);
    bool tryCommand(const std::string &line, std::vector<std::string> *out = nullptr,
                    std::string *err = nullptr);

    // Devices. addDevice returns the simulator's id of the new device.
    int addDevice(const SimDevice &d);
    int addDevice(const std::string &port, int bus, int dev, int speed = 3,
                  const std::string &name = "Simulated device", const std::string &owner = "");
    void setDevice(int id, const std::string &fields); // e.g. "owner=10.0.0.9 speed=4"
    void removeDevice(int id);
    void clearDevices();
    void fillDevices(int n); // n generated devices with new-scheme ports 1.1, 1.2, ...
    // Dotted address of the client that holds the device, empty when free.
    std::string holder(int id);
    void release(int id);

    // Identity and port configuration.
    void setPortConfig(const std::vector<int> &bus_list1, const std::vector<int> &bus_list2);
    void setModel(uint32_t part_number, uint32_t variant = 0);
    void setFirmware(int major, int minor);
    void setMac(const std::string &hex_bytes); // "02:00:00:ab:cd:ef"
    void setSystemName(const std::string &name);
    void setProtocolVersion(uint32_t v);

    // Fault switches: `switches` is what follows "fault " (see README), e.g. "ack plug 2".
    void fault(const std::string &switches);
    void clearFaults();
    // Reports a bus change to every connection waiting for one, now or after delay_ms.
    void busChange(int delay_ms = 0);
    // Closes every connection that has not become a data connection; returns how many.
    int closeControlConnections();

    // What the simulator received, one line per event (README: "Log").
    std::vector<std::string> log();
    void clearLog();
    // Lines of the log that contain `needle`.
    std::vector<std::string> logLines(const std::string &needle);
    // Polls the log until a line contains needle (bounded by timeout_s).
    bool waitForLog(const std::string &needle, double timeout_s);

    // What the simulator printed on standard error.
    std::string stderrText() const;

private:
    bool start(const SimOptions &opts, const std::string &addr);
    bool connectControl(double timeout_s);

    std::unique_ptr<BackgroundProcess> proc_;
    std::string dir_, control_path_, addr_, error_;
    uint16_t port_ = 0;
    int ctl_fd_ = -1;
    bool ok_ = false;
    std::mutex mu_;
};
