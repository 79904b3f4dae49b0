// usbsrv-sim: a simulated USB server for tests. It speaks the server's TCP protocol and
// answers discovery datagrams, encoding every packet itself from the wire tables (it uses
// none of the project's headers), and is driven through a line-based control socket.
// See README.md beside this file for the options, the command language and the log.
//
// One thread, one poll loop: every socket is non-blocking and every pause (paced
// output, delayed bus changes, discovery scripts) is a timer of the loop, so the
// simulator never stalls on a slow peer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------------
// Wire encoding (little-endian), written out from the byte tables.
// ---------------------------------------------------------------------------------------

void put16(Bytes &b, size_t off, uint16_t v) {
    // The buffer grows on demand and new bytes are zero, so packets can be written by offset and
    // skipped fields read as 0. The low byte comes first: 0x0102 is stored as 02 01.
    if (b.size() < off + 2) b.resize(off + 2);
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
}
void put32(Bytes &b, size_t off, uint32_t v) {
    if (b.size() < off + 4) b.resize(off + 4);
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
void put64(Bytes &b, size_t off, uint64_t v) {
    if (b.size() < off + 8) b.resize(off + 8);
    for (int i = 0; i < 8; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t *p) {
    // The caller must have checked that four bytes are there. Each byte is widened before the
    // shift, since a byte of 0x80 or more shifted by 24 would not fit the int it is promoted to.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void putText(Bytes &b, size_t off, size_t width, const std::string &text) {
    // The whole field is reserved even for a short text, so the rest of it is zero. A text as long
    // as the field or longer fills it completely and leaves no terminating zero.
    if (b.size() < off + width) b.resize(off + width);
    memcpy(b.data() + off, text.data(), std::min(width, text.size()));
}

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string ipText(uint32_t ip_net) {
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &ip_net, buf, sizeof(buf));
    return buf;
}

// Packet types and codes of the protocol.
constexpr uint32_t kTypeCmd = 1, kTypeUnrb = 2, kTypeInfo = 3;
// processInput closes a connection that announces more than this, so the input buffer cannot grow
// without bound while waiting for the end of one packet.
constexpr uint32_t kMaxPayload = 1048576;
constexpr uint32_t kCmdList = 1, kCmdWait = 9, kCmdTime = 10, kCmdReset = 11,
                   kCmdVersion = 12, kCmdPlug = 14, kCmdInfo = 16;
constexpr uint32_t kInfoAck = 1, kInfoDevice = 2, kInfoKeepAlive = 4, kInfoKeepAliveReply = 5,
                   kInfoVersion = 7, kInfoServer = 9;

const char *cmdName(uint32_t code) {
    switch (code) {
    case kCmdList: return "LIST";
    case kCmdWait: return "WAIT";
    case kCmdTime: return "TIMESTAMP";
    case kCmdReset: return "RESET";
    case kCmdVersion: return "VERSION";
    case kCmdPlug: return "PLUG";
    case kCmdInfo: return "INFO";
    default: return "UNKNOWN";
    }
}

// The length field counts the payload without the 8-byte header. An acknowledgement has a 6-byte
// payload, four for its kind and two for the code, and so takes 14 bytes in all.
Bytes packet(uint32_t type, const Bytes &payload) {
    Bytes b(8);
    put32(b, 0, type);
    put32(b, 4, uint32_t(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes ackPacket(uint16_t code) {
    Bytes p;
    put32(p, 0, kInfoAck);
    put16(p, 4, code);
    return packet(kTypeInfo, p);
}

// ---------------------------------------------------------------------------------------
// State
// ---------------------------------------------------------------------------------------

struct Device {
    // Ids are handed out from 1, which leaves 0 free to mean "no device" in Conn::held_device and
    // in the log.
    int id = 0;
    std::string port = "1";    // port text as the server reports it
    // A plug request names the device by this pair. Both travel as single bytes, so only their low
    // 8 bits reach the client.
    int bus = 1, dev = 1;
    uint32_t speed = 3;        // server speed code: 1 low, 2 full, 3 high, 4 super
    std::string name = "Simulated device";
    std::string owner;         // dotted text of the holding client, empty when free
    // What answers the USB/IP traffic once the device is plugged: "none" (the simulator
    // only counts it), "vudc.N" (the kernel's gadget on usbip-vudc.N: the data socket is
    // handed to it) or "mute" (no request is answered, only unlinks).
    std::string backing = "none";
};

// One accepted TCP connection. It starts as a control connection that exchanges packets and turns
// into a data connection after an accepted plug, with no way back. closeConn only marks it dead;
// the object lives on until the end of the loop pass, because the loop still holds pointers to it.
struct Conn {
    int fd = -1;
    int id = 0;
    // Kept in network byte order, as ipText expects it, while peer_port is converted to host order
    // on accept.
    uint32_t peer_ip = 0;
    uint16_t peer_port = 0;
    Bytes in;
    Bytes out;
    // Bytes before this offset have been sent. They are dropped only when the whole buffer is out,
    // so out_off == out.size() is the test for "nothing pending".
    size_t out_off = 0;
    // Counts over the whole life of the connection, not per answer, because the close-after fault
    // is measured against it.
    uint64_t sent_total = 0;
    // Earliest time for the next send. It is looked at only while paced() holds; the default value
    // lies in the past and so holds nothing back.
    Clock::time_point next_send{};
    bool data_mode = false;
    int held_device = 0;
    bool waiting = false; // sent CMD 9, waits for a bus change
    // Once set, fd is closed and its number may already belong to another socket, so it must not
    // be used again.
    bool dead = false;
    std::string backing = "none"; // of the held device, taken when the plug was accepted
    bool handed = false;          // the kernel's gadget owns the socket: never read it
};

struct DiscoveryStep {
    std::string kind = "valid"; // valid, short, nomarker, unlisted, delay
    std::string from;           // send from this address instead of the server's
    int delay_ms = 0;
};

// Misbehaviour switched on by the fault command. The default values describe a well-behaved
// server, and clearFaults relies on that by assigning a fresh object.
struct Faults {
    std::map<uint32_t, uint16_t> ack; // command code -> answer code (0 key: every command)
    bool refuse_connections = false;
    uint64_t close_after = 0; // close a connection once it has sent this many bytes
    std::optional<std::pair<uint32_t, uint32_t>> answer_header; // type, length
    // Payload size of the single packet that replaces the answer to any command.
    std::optional<uint32_t> big_answer;
    bool one_byte = false;
    int one_byte_delay_ms = 1;
    int answer_delay_ms = 0; // each answer leaves this long after its request (0: at once)
    // An entry here replaces answer_delay_ms for its command, even when it is shorter. A delay of
    // 0 is stored by removing the entry, since paced() takes a non-empty map as pacing being on.
    std::map<uint32_t, int> command_delay_ms; // command code -> delay of its answers only
    bool silent = false;
    std::string entry = "normal"; // normal, short, unterminated
    bool info7_short = false;
    bool keepalive_ack = false;
    bool wait_immediate = false;
    bool mute_stall = false; // a mute device answers each request at once with a stall
    std::optional<Bytes> info9_raw;
};

// The whole state of the simulator. Socket handlers, timers and control commands all work on the
// one instance g without locks, which holds as long as everything runs in the single thread of
// loop().
struct Sim {
    std::string addr = "127.0.0.1";
    // With 0 the kernel picks a free port, and openListener writes the number back here, so
    // discovery replies and the port command report the real one.
    uint16_t port = 0;
    std::string discovery_bind; // empty: addr
    bool discovery = true;
    std::string control_path;
    std::string log_path;

    // server identity
    uint32_t part_number = 512, part_variant = 0;
    // Replaces the value built from part number and variant until the next model command resets
    // it.
    std::optional<uint64_t> model_raw;
    uint16_t fw_major = 1, fw_minor = 5;
    uint8_t mac[6] = {0x02, 0x00, 0x00, 0xab, 0xcd, 0xef};
    std::string system_name = "Simulated server";
    uint32_t prot_version = 3;
    std::optional<uint16_t> announced_port;
    uint8_t opaque[8] = {};
    std::vector<int> buses1 = {1}, buses2 = {2};

    std::vector<Device> devices;
    int next_device_id = 1;
    Faults faults;
    // Run from start to end for each valid request. The default is one valid reply; an empty
    // script sends none.
    std::vector<DiscoveryStep> discovery_script = {DiscoveryStep{}};
    bool release_on_close = false;
    bool reset_bus_change = true;

    int listen_fd = -1, udp_fd = -1, ctl_fd = -1;
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<int> ctl_clients;
    // Input of each control client that does not yet end in a line feed, keyed by its descriptor.
    std::map<int, std::string> ctl_in;
    int next_conn_id = 1;
    std::vector<std::string> log_lines;
    // Ordered by due time, so the first entry is the next to run. A multimap keeps entries with
    // the same due time, and those run in the order they were added.
    std::multimap<Clock::time_point, std::function<void()>> timers;
    bool quit = false;
};

Sim g;

// Lines are kept in memory for the log command whether or not there is a log file. The file is
// opened and closed for each line, so a line can be read there as soon as this returns.
void logLine(const std::string &line) {
    g.log_lines.push_back(line);
    if (!g.log_path.empty()) {
        std::ofstream f(g.log_path, std::ios::app);
        f << line << "\n";
    }
}

// The callback runs later from loop(), when connections and devices may be gone. It should
// therefore capture values and not pointers to them, as the present callers do.
void after(int ms, std::function<void()> fn) {
    g.timers.emplace(Clock::now() + std::chrono::milliseconds(ms), std::move(fn));
}

// The pointer refers into g.devices and is good only until a device is added or removed. Holders
// that need to last keep the id and look it up again.
Device *findDevice(int id) {
    for (auto &d : g.devices)
        if (d.id == id) return &d;
    return nullptr;
}

// ---------------------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------------------

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Also called when refuse-connections is switched off again. g.port then holds the number found at
// the first start, so the server comes back on the same port.
int openListener(std::string *err) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Lets the port be bound again while connections accepted through the earlier listener are
    // still open or winding down.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(g.port);
    inet_pton(AF_INET, g.addr.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 64) != 0) {
        *err = std::string("tcp bind ") + g.addr + ":" + std::to_string(g.port) + ": " +
               strerror(errno);
        // The message above is put together first, because close may change errno.
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    // Read back from the socket, as the port asked for may have been 0.
    g.port = ntohs(sa.sin_port);
    setNonBlocking(fd);
    return fd;
}

int openDiscovery(std::string *err) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Several simulators in one namespace may all listen for broadcasts on 0.0.0.0.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8513);
    std::string bind_addr = g.discovery_bind.empty() ? g.addr : g.discovery_bind;
    inet_pton(AF_INET, bind_addr.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        *err = "udp bind " + bind_addr + ":8513: " + strerror(errno);
        close(fd);
        return -1;
    }
    setNonBlocking(fd);
    return fd;
}

void closeConn(Conn &c, const char *by) {
    // Several paths can end the same connection in one pass. The guard keeps the descriptor from
    // being closed twice, which could hit a newer socket with the same number.
    if (c.dead) return;
    c.dead = true;
    // The kernel's gadget holds the same socket; closing our descriptor alone would not
    // end its connection.
    if (c.handed) shutdown(c.fd, SHUT_RDWR);
    close(c.fd);
    logLine("CLOSE conn=" + std::to_string(c.id) + " by=" + by);
    if (c.held_device && g.release_on_close) {
        // The device may have been deleted while the connection was open, so it is looked up by id
        // and may be missing.
        if (Device *d = findDevice(c.held_device)) {
            d->owner.clear();
            logLine("RELEASE device=" + std::to_string(d->id) + " reason=close");
        }
    }
}

// Gives a data connection of a gadget-backed device to usbip-vudc.N once the plug answer
// has been sent and every byte of the exchange read: from then on the kernel's gadget
// answers the USB/IP traffic on it, and the simulator only watches for its end.
void handOverWhenDue(Conn &c) {
    // flush calls this each time its output has run empty, so the conditions must hold for
    // ordinary connections too. rfind at position 0 is a prefix test: "vudc.2" passes and leads to
    // usbip-vudc.2, while "none" and "mute" stay with the simulator.
    if (c.dead || c.handed || !c.data_mode || c.backing.rfind("vudc.", 0) != 0) return;
    std::string cid = std::to_string(c.id);
    std::string path = "/sys/devices/platform/usbip-" + c.backing + "/usbip_sockfd";
    // The gadget reads in its own threads; a blocking socket is what it expects.
    fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // The gadget driver is given the descriptor number as decimal text and looks it up in the
    // process that writes it. The simulator keeps its own descriptor open afterwards to notice the
    // end of the connection.
    std::string text = std::to_string(c.fd);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    // errno is read before close can change it.
    std::string err = ok ? "" : strerror(errno);
    if (fd >= 0) close(fd);
    c.handed = ok;
    logLine("HANDOVER conn=" + cid + " device=" + std::to_string(c.held_device) + " to=" +
            c.backing + (ok ? " result=ok" : " result=error " + err));
    // Without the gadget nobody would answer the USB/IP traffic, so the client sees the connection
    // end instead of waiting on it.
    if (!ok) closeConn(c, "sim");
}

// True when answers leave at the times in next_send rather than as soon as they can.
bool paced() {
    return g.faults.one_byte || g.faults.answer_delay_ms > 0 || !g.faults.command_delay_ms.empty();
}

// The command whose answers are being queued (0 while answering anything else).
uint32_t answering_command = 0;

// Sends what the connection may send now; honours pacing and close-after.
void flush(Conn &c) {
    // Each round sends one piece and checks the limits again. What cannot leave now stays in out,
    // and the loop calls back when the socket is writable or next_send has come.
    while (!c.dead && c.out_off < c.out.size()) {
        size_t n = c.out.size() - c.out_off;
        if (paced() && Clock::now() < c.next_send) return;
        if (g.faults.one_byte) n = 1;
        if (g.faults.close_after) {
            if (c.sent_total >= g.faults.close_after) {
                closeConn(c, "sim");
                return;
            }
            // Trims the piece so the limit is met to the byte. With close-after 10 and a 14-byte
            // answer, 10 bytes are sent and the test after the send closes the connection.
            n = std::min<uint64_t>(n, g.faults.close_after - c.sent_total);
        }
        ssize_t w = send(c.fd, c.out.data() + c.out_off, n, MSG_NOSIGNAL);
        if (w < 0) {
            // Not an error: the peer reads slowly. The unsent rest is kept and goes out on a later
            // call.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            closeConn(c, "error");
            return;
        }
        c.out_off += size_t(w);
        c.sent_total += uint64_t(w);
        if (g.faults.one_byte)
            c.next_send = Clock::now() + std::chrono::milliseconds(g.faults.one_byte_delay_ms);
        if (g.faults.close_after && c.sent_total >= g.faults.close_after) {
            closeConn(c, "sim");
            return;
        }
    }
    // Reached only when everything has been sent. The hand-over has to wait for this, because the
    // plug answer must leave through the simulator before the gadget starts to use the socket.
    if (c.out_off == c.out.size()) {
        c.out.clear();
        c.out_off = 0;
        handOverWhenDue(c);
    }
}

// Queues one answer packet, applying the header faults.
void queue(Conn &c, Bytes pkt) {
    // An answer queued behind others leaves with them.
    int delay_ms = g.faults.answer_delay_ms;
    // The command's own delay wins over the general one. The clock is set only when nothing is
    // pending, so the several packets of one answer share a single delay: with 200 ms, the
    // acknowledgement and the version packet behind it leave together after 200 ms.
    auto own = g.faults.command_delay_ms.find(answering_command);
    if (answering_command != 0 && own != g.faults.command_delay_ms.end()) delay_ms = own->second;
    if (delay_ms > 0 && c.out_off == c.out.size())
        c.next_send = Clock::now() + std::chrono::milliseconds(delay_ms);
    // Only the header is overwritten and the payload stays as built, so the announced length can
    // differ from the bytes that follow.
    if (g.faults.answer_header) {
        put32(pkt, 0, g.faults.answer_header->first);
        put32(pkt, 4, g.faults.answer_header->second);
    }
    c.out.insert(c.out.end(), pkt.begin(), pkt.end());
}

// ---------------------------------------------------------------------------------------
// Protocol answers
// ---------------------------------------------------------------------------------------

uint16_t ackCode(uint32_t code) {
    // A code set for this very command comes first, then the one stored under key 0 for all
    // commands, then 1 for accepted.
    auto it = g.faults.ack.find(code);
    if (it != g.faults.ack.end()) return it->second;
    it = g.faults.ack.find(0);
    if (it != g.faults.ack.end()) return it->second;
    return 1;
}
// Both codes let the command go on: data packets follow the acknowledgement, or the plug takes
// effect. After other codes the acknowledgement is all the client gets.
bool accepted(uint16_t code) { return code == 1 || code == 9; }

Bytes serverInfoPayload() {
    if (g.faults.info9_raw) return *g.faults.info9_raw;
    Bytes p(24, 0);
    put32(p, 0, kInfoServer);
    memcpy(p.data() + 4, g.opaque, 8);
    put32(p, 12, uint32_t(g.buses1.size()));
    // The first bus list has eight one-byte slots at offsets 16 to 23; unused slots stay 0 and
    // further entries are not written.
    for (size_t i = 0; i < g.buses1.size() && i < 8; ++i) p[16 + i] = uint8_t(g.buses1[i]);
    // Writing the second count at offset 24 grows the payload to 28 bytes, and the second list is
    // appended behind it, so this must come before the push_back calls. With the default lists the
    // payload has 29 bytes.
    put32(p, 24, uint32_t(g.buses2.size()));
    for (int b : g.buses2) p.push_back(uint8_t(b));
    return p;
}

Bytes deviceEntryPayload(const Device &d) {
    Bytes p;
    put32(p, 0, kInfoDevice);
    // The fixed part ends at 301, which is the owner field at 285 plus its 16 bytes. The port text
    // follows with its terminating zero, so port "1" gives 303 bytes.
    p.resize(301);
    p[4] = uint8_t(d.dev);
    p[5] = uint8_t(d.bus);
    put32(p, 12, d.speed);
    putText(p, 20, 128, d.name);
    putText(p, 285, 16, d.owner);
    if (g.faults.entry == "short") return p; // 301 bytes: no room for the port text
    p.insert(p.end(), d.port.begin(), d.port.end());
    if (g.faults.entry != "unterminated") p.push_back(0);
    return p;
}

void notifyBusChange(const std::string &reason) {
    int n = 0;
    for (auto &c : g.conns) {
        // A WAIT is answered once; to hear of the next change the client has to send another.
        // flush may mark a connection dead here but does not remove it from g.conns, so the
        // iteration stays valid.
        if (c->dead || !c->waiting) continue;
        c->waiting = false;
        queue(*c, ackPacket(1));
        flush(*c);
        ++n;
    }
    logLine("BUSCHANGE reason=" + reason + " notified=" + std::to_string(n));
}

// The single place where a connection becomes a data connection after an accepted plug:
// from here on it carries the device's traffic, which the simulator only counts.
void enterDataMode(Conn &c, Device &d) {
    // The backing is copied, so a later "device set" changes the next plug and not a connection
    // that is already open.
    c.data_mode = true;
    c.held_device = d.id;
    c.backing = d.backing;
    logLine("DATA conn=" + std::to_string(c.id) + " device=" + std::to_string(d.id));
}

void handleCommand(Conn &c, const uint8_t *p, uint32_t len) {
    std::string cid = std::to_string(c.id);
    // The command code sits at payload offset 8 and its parameters start at 12, so a shorter
    // payload names no command. It is logged and gets no answer, and the connection stays open.
    if (len < 12) {
        logLine("RX conn=" + cid + " CMD short len=" + std::to_string(len));
        return;
    }
    uint32_t code = get32(p + 8);
    logLine("RX conn=" + cid + " CMD code=" + std::to_string(code) + " name=" + cmdName(code) +
            " params=" + hex(p + 12, len - 12));
    // Sets the command for queue() while its answers are built and resets it on each of the many
    // returns below. Answers queued later from a timer or a control command thus do not pick up
    // this command's own delay.
    struct Answering {
        explicit Answering(uint32_t code) { answering_command = code; }
        ~Answering() { answering_command = 0; }
    } answering(code);
    // Comes after the log line, so a test can still see what was sent to a silent server.
    if (g.faults.silent) return;
    // Takes the place of the normal handling altogether: a PLUG holds no device and a WAIT does
    // not start waiting. If at least 6 bytes are asked for, the payload begins like an accepted
    // acknowledgement and the rest is zero.
    if (g.faults.big_answer) {
        Bytes payload(*g.faults.big_answer, 0);
        if (payload.size() >= 6) {
            put32(payload, 0, kInfoAck);
            put16(payload, 4, 1);
        }
        queue(c, packet(kTypeInfo, payload));
        return;
    }
    uint16_t ack = ackCode(code);
    switch (code) {
    case kCmdVersion: {
        if (len >= 16) logLine("VERSION conn=" + cid + " client=" + std::to_string(get32(p + 12)));
        queue(c, ackPacket(ack));
        if (!accepted(ack)) return;
        Bytes v;
        put32(v, 0, kInfoVersion);
        // With the info7-short fault the payload ends after its four-byte kind and carries no
        // version number.
        if (!g.faults.info7_short) put32(v, 4, g.prot_version);
        queue(c, packet(kTypeInfo, v));
        return;
    }
    case kCmdTime:
        if (len >= 16)
            logLine("TIMESTAMP conn=" + cid + " value=" + std::to_string(get32(p + 12)));
        queue(c, ackPacket(ack));
        return;
    case kCmdInfo:
        queue(c, ackPacket(ack));
        if (accepted(ack)) queue(c, packet(kTypeInfo, serverInfoPayload()));
        return;
    case kCmdList: {
        queue(c, ackPacket(ack));
        if (!accepted(ack)) return;
        for (const Device &d : g.devices) queue(c, packet(kTypeInfo, deviceEntryPayload(d)));
        // A device packet with nothing but its kind marks the end of the list. It is sent for an
        // empty list too, so the client can tell "no devices" from an answer still under way.
        Bytes end;
        put32(end, 0, kInfoDevice);
        queue(c, packet(kTypeInfo, end));
        return;
    }
    case kCmdPlug: {
        // Parameter byte 0 is the device number and byte 1 the bus; a missing one counts as 0.
        int dev = len > 12 ? p[12] : 0, bus = len > 13 ? p[13] : 0;
        Device *d = nullptr;
        for (auto &x : g.devices)
            if (x.bus == bus && x.dev == dev) d = &x;
        std::string result;
        // A code set by a fault decides alone, without regard to the device's state. A held device
        // can then be accepted and change its owner, and an unknown one can be accepted without
        // becoming a data connection.
        if (g.faults.ack.count(kCmdPlug) || g.faults.ack.count(0)) {
            result = accepted(ack) ? "accepted" : "refused";
        } else if (!d) {
            ack = 2, result = "unknown";
        } else if (!d->owner.empty()) {
            ack = 2, result = "held";
        } else {
            result = "accepted";
        }
        if (accepted(ack) && !d) result = "accepted-unknown";
        logLine("PLUG conn=" + cid + " bus=" + std::to_string(bus) + " dev=" +
                std::to_string(dev) + " device=" + std::to_string(d ? d->id : 0) +
                " result=" + result);
        queue(c, ackPacket(ack));
        if (accepted(ack) && d) {
            // The acknowledgement is already queued at this point. Switching to data mode here
            // does not send anything; processInput flushes afterwards, and the flush that empties
            // the output hands the socket over if the device has a gadget.
            d->owner = ipText(c.peer_ip);
            enterDataMode(c, *d);
        }
        return;
    }
    case kCmdReset: {
        uint32_t port = len >= 16 ? get32(p + 12) : 0, wait = len >= 20 ? get32(p + 16) : 0;
        logLine("RESET conn=" + cid + " port=" + std::to_string(port) +
                " wait=" + std::to_string(wait));
        queue(c, ackPacket(ack));
        // The bus change is reported after the wait time given in the request, capped at 600000
        // ms, which is ten minutes and also fits the int that after() takes.
        if (accepted(ack) && g.reset_bus_change)
            after(int(std::min<uint32_t>(wait, 600000)), [] { notifyBusChange("reset"); });
        return;
    }
    case kCmdWait:
        logLine("WAIT conn=" + cid);
        if (g.faults.wait_immediate) {
            queue(c, ackPacket(1));
            return;
        }
        // Nothing is sent now. The answer comes from notifyBusChange, so codes set by the ack
        // fault do not apply to WAIT.
        c.waiting = true;
        return;
    // An unknown command is refused with 2. A fault code other than 1 is used as it is, while 1
    // counts only if it was set for this very code: 1 set for all commands still gives 2.
    default: queue(c, ackPacket(ack == 1 && !g.faults.ack.count(code) ? 2 : ack)); return;
    }
}

void handleInfo(Conn &c, const uint8_t *p, uint32_t len) {
    std::string cid = std::to_string(c.id);
    logLine("RX conn=" + cid + " INFO len=" + std::to_string(len) + " payload=" + hex(p, len));
    // The first four bytes tell the kind of the info packet, so a shorter one cannot be answered.
    // Kinds other than the keepalive are only logged.
    if (g.faults.silent || len < 4) return;
    if (get32(p) == kInfoKeepAlive) {
        logLine("KEEPALIVE conn=" + cid);
        if (g.faults.keepalive_ack) {
            queue(c, ackPacket(1));
            return;
        }
        // The normal reply has a kind of its own and no further data, 12 bytes with the header.
        // The fault above sends a plain acknowledgement instead.
        Bytes r;
        put32(r, 0, kInfoKeepAliveReply);
        queue(c, packet(kTypeInfo, r));
    }
}

// The USB/IP headers on a data connection are big-endian, unlike the little-endian packets of the
// control protocol, so get32 and put32 must not be used on them.
uint32_t getBe32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
void putBe32(Bytes &b, size_t off, uint32_t v) {
    // Unlike put32 this does not grow the buffer; the caller must have sized it to at least off +
    // 4.
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (24 - 8 * i));
}

// Queues the answer to the USB/IP request at h: a header of that command, sequence
// number, device id, direction and endpoint, with the status and no data.
void answerRequest(Conn &c, const uint8_t *h, uint32_t command, int32_t status) {
    // The header is appended to the output directly. Going through queue() would apply the
    // answer-header fault and overwrite its first eight bytes. A status of -32 goes out as ff ff
    // ff e0.
    Bytes r(48, 0);
    putBe32(r, 0, command);
    memcpy(r.data() + 4, h + 4, 16); // seqnum, devid, direction, ep
    putBe32(r, 20, uint32_t(status));
    c.out.insert(c.out.end(), r.begin(), r.end());
}

// A device that never enumerates: USB/IP requests (48-byte big-endian headers) stay
// unanswered, but each unlink is answered with status -104 (connection reset), so the
// kernel's hub gives up on the request and tries again instead of hanging. With the
// mute-stall fault each request is answered at once with status -32 (a stall): the hub
// gives up on the device within seconds instead of trying it for over a minute, while it
// holds back every other device on that hub.
void answerUnlinks(Conn &c) {
    constexpr uint32_t kSubmit = 1, kUnlink = 2, kRetSubmit = 3, kRetUnlink = 4;
    std::string cid = std::to_string(c.id);
    size_t off = 0;
    while (c.in.size() - off >= 48) {
        const uint8_t *h = c.in.data() + off;
        uint32_t cmd = getBe32(h), seq = getBe32(h + 4);
        size_t need = 48;
        if (cmd == kSubmit) {
            // Only an OUT request carries its data behind the header; for IN the length is what
            // the host wants to receive. A 512-byte OUT request without packet descriptors thus
            // takes 48 + 512 = 560 bytes, an IN request of the same length 48.
            uint32_t out_len = getBe32(h + 12) == 0 ? getBe32(h + 24) : 0; // direction 0: OUT
            uint32_t packets = getBe32(h + 32);
            need += out_len;
            // An isochronous request has one 16-byte descriptor per packet behind the data. 0 and
            // 0xffffffff both mean that there are none.
            if (packets != 0 && packets != 0xffffffff) need += size_t(packets) * 16;
            // The request has not arrived completely. It stays in the buffer and is parsed again
            // from its header on the next read, and since nothing has been logged yet it appears
            // in the log once.
            if (c.in.size() - off < need) break;
            bool stall = g.faults.mute_stall;
            logLine("USBIP conn=" + cid + " SUBMIT seq=" + std::to_string(seq) + " ep=" +
                    std::to_string(getBe32(h + 16)) + " setup=" + hex(h + 40, 8) +
                    " answer=" + (stall ? "status-32" : "none"));
            if (stall) answerRequest(c, h, kRetSubmit, -32);
        } else if (cmd == kUnlink) {
            answerRequest(c, h, kRetUnlink, -104);
            logLine("USBIP conn=" + cid + " UNLINK seq=" + std::to_string(seq) + " of=" +
                    std::to_string(getBe32(h + 20)) + " answer=status-104");
        } else {
            logLine("USBIP conn=" + cid + " BADHEADER command=" + std::to_string(cmd));
            // After an unknown command the length of the message is not known either, so the start
            // of the next one cannot be found and the connection ends.
            closeConn(c, "sim");
            return;
        }
        off += need;
    }
    c.in.erase(c.in.begin(), c.in.begin() + long(off));
    flush(c);
}

// Consumes every complete packet in the connection's input.
void processInput(Conn &c) {
    // Bytes on a data connection are not protocol packets. Only the mute backing looks at them;
    // otherwise they are dropped.
    if (c.data_mode) {
        if (c.backing == "mute") answerUnlinks(c);
        else c.in.clear();
        return;
    }
    size_t off = 0;
    while (c.in.size() - off >= 8) {
        const uint8_t *h = c.in.data() + off;
        uint32_t type = get32(h), len = get32(h + 4);
        // A bad type or length means the packet borders are lost, and the stream offers no mark to
        // find them again.
        if (type < kTypeCmd || type > kTypeInfo || len > kMaxPayload) {
            logLine("RX conn=" + std::to_string(c.id) + " BADHEADER type=" +
                    std::to_string(type) + " len=" + std::to_string(len));
            closeConn(c, "sim");
            return;
        }
        // The rest of the packet is still to come; its header stays in the buffer for the next
        // call.
        if (c.in.size() - off < 8 + size_t(len)) break;
        if (type == kTypeCmd)
            handleCommand(c, h + 8, len);
        else if (type == kTypeInfo)
            handleInfo(c, h + 8, len);
        else
            logLine("RX conn=" + std::to_string(c.id) + " UNRB len=" + std::to_string(len));
        off += 8 + len;
        // The plug was accepted within this packet. What follows belongs to the device's traffic
        // and must not be parsed as packets, so the remaining input is discarded.
        if (c.data_mode) {
            off = c.in.size();
            break;
        }
    }
    // The consumed part is removed once after the loop. The handlers are given pointers into c.in,
    // so it must not change while they run.
    c.in.erase(c.in.begin(), c.in.begin() + long(off));
    flush(c);
}

// ---------------------------------------------------------------------------------------
// Discovery
// ---------------------------------------------------------------------------------------

Bytes discoveryReply(const std::string &kind) {
    // The MAC is the last field, at 260 with 6 bytes, which makes 266. The "short" kind drops its
    // last byte, and "nomarker" changes the first of the four leading bytes.
    Bytes r(266, 0);
    r[0] = 0x01, r[1] = 0x03, r[2] = 0x00, r[3] = 0x01;
    put16(r, 42, g.announced_port ? *g.announced_port : g.port);
    putText(r, 44, 48, g.system_name);
    // The part number times ten fills the low bits and the variant starts at bit 48. Part number
    // 512 with variant 2 gives 5120 plus 2 << 48.
    uint64_t model = g.model_raw ? *g.model_raw
                                 : (uint64_t(g.part_number) * 10) | (uint64_t(g.part_variant) << 48);
    if (kind == "unlisted") model = 99990; // part number 9999: no table row
    put64(r, 96, model);
    put16(r, 216, g.fw_major);
    put16(r, 218, g.fw_minor);
    memcpy(r.data() + 260, g.mac, 6);
    if (kind == "short") r.resize(265);
    if (kind == "nomarker") r[0] = 0x02;
    return r;
}

void sendDiscovery(const std::string &kind, const std::string &from, sockaddr_in to) {
    Bytes r = discoveryReply(kind);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, (from.empty() ? g.addr : from).c_str(), &sa.sin_addr);
    int rc = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0)
        rc = int(sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)));
    close(fd);
    logLine("DISCOVERY-REPLY kind=" + kind + " from=" + (from.empty() ? g.addr : from) +
            " to=" + ipText(to.sin_addr.s_addr) + ":" + std::to_string(ntohs(to.sin_port)) +
            (rc < 0 ? " error" : ""));
}

void handleDiscovery() {
    // Takes at most 64 datagrams per call so that a flood cannot keep the loop from its other
    // sockets. What is left makes the next poll return at once.
    for (int i = 0; i < 64; ++i) {
        uint8_t buf[2048];
        sockaddr_in from = {};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(g.udp_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&from), &fl);
        if (n < 0) return;
        static const char request[] = "Version 1.03";
        // sizeof includes the terminating zero, so a valid request is exactly 13 bytes, the zero
        // among them.
        bool valid = size_t(n) == sizeof(request) && memcmp(buf, request, sizeof(request)) == 0;
        logLine("DISCOVERY from=" + ipText(from.sin_addr.s_addr) + ":" +
                std::to_string(ntohs(from.sin_port)) + " len=" + std::to_string(n) +
                " request=" + (valid ? "valid" : "other") + " data=" + hex(buf, size_t(n)));
        if (!valid) continue;
        int delay = 0;
        for (const DiscoveryStep &s : g.discovery_script) {
            if (s.kind == "delay") {
                // Delays add up along the script: "valid delay:100 short delay:200 valid" sends at
                // 0, 100 and 300 ms.
                delay += s.delay_ms;
                continue;
            }
            if (s.kind == "none") continue;
            std::string kind = s.kind, src = s.from;
            if (delay == 0)
                sendDiscovery(kind, src, from);
            else
                after(delay, [kind, src, from] { sendDiscovery(kind, src, from); });
        }
    }
}

// ---------------------------------------------------------------------------------------
// Control commands
// ---------------------------------------------------------------------------------------

// Splits a line into words; double quotes group words, backslash escapes one character.
std::vector<std::string> splitWords(const std::string &line) {
    std::vector<std::string> words;
    std::string cur;
    bool in_word = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char ch = line[i];
        // The escape works inside quotes as well, so "My \"box\"" is the single word My "box". A
        // backslash at the very end of the line is taken as it is.
        if (ch == '\\' && i + 1 < line.size()) {
            cur += line[++i];
            in_word = true;
        } else if (ch == '"') {
            quoted = !quoted;
            // Set for the quote itself, so that "" yields an empty word instead of none.
            in_word = true;
        } else if (!quoted && (ch == ' ' || ch == '\t')) {
            if (in_word) words.push_back(cur);
            cur.clear();
            in_word = false;
        } else {
            cur += ch;
            in_word = true;
        }
    }
    // A quote left open runs to the end of the line and is not reported as an error.
    if (in_word) words.push_back(cur);
    return words;
}

// Thrown for any command that cannot be carried out. answer() turns it into an ERR line and the
// simulator goes on, while main() stops on it if it comes from the configuration file.
struct CmdError {
    std::string msg;
};

long num(const std::string &s) {
    char *end = nullptr;
    errno = 0;
    // Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal, so "010" is 8. Trailing
    // characters and values outside the range of long are refused by the test below.
    long v = strtol(s.c_str(), &end, 0);
    if (s.empty() || *end || errno) throw CmdError{"not a number: " + s};
    return v;
}

bool onOff(const std::string &s) {
    if (s == "on" || s == "1") return true;
    if (s == "off" || s == "0") return false;
    throw CmdError{"expected on or off: " + s};
}

std::vector<int> numberList(const std::string &s) {
    std::vector<int> out;
    // A single "-" stands for the empty list. An empty item, as in "1,,2", is refused by num().
    if (s == "-" || s.empty()) return out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(int(num(item)));
    return out;
}

Bytes parseHex(const std::string &s) {
    Bytes b;
    std::string digits;
    // Blanks and colons are skipped, so a MAC can be given as 02:00:00:ab:cd:ef or without
    // separators. The digits are then taken in pairs, and num() refuses a pair that is not
    // hexadecimal.
    for (char ch : s)
        if (!isspace(uint8_t(ch)) && ch != ':') digits += ch;
    if (digits.size() % 2) throw CmdError{"odd number of hex digits"};
    for (size_t i = 0; i < digits.size(); i += 2) b.push_back(uint8_t(num("0x" + digits.substr(i, 2))));
    return b;
}

uint32_t commandCode(const std::string &s) {
    static const std::map<std::string, uint32_t> names = {
        {"all", 0},         {"list", kCmdList},   {"wait", kCmdWait},   {"timestamp", kCmdTime},
        {"reset", kCmdReset}, {"version", kCmdVersion}, {"plug", kCmdPlug}, {"info", kCmdInfo}};
    auto it = names.find(s);
    // "all" maps to 0, the key that ackCode falls back to. Commands without a name can be given by
    // number.
    return it != names.end() ? it->second : uint32_t(num(s));
}

void setDeviceFields(Device &d, const std::vector<std::string> &w, size_t from) {
    // Fields are applied one after the other. If a later one is wrong, "device set" keeps those
    // before it, while "device add" works on a local object and adds nothing.
    for (size_t i = from; i < w.size(); ++i) {
        auto eq = w[i].find('=');
        if (eq == std::string::npos) throw CmdError{"expected key=value: " + w[i]};
        // Split at the first =, so a value may contain more of them.
        std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
        if (k == "port") d.port = v;
        else if (k == "bus") d.bus = int(num(v));
        else if (k == "dev") d.dev = int(num(v));
        else if (k == "speed") d.speed = uint32_t(num(v));
        else if (k == "name") d.name = v;
        else if (k == "owner") d.owner = v;
        else if (k == "backing") {
            if (v != "none" && v != "mute" &&
                !(v.size() > 5 && v.rfind("vudc.", 0) == 0 &&
                  v.find_first_not_of("0123456789", 5) == std::string::npos))
                throw CmdError{"backing: none, mute or vudc.N"};
            d.backing = v;
        } else throw CmdError{"unknown device field: " + k};
    }
}

void clearFaults() {
    g.faults = Faults{};
    // The script is not part of Faults and has to be put back to its single valid reply
    // separately.
    g.discovery_script = {DiscoveryStep{}};
}

void fault(const std::vector<std::string> &w) {
    auto arg = [&](size_t i) -> const std::string & {
        if (i >= w.size()) throw CmdError{"missing argument"};
        return w[i];
    };
    const std::string &f = arg(1);
    Faults &x = g.faults;
    if (f == "clear") clearFaults();
    else if (f == "ack") x.ack[commandCode(arg(2))] = uint16_t(num(arg(3)));
    else if (f == "refuse-connections") {
        x.refuse_connections = onOff(arg(2));
        // Closing the listener makes the kernel refuse new connections, while those already
        // accepted go on. loop() leaves a descriptor of -1 out of its poll set.
        if (x.refuse_connections && g.listen_fd >= 0) {
            close(g.listen_fd);
            g.listen_fd = -1;
        } else if (!x.refuse_connections && g.listen_fd < 0) {
            std::string err;
            g.listen_fd = openListener(&err);
            if (g.listen_fd < 0) throw CmdError{err};
        }
    } else if (f == "close-after") x.close_after = uint64_t(num(arg(2)));
    else if (f == "answer-header") {
        if (arg(2) == "off") x.answer_header.reset();
        else x.answer_header = std::make_pair(uint32_t(num(arg(2))), uint32_t(num(arg(3))));
    } else if (f == "big-answer") {
        if (arg(2) == "off") x.big_answer.reset();
        else x.big_answer = uint32_t(num(arg(2)));
    } else if (f == "one-byte") {
        x.one_byte = onOff(arg(2));
        if (w.size() > 3) x.one_byte_delay_ms = int(num(w[3]));
    } else if (f == "answer-delay") {
        // With a command as third word the delay is for that command only, otherwise for all.
        // "off" and 0 both end it.
        int ms = arg(2) == "off" ? 0 : int(num(arg(2)));
        if (w.size() > 3) {
            uint32_t code = commandCode(w[3]);
            if (code == 0) throw CmdError{"answer-delay: a command, not all"};
            if (ms > 0) x.command_delay_ms[code] = ms;
            else x.command_delay_ms.erase(code);
        } else {
            x.answer_delay_ms = ms;
        }
    } else if (f == "silent") x.silent = onOff(arg(2));
    else if (f == "entry") {
        if (arg(2) != "normal" && arg(2) != "short" && arg(2) != "unterminated")
            throw CmdError{"entry: normal, short or unterminated"};
        x.entry = arg(2);
    } else if (f == "info7-short") x.info7_short = onOff(arg(2));
    else if (f == "info9-raw") {
        if (arg(2) == "off") x.info9_raw.reset();
        else x.info9_raw = parseHex(arg(2));
    } else if (f == "keepalive-ack") x.keepalive_ack = onOff(arg(2));
    else if (f == "wait-immediate") x.wait_immediate = onOff(arg(2));
    else if (f == "mute-stall") x.mute_stall = onOff(arg(2));
    else if (f == "discovery") {
        std::vector<DiscoveryStep> script;
        for (size_t i = 2; i < w.size(); ++i) {
            DiscoveryStep s;
            std::string item = w[i];
            if (item.rfind("delay:", 0) == 0) {
                s.kind = "delay";
                s.delay_ms = int(num(item.substr(6)));
            } else {
                auto at = item.find('@');
                s.kind = item.substr(0, at);
                if (at != std::string::npos) s.from = item.substr(at + 1);
                if (s.kind != "valid" && s.kind != "short" && s.kind != "nomarker" &&
                    s.kind != "unlisted" && s.kind != "none")
                    throw CmdError{"unknown discovery step: " + item};
            }
            script.push_back(s);
        }
        g.discovery_script = script;
    } else throw CmdError{"unknown fault: " + f};
}

std::string deviceLine(const Device &d) {
    // The name comes last because it may contain blanks; a reader can take the rest of the line as
    // the name.
    return "device " + std::to_string(d.id) + " port=" + d.port + " bus=" + std::to_string(d.bus) +
           " dev=" + std::to_string(d.dev) + " speed=" + std::to_string(d.speed) + " owner=" +
           d.owner + " name=" + d.name;
}

// Runs one control command; returns its data lines. Throws CmdError.
std::vector<std::string> runCommand(const std::string &line) {
    std::vector<std::string> w = splitWords(line);
    std::vector<std::string> out;
    // Empty lines and comment lines succeed without output, which lets a configuration file use
    // the same commands as the control socket.
    if (w.empty() || w[0][0] == '#') return out;
    auto arg = [&](size_t i) -> const std::string & {
        if (i >= w.size()) throw CmdError{"missing argument"};
        return w[i];
    };
    const std::string &c = w[0];
    if (c == "ping") out.push_back("pong");
    else if (c == "port") out.push_back(std::to_string(g.port));
    else if (c == "addr") out.push_back(g.addr);
    else if (c == "model") {
        g.part_number = uint32_t(num(arg(1)));
        g.part_variant = w.size() > 2 ? uint32_t(num(w[2])) : 0;
        // A raw value set earlier would otherwise go on hiding the new part number.
        g.model_raw.reset();
    } else if (c == "model-raw") g.model_raw = uint64_t(strtoull(arg(1).c_str(), nullptr, 0));
    else if (c == "firmware") {
        g.fw_major = uint16_t(num(arg(1)));
        g.fw_minor = uint16_t(num(arg(2)));
    } else if (c == "mac") {
        Bytes m = parseHex(arg(1));
        if (m.size() != 6) throw CmdError{"mac needs 6 bytes"};
        memcpy(g.mac, m.data(), 6);
    } else if (c == "name") g.system_name = w.size() > 1 ? w[1] : "";
    else if (c == "protversion") g.prot_version = uint32_t(num(arg(1)));
    else if (c == "announce-port") g.announced_port = uint16_t(num(arg(1)));
    else if (c == "buses") {
        g.buses1 = numberList(arg(1));
        g.buses2 = numberList(w.size() > 2 ? w[2] : "-");
    } else if (c == "opaque") {
        Bytes o = parseHex(arg(1));
        if (o.size() != 8) throw CmdError{"opaque needs 8 bytes"};
        memcpy(g.opaque, o.data(), 8);
    } else if (c == "device") {
        const std::string &sub = arg(1);
        if (sub == "add") {
            Device d;
            // Ids come from a counter and are not used again after a device is deleted. The device
            // number starts out equal to the id and can be changed by the fields that follow.
            d.id = g.next_device_id++;
            d.dev = d.id;
            setDeviceFields(d, w, 2);
            g.devices.push_back(d);
            out.push_back(std::to_string(d.id));
        } else if (sub == "set") {
            Device *d = findDevice(int(num(arg(2))));
            if (!d) throw CmdError{"no such device"};
            setDeviceFields(*d, w, 3);
        } else if (sub == "del") {
            int id = int(num(arg(2)));
            // Connections holding the device stay open and keep its id; findDevice then returns
            // null for them.
            std::erase_if(g.devices, [id](const Device &d) { return d.id == id; });
        } else if (sub == "clear") g.devices.clear();
        else if (sub == "fill") {
            long n = num(arg(2));
            // Puts 250 devices on each bus, so device numbers fit in the one byte they are sent
            // in. Index 249 is bus 1 device 250, and index 250 is bus 2 device 1 with port "2.1".
            for (long i = 0; i < n; ++i) {
                Device d;
                d.id = g.next_device_id++;
                d.bus = 1 + int(i / 250);
                d.dev = 1 + int(i % 250);
                d.port = std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
                d.name = "Filler " + std::to_string(i + 1);
                g.devices.push_back(d);
            }
        } else if (sub == "list") {
            for (const Device &d : g.devices) out.push_back(deviceLine(d));
        } else throw CmdError{"device: add, set, del, clear, fill or list"};
    } else if (c == "holder") {
        Device *d = findDevice(int(num(arg(1))));
        if (!d) throw CmdError{"no such device"};
        // A free device gives an empty data line, not an error.
        out.push_back(d->owner);
    } else if (c == "release") {
        Device *d = findDevice(int(num(arg(1))));
        if (!d) throw CmdError{"no such device"};
        d->owner.clear();
        logLine("RELEASE device=" + std::to_string(d->id) + " reason=request");
    } else if (c == "release-on-close") g.release_on_close = onOff(arg(1));
    else if (c == "reset-bus-change") g.reset_bus_change = onOff(arg(1));
    else if (c == "bus-change") {
        int ms = w.size() > 1 ? int(num(w[1])) : 0;
        if (ms == 0) notifyBusChange("request");
        else after(ms, [] { notifyBusChange("request"); });
    } else if (c == "close-control" || c == "close-data" || c == "close-all") {
        int n = 0;
        // closeConn only marks the connections dead, so g.conns does not change during the
        // iteration. The reply is the number of connections closed.
        for (auto &x : g.conns) {
            if (x->dead) continue;
            if ((c == "close-control" && x->data_mode) || (c == "close-data" && !x->data_mode))
                continue;
            // close-data DEVICE: only that device's data connection.
            if (c == "close-data" && w.size() > 1 && x->held_device != int(num(w[1]))) continue;
            closeConn(*x, "request");
            ++n;
        }
        out.push_back(std::to_string(n));
    } else if (c == "connections") {
        for (auto &x : g.conns)
            if (!x->dead)
                out.push_back("conn " + std::to_string(x->id) + " peer=" + ipText(x->peer_ip) +
                              ":" + std::to_string(x->peer_port) +
                              (x->data_mode ? " data device=" + std::to_string(x->held_device)
                                            : " control") +
                              (x->waiting ? " waiting" : ""));
    } else if (c == "fault") fault(w);
    else if (c == "log") {
        if (w.size() > 1 && w[1] == "clear") g.log_lines.clear();
        else out = g.log_lines;
    } else if (c == "quit") g.quit = true;
    else throw CmdError{"unknown command: " + c};
    return out;
}

std::string answer(const std::string &line) {
    std::string reply;
    try {
        // The reply is any number of lines starting with "= " and then one line OK or ERR, which
        // tells the client where it ends. Data lines are added only after the command has
        // finished, so a failed one gives the ERR line alone.
        for (const std::string &l : runCommand(line)) reply += "= " + l + "\n";
        reply += "OK\n";
    } catch (const CmdError &e) {
        reply += "ERR " + e.msg + "\n";
    }
    return reply;
}

void writeAll(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        // An interrupted send is repeated. When the socket has no room, it gets up to a second to
        // drain; after that the rest of the reply is given up.
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) <= 0) return;
            continue;
        }
        if (w <= 0) return;
        off += size_t(w);
    }
}

// ---------------------------------------------------------------------------------------
// Main loop
// ---------------------------------------------------------------------------------------

void acceptConnections() {
    // The listener is non-blocking, so the loop ends when no connection is waiting. The limit of
    // 64 leaves time for the other sockets.
    for (int i = 0; i < 64 && g.listen_fd >= 0; ++i) {
        sockaddr_in peer = {};
        socklen_t pl = sizeof(peer);
        int fd = accept4(g.listen_fd, reinterpret_cast<sockaddr *>(&peer), &pl,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int on = 1;
        // Small writes should leave at once. Without this the kernel could gather the single bytes
        // of the one-byte fault into larger segments.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->id = g.next_conn_id++;
        c->peer_ip = peer.sin_addr.s_addr;
        c->peer_port = ntohs(peer.sin_port);
        logLine("CONNECT conn=" + std::to_string(c->id) + " peer=" + ipText(c->peer_ip) + ":" +
                std::to_string(c->peer_port));
        g.conns.push_back(std::move(c));
    }
}

void readConn(Conn &c) {
    // At most 16 reads of 64 KiB, 1 MiB in all, before the other sockets get their turn.
    for (int i = 0; i < 16 && !c.dead; ++i) {
        uint8_t buf[65536];
        ssize_t n = recv(c.fd, buf, sizeof(buf), 0);
        if (n == 0) {
            closeConn(c, "peer");
            return;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closeConn(c, "error");
            break;
        }
        // Data traffic that nobody will look at is dropped here already, so it does not pile up in
        // the buffer.
        if (!c.data_mode || c.backing == "mute") c.in.insert(c.in.end(), buf, buf + n);
    }
    if (!c.dead) processInput(c);
}

void readControl(int fd) {
    char buf[4096];
    // Control sockets are accepted in blocking mode, so the flag keeps this read from waiting.
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        close(fd);
        std::erase(g.ctl_clients, fd);
        g.ctl_in.erase(fd);
        return;
    }
    // One read may bring part of a line or several lines. Complete ones are answered in order, and
    // the rest waits here for the next read.
    std::string &in = g.ctl_in[fd];
    in.append(buf, size_t(n));
    size_t nl;
    while ((nl = in.find('\n')) != std::string::npos) {
        std::string line = in.substr(0, nl);
        in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        writeAll(fd, answer(line));
    }
}

int openControl(std::string *err) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // A path of exactly the size of sun_path is refused too, as strcpy below also writes the
    // terminating zero.
    if (g.control_path.size() >= sizeof(sa.sun_path)) {
        *err = "control path too long";
        close(fd);
        return -1;
    }
    strcpy(sa.sun_path, g.control_path.c_str());
    // A socket file left by an earlier run would make bind fail.
    unlink(g.control_path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 16) != 0) {
        *err = "control bind " + g.control_path + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    setNonBlocking(fd);
    return fd;
}

void loop() {
    // One pass builds the poll set, waits, serves the sockets, then the control clients, then the
    // timers, then paced output, and at last frees dead connections. conn_of runs parallel to fds
    // and holds plain pointers, which stay valid because connections are freed only in that last
    // step.
    while (!g.quit) {
        std::vector<pollfd> fds;
        std::vector<Conn *> conn_of;
        auto add = [&](int fd, short ev, Conn *c) {
            fds.push_back({fd, ev, 0});
            conn_of.push_back(c);
        };
        if (g.listen_fd >= 0) add(g.listen_fd, POLLIN, nullptr);
        if (g.udp_fd >= 0) add(g.udp_fd, POLLIN, nullptr);
        if (g.ctl_fd >= 0) add(g.ctl_fd, POLLIN, nullptr);
        for (int fd : g.ctl_clients) add(fd, POLLIN, nullptr);
        auto now = Clock::now();
        auto next = now + std::chrono::seconds(1);
        for (auto &c : g.conns) {
            if (c->dead) continue;
            // The gadget's traffic must not wake the loop, since nobody here would read it.
            // POLLRDHUP reports just that the peer has closed; errors and hang-ups are reported by
            // poll without being asked for.
            short ev = c->handed ? short(POLLRDHUP) : short(POLLIN);
            if (c->out_off < c->out.size()) {
                // While a pause is running, poll gets a timeout instead of POLLOUT. The socket is
                // normally writable, so asking for it would make poll return at once and the loop
                // spin.
                if (paced() && c->next_send > now)
                    next = std::min(next, c->next_send);
                else
                    ev |= POLLOUT;
            }
            add(c->fd, ev, c.get());
        }
        if (!g.timers.empty()) next = std::min(next, g.timers.begin()->first);
        // Due times already past give a negative difference, which is raised to 0 below, as a
        // negative timeout would make poll wait forever.
        int timeout = int(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count());
        int ready = poll(fds.data(), fds.size(), std::max(0, timeout));
        if (ready < 0 && errno != EINTR) {
            perror("poll");
            return;
        }
        // Control clients are served after this loop. Their commands can close connections and the
        // listener, whose descriptors are still in the list being walked.
        std::vector<int> ctl_ready;
        for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (Conn *c = conn_of[i]) {
                if (c->handed) { // the kernel's gadget reads it: only its end matters
                    closeConn(*c, "peer");
                    continue;
                }
                // Hang-ups and errors go through a read as well, so that the result of recv
                // decides what is logged as the reason for the close. The read may end the
                // connection, hence the check before flush.
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) readConn(*c);
                if (!c->dead && (fds[i].revents & POLLOUT)) flush(*c);
            } else if (fd == g.listen_fd) {
                acceptConnections();
            } else if (fd == g.udp_fd) {
                handleDiscovery();
            } else if (fd == g.ctl_fd) {
                int cfd = accept4(g.ctl_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (cfd >= 0) g.ctl_clients.push_back(cfd);
            } else {
                ctl_ready.push_back(fd);
            }
        }
        for (int fd : ctl_ready) readControl(fd);
        while (!g.timers.empty() && g.timers.begin()->first <= Clock::now()) {
            // The entry is taken out before the call, because the callback may add timers and
            // change which entry comes first.
            auto fn = std::move(g.timers.begin()->second);
            g.timers.erase(g.timers.begin());
            fn();
        }
        // Paced connections were left out of POLLOUT while waiting, so their due output is sent
        // here. flush returns at once where the time has not come.
        for (auto &c : g.conns)
            if (!c->dead && paced()) flush(*c);
        std::erase_if(g.conns, [](const std::unique_ptr<Conn> &c) { return c->dead; });
    }
}

// ---------------------------------------------------------------------------------------
// Control client mode and start-up
// ---------------------------------------------------------------------------------------

int controlClient(const std::string &path, const std::string &line) {
    // Returns 0 after OK, 1 after ERR and 2 when the simulator cannot be reached, ends the
    // connection or sends nothing for 10 seconds. Data lines are printed without their "= ".
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        fprintf(stderr, "usbsrv-sim: cannot reach %s: %s\n", path.c_str(), strerror(errno));
        return 2;
    }
    std::string msg = line + "\n";
    if (write(fd, msg.data(), msg.size()) != ssize_t(msg.size())) return 2;
    std::string in;
    char buf[4096];
    for (;;) {
        // Handles all complete lines received so far. The unfinished last line stays in the buffer
        // and is completed by the next read.
        size_t start = 0, nl;
        while ((nl = in.find('\n', start)) != std::string::npos) {
            std::string l = in.substr(start, nl - start);
            start = nl + 1;
            if (l.rfind("= ", 0) == 0) {
                printf("%s\n", l.c_str() + 2);
            } else if (l == "OK") {
                return 0;
            } else if (l.rfind("ERR", 0) == 0) {
                fprintf(stderr, "usbsrv-sim: %s\n", l.c_str());
                return 1;
            }
        }
        in.erase(0, start);
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return 2;
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) return 2;
        in.append(buf, size_t(n));
    }
}

void usage() {
    fprintf(stderr,
            "usage: usbsrv-sim --control SOCKET [--addr A] [--port P] [--discovery-bind A]\n"
            "                  [--no-discovery] [--config FILE] [--log FILE]\n"
            "       usbsrv-sim --ctl SOCKET COMMAND...\n");
}

} // namespace

int main(int argc, char **argv) {
    std::string config;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                exit(2);
            }
            return argv[++i];
        };
        // Takes the rest of the command line as one command and never starts a simulator. Words
        // are joined by single blanks, so a value containing blanks needs its own quotes inside
        // the argument to survive splitWords.
        if (a == "--ctl") {
            std::string path = value(), line;
            for (++i; i < argc; ++i) line += (line.empty() ? "" : " ") + std::string(argv[i]);
            return controlClient(path, line);
        } else if (a == "--addr") g.addr = value();
        else if (a == "--port") g.port = uint16_t(atoi(value().c_str()));
        else if (a == "--discovery-bind") g.discovery_bind = value();
        else if (a == "--no-discovery") g.discovery = false;
        else if (a == "--control") g.control_path = value();
        else if (a == "--config") config = value();
        else if (a == "--log") g.log_path = value();
        else {
            usage();
            return 2;
        }
    }
    if (g.control_path.empty()) {
        usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::string err;
    // The three sockets are opened in this order and the first failure ends the start with its
    // message. The control socket comes last, so a client that can connect to it finds the server
    // ports already bound.
    if ((g.listen_fd = openListener(&err)) < 0 ||
        (g.discovery && (g.udp_fd = openDiscovery(&err)) < 0) ||
        (g.ctl_fd = openControl(&err)) < 0) {
        fprintf(stderr, "usbsrv-sim: %s\n", err.c_str());
        return 1;
    }
    // Read after the sockets are open, so that a line such as "fault refuse-connections on" has a
    // listener to close. Output of the commands is dropped, and the first bad line ends the start
    // with its number.
    if (!config.empty()) {
        std::ifstream f(config);
        if (!f) {
            fprintf(stderr, "usbsrv-sim: cannot read %s\n", config.c_str());
            return 1;
        }
        std::string line;
        for (int n = 1; std::getline(f, line); ++n) {
            try {
                runCommand(line);
            } catch (const CmdError &e) {
                fprintf(stderr, "usbsrv-sim: %s:%d: %s\n", config.c_str(), n, e.msg.c_str());
                return 1;
            }
        }
    }
    printf("usbsrv-sim ready addr=%s port=%u control=%s\n", g.addr.c_str(), g.port,
           g.control_path.c_str());
    // Standard output is fully buffered when it is a pipe; without the flush a parent waiting for
    // the ready line would not get it while the loop runs.
    fflush(stdout);
    loop();
    unlink(g.control_path.c_str());
    return 0;
}
