// The TCP protocol spoken with USB servers: connecting, packet framing, the commands
// (protocol version, clock, plug, wait for a bus change, keep-alive, port power reset),
// the server's port configuration and its device list.
//
// Every integer on the wire is little-endian. Every operation releases each packet it
// receives, on every path, and none closes the socket it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <sys/uio.h>
#include <vector>

#include "porthauler_iface.h"
#include "usb_device_speed.h"
#include "utils/deadline.h"

// Packet types (header offset 0).
constexpr uint32_t USBSRV_PKG_CMD = 1;  // client to server: a command
constexpr uint32_t USBSRV_PKG_UNRB = 2; // valid on receipt; never sent nor expected
constexpr uint32_t USBSRV_PKG_INFO = 3; // answers; also the client's keep-alive request

// Largest payload a valid header may announce.
constexpr uint32_t USBSRV_MAX_PAYLOAD = 1048576;
// Receive calls allowed for one packet.
constexpr int USBSRV_MAX_RECV_CALLS = 1000;

// Every packet must be whole within its connection's receive time-out (SO_RCVTIMEO) of
// the start of its receive; a usbsrv_deadline bounds a series of packets beyond that.

// Most entries a device list may hold.
constexpr unsigned USBSRV_MAX_DEVICES = 128;
// Protocol version this client announces.
constexpr uint32_t USBSRV_PROT_VERSION = 3;
// TCP port of a server whose discovery gives no answer.
constexpr uint16_t USBSRV_DEFAULT_TCP_PORT = 32032;

// Command codes (CMD payload offset 8).
constexpr uint32_t USBSRV_CMD_GET_DEVICE_LIST = 1;
constexpr uint32_t USBSRV_CMD_WAIT_ARRIVAL = 9;
constexpr uint32_t USBSRV_CMD_SET_TIMESTAMP = 10;
constexpr uint32_t USBSRV_CMD_PORT_POWER_RESET = 11;
constexpr uint32_t USBSRV_CMD_PROT_VERSION = 12;
constexpr uint32_t USBSRV_CMD_PLUG = 14;
constexpr uint32_t USBSRV_CMD_GET_USBSRV_INFO = 16;

// Info types (INFO payload offset 0).
constexpr uint32_t USBSRV_INFO_ACK = 1;
constexpr uint32_t USBSRV_INFO_DEVICE = 2;
constexpr uint32_t USBSRV_INFO_KEEP_ALIVE = 4;
constexpr uint32_t USBSRV_INFO_KEEP_ALIVE_REPLY = 5;
constexpr uint32_t USBSRV_INFO_PROT_VERSION = 7;
constexpr uint32_t USBSRV_INFO_USBSRV_INFO = 9;

// Answer codes of an acknowledgement (INFO 1 payload offset 4, 16 bits).
constexpr uint16_t USBSRV_ACK_ACCEPTED = 1;
constexpr uint16_t USBSRV_ACK_NACK = 2;
constexpr uint16_t USBSRV_ACK_NEEDS_ENCRYPTION = 4; // refused: encryption is not offered
constexpr uint16_t USBSRV_ACK_ACCEPTED_TOO = 9;     // accepted, not told apart from 1

// Seconds from 1900-01-01 to 1970-01-01: the server's clock counts from 1900.
constexpr uint64_t USBSRV_EPOCH_1900_OFFSET = 2208988800u;

// The 8-byte header that starts every packet (both fields little-endian on the wire).
struct __attribute__((packed)) usbsrv_pkg_header {
    uint32_t type;
    uint32_t len; // payload length
};
static_assert(sizeof(usbsrv_pkg_header) == 8);

// One received packet: the 8 header bytes followed by exactly the announced payload.
struct usbsrv_pkg {
    std::vector<uint8_t> bytes;

    uint32_t type() const;
    uint32_t payloadLength() const;
    std::span<const uint8_t> payload() const;
};
using usbsrv_pkg_ptr = std::unique_ptr<usbsrv_pkg>;

// A server's port configuration, read before every device list; only the conversion of
// old-scheme port texts ("1-1.2") reads the bus lists.
struct usbsrv_info {
    uint8_t opaque[8];      // copied from the answer, not interpreted
    uint32_t bus_count1;    // at most 8
    uint8_t bus_list1[8];   // buses behind the server's port 1
    uint32_t bus_count2;    // at most 16
    uint8_t bus_list2[16];  // buses behind the server's port 2
};

// Little-endian field access for the wire formats of USB servers.
inline uint16_t usbsrv_le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t usbsrv_le32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}
inline uint64_t usbsrv_le64(const uint8_t *p) {
    return uint64_t(usbsrv_le32(p)) | (uint64_t(usbsrv_le32(p + 4)) << 32);
}
inline void usbsrv_put_le32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// ---------------------------------------------------------------------------------------
// Connection and packet framing
// ---------------------------------------------------------------------------------------

// Opens a blocking TCP connection to ip (network order) and port (host order) with a
// 2 s receive time-out and two SYN retransmissions; a connect not done by `deadline`
// fails. quiet silences the progress messages and the connect warning. Returns the
// descriptor (the caller closes it), or -1.
int usbsrv_iface_connect(uint32_t ip, uint16_t port, bool quiet,
                         usbsrv_deadline deadline = USBSRV_NO_DEADLINE);

// Writes the packet in iov (header and payload) whole, continuing after a partial or
// interrupted write. Returns 0 when every byte went out, -1 when the write failed
// (ERR with the system's error text).
int usbsrv_iface_send(int fd, const struct iovec *iov, int iovcnt);

// Receives exactly one packet, never reading beyond it. The whole packet must arrive
// within the socket's receive time-out (none when it is 0) and before `deadline`, however
// the server spreads its bytes out. Returns 0 with *pkt set to the new packet, or -1 with
// *pkt left empty: a malformed header, a closed connection, a receive error (each logged),
// or silently a packet still incomplete at its time (EAGAIN) and the exhausted budget of
// USBSRV_MAX_RECV_CALLS receive calls.
int _usbsrv_iface_recv(int fd, usbsrv_pkg_ptr *pkt,
                       usbsrv_deadline deadline = USBSRV_NO_DEADLINE);

// What became of a command the server was to acknowledge.
enum usbsrv_ack : int {
    USBSRV_ACKED = 0,      // accepted (answer code 1 or 9)
    USBSRV_REFUSED = 1,    // refused (code 2)
    USBSRV_NOT_ACKED = -1, // anything else, or the exchange failed
};

// Classifies a server's acknowledgement; code 4 (encryption demanded) is USBSRV_NOT_ACKED
// and logs a warning always. Does not release the packet.
usbsrv_ack usbsrv_iface_is_info_ack(const usbsrv_pkg *pkt);

// ---------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------

// Exchanges protocol versions, the answers all in before `deadline`. Returns 0 with the
// server's version in *server_version, or -1 (refusals included).
int usbsrv_iface_get_rem_protversion(int fd, uint32_t own_version, uint32_t *server_version,
                                     usbsrv_deadline deadline = USBSRV_NO_DEADLINE);

// Sets the server's clock to now, in seconds since 1900 modulo 2^32, its answer in before
// `deadline`. Returns 0 when accepted, -1 otherwise (refusals included).
int usbsrv_iface_set_timestamp(int fd, usbsrv_deadline deadline = USBSRV_NO_DEADLINE);

// The clock value sent for the Unix time `unix_seconds`.
uint32_t usbsrv_iface_timestamp_value(int64_t unix_seconds);

// Asks the server to hand the device (bus, device number) to this host; its answer must
// come before `deadline`. USBSRV_NOT_ACKED also when the exchange failed.
usbsrv_ack usbsrv_iface_do_plug(int fd, uint8_t busnum, uint8_t devnum,
                                usbsrv_deadline deadline = USBSRV_NO_DEADLINE);

// Asks the server to report a change of its USB bus and waits up to `seconds` (0: no
// time-out) for any packet. Returns 0 when a packet arrived (the receive time-out is
// then 1 s), 1 when none arrived or the receive failed (the time-out stays `seconds`),
// -1 when sending or setting the time-out failed.
int usbsrv_iface_do_wait_arrival(int fd, uint8_t seconds);

// Sends a keep-alive. Returns 0 when the server answered with its reply, -1 otherwise.
int usbsrv_iface_keep_alive(int fd);

// Asks the server to power-cycle its port `port` for `wait_ms` milliseconds; its answer
// must come before `deadline`. USBSRV_NOT_ACKED also when the exchange failed.
usbsrv_ack usbsrv_iface_port_power_reset(int fd, uint32_t port, uint32_t wait_ms,
                                         usbsrv_deadline deadline = USBSRV_NO_DEADLINE);

// ---------------------------------------------------------------------------------------
// Port configuration and device list
// ---------------------------------------------------------------------------------------

// Reads the server's port configuration, all of it before `deadline`. Returns 0 with
// *info filled, or -1 with *info untouched. Unless quiet, logs its progress message in
// verbose mode.
int usbsrv_iface_get_usbsrv_info(int fd, usbsrv_info *info, bool quiet,
                                 usbsrv_deadline deadline = USBSRV_NO_DEADLINE);

// Reads the server's device list (at most USBSRV_MAX_DEVICES entries), all of it before
// `deadline`, converting port texts with `info` and writing server_ip into every entry.
// Returns 0 with *list holding the entries in the server's order (empty when none) and
// *count their number, or -1 with neither written.
int usbsrv_iface_get_device_list(int fd, const usbsrv_info *info,
                                 std::vector<usb_device_entry> *list, uint8_t *count,
                                 uint32_t server_ip,
                                 usbsrv_deadline deadline = USBSRV_NO_DEADLINE);

// Maps a server speed code (1 low, 2 full, 3 high, 4 super) to the kernel's speed value;
// every other code to USB_SPEED_UNKNOWN.
usb_device_speed serverSpeedToUsbSpeed(uint32_t speed);

// Convert a port text of the older scheme ("2-1.3", the first digit a bus number looked
// up in info's bus lists) or of the newer one ("1.2.3") into a port path of at most `max`
// levels, ended by a 0 byte when shorter than max. Return 0 with path written, or -1
// (WARN "Invalid port ...") when the text is invalid.
int _usbsrv_iface_deviceport_to_userport_old(const usbsrv_info *info, const char *text,
                                             uint8_t *path, uint8_t max);
int _usbsrv_iface_deviceport_to_userport_new(const usbsrv_info *info, const char *text,
                                             uint8_t *path, uint8_t max);
