/*
 * Sends one discovery request over UDP, to a single address or as a broadcast, and gathers the
 * answers until a deadline passes, the list is full or termination is asked for. kv_scan runs the
 * loop and hands a datagram to kv_scan_parse_reply, which reads fields at fixed offsets and turns
 * down models that checkFirmwareSupport does not find. An accepted entry is stored first and then
 * completed by probeServer over a separate connection. Results collect in a local vector that
 * reaches the caller only on a successful return.
 */
#include "utils/discovery.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "daemon/usbserver_iface.h"
#include "porthauler_iface.h"
#include "utils/fd.h"
#include "utils/host_port.h"
#include "utils/log.h"
#include "utils/text.h"

namespace {

// Discovery reply offsets.
constexpr uint8_t kReplyMarker[4] = {0x01, 0x03, 0x00, 0x01};
constexpr size_t kReplyPort = 42;
constexpr size_t kReplyName = 44;
constexpr size_t kReplyNameSize = 48;
constexpr size_t kReplyModel = 96;
constexpr size_t kReplyFwMajor = 216;
constexpr size_t kReplyFwMinor = 218;
constexpr size_t kReplyMac = 260;
// Longer datagrams are cut to this size by recvfrom, which loses nothing the parser reads: its
// last field starts at offset 260.
constexpr size_t kReplyMaxReceive = 1023;

constexpr char kDiscoveryRequest[] = "Version 1.03"; // sent with its NUL

using ScanClock = std::chrono::steady_clock;

// Asks the server of a new entry for its protocol version, before `deadline`; sets
// `supported` when it is above 2.
void probeServer(usbsrv_scan_entry *entry, bool quiet, usbsrv_deadline deadline) {
    char addr[IP_TEXT_SIZE];
    uint32_t ip = entry->ip;
    ipToString(ip, addr);
    ScopedFd conn(usbsrv_iface_connect(ip, entry->port, quiet, deadline));
    if (conn.get() < 0) {
        if (!quiet) LOG(LOG_WARNING, "Could not connect to process of usb server %s", addr);
        return;
    }
    uint32_t version = 0;
    // A failure here or in the connect leaves `supported` as the parser set it, 0, and the server
    // stays in the list.
    if (usbsrv_iface_get_rem_protversion(conn.get(), USBSRV_PROT_VERSION, &version, deadline) !=
        0) {
        LOG(LOG_WARNING, "Could not get protocolversion from usb server %s! Support is unknown",
            addr);
        return;
    }
    // The signed comparison makes a version with the top bit set negative, so such a value does
    // not count as supported.
    if (int32_t(version) > 2) entry->supported = 1;
}

} // namespace

const usbsrv_model_row usbsrv_model_table[] = {
    {512, 1, 0},
    {513, 1, 0},
    {1024, 2, 10},
    {0, 0, 0},
};

// Walks the table up to the row with model 0, which is why a lookup of model 0 has to be answered
// before the loop. The first row with the model decides, so a second row for the same model would
// not be reached.
usbsrv_fw_support checkFirmwareSupport(uint32_t model, uint16_t fw_major, uint16_t fw_minor) {
    if (model == 0) return USBSRV_FW_NO_MODEL;
    for (const usbsrv_model_row *row = usbsrv_model_table; row->model != 0; ++row) {
        if (row->model != model) continue;
        // The minor number counts only when the major numbers are equal. For the row {1024, 2,
        // 10}, firmware 2.9 is too old and 2.10 is enough, while 3.0 passes on its major number
        // although 0 is below 10.
        bool new_enough = fw_major != row->fw_major ? fw_major > row->fw_major
                                                    : fw_minor >= row->fw_minor;
        return new_enough ? USBSRV_FW_SUPPORTED : USBSRV_FW_TOO_OLD;
    }
    return USBSRV_FW_MODEL_UNKNOWN;
}

int kv_scan_parse_reply(const uint8_t *data, size_t len, usbsrv_scan_entry *entry) {
    // This check comes before any field is read, as the offsets below are used without further
    // bounds checks.
    if (len < USBSRV_DISCOVERY_REPLY_MIN) return -1;
    if (memcmp(data, kReplyMarker, sizeof(kReplyMarker)) != 0) return -1;
    uint64_t model = usbsrv_le64(data + kReplyModel);
    // Only the low 32 bits take part, and the division drops the last decimal digit: with the
    // offset 0, both 5120 and 5129 give part number 512. The top 16 bits of the same field become
    // part_variant below.
    uint32_t part_number = (uint32_t(model) + USBSRV_PART_NUMBER_OFFSET) / 10;
    uint16_t fw_major = usbsrv_le16(data + kReplyFwMajor);
    uint16_t fw_minor = usbsrv_le16(data + kReplyFwMinor);
    // A listed model is reported whatever its firmware.
    usbsrv_fw_support support = checkFirmwareSupport(part_number, fw_major, fw_minor);
    if (support != USBSRV_FW_SUPPORTED && support != USBSRV_FW_TOO_OLD) return -1;

    // Filled in a zeroed local and copied out at the end, so *entry is not touched when a datagram
    // is rejected, and the bytes after a short name are 0.
    usbsrv_scan_entry e = {};
    memcpy(e.mac, data + kReplyMac, sizeof(e.mac));
    e.port = usbsrv_le16(data + kReplyPort);
    e.part_number = part_number;
    e.part_variant = uint32_t(model >> 48);
    e.fw_major = fw_major;
    e.fw_minor = fw_minor;
    const char *name = reinterpret_cast<const char *>(data + kReplyName);
    // A name that fills all 48 bytes has no NUL in the datagram; strnlen keeps the read inside the
    // field.
    memcpy(e.name, name, strnlen(name, kReplyNameSize));
    *entry = e;
    return 0;
}

int kv_scan(std::vector<usbsrv_scan_entry> *list, const char *ifname, uint32_t target,
            bool quiet, usbsrv_deadline until) {
    ScopedFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        LOG(LOG_ERR, "Could not create socket - %s", errorText(errno).c_str());
        return -1;
    }
    int fd = sock.get();
    size_t limit = target ? 1 : USBSRV_SCAN_MAX_SERVERS;
    // Without SO_BROADCAST the kernel refuses to send to the broadcast address.
    if (!target) {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    }
    // The loop does not read while it probes a server, so replies from the others have to queue in
    // the socket. The result is not checked: discovery goes on with whatever size the system
    // grants.
    int rcvbuf = 2 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));

    if (ifname && ifname[0] != '\0') {
        struct ifreq ifr;
        static_assert(sizeof(ifr) == 40 && sizeof(ifr.ifr_name) == 16);
        memset(&ifr, 0, sizeof(ifr));
        memcpy(ifr.ifr_name, ifname, strnlen(ifname, sizeof(ifr.ifr_name)));
        // Has to happen before the send, so that the request leaves through the chosen interface.
        // Failure ends the scan, since going on would ask on other networks than the caller named.
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, &ifr, sizeof(ifr)) != 0) {
            LOG(LOG_ERR, "Could open socket for network interface %s - %s", ifname,
                errorText(errno).c_str());
            return -1;
        }
    }

    struct sockaddr_in dest = {};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(USBSRV_DISCOVERY_PORT);
    dest.sin_addr.s_addr = target ? target : htonl(INADDR_BROADCAST);
    if (sendto(fd, kDiscoveryRequest, sizeof(kDiscoveryRequest), 0,
               reinterpret_cast<struct sockaddr *>(&dest), sizeof(dest)) < 0)
        LOG(LOG_WARNING, "sendto() - %s", errorText(errno).c_str());

    std::vector<usbsrv_scan_entry> found;
    // Termination asked for by now gives an empty list and 0, not an error.
    if (terminate_flag) {
        *list = std::move(found);
        return 0;
    }

    // The first reply may take up to 3 seconds, or less when `until` comes earlier.
    auto deadline = std::min(until, ScanClock::now() + std::chrono::seconds(3));
    for (;;) {
        // waitReady still reports a waiting datagram after the deadline, so without this check a
        // steady stream of datagrams would keep the loop running.
        if (ScanClock::now() >= deadline) break;
        int ready = waitReady(fd, false, deadline);
        if (ready == 0) break;
        if (ready < 0) {
            // A signal ends the wait as well, without a message; the servers found so far are
            // still returned.
            if (errno != EINTR) LOG(LOG_ERR, "select() - %s", errorText(errno).c_str());
            break;
        }

        uint8_t buf[kReplyMaxReceive];
        struct sockaddr_in from = {};
        socklen_t fromlen = sizeof(from);
        // Never block: a datagram that select reported may still be dropped by the kernel
        // (a bad checksum), and the wait must stay bounded.
        ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&from), &fromlen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            LOG(LOG_ERR, "recvfrom() - %s", errorText(errno).c_str());
            return -1;
        }

        usbsrv_scan_entry entry;
        // Asking one server, only that server may answer: another host must not be able
        // to redirect the caller to a port of its choosing. A server already listed is
        // heard once: its repeats would fill the list and be probed again.
        bool from_target = !target || from.sin_addr.s_addr == target;
        // Servers are told apart by sender address alone, so a second reply from the same address
        // is dropped even if its port or name differs.
        bool known = std::any_of(found.begin(), found.end(), [&](const usbsrv_scan_entry &e) {
            return e.ip == from.sin_addr.s_addr;
        });
        if (from_target && !known && kv_scan_parse_reply(buf, size_t(n), &entry) == 0) {
            entry.ip = from.sin_addr.s_addr;
            try {
                found.push_back(entry);
            } catch (const std::bad_alloc &) {
                LOG(LOG_ERR, "malloc() - %s", errorText(ENOMEM).c_str());
                return -1;
            }
            // The probe is bounded by `until` and not by the shorter reply window. The window is
            // computed after it, so time spent probing does not use it up: a reply at 0.5 s with a
            // probe of 1.5 s moves the deadline to 4 s.
            probeServer(&found.back(), quiet, until);
            // Only a reply opens a new wait: a stream of other datagrams must not keep
            // the discovery, and the command server with it, waiting.
            deadline = std::min(until, ScanClock::now() + std::chrono::seconds(2));
        }

        if (terminate_flag) break;
        if (found.size() >= limit) break;
    }
    int count = int(found.size());
    *list = std::move(found);
    return count;
}
