/*
 * Talks to a USB server over a TCP socket in packets made of a small little-endian header and a
 * payload. Commands go out through sendCommand and sendPacket; answers come back through
 * _usbsrv_iface_recv and are checked with isInfo before their fields are read. The functions keep
 * no connection object: what they share is the descriptor and its receive time-out, which
 * connecting sets and each packet receive reads back as its time limit. Answers carry no request
 * number that is checked here, so an exchange has to be read to its end before the next starts on
 * the same descriptor. The server information has to be fetched before the device list, because
 * its bus lists translate ports of the older scheme.
 */
#include "daemon/usbserver_iface.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

#include "utils.h"

// Reads the first header word, so `bytes` must already hold a full header; the receive loop sizes
// the buffer before it asks.
uint32_t usbsrv_pkg::type() const { return usbsrv_le32(bytes.data()); }
uint32_t usbsrv_pkg::payloadLength() const { return usbsrv_le32(bytes.data() + 4); }
// The span's length comes from the buffer, not from the length field. The two agree for a received
// packet because the receive resizes the buffer to header plus payload length.
std::span<const uint8_t> usbsrv_pkg::payload() const {
    return std::span<const uint8_t>(bytes).subspan(sizeof(usbsrv_pkg_header));
}

namespace {

constexpr size_t kHeaderSize = sizeof(usbsrv_pkg_header);
// CMD payload: 8 zero bytes, then the command code; parameters follow.
constexpr size_t kCmdFixed = 12;

// Sends one packet of `type` with `payload`, assembled in one buffer.
int sendPacket(int fd, uint32_t type, std::span<const uint8_t> payload) {
    std::vector<uint8_t> buf(kHeaderSize + payload.size());
    usbsrv_put_le32(buf.data(), type);
    usbsrv_put_le32(buf.data() + 4, uint32_t(payload.size()));
    if (!payload.empty()) memcpy(buf.data() + kHeaderSize, payload.data(), payload.size());
    struct iovec iov = {buf.data(), buf.size()};
    if (usbsrv_iface_send(fd, &iov, 1) != 0) {
        LOG(LOG_ERR, "Could not send pkg to usb server");
        return -1;
    }
    return 0;
}

// Sends CMD `code` with up to 8 parameter bytes.
int sendCommand(int fd, uint32_t code, std::span<const uint8_t> params = {}) {
    // Zero-initialising supplies the 8 leading zero bytes. The array has room for 20 bytes, so
    // more than 8 parameter bytes would overrun it; 4 parameter bytes give a payload of 16.
    uint8_t payload[kCmdFixed + 8] = {};
    usbsrv_put_le32(payload + 8, code);
    if (!params.empty()) memcpy(payload + kCmdFixed, params.data(), params.size());
    return sendPacket(fd, USBSRV_PKG_CMD,
                      std::span<const uint8_t>(payload, kCmdFixed + params.size()));
}

// Receives the next answer, logging `what` when the receive fails.
int recvAnswer(int fd, usbsrv_pkg_ptr *pkt, usbsrv_deadline deadline = USBSRV_NO_DEADLINE,
               const char *what = "Could not receive pkg from usb server") {
    if (_usbsrv_iface_recv(fd, pkt, deadline) != 0) {
        LOG(LOG_ERR, "%s", what);
        return -1;
    }
    return 0;
}

// True when pkt is an INFO of `info_type` whose payload holds at least min_len bytes
// (the info type included); a shorter one counts as an answer of another type.
bool isInfo(const usbsrv_pkg &pkt, uint32_t info_type, uint32_t min_len) {
    if (pkt.type() != USBSRV_PKG_INFO) return false;
    // The test against 4 stands apart from min_len so that the info type below can be read even if
    // a caller passes a smaller minimum.
    if (pkt.payloadLength() < 4 || pkt.payloadLength() < min_len) return false;
    return usbsrv_le32(pkt.payload().data()) == info_type;
}

// Receives an acknowledgement. Returns -1 when the receive failed (after its message),
// else 0 with *ack set to usbsrv_iface_is_info_ack's classification.
int recvAck(int fd, usbsrv_ack *ack, usbsrv_deadline deadline = USBSRV_NO_DEADLINE) {
    usbsrv_pkg_ptr pkt;
    if (recvAnswer(fd, &pkt, deadline) != 0) return -1;
    *ack = usbsrv_iface_is_info_ack(pkt.get());
    return 0;
}

// When the packet whose receive starts now must be whole: the socket's receive time-out
// from now, or `deadline` when that comes first. Returns -1 when the time-out cannot be
// read.
int packetDeadline(int fd, usbsrv_deadline deadline, usbsrv_deadline *out) {
    struct timeval tv = {};
    socklen_t len = sizeof(tv);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return -1;
    // A zero SO_RCVTIMEO means no time-out, so the caller's deadline is left as it is. With a
    // time-out of 2 s and a deadline 5 s away the packet gets 2 s; with the deadline 1 s away it
    // gets 1 s.
    if (tv.tv_sec != 0 || tv.tv_usec != 0) {
        auto timeout = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
        deadline = std::min(deadline, std::chrono::steady_clock::now() + timeout);
    }
    *out = deadline;
    return 0;
}

// Connects fd to sa, giving up at `deadline` (ETIMEDOUT) when the handshake is not over
// by then. Returns connect's result, with errno set on failure.
int connectBy(int fd, const struct sockaddr_in &sa, usbsrv_deadline deadline) {
    const auto *addr = reinterpret_cast<const struct sockaddr *>(&sa);
    // Without a deadline the plain blocking connect is enough: the SYN retry limit set by
    // usbsrv_iface_connect bounds it.
    if (deadline == USBSRV_NO_DEADLINE) return connect(fd, addr, sizeof(sa));
    int flags = fcntl(fd, F_GETFL);
    // Non-blocking mode makes connect return at once with EINPROGRESS, so that the wait can be cut
    // off at the deadline. The old flags are kept to be put back afterwards.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    int rc = connect(fd, addr, sizeof(sa));
    if (rc != 0 && errno == EINPROGRESS) {
        // Readiness only tells that the handshake is over, not that it succeeded; the outcome has
        // to be fetched from SO_ERROR. A refused connection also ends the wait and shows up there.
        int ready = waitReady(fd, true, deadline);
        int err = 0;
        socklen_t len = sizeof(err);
        if (ready < 0) err = errno;
        else if (ready == 0) err = ETIMEDOUT;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        rc = err == 0 ? 0 : -1;
        errno = err;
    }
    // Restoring the flags may overwrite errno, so connect's error is saved across it. If only the
    // restore fails, the call fails with fcntl's error, since a socket left non-blocking would
    // break the receives that rely on waiting.
    int err = errno;
    // The exchanges that follow block, each bounded by its receive time-out and deadline.
    if (fcntl(fd, F_SETFL, flags) != 0 && rc == 0) return -1;
    errno = err;
    return rc;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Connection and packet framing
// ---------------------------------------------------------------------------------------

int usbsrv_iface_connect(uint32_t ip, uint16_t port, bool quiet, usbsrv_deadline deadline) {
    // Owned until handed out: a connection thread may be cancelled in the connect.
    ScopedFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        LOG(LOG_ERR, "sock() - %s", errorText(errno).c_str());
        return -1;
    }
    // Connection threads format addresses at the same time: use a buffer of our own.
    char addr[IP_TEXT_SIZE];
    ipToString(ip, addr);
    if (!quiet && verbose_mode) LOG(LOG_INFO, "Try to connect to %s:%d", addr, port);

    // Two SYN retransmissions limit how long an unreachable server holds up the connect. The 2 s
    // receive time-out does not serve the connect but the later exchanges, where packetDeadline
    // reads it back.
    int syncnt = 2;
    if (setRecvTimeout(fd.get(), 2) != 0 ||
        setsockopt(fd.get(), IPPROTO_TCP, TCP_SYNCNT, &syncnt, sizeof(syncnt)) != 0) {
        LOG(LOG_ERR, "setsockopt() -  %s\n", errorText(errno).c_str());
        return -1;
    }

    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    // The port arrives in host byte order and is converted here, while `ip` is stored unchanged
    // and so must already be in network byte order.
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = ip;
    if (connectBy(fd.get(), sa, deadline) != 0) {
        int err = errno;
        if (!quiet)
            LOG(LOG_WARNING, "Could not connect to usb server - %s", errorText(err).c_str());
        return -1;
    }
    if (!quiet && verbose_mode) LOG(LOG_INFO, "Successfull connected");
    // Ownership passes to the caller, who must close the descriptor; on the failure returns above
    // ScopedFd still holds it.
    return fd.release();
}

int usbsrv_iface_send(int fd, const struct iovec *iov, int iovcnt) {
    // A short write would leave the stream in mid-packet: every byte goes out or the send
    // fails. MSG_NOSIGNAL: a server that went away must give an error, not end the process.
    if (sendAll(fd, std::span(iov, iovcnt > 0 ? size_t(iovcnt) : 0), MSG_NOSIGNAL) != 0) {
        LOG(LOG_ERR, "%s", errorText(errno).c_str());
        return -1;
    }
    return 0;
}

// Reads exactly one packet in two stages with a single loop: first the header, then, once its
// length is known, the payload into the same buffer. *pkt is assigned only when the packet is
// whole, so it keeps its old value on failure. A time-out returns -1 without a log line, which
// lets callers choose their own message.
int _usbsrv_iface_recv(int fd, usbsrv_pkg_ptr *pkt, usbsrv_deadline deadline) {
    usbsrv_pkg_ptr p;
    try {
        p = std::make_unique<usbsrv_pkg>();
        p->bytes.resize(kHeaderSize);
    } catch (const std::bad_alloc &) {
        LOG(LOG_ERR, "%s", errorText(ENOMEM).c_str());
        return -1;
    }
    // Each receive call waits only for what is left of the packet's time, so a server
    // that trickles its bytes cannot stretch the receive beyond it.
    if (packetDeadline(fd, deadline, &deadline) != 0) {
        LOG(LOG_ERR, "recv() - %s", errorText(errno).c_str());
        return -1;
    }
    // `have` counts the bytes received and `want` the bytes needed so far. For a payload of 6
    // bytes `want` starts at the header size and grows by 6 after the header is checked, while
    // `have` carries on.
    size_t have = 0;
    size_t want = kHeaderSize;
    // The call limit ends the receive even when no deadline applies and the server sends a byte at
    // a time.
    for (int calls = 0; calls < USBSRV_MAX_RECV_CALLS; ++calls) {
        // Without a deadline the blocking receive itself waits.
        int ready = deadline == USBSRV_NO_DEADLINE ? 1 : waitReady(fd, false, deadline);
        if (ready == 0) return -1; // as an expired receive time-out: silent
        if (ready < 0) {
            LOG(LOG_ERR, "recv() - %s", errorText(errno).c_str());
            return -1;
        }
        // Asking for no more than `want - have` leaves the bytes of a following packet in the
        // socket for the next receive.
        ssize_t n = recv(fd, p->bytes.data() + have, want - have, 0);
        if (n < 0) {
            // On a blocking socket this is the expired SO_RCVTIMEO, so it stays as silent as the
            // expired deadline above.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
            LOG(LOG_ERR, "recv() - %s", errorText(errno).c_str());
            return -1;
        }
        if (n == 0) {
            LOG(LOG_ERR, "The connection was unexpected closed!");
            return -1;
        }
        have += size_t(n);
        if (have < want) continue;
        // `want` equals the header size only during the first stage, because a payload raises it;
        // the header is therefore judged once.
        if (want == kHeaderSize) {
            uint32_t type = p->type();
            uint32_t len = p->payloadLength();
            // The length is the server's word, so it is limited before it sizes the buffer. The
            // range test on the type relies on USBSRV_PKG_CMD and USBSRV_PKG_INFO being the ends
            // of the accepted values.
            if (len > USBSRV_MAX_PAYLOAD || type < USBSRV_PKG_CMD || type > USBSRV_PKG_INFO) {
                LOG(LOG_ERR, "Get malformed header from usb server");
                return -1;
            }
            // A packet without payload is complete with its header and drops through to the
            // hand-over; waiting for more bytes would swallow the next packet or time out.
            if (len > 0) {
                want = kHeaderSize + len;
                try {
                    p->bytes.resize(want);
                } catch (const std::bad_alloc &) {
                    LOG(LOG_ERR, "%s", errorText(ENOMEM).c_str());
                    return -1;
                }
                continue;
            }
        }
        *pkt = std::move(p);
        return 0;
    }
    return -1;
}

usbsrv_ack usbsrv_iface_is_info_ack(const usbsrv_pkg *pkt) {
    // The acknowledgement code is 16 bits wide and follows the 4-byte info type, hence the minimum
    // of 6. The packet is dereferenced unchecked, so pkt must not be null.
    if (!isInfo(*pkt, USBSRV_INFO_ACK, 6)) return USBSRV_NOT_ACKED;
    uint16_t code = usbsrv_le16(pkt->payload().data() + 4);
    switch (code) {
    case USBSRV_ACK_ACCEPTED:
    case USBSRV_ACK_ACCEPTED_TOO: return USBSRV_ACKED;
    case USBSRV_ACK_NACK:
        if (verbose_mode) LOG(LOG_WARNING, "usb server reject last pkg with NACK");
        return USBSRV_REFUSED;
    // This counts as not acknowledged rather than refused, so callers that tell the two apart see
    // USBSRV_REFUSED for a plain NACK only.
    case USBSRV_ACK_NEEDS_ENCRYPTION:
        LOG(LOG_WARNING, "usb server reject last pkg with NACK because encryption needed. "
                         "Encryption is currently not supported by linux porthaulery :(");
        return USBSRV_NOT_ACKED;
    default: return USBSRV_NOT_ACKED;
    }
}

// ---------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------

int usbsrv_iface_get_rem_protversion(int fd, uint32_t own_version, uint32_t *server_version,
                                     usbsrv_deadline deadline) {
    uint8_t param[4];
    usbsrv_put_le32(param, own_version);
    if (sendCommand(fd, USBSRV_CMD_PROT_VERSION, param) != 0) return -1;
    usbsrv_ack ack = USBSRV_NOT_ACKED;
    if (recvAck(fd, &ack, deadline) != 0) return -1;
    if (ack != USBSRV_ACKED) {
        LOG(LOG_ERR, "usb server could not ack prot version command");
        return -1;
    }
    // The server answers in two packets: the acknowledgement read above, then an INFO with the
    // version right after its type, at offset 4, so at least 8 bytes. *server_version is written
    // only if both arrive as expected.
    usbsrv_pkg_ptr pkt;
    if (recvAnswer(fd, &pkt, deadline) != 0) return -1;
    if (!isInfo(*pkt, USBSRV_INFO_PROT_VERSION, 8)) {
        LOG(LOG_ERR, "usb server could not process last command");
        return -1;
    }
    *server_version = usbsrv_le32(pkt->payload().data() + 4);
    return 0;
}

uint32_t usbsrv_iface_timestamp_value(int64_t unix_seconds) {
    // The sum is formed in unsigned 64-bit arithmetic and cut to its low 32 bits, so a late date
    // wraps around instead of causing signed overflow.
    return uint32_t(uint64_t(unix_seconds) + USBSRV_EPOCH_1900_OFFSET);
}

int usbsrv_iface_set_timestamp(int fd, usbsrv_deadline deadline) {
    uint8_t param[4];
    usbsrv_put_le32(param, usbsrv_iface_timestamp_value(time(nullptr)));
    if (sendCommand(fd, USBSRV_CMD_SET_TIMESTAMP, param) != 0) return -1;
    usbsrv_ack ack = USBSRV_NOT_ACKED;
    // The acknowledgement is the whole answer here; no INFO packet with data is awaited after it.
    if (recvAck(fd, &ack, deadline) != 0) return -1;
    if (ack != USBSRV_ACKED) {
        LOG(LOG_ERR, "usb server could not ack set timestamp command");
        return -1;
    }
    return 0;
}

namespace {
// Plug and port power reset: refusals are reported as such; the failure line only in
// verbose mode, since the callers log their own.
usbsrv_ack ackedCommand(int fd, uint32_t code, std::span<const uint8_t> params,
                        const char *failure, usbsrv_deadline deadline = USBSRV_NO_DEADLINE) {
    // A failed send or receive gives the same result as a missing acknowledgement, so callers
    // cannot tell a broken connection from it; only an explicit refusal has its own value.
    if (sendCommand(fd, code, params) != 0) return USBSRV_NOT_ACKED;
    usbsrv_ack rc = USBSRV_NOT_ACKED;
    if (recvAck(fd, &rc, deadline) != 0) return USBSRV_NOT_ACKED;
    if (rc != USBSRV_ACKED && verbose_mode) LOG(LOG_ERR, "%s", failure);
    return rc;
}
} // namespace

usbsrv_ack usbsrv_iface_do_plug(int fd, uint8_t busnum, uint8_t devnum,
                                usbsrv_deadline deadline) {
    // On the wire the device number comes before the bus number, the reverse of the argument
    // order: bus 1, device 5 is sent as 5, 1, 0, 0.
    const uint8_t param[4] = {devnum, busnum, 0, 0};
    return ackedCommand(fd, USBSRV_CMD_PLUG, param, "usb server could not ack plug command",
                        deadline);
}

usbsrv_ack usbsrv_iface_port_power_reset(int fd, uint32_t port, uint32_t wait_ms,
                                         usbsrv_deadline deadline) {
    // Two 32-bit values fill the 8 parameter bytes that sendCommand has room for.
    uint8_t param[8];
    usbsrv_put_le32(param, port);
    usbsrv_put_le32(param + 4, wait_ms);
    return ackedCommand(fd, USBSRV_CMD_PORT_POWER_RESET, param,
                        "usb server could not ack port power reset command", deadline);
}

// Returns 0 when a packet came, 1 when none could be received, and -1 when sending or setting a
// time-out failed. Which packet arrived is not examined.
int usbsrv_iface_do_wait_arrival(int fd, uint8_t seconds) {
    if (sendCommand(fd, USBSRV_CMD_WAIT_ARRIVAL) != 0) return -1;
    // This must precede the receive, which is called without a deadline and takes its limit from
    // the socket's time-out at that moment.
    if (setRecvTimeout(fd, seconds) != 0) {
        LOG(LOG_ERR, "waitarrival: setsockopt() - %s", errorText(errno).c_str());
        return -1;
    }
    usbsrv_pkg_ptr pkt;
    // The receive is called directly and not through recvAnswer, because running out of time is an
    // ordinary result here and should not be logged as a failure. On this return the socket keeps
    // the time-out of `seconds`.
    if (_usbsrv_iface_recv(fd, &pkt) != 0) return 1;
    if (setRecvTimeout(fd, 1) != 0) {
        LOG(LOG_ERR, "waitarrival: setsockopt() - %s", errorText(errno).c_str());
        return -1;
    }
    return 0;
}

// Unlike the commands, this is sent as an INFO packet and answered by an INFO of its own type,
// with no acknowledgement between. Any other packet in its place counts as failure.
int usbsrv_iface_keep_alive(int fd) {
    uint8_t payload[4];
    usbsrv_put_le32(payload, USBSRV_INFO_KEEP_ALIVE);
    if (sendPacket(fd, USBSRV_PKG_INFO, payload) != 0) return -1;
    usbsrv_pkg_ptr pkt;
    if (recvAnswer(fd, &pkt) != 0) return -1;
    if (!isInfo(*pkt, USBSRV_INFO_KEEP_ALIVE_REPLY, 4)) {
        LOG(LOG_ERR, "usb server could not process last command");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------
// Port configuration and device list
// ---------------------------------------------------------------------------------------

namespace {

// INFO 9 payload offsets.
constexpr size_t kInfoOpaque = 4;
// The first list has a fixed slot of 8 bytes, 16 to 23, whatever its count says, which keeps the
// second count at a fixed place. The second list ends the layout and is only as long as its count.
constexpr size_t kInfoCount1 = 12;
constexpr size_t kInfoList1 = 16;
constexpr size_t kInfoCount2 = 24;
constexpr size_t kInfoList2 = 28;

// INFO 2 payload offsets.
constexpr size_t kDevDevnum = 4;
constexpr size_t kDevBusnum = 5;
constexpr size_t kDevSpeed = 12;
constexpr size_t kDevName = 20;
constexpr size_t kDevNameSize = 128;
constexpr size_t kDevOwner = 285;
constexpr size_t kDevOwnerSize = 16;
// The port text starts right behind the owner field, 285 + 16 = 301, and has no fixed size: it
// runs to its terminating zero.
constexpr size_t kDevPort = 301;

// Decodes a valid INFO 9 into *info; returns -1 for any other packet.
int parseServerInfo(const usbsrv_pkg &pkt, usbsrv_info *info) {
    // The minimum of 28 bytes covers both counts and the whole slot of the first list, so only the
    // second list needs a length check of its own.
    if (!isInfo(pkt, USBSRV_INFO_USBSRV_INFO, kInfoList2)) return -1;
    std::span<const uint8_t> p = pkt.payload();
    uint32_t count1 = usbsrv_le32(p.data() + kInfoCount1);
    uint32_t count2 = usbsrv_le32(p.data() + kInfoCount2);
    // Both counts come from the server and become memcpy lengths, so they must fit the arrays of
    // usbsrv_info. Bounding count2 here also keeps the sum in the next check small: a count of 3
    // needs 31 bytes.
    if (count1 > sizeof(info->bus_list1) || count2 > sizeof(info->bus_list2)) return -1;
    if (p.size() < kInfoList2 + count2) return -1;
    // Building the result in a zeroed local leaves unused list entries at 0 and *info untouched
    // when the packet is rejected.
    usbsrv_info out = {};
    memcpy(out.opaque, p.data() + kInfoOpaque, sizeof(out.opaque));
    out.bus_count1 = count1;
    memcpy(out.bus_list1, p.data() + kInfoList1, count1);
    out.bus_count2 = count2;
    memcpy(out.bus_list2, p.data() + kInfoList2, count2);
    *info = out;
    return 0;
}

// True when the port text is of the older scheme: a '-' among its first three characters.
bool isOldPortScheme(const char *text) {
    // The terminator test comes first so that a short text is not read past its end. "1-2.3" is of
    // the older scheme and "2.1" is not; a '-' in fourth place, as in "123-4", is not seen.
    for (int i = 0; i < 3 && text[i] != '\0'; ++i)
        if (text[i] == '-') return true;
    return false;
}

// Reads up to three decimal digits at text[*i] (none: 0); returns the low 8 bits.
uint8_t readLevel(const char *text, size_t *i) {
    // Three digits reach at most 999, and the cast keeps the low 8 bits: "300" gives 44. From
    // "1234" it takes 123 and leaves *i at the '4', which the callers reject because it is neither
    // '.' nor the end.
    unsigned value = 0;
    for (int digits = 0; digits < 3 && isAsciiDigit(text[*i]); ++digits, ++*i)
        value = value * 10 + unsigned(text[*i] - '0');
    return uint8_t(value);
}

int invalidPort(const char *text) {
    LOG(LOG_WARNING, "Invalid port %s for usb device", text);
    return -1;
}

// The count is also limited by the array size, so a count that is too large cannot lead the search
// out of the list. `bus` is an int so that a first character below '0' gives a negative number,
// which matches no entry.
bool inBusList(int bus, const uint8_t *list, uint32_t count, size_t size) {
    for (uint32_t i = 0; i < count && i < size; ++i)
        if (list[i] == bus) return true;
    return false;
}

// Result codes of parseDeviceEntry.
enum EntryResult { kEntryOk, kEntryMalformed, kEntryBadOwner, kEntryBadPort };

// Fills *entry from a valid INFO 2 payload (checked by the caller).
EntryResult parseDeviceEntry(std::span<const uint8_t> p, const usbsrv_info *info,
                             uint32_t server_ip, usb_device_entry *entry) {
    // The port text is used as a C string later, so its terminator must lie inside the payload. As
    // it is the last field, this check also covers the reads of all the earlier ones.
    if (p.size() <= kDevPort || !memchr(p.data() + kDevPort, 0, p.size() - kDevPort))
        return kEntryMalformed;
    usb_device_entry e = {};
    // Copies up to the first zero byte, at most 127 bytes, without a terminator; the zeroed `e`
    // provides it.
    memcpy(e.name, p.data() + kDevName, strnlen(reinterpret_cast<const char *>(p.data() + kDevName),
                                                kDevNameSize - 1));
    // An owner address may fill all 16 bytes with no terminator, so the copy has one more byte,
    // left at zero, to make it a string for inet_aton.
    char owner[kDevOwnerSize + 1] = {};
    memcpy(owner, p.data() + kDevOwner, kDevOwnerSize);
    // An empty owner is valid and leaves owner_ip at 0; only a text that is no IPv4 address
    // rejects the entry.
    if (owner[0] != '\0') {
        struct in_addr addr;
        if (inet_aton(owner, &addr) == 0) return kEntryBadOwner;
        e.owner_ip = addr.s_addr;
    }
    e.busnum = p[kDevBusnum];
    e.devnum = p[kDevDevnum];
    e.speed = serverSpeedToUsbSpeed(usbsrv_le32(p.data() + kDevSpeed));
    e.server_ip = server_ip;
    const char *port = reinterpret_cast<const char *>(p.data() + kDevPort);
    int rc = isOldPortScheme(port)
                 ? _usbsrv_iface_deviceport_to_userport_old(info, port, e.path, USB_PORT_PATH_MAX)
                 : _usbsrv_iface_deviceport_to_userport_new(info, port, e.path, USB_PORT_PATH_MAX);
    if (rc != 0) return kEntryBadPort;
    *entry = e;
    return kEntryOk;
}

} // namespace

// Command, acknowledgement, then one INFO with the bus lists. Those lists are what the device list
// call needs to turn the bus digit of an older port text into the first path level.
int usbsrv_iface_get_usbsrv_info(int fd, usbsrv_info *info, bool quiet,
                                 usbsrv_deadline deadline) {
    if (!quiet && verbose_mode) LOG(LOG_INFO, "Try to get USB-Server Info");
    if (sendCommand(fd, USBSRV_CMD_GET_USBSRV_INFO) != 0) return -1;
    usbsrv_ack ack = USBSRV_NOT_ACKED;
    if (recvAck(fd, &ack, deadline) != 0) return -1;
    if (ack != USBSRV_ACKED) {
        LOG(LOG_ERR, "usb server could not ack device config command");
        return -1;
    }
    usbsrv_pkg_ptr pkt;
    if (recvAnswer(fd, &pkt, deadline) != 0) return -1;
    if (parseServerInfo(*pkt, info) != 0) {
        LOG(LOG_ERR, "usb server could not process last command");
        return -1;
    }
    return 0;
}

// After the acknowledgement the server sends one INFO per device and closes the list with an INFO
// that holds nothing but its type. One bad entry fails the whole call, and neither *list nor
// *count is changed then.
int usbsrv_iface_get_device_list(int fd, const usbsrv_info *info,
                                 std::vector<usb_device_entry> *list, uint8_t *count,
                                 uint32_t server_ip, usbsrv_deadline deadline) {
    if (sendCommand(fd, USBSRV_CMD_GET_DEVICE_LIST) != 0) return -1;
    {
        usbsrv_pkg_ptr ack;
        if (recvAnswer(fd, &ack, deadline, "Could not receive ack from usb server") != 0)
            return -1;
        if (usbsrv_iface_is_info_ack(ack.get()) != USBSRV_ACKED) {
            LOG(LOG_ERR, "usb server could not ack get device list command");
            return -1;
        }
    }
    std::vector<usb_device_entry> devices;
    // A given deadline covers the whole list, while the socket's receive time-out starts afresh
    // for each packet.
    for (;;) {
        usbsrv_pkg_ptr pkt;
        if (recvAnswer(fd, &pkt, deadline) != 0) return -1;
        if (!isInfo(*pkt, USBSRV_INFO_DEVICE, 4)) {
            LOG(LOG_ERR, "usb server could not process last command");
            return -1;
        }
        // The end marker is tested before the device limit, so a list of exactly
        // USBSRV_MAX_DEVICES entries is still accepted.
        if (pkt->payloadLength() == 4) break;
        // Keeps an endless list from using up memory. The count is handed out as 8 bits, so the
        // limit must stay at or below 255.
        if (devices.size() >= USBSRV_MAX_DEVICES) {
            LOG(LOG_ERR, "Get too much usb devices from usb server");
            return -1;
        }
        usb_device_entry entry;
        switch (parseDeviceEntry(pkt->payload(), info, server_ip, &entry)) {
        case kEntryOk: break;
        case kEntryMalformed:
            LOG(LOG_ERR, "usb server could not process last command");
            return -1;
        case kEntryBadOwner:
            LOG(LOG_ERR, "Get invalid owner ip from usb server");
            return -1;
        case kEntryBadPort:
            LOG(LOG_ERR, "Get invalid port for usb device from usb server");
            return -1;
        }
        try {
            devices.push_back(entry);
        } catch (const std::bad_alloc &) {
            LOG(LOG_ERR, "malloc() - %s", errorText(ENOMEM).c_str());
            return -1;
        }
    }
    *count = uint8_t(devices.size());
    *list = std::move(devices);
    return 0;
}

usb_device_speed serverSpeedToUsbSpeed(uint32_t speed) {
    static const usb_device_speed kSpeeds[4] = {USB_SPEED_LOW, USB_SPEED_FULL, USB_SPEED_HIGH,
                                                USB_SPEED_SUPER};
    // Server speeds count from 1, so 1 maps to USB_SPEED_LOW and 4 to USB_SPEED_SUPER. The lower
    // bound also keeps 0 from wrapping in `speed - 1`; 0 and 5 both give USB_SPEED_UNKNOWN.
    return speed >= 1 && speed <= 4 ? kSpeeds[speed - 1] : USB_SPEED_UNKNOWN;
}

// Translates a text such as "1-2.3" into path levels. If bus 1 is in the first list, the path
// becomes 1, 3, 0: the list number replaces bus and root port, and each '.' level follows. A bus
// found in neither list makes the port invalid.
int _usbsrv_iface_deviceport_to_userport_old(const usbsrv_info *info, const char *text,
                                             uint8_t *path, uint8_t max) {
    if (max == 0) return invalidPort(text);
    int bus = text[0] - '0';
    if (inBusList(bus, info->bus_list1, info->bus_count1, sizeof(info->bus_list1)))
        path[0] = 1;
    else if (inBusList(bus, info->bus_list2, info->bus_count2, sizeof(info->bus_list2)))
        path[0] = 2;
    else
        return invalidPort(text);

    // The bus digit, its '-' and the root port digits name the server's port: skip them.
    size_t i = 0;
    while (isAsciiDigit(text[i]) || text[i] == '-') ++i;
    // Nothing after the root port means the device has no further levels, so "1-2" gives just the
    // list number and the closing 0.
    if (text[i] == '\0') {
        if (max > 1) path[1] = 0;
        return 0;
    }
    if (max < 2) return invalidPort(text);
    size_t k = 1;
    for (;;) {
        // Each level must be introduced by a '.', which also rejects stray characters left after
        // the skipped part or after a level's digits.
        if (text[i] != '.') return invalidPort(text);
        ++i;
        path[k++] = readLevel(text, &i);
        if (text[i] == '\0') {
            // The closing 0 is written only if there is room, so a path that fills all `max` bytes
            // has none and readers must stop at the size.
            if (k < max) path[k] = 0;
            return 0;
        }
        // More text follows but the path is full. Refusing here guarantees that the write at the
        // top of the next round stays inside the array.
        if (k >= max) return invalidPort(text);
    }
}

// Here the text already is the path: "2.1.3" becomes 2, 1, 3, 0, with no bus lookup. An empty text
// is valid and gives an empty path.
int _usbsrv_iface_deviceport_to_userport_new(const usbsrv_info * /*info*/, const char *text,
                                             uint8_t *path, uint8_t max) {
    if (text[0] == '\0') {
        if (max > 0) path[0] = 0;
        return 0;
    }
    if (max == 0) return invalidPort(text);
    size_t i = 0;
    size_t k = 0;
    for (;;) {
        path[k++] = readLevel(text, &i);
        if (text[i] == '\0') break;
        if (text[i] != '.') return invalidPort(text);
        if (text[i + 1] == '\0') break; // one trailing '.' is allowed
        // Checked after the trailing '.', so with room for one level "2." is accepted while "2.1"
        // is refused.
        if (k >= max) return invalidPort(text);
        ++i;
    }
    if (k < max) path[k] = 0;
    return 0;
}
