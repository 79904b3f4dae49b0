/*
 * Builds, sends, receives and checks the packets that the daemon and its commands exchange over a
 * local stream socket. A packet is a header with a 16-bit id and a 16-bit payload length L, then L
 * payload bytes. The typed senders end in iface_pkg_send, which blocks until the packet is out or,
 * inside an outbox scope for that descriptor, queues what the socket does not take. On the other
 * side an iface_pkg_reader collects bytes until L is met and runs iface_pkg_check before it hands
 * the packet over. The typed readers then check id and length again and copy fields or point into
 * the packet.
 */
#include "porthauler_iface.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "utils/fd.h"
#include "utils/log.h"
#include "utils/text.h"

// Each row gives a name and the least and greatest L. iface_pkg_check indexes the table with the
// packet's id, so the row order must match the ids. The limits follow from the layouts: a PLUG has
// 13 fixed bytes and up to 5 path bytes, hence 13 to 18.
const iface_pkg_desc iface_pkg_table[IFACE_PKG_ID_COUNT + 1] = {
    {"PLUG", 13, 18},          {"UNPLUG", 7, 12},         {"SCAN", 3, 131},
    {"LIST", 4, 29404},        {"STATUS", 2, 2},          {"SCAN_RESP", 4, 14804},
    {"LIST_RESP", 4, 18820},   {"PLUG_RESP", 2, 130},     {"ERROR_RESP", 2, 2050},
    {"STATUS_RESP", 2, 25218}, {"UNPLUG_RESP", 2, 130},   {"UNPLUG_MULTI", 42, 42},
    {nullptr, 0, 0},
};

namespace {

// Payload offsets of the fixed layouts. PLUG and UNPLUG: flags at 0, the address at 2,
// the depth as the last fixed byte, then the path.
constexpr size_t kReqIpAt = 2;
constexpr size_t kPlugPortAt = 6;
constexpr size_t kPlugResetAt = 8;
constexpr size_t kPlugDepthAt = 12;
constexpr size_t kPlugFixed = 13;          // PLUG: flags, ip, port, reset time, depth
constexpr size_t kUnplugDepthAt = 6;
constexpr size_t kUnplugFixed = 7;         // UNPLUG: flags, ip, depth
// readRequestHead finds the depth at requestFixed(id) - 1, which holds only while the depth is the
// last fixed byte.
static_assert(kPlugFixed == kPlugDepthAt + 1 && kUnplugFixed == kUnplugDepthAt + 1);
constexpr size_t kScanFixed = 3;           // SCAN: flags, n
constexpr size_t kCountedHead = 4;         // counted packets: flags, count
constexpr size_t kTextHead = 2;            // text answers: flags
constexpr size_t kUnplugMultiLen = 42;     // UNPLUG_MULTI: the whole payload
constexpr size_t kHostPatternOffset = 6;   // UNPLUG_MULTI host pattern field
constexpr size_t kPortPatternOffset = 22;  // UNPLUG_MULTI USB port pattern field
constexpr size_t kMaxPayload = 0xffff;     // L is carried in 16 bits
constexpr size_t kMaxDepth = USB_PORT_PATH_MAX;
// A head and one body; iface_pkg_send refuses more.
constexpr int kMaxPieces = 2;
constexpr size_t kHeader = sizeof(iface_pkg);

void logSystemError(int err) {
    char buf[128];
    LOG(LOG_ERR, "%s", errorText(err, buf, sizeof buf));
}

// Goes through memcpy because payload fields need not be aligned: the 32-bit ip of a PLUG starts
// at packet offset 6. Values keep the host's byte order, as both ends of a local socket run on one
// machine.
uint16_t get16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint32_t get32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, sizeof v); }
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }

const uint8_t *payloadOf(const iface_pkg *pkt) {
    return reinterpret_cast<const uint8_t *>(pkt) + kHeader;
}

// Writes id, L and flags at the start of `head`.
void putHead(uint8_t *head, uint16_t id, size_t len, uint16_t flags) {
    put16(head, id);
    // The cast drops high bits, so len must already fit 16 bits. sendCounted and sendText check
    // this, and the fixed layouts stay far below it. L includes the flags, which are the first two
    // payload bytes.
    put16(head + 2, static_cast<uint16_t>(len));
    put16(head + 4, flags);
}

// A packet assembled whole in `buf`.
int sendWhole(int fd, const uint8_t *buf, size_t size) {
    struct iovec piece = {const_cast<uint8_t *>(buf), size};
    return iface_pkg_send(fd, &piece, 1);
}

// A counted packet: 8-byte head, then count records straight from the caller's array.
int sendCounted(int fd, uint16_t id, uint16_t flags, uint16_t count, const void *records,
                size_t record_size) {
    size_t body = static_cast<size_t>(count) * record_size;
    size_t len = kCountedHead + body;
    // Refused before anything is written, so the stream stays in step. With 12-byte records and a
    // count of 3, body is 36, L is 40 and 44 bytes go out. A count of 0 needs no array and sends
    // the head alone.
    if (len > kMaxPayload || (body > 0 && records == nullptr)) return -1;
    uint8_t head[kHeader + kCountedHead];
    putHead(head, id, len, flags);
    put16(head + 6, count);
    struct iovec pieces[2] = {{head, sizeof head}, {const_cast<void *>(records), body}};
    return iface_pkg_send(fd, pieces, body > 0 ? 2 : 1);
}

// A text answer: 6-byte head, then the caller's text with its NUL.
int sendText(int fd, uint16_t id, uint16_t flags, const char *text) {
    if (text == nullptr) text = "";
    // The NUL is part of the body, since the receiver insists on it: "ok" gives a body of 3, an L
    // of 5 and 9 bytes in all. A null text travels as an empty one.
    size_t body = strlen(text) + 1;
    size_t len = kTextHead + body;
    if (len > kMaxPayload) return -1;
    uint8_t head[kHeader + kTextHead];
    putHead(head, id, len, flags);
    struct iovec pieces[2] = {{head, sizeof head}, {const_cast<char *>(text), body}};
    return iface_pkg_send(fd, pieces, 2);
}

bool hasNul(const uint8_t *p, size_t n) { return memchr(p, 0, n) != nullptr; }

// Layout rules the table's limits do not cover; the packet's L is within its limits.
bool layoutValid(uint16_t id, const uint8_t *pl, size_t len) {
    switch (id) {
    // The table's lower limit has been checked, so the subtraction cannot wrap and the depth byte
    // is there. A PLUG with an L of 16 must carry a depth of exactly 3.
    case IFACE_PKG_PLUG: return pl[kPlugDepthAt] == len - kPlugFixed;
    case IFACE_PKG_UNPLUG: return pl[kUnplugDepthAt] == len - kUnplugFixed;
    case IFACE_PKG_SCAN: {
        size_t n = pl[2];
        // n counts the name's NUL, so a name that is present must end in one; n of 0 means no
        // name.
        return n == len - kScanFixed && (n == 0 || pl[len - 1] == 0);
    }
    case IFACE_PKG_LIST:
    case IFACE_PKG_SCAN_RESP:
    case IFACE_PKG_LIST_RESP:
    case IFACE_PKG_STATUS_RESP: {
        size_t size = id == IFACE_PKG_LIST        ? sizeof(usbsrv_addr)
                      : id == IFACE_PKG_SCAN_RESP ? sizeof(usbsrv_scan_entry)
                      : id == IFACE_PKG_LIST_RESP ? sizeof(usb_device_entry)
                                                  : sizeof(usbremote_conn_info);
        // The length must match the count exactly, which rules out a partial record as well as
        // bytes after the last one.
        return len >= kCountedHead && len == kCountedHead + get16(pl + 2) * size;
    }
    case IFACE_PKG_PLUG_RESP:
    case IFACE_PKG_ERROR_RESP:
    // An L of 2 is an answer without text, which iface_pkg_text reports as an empty string.
    case IFACE_PKG_UNPLUG_RESP: return len == kTextHead || pl[len - 1] == 0;
    case IFACE_PKG_UNPLUG_MULTI:
        return hasNul(pl + kHostPatternOffset, IFACE_PKG_HOST_PATTERN_FIELD) &&
               hasNul(pl + kPortPatternOffset, IFACE_PKG_PORT_PATTERN_FIELD);
    default: return true;
    }
}

// Fills `addr` with the socket path; false when the path does not fit.
bool socketAddress(const std::string &path, sockaddr_un *addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // The NUL has to fit as well, so a path as long as sun_path is refused instead of being cut to
    // a different name.
    if (path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Returns a view into the packet, valid only while the packet lives; it is empty for null or
// another kind. The count is capped by what L can hold, so the view stays inside the payload even
// if the count is too high: with 12-byte records, an L of 30 and a count of 5, (30 - 4) / 12
// leaves 2 records.
template <class R> std::span<const R> recordsOf(const iface_pkg *pkt, uint16_t id) {
    if (pkt == nullptr || pkt->id != id || pkt->len < kCountedHead) return {};
    const uint8_t *pl = payloadOf(pkt);
    size_t fit = (pkt->len - kCountedHead) / sizeof(R);
    size_t count = std::min<size_t>(get16(pl + 2), fit);
    return {reinterpret_cast<const R *>(pl + kCountedHead), count};
}

// The fixed part of a PLUG or UNPLUG request (`id`): its length, or 0 for another kind.
size_t requestFixed(uint16_t id) {
    return id == IFACE_PKG_PLUG ? kPlugFixed : id == IFACE_PKG_UNPLUG ? kUnplugFixed : 0;
}

// The fixed fields of a PLUG or UNPLUG request of at least its fixed length, the depth as
// carried, without the path.
iface_pkg_plug_req readRequestHead(const iface_pkg *pkt) {
    const uint8_t *pl = payloadOf(pkt);
    // Value-initialised so that port and reset_ms are defined for an UNPLUG, which carries
    // neither.
    iface_pkg_plug_req req{};
    req.flags = get16(pl);
    req.ip = get32(pl + kReqIpAt);
    if (pkt->id == IFACE_PKG_PLUG) {
        req.port = get16(pl + kPlugPortAt);
        req.reset_ms = get32(pl + kPlugResetAt);
    }
    req.depth = pl[requestFixed(pkt->id) - 1];
    return req;
}

// PLUG and UNPLUG share the port path at the end of their fixed part.
int readPathRequest(const iface_pkg *pkt, uint16_t id, iface_pkg_plug_req *out) {
    size_t fixed = requestFixed(id);
    if (pkt == nullptr || pkt->id != id || pkt->len < fixed) return -1;
    iface_pkg_plug_req req = readRequestHead(pkt);
    // The depth is bounded by the path array and by the bytes that follow the fixed part. A PLUG
    // with an L of 15 and a depth of 3 fails, as only 2 path bytes are there. On failure the
    // caller's struct is left untouched.
    if (req.depth > kMaxDepth || req.depth > pkt->len - fixed) return -1;
    memcpy(req.path, payloadOf(pkt) + fixed, req.depth);
    *out = req;
    return 0;
}

} // namespace

// Packets are allocated by malloc and realloc in iface_pkg_reader::receive, so they must be
// released with free, not delete.
void iface_pkg_free(iface_pkg *pkt) { std::free(pkt); }

namespace {
// The outbox scope the calling thread is in, if any.
thread_local iface_pkg_outbox_scope *t_outbox_scope = nullptr;
// Writes that never wait and never raise SIGPIPE.
constexpr int kOutboxSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// The id in the header at the start of a packet's pieces.
uint16_t packetId(std::span<const struct iovec> pieces) {
    uint8_t id[sizeof(uint16_t)] = {};
    size_t have = 0;
    // Gathers the two bytes across pieces, because nothing obliges the first piece to hold both.
    for (const struct iovec &piece : pieces) {
        size_t take = std::min(piece.iov_len, sizeof id - have);
        memcpy(id + have, piece.iov_base, take);
        have += take;
        if (have == sizeof id) break;
    }
    return get16(id);
}

size_t packetSize(std::span<const struct iovec> pieces) {
    size_t size = 0;
    for (const struct iovec &piece : pieces) size += piece.iov_len;
    return size;
}
} // namespace

void iface_pkg_log_cut(size_t size, size_t sent) {
    // A packet of which no byte left was not cut short, so there is nothing to report.
    if (sent == 0) return;
    LOG(LOG_WARNING, "Pkg size is %d but send only %d bytes", static_cast<int>(size),
        static_cast<int>(sent));
}

// A mark keeps the offset at which its packet ends, counted since the list was last empty. Packets
// of 10 and 20 bytes give the ends 10 and 30.
void iface_pkg_outbox_packets::add(uint16_t id, size_t size) {
    size_t start = marks_.empty() ? 0 : marks_.back().end;
    marks_.push_back({id, start + size});
}

// Moves first_ past the packets that are completely out. With ends 10 and 30 and 12 bytes written,
// first_ becomes 1.
void iface_pkg_outbox_packets::written(size_t n) {
    written_ += n;
    while (first_ < marks_.size() && marks_[first_].end <= written_) first_++;
    if (first_ < marks_.size()) return;
    // Once all packets are out the offsets restart at 0, so they do not grow for the life of a
    // connection. The swap gives the memory back, which clear() would not.
    std::vector<mark>().swap(marks_);
    first_ = 0;
    written_ = 0;
}

// Describes the packet at the front of the queue, or nothing when none waits. With ends 10 and 30
// and 12 bytes written, it reports the second packet, size 20, with 2 bytes already out.
std::optional<iface_pkg_outbox_packet> iface_pkg_outbox_packets::writing() const {
    if (first_ == marks_.size()) return std::nullopt;
    size_t start = first_ == 0 ? 0 : marks_[first_ - 1].end;
    const mark &m = marks_[first_];
    return iface_pkg_outbox_packet{m.id, m.end - start, written_ - start};
}

// Returns 0 both when everything went out and when the socket takes no more for now; empty() tells
// the two apart. On -1 errno holds the reason.
int iface_pkg_outbox::flush(int fd) {
    while (!empty()) {
        ssize_t n = ::send(fd, buf_.data() + done_, size(), kOutboxSendFlags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && wouldBlock(errno)) return 0;
        if (n <= 0) {
            // A send that returns 0 sets no errno, and callers log errno after a failure.
            if (n == 0) errno = EIO;
            return -1;
        }
        // done_ counts bytes of buf_ and packets_ counts the same bytes by packet, so both must
        // advance together.
        done_ += static_cast<size_t>(n);
        packets_.written(static_cast<size_t>(n));
    }
    // Nothing waits: the memory goes back, so that a client between answers costs none.
    std::vector<uint8_t>().swap(buf_);
    done_ = 0;
    return 0;
}

// Returns 0 when the packet was written or queued, so success does not mean the peer can read it
// yet: a later flush or send has to move the rest. Queued bytes are copied, which lets the caller
// reuse its buffers at once.
int iface_pkg_outbox::send(int fd, std::span<const struct iovec> pieces) {
    if (flush(fd) != 0) return -1;
    size_t written = 0;
    // Bytes that wait go first: the packet may be written only behind them.
    if (empty()) {
        if (sendAll(fd, pieces, kOutboxSendFlags, &written) == 0) return 0;
        // Only a full socket leads to queueing. By then `written` may already cover part of the
        // packet, and that part must not be sent again.
        if (!wouldBlock(errno)) return -1;
    }
    if (done_ > 0) {
        // Drops the bytes already sent before appending, so the buffer does not keep them while a
        // slow peer never lets it run empty.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(done_));
        done_ = 0;
    }
    // The mark must be added before the bytes are counted: written() resets its count when it
    // finds no open packet, and the part already sent would be forgotten.
    packets_.add(packetId(pieces), packetSize(pieces));
    packets_.written(written);
    for (const struct iovec &piece : pieces) {
        const auto *p = static_cast<const uint8_t *>(piece.iov_base);
        // Skips what went out directly. With a head of 8, a body of 100 and 30 bytes written, the
        // head is skipped whole, then 22 bytes of the body, and 78 are queued.
        size_t skip = std::min(written, piece.iov_len);
        written -= skip;
        buf_.insert(buf_.end(), p + skip, p + piece.iov_len);
    }
    return 0;
}

// From here until the destructor, iface_pkg_send calls of this thread for `fd` go through the
// outbox.
iface_pkg_outbox_scope::iface_pkg_outbox_scope(int fd, iface_pkg_outbox &outbox)
    : fd_(fd), outbox_(outbox) {
    t_outbox_scope = this;
}

// Clears the pointer instead of restoring an earlier one, so scopes of one thread must not be
// nested, and a scope must end on the thread that began it.
iface_pkg_outbox_scope::~iface_pkg_outbox_scope() { t_outbox_scope = nullptr; }

int iface_pkg_send(int fd, const struct iovec *pieces, int piece_count) {
    if (piece_count < 1 || piece_count > kMaxPieces) return -1;
    auto packet = std::span(pieces, static_cast<size_t>(piece_count));
    // Packets for other descriptors still take the blocking path below, even inside a scope.
    if (iface_pkg_outbox_scope *scope = t_outbox_scope; scope != nullptr && scope->fd_ == fd) {
        // Taken before the first attempt and kept from then on, so it is set even when that send
        // fails.
        if (!scope->sent_) scope->first_sent_ = std::chrono::steady_clock::now();
        scope->sent_ = true;
        int rc;
        try {
            rc = scope->outbox_.send(fd, packet);
        } catch (const std::bad_alloc &) {
            // Turns a failed queue allocation into an ordinary send error, so callers see -1 and
            // no exception.
            errno = ENOMEM;
            rc = -1;
        }
        if (rc != 0) logSystemError(errno);
        return rc;
    }
    // The peer waits for the whole packet: a write cut short goes on where it stopped.
    size_t sent = 0;
    // MSG_NOSIGNAL makes a vanished peer show up as EPIPE; without it SIGPIPE would end the
    // process by default.
    if (sendAll(fd, packet, MSG_NOSIGNAL, &sent) != 0) {
        logSystemError(errno);
        iface_pkg_log_cut(packetSize(packet), sent);
        return -1;
    }
    return 0;
}

int iface_pkg_send_plug(int fd, uint16_t flags, uint32_t ip, uint16_t port, uint8_t depth,
                        const uint8_t *path, uint32_t reset_ms) {
    if (depth > kMaxDepth || (depth > 0 && path == nullptr)) return -1;
    // Sized for the deepest path, but only the used part is sent: a depth of 3 gives an L of 16
    // and 20 bytes on the socket.
    uint8_t buf[kHeader + kPlugFixed + kMaxDepth] = {};
    size_t len = kPlugFixed + depth;
    uint8_t *pl = buf + kHeader;
    putHead(buf, IFACE_PKG_PLUG, len, flags);
    put32(pl + kReqIpAt, ip);
    put16(pl + kPlugPortAt, port);
    put32(pl + kPlugResetAt, reset_ms);
    pl[kPlugDepthAt] = depth;
    if (depth > 0) memcpy(pl + kPlugFixed, path, depth);
    return sendWhole(fd, buf, kHeader + len);
}

int iface_pkg_send_unplug_multi(int fd, uint16_t flags, const char *host_pattern,
                                const char *port_pattern, uint32_t reset_ms) {
    if (host_pattern == nullptr || port_pattern == nullptr) return -1;
    size_t host_len = strlen(host_pattern);
    size_t port_len = strlen(port_pattern);
    // An empty pattern is refused, and so is one that leaves no room for its NUL, which the
    // receiver requires inside each field.
    if (host_len == 0 || host_len >= IFACE_PKG_HOST_PATTERN_FIELD) return -1;
    if (port_len == 0 || port_len >= IFACE_PKG_PORT_PATTERN_FIELD) return -1;
    // Zeroed because the fields are sent at full width; the bytes behind a shorter pattern go out
    // as zeros and not as stack contents.
    uint8_t buf[kHeader + kUnplugMultiLen] = {};
    uint8_t *pl = buf + kHeader;
    putHead(buf, IFACE_PKG_UNPLUG_MULTI, kUnplugMultiLen, flags);
    put32(pl + 2, reset_ms);
    memcpy(pl + kHostPatternOffset, host_pattern, host_len + 1);
    memcpy(pl + kPortPatternOffset, port_pattern, port_len + 1);
    return sendWhole(fd, buf, sizeof buf);
}

// n is the length of the name with its NUL, so "eth0" needs 5 and gives an L of 8. With 0, no name
// is sent and ifname may be null.
int iface_pkg_send_scan(int fd, uint16_t flags, uint8_t n, const char *ifname) {
    if (n > 0 && ifname == nullptr) return -1;
    uint8_t buf[kHeader + kScanFixed + UINT8_MAX] = {};
    size_t len = kScanFixed + n;
    uint8_t *pl = buf + kHeader;
    putHead(buf, IFACE_PKG_SCAN, len, flags);
    pl[2] = n;
    if (n > 0) memcpy(pl + kScanFixed, ifname, n);
    return sendWhole(fd, buf, kHeader + len);
}

int iface_pkg_send_list(int fd, uint16_t flags, uint16_t count, const usbsrv_addr *addrs) {
    // sizeof does not evaluate its operand, so addrs may be null when count is 0.
    return sendCounted(fd, IFACE_PKG_LIST, flags, count, addrs, sizeof *addrs);
}

int iface_pkg_send_status(int fd, uint16_t flags) {
    uint8_t buf[kHeader + 2];
    putHead(buf, IFACE_PKG_STATUS, 2, flags);
    return sendWhole(fd, buf, sizeof buf);
}

int iface_pkg_send_scan_resp(int fd, uint16_t flags, uint16_t count,
                             const usbsrv_scan_entry *entries) {
    return sendCounted(fd, IFACE_PKG_SCAN_RESP, flags, count, entries, sizeof *entries);
}

int iface_pkg_send_list_resp(int fd, uint16_t flags, uint16_t count,
                             const usb_device_entry *entries) {
    return sendCounted(fd, IFACE_PKG_LIST_RESP, flags, count, entries, sizeof *entries);
}

int iface_pkg_send_status_resp(int fd, uint16_t flags, uint16_t count,
                               const usbremote_conn_info *entries) {
    return sendCounted(fd, IFACE_PKG_STATUS_RESP, flags, count, entries, sizeof *entries);
}

int iface_pkg_send_plug_resp(int fd, uint16_t flags, const char *text) {
    return sendText(fd, IFACE_PKG_PLUG_RESP, flags, text);
}

int iface_pkg_send_unplug_resp(int fd, uint16_t flags, const char *text) {
    return sendText(fd, IFACE_PKG_UNPLUG_RESP, flags, text);
}

int iface_pkg_send_error_resp(int fd, uint16_t flags, const char *text) {
    return sendText(fd, IFACE_PKG_ERROR_RESP, flags, text);
}

int iface_pkg_check(const iface_pkg *pkt, size_t received) {
    // The length field is read only once a whole header is known to be there.
    size_t len = received >= kHeader ? pkt->len : 0;
    if (received > 65000 || received < kHeader || received != len + kHeader) {
        LOG(LOG_ERR, "Invalid pkg length %d for received bytes %d", static_cast<int>(len),
            static_cast<int>(received));
        return -1;
    }
    // Must come before the table access below, which uses the id as its index.
    if (pkt->id >= IFACE_PKG_ID_COUNT) {
        LOG(LOG_ERR, "Invalid pkg with id %d", pkt->id);
        return -1;
    }
    const iface_pkg_desc &row = iface_pkg_table[pkt->id];
    // The order matters: layoutValid reads at fixed offsets and subtracts fixed lengths, which
    // holds only after the row's limits have passed.
    if (len < row.min_len || len > row.max_len || !layoutValid(pkt->id, payloadOf(pkt), len)) {
        LOG(LOG_ERR, "Invalid size %d for pkg %s received", static_cast<int>(len), row.name);
        return -1;
    }
    return 0;
}

int iface_pkg_open() {
    // Not inherited by programs the daemon runs, which would keep it listening.
    ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        logSystemError(errno);
        return -1;
    }
    std::string path = sysPath(IFACE_PKG_SOCKET_PATH);
    sockaddr_un addr;
    if (!socketAddress(path, &addr)) {
        logSystemError(ENAMETOOLONG);
        if (verbose_mode) LOG(LOG_ERR, "Error while connecting to socket '%s'", path.c_str());
        return -1;
    }
    // bind fails with EADDRINUSE if the name already exists. The result is ignored, since usually
    // there may be nothing to remove.
    unlink(path.c_str());
    // The socket file is created 0777 by the bind itself: a mode change through the path
    // afterwards could be redirected by a link planted in the shared directory.
    mode_t old_mask = umask(0);
    int rc = bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    int err = errno;
    // The mask belongs to the whole process, so it is put back on success and failure alike, with
    // bind's errno saved beforehand for the log.
    umask(old_mask);
    if (rc < 0) {
        logSystemError(err);
        if (verbose_mode) LOG(LOG_ERR, "Error while connecting to socket '%s'", path.c_str());
        return -1;
    }
    if (listen(fd.get(), 50) < 0) {
        char buf[128];
        LOG(LOG_ERR, "Could not listen on socket '%s' - %s", path.c_str(),
            errorText(errno, buf, sizeof buf));
        // bind has already created the file, and without this it would stay behind as a socket on
        // which nobody listens.
        unlink(path.c_str());
        return -1;
    }
    return fd.release();
}

// Returns a connected descriptor that the caller must close, or -1. A failed connection is logged
// only in verbose mode.
int iface_pkg_connect() {
    ScopedFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    if (fd.get() < 0) return -1;
    std::string path = sysPath(IFACE_PKG_SOCKET_PATH);
    sockaddr_un addr;
    if (!socketAddress(path, &addr) ||
        connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        if (verbose_mode) LOG(LOG_ERR, "Error while connecting to socket '%s'", path.c_str());
        return -1;
    }
    return fd.release();
}

// Does at most one recv per call and keeps the bytes in the reader, so after IFACE_PKG_PARTIAL the
// caller must come back with the same reader. Ownership of the buffer passes to *pkt once the
// packet is complete and valid.
iface_pkg_recv_result iface_pkg_reader::receive(int fd, int recv_flags, iface_pkg_ptr *pkt) {
    if (buf_ == nullptr) {
        buf_.reset(static_cast<uint8_t *>(malloc(IFACE_PKG_RECV_STEP)));
        if (buf_ == nullptr) {
            logSystemError(ENOMEM);
            return IFACE_PKG_RECV_FAILED;
        }
        capacity_ = IFACE_PKG_RECV_STEP;
        have_ = 0;
    }
    // Until the header is complete only its missing bytes are asked for, because L is not known
    // yet: with 1 byte held, want is 3.
    size_t want = kHeader - std::min(have_, kHeader);
    if (want == 0) {
        // With an L of 100 the total is 104, and after the header up to 100 bytes are still
        // wanted. total - have_ is above 0 here, since the call that completes a packet also hands
        // it over.
        size_t total = static_cast<size_t>(get16(buf_.get() + 2)) + kHeader;
        if (capacity_ > IFACE_PKG_RECV_LIMIT) {
            LOG(LOG_ERR, "Received to huge package!");
            return IFACE_PKG_RECV_FAILED;
        }
        // Grows by one step only when the buffer is full, so a header that announces a large L
        // does not by itself claim that much memory.
        if (have_ == capacity_) {
            auto *grown =
                static_cast<uint8_t *>(realloc(buf_.get(), capacity_ + IFACE_PKG_RECV_STEP));
            // A failed realloc leaves the old block valid and still owned by buf_.
            if (grown == nullptr) {
                logSystemError(ENOMEM);
                return IFACE_PKG_RECV_FAILED;
            }
            (void)buf_.release();
            // realloc has already disposed of the old block, so buf_ had to let go of it first; a
            // reset alone would free it a second time.
            buf_.reset(grown);
            capacity_ += IFACE_PKG_RECV_STEP;
        }
        // Never more than the packet still needs (the next packet stays in the socket),
        // never more than the buffer holds.
        want = std::min(total - have_, capacity_ - have_);
    }
    // A cancellation point: the buffer is owned by the reader, so a thread cancelled while
    // waiting here does not leak it.
    ssize_t n = recv(fd, buf_.get() + have_, want, recv_flags);
    if (n < 0) {
        // With MSG_DONTWAIT an idle socket is no error: the bytes held so far stay for the next
        // call.
        if ((recv_flags & MSG_DONTWAIT) && (errno == EAGAIN || errno == EWOULDBLOCK))
            return IFACE_PKG_PARTIAL;
        logSystemError(errno);
        return IFACE_PKG_RECV_FAILED;
    }
    if (n == 0) {
        // An end of stream between two packets is a normal close; inside a packet it is a failure.
        if (have_ == 0) return IFACE_PKG_CLOSED;
        LOG(LOG_ERR, "The connection was unexpected closed!");
        return IFACE_PKG_RECV_FAILED;
    }
    have_ += static_cast<size_t>(n);
    // The header test comes first, because the length bytes may not have arrived yet.
    if (have_ < kHeader || have_ != static_cast<size_t>(get16(buf_.get() + 2)) + kHeader)
        return IFACE_PKG_PARTIAL;
    size_t received = have_;
    // The reader is emptied before the check, so its next call starts a new packet with a new
    // buffer whatever the outcome.
    have_ = 0;
    capacity_ = 0;
    iface_pkg *whole = reinterpret_cast<iface_pkg *>(buf_.release());
    pkt->reset(whole);
    if (iface_pkg_check(whole, received) != 0) {
        pkt->reset();
        LOG(LOG_ERR, "Get malformed packet from user");
        return IFACE_PKG_RECV_FAILED;
    }
    return IFACE_PKG_RECEIVED;
}

// Blocks until a whole packet is there. The reader lives for this call only, which loses nothing
// of a following packet because receive never reads past the current one. *pkt is set only on
// IFACE_PKG_RECEIVED, and the caller then releases it with iface_pkg_free.
iface_pkg_recv_result iface_pkg_get(int fd, iface_pkg **pkt) {
    iface_pkg_reader reader;
    for (;;) {
        iface_pkg_ptr whole;
        iface_pkg_recv_result rc = reader.receive(fd, 0, &whole);
        if (rc == IFACE_PKG_RECEIVED) {
            *pkt = whole.release();
            return IFACE_PKG_RECEIVED;
        }
        if (rc != IFACE_PKG_PARTIAL) return rc;
        // A header that arrives in pieces is an error; no further read completes it.
        if (reader.size() < kHeader) {
            LOG(LOG_ERR, "Receive not enouth bytes for header");
            return IFACE_PKG_RECV_FAILED;
        }
    }
}

iface_pkg_recv_result iface_pkg_get(int fd, iface_pkg_ptr *pkt) {
    iface_pkg *raw = nullptr;
    iface_pkg_recv_result rc = iface_pkg_get(fd, &raw);
    if (rc == IFACE_PKG_RECEIVED) pkt->reset(raw);
    return rc;
}

std::span<const uint8_t> iface_pkg_payload(const iface_pkg *pkt) {
    if (pkt == nullptr) return {};
    return {payloadOf(pkt), pkt->len};
}

uint16_t iface_pkg_flags(const iface_pkg *pkt) {
    // A null packet, or one too short for flags, reads as having none set.
    if (pkt == nullptr || pkt->len < 2) return 0;
    return get16(payloadOf(pkt));
}

std::span<const usbsrv_addr> iface_pkg_list_addrs(const iface_pkg *pkt) {
    return recordsOf<usbsrv_addr>(pkt, IFACE_PKG_LIST);
}

std::span<const usbsrv_scan_entry> iface_pkg_scan_entries(const iface_pkg *pkt) {
    return recordsOf<usbsrv_scan_entry>(pkt, IFACE_PKG_SCAN_RESP);
}

std::span<const usb_device_entry> iface_pkg_device_entries(const iface_pkg *pkt) {
    return recordsOf<usb_device_entry>(pkt, IFACE_PKG_LIST_RESP);
}

std::span<const usbremote_conn_info> iface_pkg_conn_infos(const iface_pkg *pkt) {
    return recordsOf<usbremote_conn_info>(pkt, IFACE_PKG_STATUS_RESP);
}

// The text points into the packet and must not outlive it. Null means another kind of packet or a
// text without NUL, while an answer without text gives "".
const char *iface_pkg_text(const iface_pkg *pkt) {
    if (pkt == nullptr) return nullptr;
    if (pkt->id != IFACE_PKG_PLUG_RESP && pkt->id != IFACE_PKG_UNPLUG_RESP &&
        pkt->id != IFACE_PKG_ERROR_RESP)
        return nullptr;
    if (pkt->len < kTextHead) return nullptr;
    if (pkt->len == kTextHead) return "";
    const uint8_t *text = payloadOf(pkt) + kTextHead;
    if (!hasNul(text, pkt->len - kTextHead)) return nullptr;
    return reinterpret_cast<const char *>(text);
}

int iface_pkg_read_plug(const iface_pkg *pkt, iface_pkg_plug_req *out) {
    return readPathRequest(pkt, IFACE_PKG_PLUG, out);
}

// Unlike iface_pkg_read_plug, this accepts a depth that is too large or does not match the bytes
// present. The depth is passed on as carried and no path is copied, so it must not be used as an
// index into the path unchecked.
int iface_pkg_read_plug_head(const iface_pkg *pkt, iface_pkg_plug_req *out) {
    if (pkt == nullptr || pkt->id != IFACE_PKG_PLUG || pkt->len < kPlugFixed) return -1;
    *out = readRequestHead(pkt);
    return 0;
}

int iface_pkg_read_unplug(const iface_pkg *pkt, iface_pkg_plug_req *out) {
    return readPathRequest(pkt, IFACE_PKG_UNPLUG, out);
}

int iface_pkg_read_scan(const iface_pkg *pkt, const char **ifname) {
    if (pkt == nullptr || pkt->id != IFACE_PKG_SCAN || pkt->len < kScanFixed) return -1;
    const uint8_t *pl = payloadOf(pkt);
    size_t n = pl[2];
    if (n > pkt->len - kScanFixed) return -1;
    if (n == 0) {
        *ifname = nullptr;
        return 0;
    }
    // For an n of 5 the NUL must be at payload offset 7. The name is not copied, so it is valid
    // only while the packet is.
    if (pl[kScanFixed + n - 1] != 0) return -1;
    *ifname = reinterpret_cast<const char *>(pl + kScanFixed);
    return 0;
}

int iface_pkg_read_unplug_multi(const iface_pkg *pkt, iface_pkg_unplug_multi_req *out) {
    if (pkt == nullptr || pkt->id != IFACE_PKG_UNPLUG_MULTI || pkt->len < kUnplugMultiLen)
        return -1;
    const uint8_t *pl = payloadOf(pkt);
    // Both fields are checked before *out is written, so a failure leaves it as it was and the
    // copied patterns are proper C strings.
    if (!hasNul(pl + kHostPatternOffset, IFACE_PKG_HOST_PATTERN_FIELD) ||
        !hasNul(pl + kPortPatternOffset, IFACE_PKG_PORT_PATTERN_FIELD))
        return -1;
    *out = {};
    out->flags = get16(pl);
    out->reset_ms = get32(pl + 2);
    memcpy(out->host_pattern, pl + kHostPatternOffset, IFACE_PKG_HOST_PATTERN_FIELD);
    memcpy(out->port_pattern, pl + kPortPatternOffset, IFACE_PKG_PORT_PATTERN_FIELD);
    return 0;
}
