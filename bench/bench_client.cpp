/*
 * Talks to the daemon over one Unix stream socket and reads a process's CPU and memory figures
 * from /proc. The constructor leaves fd_ at -1 unless the socket is fully set up, and each request
 * tests that first, so a client that never connected reports -1. A request sends one package and
 * blocks for one answer before it returns; the answer's id decides success. Requests on one client
 * must therefore not overlap, or two callers could take each other's answers.
 */
#include "bench_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

ControlClient::ControlClient(const std::string &socket_path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket_path.c_str());
    // Every answer comes within the daemon's own time-outs; a stuck daemon must not hang
    // the benchmark.
    timeval tv{};
    tv.tv_sec = 20;
    // fd_ is set only once both calls have succeeded, so ok() also means that the receive time-out
    // is in force.
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        close(fd);
        return;
    }
    fd_ = fd;
}

ControlClient::~ControlClient() {
    if (fd_ >= 0) close(fd_);
}

int ControlClient::plug(uint32_t ip, uint16_t port, uint8_t level, std::string *text) {
    uint8_t path[1] = {level};
    if (fd_ < 0 || iface_pkg_send_plug(fd_, 0, ip, port, 1, path, 0) != 0) return -1;
    iface_pkg_ptr answer;
    if (iface_pkg_get(fd_, &answer) != 0) return -1;
    const char *t = iface_pkg_text(answer.get());
    // Copied before the id is checked, so a refusal leaves its reason in *text; a failed exchange
    // leaves *text as it was.
    if (text) *text = t ? t : "";
    return answer->id == IFACE_PKG_PLUG_RESP ? 0 : -1;
}

int ControlClient::status(std::vector<usbremote_conn_info> *out) {
    if (fd_ < 0 || iface_pkg_send_status(fd_, 0) != 0) return -1;
    iface_pkg_ptr answer;
    if (iface_pkg_get(fd_, &answer) != 0 || answer->id != IFACE_PKG_STATUS_RESP) return -1;
    auto infos = iface_pkg_conn_infos(answer.get());
    // Replaces what *out held; the failure paths above leave it unchanged.
    out->assign(infos.begin(), infos.end());
    return 0;
}

int ControlClient::scan(std::vector<usbsrv_scan_entry> *out) {
    if (fd_ < 0 || iface_pkg_send_scan(fd_, 0, 0, nullptr) != 0) return -1;
    iface_pkg_ptr answer;
    if (iface_pkg_get(fd_, &answer) != 0 || answer->id != IFACE_PKG_SCAN_RESP) return -1;
    auto entries = iface_pkg_scan_entries(answer.get());
    out->assign(entries.begin(), entries.end());
    return 0;
}

int ControlClient::unplugAll() {
    if (fd_ < 0 || iface_pkg_send_unplug_multi(fd_, 0, "*", "*", 0) != 0) return -1;
    iface_pkg_ptr answer;
    if (iface_pkg_get(fd_, &answer) != 0) return -1;
    return answer->id == IFACE_PKG_UNPLUG_RESP ? 0 : -1;
}

const usbremote_conn_info *findConnection(const std::vector<usbremote_conn_info> &table,
                                          uint32_t ip, uint8_t level) {
    // Records with state 0 are passed over. The zero after the first path byte makes the path end
    // there: path 2, 1 does not match level 2. The result points into table, so it is valid only
    // while that vector lives unchanged.
    for (const auto &c : table)
        if (c.state != 0 && c.ip == ip && c.path[0] == level && c.path[1] == 0) return &c;
    return nullptr;
}

double processCpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return -1;
    // The command name in parentheses may hold blanks: count fields after its end.
    size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos) return -1;
    // Skips the parenthesis and the blank after it, so that the first field read is number 3.
    std::istringstream rest(line.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 (state) to 15 (stime); utime is field 14, stime 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    long ticks = sysconf(_SC_CLK_TCK);
    // For example, 150 user and 50 system ticks at 100 ticks per second give 2.0 s.
    return ticks > 0 ? double(utime + stime) / double(ticks) : -1;
}

double processStatusMiB(pid_t pid, const char *field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    // The colon is part of the key, so a longer field name that starts the same does not match.
    std::string line, key = std::string(field) + ":";
    while (std::getline(f, line)) {
        if (line.compare(0, key.size(), key) != 0) continue;
        // stod skips the leading blanks and stops before the unit: "8192 kB" gives 8.0.
        return std::stod(line.substr(key.size())) / 1024.0;
    }
    return -1;
}
