// Local control channel between the user commands and the daemon: the packet header, the
// twelve packet kinds with their size limits, the records that cross the socket, the
// builders that send each packet, the validator of every received packet, the Unix socket
// transport (open, connect, receive) and bounds-checked readers of a received packet.
//
// Integers are in host byte order (both ends run on one machine), IPv4 addresses are the
// four address bytes in network order in a 32-bit field. Records are packed.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sys_paths.h"
#include "utils/port_path.h"

// ---------------------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------------------

// Path of the daemon's socket; always used through sysPath(IFACE_PKG_SOCKET_PATH).
#define IFACE_PKG_SOCKET_PATH IFACE_SOCKET_PATH

// The receive buffer starts at this size and grows by it.
constexpr size_t IFACE_PKG_RECV_STEP = 1024;
// A packet still incomplete once the receive buffer has grown past this is given up.
constexpr size_t IFACE_PKG_RECV_LIMIT = 30000;

// Packet ids: the index into iface_pkg_table.
enum iface_pkg_id : uint16_t {
    IFACE_PKG_PLUG = 0,
    IFACE_PKG_UNPLUG = 1,
    IFACE_PKG_SCAN = 2,
    IFACE_PKG_LIST = 3,
    IFACE_PKG_STATUS = 4,
    IFACE_PKG_SCAN_RESP = 5,
    IFACE_PKG_LIST_RESP = 6,
    IFACE_PKG_PLUG_RESP = 7,
    IFACE_PKG_ERROR_RESP = 8,
    IFACE_PKG_STATUS_RESP = 9,
    IFACE_PKG_UNPLUG_RESP = 10,
    IFACE_PKG_UNPLUG_MULTI = 11,
};
// Number of packet kinds (ids 0..IFACE_PKG_ID_COUNT-1).
constexpr uint16_t IFACE_PKG_ID_COUNT = 12;

// Bits of the flags word, the first two payload bytes of every packet.
// ERROR_RESP inside a LIST answer: more packets of the same answer follow.
constexpr uint16_t IFACE_PKG_FLAG_MORE = 1;
// PLUG: plug only a device that is available now; refuse a missing or busy one.
constexpr uint16_t IFACE_PKG_FLAG_BLOCK = 2;

// Header of one packet: the packet on the socket is these 4 bytes and `len` payload bytes.
// A received packet is one heap block holding header and payload (iface_pkg_get).
struct __attribute__((packed)) iface_pkg {
    uint16_t id;  // packet kind, 0..11
    uint16_t len; // L: payload length in bytes; the payload starts with the flags word
};
static_assert(sizeof(iface_pkg) == 4);
static_assert(offsetof(iface_pkg, id) == 0 && offsetof(iface_pkg, len) == 2);

// One row of iface_pkg_table: the kind's name (for log messages) and its L limits.
struct iface_pkg_desc {
    const char *name;
    uint16_t min_len;
    uint16_t max_len;
};
// Indexed by packet id; IFACE_PKG_ID_COUNT rows, then a row of zeros.
extern const iface_pkg_desc iface_pkg_table[IFACE_PKG_ID_COUNT + 1];

// Releases a packet handed out by iface_pkg_get (a null pointer is ignored).
void iface_pkg_free(iface_pkg *pkt);
struct iface_pkg_deleter {
    void operator()(iface_pkg *pkt) const { iface_pkg_free(pkt); }
};
// Owning handle of a received packet.
using iface_pkg_ptr = std::unique_ptr<iface_pkg, iface_pkg_deleter>;

// ---------------------------------------------------------------------------------------
// Records that cross the socket
// ---------------------------------------------------------------------------------------

// One USB server named in a LIST request.
struct __attribute__((packed)) usbsrv_addr {
    uint32_t ip;   // IPv4 address, network byte order
    uint16_t port; // TCP port; 0 = not given, the daemon asks the server for it
};
static_assert(sizeof(usbsrv_addr) == 6);
static_assert(offsetof(usbsrv_addr, ip) == 0 && offsetof(usbsrv_addr, port) == 4);

// One USB device of a server's device list.
struct __attribute__((packed)) usb_device_entry {
    usb_port_path path; // the device's port path at the server
    uint8_t busnum;     // bus number at the server
    uint8_t devnum;     // device number at the server
    uint32_t owner_ip;  // IPv4 address of the client that holds the device; 0 = free
    uint32_t speed;     // usb_device_speed value (usb_device_speed.h)
    char name[128];     // device name, NUL-terminated, at most 127 characters
    uint32_t server_ip; // IPv4 address of the server whose list this is
};
static_assert(sizeof(usb_device_entry) == 147);
static_assert(offsetof(usb_device_entry, path) == 0);
static_assert(offsetof(usb_device_entry, busnum) == 5);
static_assert(offsetof(usb_device_entry, devnum) == 6);
static_assert(offsetof(usb_device_entry, owner_ip) == 7);
static_assert(offsetof(usb_device_entry, speed) == 11);
static_assert(offsetof(usb_device_entry, name) == 15);
static_assert(offsetof(usb_device_entry, server_ip) == 143);

// One USB server found by discovery.
struct __attribute__((packed)) usbsrv_scan_entry {
    uint8_t mac[6];        // the server's MAC address
    uint32_t ip;           // IPv4 address, network byte order
    uint16_t port;         // TCP port
    uint32_t part_number;
    uint32_t part_variant; // 0..65535
    uint16_t fw_major;     // firmware major version
    uint16_t fw_minor;     // firmware minor version
    uint8_t supported;     // 1 = speaks this client's protocol; 0 = not, or not established
    char name[48];         // system name; ends at its first NUL or the end of the field
    uint8_t name_end;      // always 0, so that the name is terminated within the record
};
static_assert(sizeof(usbsrv_scan_entry) == 74);
static_assert(offsetof(usbsrv_scan_entry, mac) == 0);
static_assert(offsetof(usbsrv_scan_entry, ip) == 6);
static_assert(offsetof(usbsrv_scan_entry, port) == 10);
static_assert(offsetof(usbsrv_scan_entry, part_number) == 12);
static_assert(offsetof(usbsrv_scan_entry, part_variant) == 16);
static_assert(offsetof(usbsrv_scan_entry, fw_major) == 20);
static_assert(offsetof(usbsrv_scan_entry, fw_minor) == 22);
static_assert(offsetof(usbsrv_scan_entry, supported) == 24);
static_assert(offsetof(usbsrv_scan_entry, name) == 25);
static_assert(offsetof(usbsrv_scan_entry, name_end) == 73);

// The public part of one connection slot.
struct __attribute__((packed)) usbremote_conn_info {
    uint16_t id;          // slot number, 1..8
    uint32_t ip;          // USB server IPv4 address, network byte order
    uint16_t port;        // USB server TCP port
    char name[49];        // device name, NUL-terminated, at most 48 characters
    uint16_t state;       // usbremote_conn_state, 0..5
    char last_error[128]; // text of the connection's last failure, empty when none
    usb_port_path path;   // the device's port path
    uint8_t speed;        // usb_device_speed value (usb_device_speed.h)
    uint16_t busnum;
    uint16_t devnum;
};
static_assert(sizeof(usbremote_conn_info) == 197);
static_assert(offsetof(usbremote_conn_info, id) == 0);
static_assert(offsetof(usbremote_conn_info, ip) == 2);
static_assert(offsetof(usbremote_conn_info, port) == 6);
static_assert(offsetof(usbremote_conn_info, name) == 8);
static_assert(offsetof(usbremote_conn_info, state) == 57);
static_assert(offsetof(usbremote_conn_info, last_error) == 59);
static_assert(offsetof(usbremote_conn_info, path) == 187);
static_assert(offsetof(usbremote_conn_info, speed) == 192);
static_assert(offsetof(usbremote_conn_info, busnum) == 193);
static_assert(offsetof(usbremote_conn_info, devnum) == 195);

// Connection states, as carried in usbremote_conn_info::state. The values cross the local
// socket: the daemon sets them and the commands read them.
enum usbremote_conn_state : uint16_t {
    CONN_STATE_FREE = 0,
    CONN_STATE_INITIALIZING = 1,
    CONN_STATE_CONNECTING = 2,
    CONN_STATE_GET_REMOTE_DEVICE = 3,
    CONN_STATE_ATTACHING = 4,
    CONN_STATE_WORKING = 5,
};
constexpr size_t USBREMOTE_CONN_STATE_COUNT = CONN_STATE_WORKING + 1;

// One row of the state text table.
struct usbremote_conn_state_name {
    uint64_t state;
    const char *name;
};
// Texts of the states, as `status` shows them; the row index equals the state. No end row.
inline constexpr usbremote_conn_state_name usbremote_conn_state_names[] = {
    {CONN_STATE_FREE, "Free"},
    {CONN_STATE_INITIALIZING, "Initializing"},
    {CONN_STATE_CONNECTING, "Connecting to usb server"},
    {CONN_STATE_GET_REMOTE_DEVICE, "Get remote connection to usb device"},
    {CONN_STATE_ATTACHING, "Attach usb device to local vhci driver"},
    {CONN_STATE_WORKING, "Working"},
};
static_assert(std::size(usbremote_conn_state_names) == USBREMOTE_CONN_STATE_COUNT,
              "one text per state");
static_assert(
    [] {
        for (size_t i = 0; i < USBREMOTE_CONN_STATE_COUNT; ++i)
            if (usbremote_conn_state_names[i].state != i) return false;
        return true;
    }(),
    "row index equals the state");

// UNPLUG_MULTI pattern fields: room for 15 and 19 characters with their NUL.
constexpr size_t IFACE_PKG_HOST_PATTERN_FIELD = 16;
constexpr size_t IFACE_PKG_PORT_PATTERN_FIELD = 20;

// ---------------------------------------------------------------------------------------
// Builders and sending
// ---------------------------------------------------------------------------------------
// Each builder takes the connected socket and the flags word first, assembles one packet
// and sends it with one iface_pkg_send. Result: 0 when the whole packet was written; -1
// when the arguments are refused (nothing sent, nothing logged: depth over 5, a pattern
// missing, empty or too long, a payload that would not fit the 16-bit length) or the write
// failed (logged by iface_pkg_send). The caller owns the arrays and texts; record arrays
// and texts go out from the caller's memory without a copy.

// Writes one packet (one piece assembled whole, or a head and the caller's records or
// text) with gathered writes, going on after a partial or interrupted write until every
// byte is out. A peer that went away fails the write with EPIPE; it never raises SIGPIPE.
// Inside an iface_pkg_outbox_scope for `fd` the packet goes through that outbox instead,
// without waiting. Returns 0 when the whole packet was written (or, in the scope, taken);
// -1 when a write failed (ERR with the system's error text, and a warning with the sizes
// if it failed part-way).
int iface_pkg_send(int fd, const struct iovec *pieces, int piece_count);

// Logs WARN "Pkg size is %d but send only %d bytes" for a packet of `size` bytes of which
// `sent` went out before its write stopped; nothing when none went out.
void iface_pkg_log_cut(size_t size, size_t sent);

// The packet of an outbox whose bytes are being written.
struct iface_pkg_outbox_packet {
    uint16_t id; // its packet id
    size_t size; // its bytes on the socket, header included (L + 4)
    size_t sent; // of them written already, below size
};

// Where the packets of an outbox begin and end, so that the one being written can be
// named: one entry per packet, nothing per byte.
class iface_pkg_outbox_packets {
public:
    // A packet of kind `id` and `size` bytes joins, behind those held.
    void add(uint16_t id, size_t size);
    // `n` more bytes of the packets held went out, in order. A packet written whole is
    // passed over; once all are, they are forgotten and the memory goes back.
    void written(size_t n);
    // The first packet held not written whole; nullopt when there is none.
    std::optional<iface_pkg_outbox_packet> writing() const;

private:
    struct mark {
        uint16_t id;
        size_t end; // where the packet ends, counted as written_
    };
    std::vector<mark> marks_;
    size_t first_ = 0;   // marks_[first_] is being written
    size_t written_ = 0; // bytes of the packets held written
};

// The answers on one socket whose reader must never hold the writer: what the socket does
// not take at once waits here, in order, and goes out as the reader makes room (flush).
// The bytes are those that iface_pkg_send writes. Not shared between threads.
class iface_pkg_outbox {
public:
    // Bytes waiting to be written.
    size_t size() const { return buf_.size() - done_; }
    bool empty() const { return size() == 0; }
    // Writes what waits, as far as the socket takes it now. Returns 0, also when bytes
    // still wait; -1 with errno set when the write failed (the peer went away).
    int flush(int fd);
    // Writes what waits, then the packet's pieces, as far as the socket takes them now;
    // the rest is kept after what waits. Returns as flush.
    int send(int fd, std::span<const struct iovec> pieces);
    // The packet whose bytes are being written (the first not written whole), for naming
    // an answer that is not delivered; nullopt when nothing waits.
    std::optional<iface_pkg_outbox_packet> writing() const { return packets_.writing(); }

private:
    std::vector<uint8_t> buf_;
    size_t done_ = 0; // bytes of buf_ written already
    // The packets of which bytes wait, the first maybe written in part.
    iface_pkg_outbox_packets packets_;
};

// While alive, every packet that the calling thread sends on `fd` with iface_pkg_send goes
// through `outbox`, so that the code that builds an answer needs no other descriptor.
// Scopes do not nest.
class iface_pkg_outbox_scope {
public:
    iface_pkg_outbox_scope(int fd, iface_pkg_outbox &outbox);
    ~iface_pkg_outbox_scope();
    iface_pkg_outbox_scope(const iface_pkg_outbox_scope &) = delete;
    iface_pkg_outbox_scope &operator=(const iface_pkg_outbox_scope &) = delete;
    // True once a packet was sent in the scope; firstSent() is then the time of the first.
    bool sent() const { return sent_; }
    std::chrono::steady_clock::time_point firstSent() const { return first_sent_; }

private:
    friend int iface_pkg_send(int fd, const struct iovec *pieces, int piece_count);
    int fd_;
    iface_pkg_outbox &outbox_;
    bool sent_ = false;
    std::chrono::steady_clock::time_point first_sent_;
};

// PLUG: server ip (network order), TCP port (0 = ask the server), depth 0..5 and the path's
// levels, power-reset time in ms (0 = none). Refused when depth is over 5.
int iface_pkg_send_plug(int fd, uint16_t flags, uint32_t ip, uint16_t port, uint8_t depth,
                        const uint8_t *path, uint32_t reset_ms);
// UNPLUG_MULTI: host pattern (1..15 characters), USB port pattern (1..19 characters) and
// the power-reset time in ms for the ports of the connections closed (0 = no reset).
// Refused when a pattern is missing, empty or too long.
int iface_pkg_send_unplug_multi(int fd, uint16_t flags, const char *host_pattern,
                                const char *port_pattern, uint32_t reset_ms);
// SCAN: n = length of the interface name + 1 (with its NUL), or 0 and no name.
int iface_pkg_send_scan(int fd, uint16_t flags, uint8_t n, const char *ifname);
// LIST: count server addresses.
int iface_pkg_send_list(int fd, uint16_t flags, uint16_t count, const usbsrv_addr *addrs);
// STATUS: the flags word alone.
int iface_pkg_send_status(int fd, uint16_t flags);
// SCAN_RESP: count discovery records.
int iface_pkg_send_scan_resp(int fd, uint16_t flags, uint16_t count,
                             const usbsrv_scan_entry *entries);
// LIST_RESP: count device records.
int iface_pkg_send_list_resp(int fd, uint16_t flags, uint16_t count,
                             const usb_device_entry *entries);
// STATUS_RESP: count connection records.
int iface_pkg_send_status_resp(int fd, uint16_t flags, uint16_t count,
                               const usbremote_conn_info *entries);
// Text answers: the NUL-terminated text goes out with its NUL (a null text is sent empty).
int iface_pkg_send_plug_resp(int fd, uint16_t flags, const char *text);
int iface_pkg_send_unplug_resp(int fd, uint16_t flags, const char *text);
int iface_pkg_send_error_resp(int fd, uint16_t flags, const char *text);

// ---------------------------------------------------------------------------------------
// Validation
// ---------------------------------------------------------------------------------------

// Validates a complete received packet of `received` bytes. Returns 0 when it is valid,
// -1 after one ERR message for the first test that fails:
//   received over 65000 or not L + 4: "Invalid pkg length %d for received bytes %d";
//   id over 11: "Invalid pkg with id %d";
//   L outside the kind's limits, or a payload that breaks its layout (a count that does
//   not match L, a text or SCAN name without its NUL as last byte, a depth that does not
//   match L, an UNPLUG_MULTI pattern without its NUL in its field):
//   "Invalid size %d for pkg %s received".
// A valid packet can be read with the readers below without further checks.
int iface_pkg_check(const iface_pkg *pkt, size_t received);

// ---------------------------------------------------------------------------------------
// Socket transport
// ---------------------------------------------------------------------------------------

// Daemon side: removes whatever stands at the socket path, binds a new Unix stream socket
// there (created with mode 0777, so every local user can connect; no mode change goes
// through the path) and listens with a backlog of 50. Returns the listening descriptor, or
// -1 after an ERR message. The bind runs with the process-wide file-creation mask cleared:
// call it while no other thread of the process may create a file.
int iface_pkg_open();

// Command side: connects a Unix stream socket to the daemon. Returns the descriptor, or -1
// (logged only with verbose_mode: "Error while connecting to socket '%s'").
int iface_pkg_connect();

// Results of receiving a packet (iface_pkg_reader::receive, iface_pkg_get).
enum iface_pkg_recv_result : int {
    IFACE_PKG_RECEIVED = 0,     // a whole packet, valid by iface_pkg_check
    IFACE_PKG_CLOSED = 1,       // the peer closed before any byte of a packet; nothing logged
    IFACE_PKG_PARTIAL = 2,      // the packet is not whole yet (receive only)
    IFACE_PKG_RECV_FAILED = -1, // any other failure, logged
};

// Assembles one packet from a stream in as many reads as its bytes take: the 4 header
// bytes, then the L payload bytes the header announces. The buffer starts at
// IFACE_PKG_RECV_STEP bytes and grows by that step; a packet still incomplete once the
// buffer has passed IFACE_PKG_RECV_LIMIT is given up, so at most 30720 bytes are held.
class iface_pkg_reader {
public:
    // One receive call on `fd` with `recv_flags` (MSG_DONTWAIT: only what is there now),
    // for at most the bytes the packet still needs. IFACE_PKG_RECEIVED with *pkt the whole
    // packet, owned by the caller, and the reader empty again; IFACE_PKG_PARTIAL also when
    // with MSG_DONTWAIT nothing was there; after IFACE_PKG_RECV_FAILED the reader is of no
    // use.
    iface_pkg_recv_result receive(int fd, int recv_flags, iface_pkg_ptr *pkt);
    // Bytes of the packet being assembled received so far; 0 between packets.
    size_t size() const { return have_; }

private:
    struct free_bytes {
        void operator()(uint8_t *p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, free_bytes> buf_;
    size_t capacity_ = 0;
    size_t have_ = 0;
};

// Receives one packet, waiting for it; its header must come in one read. Returns
// IFACE_PKG_RECEIVED with *pkt the packet, owned by the caller (iface_pkg_free);
// IFACE_PKG_CLOSED; or IFACE_PKG_RECV_FAILED (the stream position is then lost and the
// caller stops using the connection). *pkt is set only on IFACE_PKG_RECEIVED.
iface_pkg_recv_result iface_pkg_get(int fd, iface_pkg **pkt);
// As above, handing the packet out as an owning handle.
iface_pkg_recv_result iface_pkg_get(int fd, iface_pkg_ptr *pkt);

// ---------------------------------------------------------------------------------------
// Readers of a received packet
// ---------------------------------------------------------------------------------------
// Every reader looks only at bytes within the packet's L, whatever the packet holds; on a
// packet that passed iface_pkg_check they give the whole content.

// The L payload bytes.
std::span<const uint8_t> iface_pkg_payload(const iface_pkg *pkt);
// The flags word; 0 when L is below 2.
uint16_t iface_pkg_flags(const iface_pkg *pkt);

// The records of a counted packet: LIST (usbsrv_addr), SCAN_RESP (usbsrv_scan_entry),
// LIST_RESP (usb_device_entry), STATUS_RESP (usbremote_conn_info). Empty when the packet
// is of another kind; never more records than lie wholly within L, nor more than its
// count field claims.
std::span<const usbsrv_addr> iface_pkg_list_addrs(const iface_pkg *pkt);
std::span<const usbsrv_scan_entry> iface_pkg_scan_entries(const iface_pkg *pkt);
std::span<const usb_device_entry> iface_pkg_device_entries(const iface_pkg *pkt);
std::span<const usbremote_conn_info> iface_pkg_conn_infos(const iface_pkg *pkt);

// The text of PLUG_RESP, UNPLUG_RESP or ERROR_RESP: up to its NUL or the end of L, empty
// for L = 2. Returns nullptr when the packet is of another kind or its text is not
// NUL-terminated within L (never the case after iface_pkg_check).
const char *iface_pkg_text(const iface_pkg *pkt);

// Fields of a PLUG or UNPLUG request.
struct iface_pkg_plug_req {
    uint16_t flags;
    uint32_t ip;       // network byte order
    uint16_t port;     // 0 = not given (always 0 for UNPLUG)
    uint32_t reset_ms; // 0 = none given (always 0 for UNPLUG)
    uint8_t depth;     // 0..5 levels in path
    usb_port_path path; // the depth levels, zero bytes after them
};
// Reads a PLUG (or UNPLUG) request. Returns 0 with *out filled; -1 when the packet is of
// another kind or its depth is over 5 or over what its L carries (*out untouched).
int iface_pkg_read_plug(const iface_pkg *pkt, iface_pkg_plug_req *out);
int iface_pkg_read_unplug(const iface_pkg *pkt, iface_pkg_plug_req *out);
// Reads the fixed fields of a PLUG request (flags, address, port, reset time, depth as
// carried), whatever its depth; the path is left zero. Returns 0 with *out filled; -1
// when the packet is of another kind or shorter than those fields (*out untouched).
int iface_pkg_read_plug_head(const iface_pkg *pkt, iface_pkg_plug_req *out);

// The interface name of a SCAN request. Returns 0 with *ifname the name (NUL-terminated
// within the packet) or nullptr when no interface is named (n = 0); -1 when the packet is
// not SCAN or its name is not NUL-terminated within L.
int iface_pkg_read_scan(const iface_pkg *pkt, const char **ifname);

// Fields of an UNPLUG_MULTI request, patterns copied and always NUL-terminated.
struct iface_pkg_unplug_multi_req {
    uint16_t flags;
    uint32_t reset_ms;
    char host_pattern[IFACE_PKG_HOST_PATTERN_FIELD];
    char port_pattern[IFACE_PKG_PORT_PATTERN_FIELD];
};
// Reads an UNPLUG_MULTI request. Returns 0 with *out filled; -1 when the packet is of
// another kind, shorter than its layout, or a pattern lacks its NUL within its field.
int iface_pkg_read_unplug_multi(const iface_pkg *pkt, iface_pkg_unplug_multi_req *out);

// A text field of a record (a name or last_error), up to its first NUL or the end of the
// field, never beyond: print it with "%.*s" and (int)size(), data().
template <size_t N> std::string_view iface_field_text(const char (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n] != '\0') n++;
    return std::string_view(field, n);
}
