// What the benchmark drives the daemon with: a client of the daemon's control socket that
// sends raw requests and reads their answers, and the daemon's own CPU and memory figures
// read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "porthauler_iface.h"

// One connection to the daemon's control socket, closed when the object goes away.
class ControlClient {
public:
    explicit ControlClient(const std::string &socket_path);
    ~ControlClient();
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;

    bool ok() const { return fd_ >= 0; }

    // PLUG of the device at `level` (a port of the server itself) of the server at ip
    // (network order) and port, without the block flag. Returns 0 when the daemon answered
    // PLUG_RESP (its text in *text); -1 on ERROR_RESP (its text in *text) or a failed
    // exchange.
    int plug(uint32_t ip, uint16_t port, uint8_t level, std::string *text);
    // STATUS. Returns 0 with the eight connection records in *out; -1 on failure.
    int status(std::vector<usbremote_conn_info> *out);
    // SCAN without an interface. Returns 0 with the servers in *out; -1 on failure.
    int scan(std::vector<usbsrv_scan_entry> *out);
    // UNPLUG_MULTI with the patterns "*" "*": every connection closed. Returns 0 when the
    // daemon answered UNPLUG_RESP; -1 otherwise.
    int unplugAll();

private:
    int fd_ = -1;
};

// The record of the connection to the device at `level` of the server at ip, or nullptr.
const usbremote_conn_info *findConnection(const std::vector<usbremote_conn_info> &table,
                                          uint32_t ip, uint8_t level);

// CPU time (user and system, all threads) that the process has used so far, in seconds;
// -1 when /proc/PID/stat cannot be read.
double processCpuSeconds(pid_t pid);
// A field of /proc/PID/status given in kB ("VmHWM", "VmRSS"), in MiB; -1 when missing.
double processStatusMiB(pid_t pid, const char *field);
