// The local control channel: builders against hand-encoded bytes, the receiver's limits and
// layout checks, iface_pkg_get's framing, the bounded readers, and the daemon's socket file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "porthauler_iface.h"
#include "process.h"
#include "daemon_fixture.h"
#include "vhci_standin.h"
#include "utils/log.h"
#include "wire_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The hand-written byte strings below are in this machine's byte order.
static_assert(std::endian::native == std::endian::little, "byte tables are little-endian");


// A write may take fewer bytes than asked, so the loop goes on from `off` until all are out. The
// tests call this before they read, on the same thread, so a packet has to fit in the socket's
// buffers or a blocking write would never return. A failed assertion ends only this helper; the
// calling test runs on.
void writeAll(int fd, const Bytes &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
        ASSERT_GT(n, 0);
        off += static_cast<size_t>(n);
    }
}

// Everything waiting in the socket, without blocking.
Bytes drain(int fd) {
    Bytes out;
    uint8_t buf[4096];
    // The step count is bounded so that a peer that keeps writing cannot hold the test here for
    // ever.
    for (int i = 0; i < 100000; i++) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Nothing waiting (-1), a closed peer (0) and a receive error all end the loop alike, so
        // an empty result does not tell which of them it was.
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// A packet that did not come through iface_pkg_get: exactly its bytes on the heap, so a
// reader that strays past them is caught by the address sanitizer.
iface_pkg_ptr rawPacket(const Bytes &bytes) {
    // The block has no spare room: a packet whose L claims more than `bytes` holds has nothing
    // behind it. `bytes` must hold at least the id, L and flags that head() writes.
    void *mem = malloc(bytes.size());
    memcpy(mem, bytes.data(), bytes.size());
    return iface_pkg_ptr(static_cast<iface_pkg *>(mem));
}

// Receives one packet with the log captured.
struct GetResult {
    int rc;
    iface_pkg_ptr pkt;
    std::string log;
};
// The capture takes the stderr of the whole process, so lines logged by another thread meanwhile
// land in `log` too. Captures cannot be nested: a caller must have ended its own before this call.
GetResult getCaptured(int fd) {
    GetResult r;
    testing::internal::CaptureStderr();
    r.rc = iface_pkg_get(fd, &r.pkt);
    r.log = testing::internal::GetCapturedStderr();
    return r;
}

// `len` is L, which counts what follows the four bytes of id and L, so the two flag bytes are in
// it: a bare STATUS has L 2 and is 6 bytes long. Nothing works L out from the payload, so each
// case states it by hand and can also state a false one.
WireBytes head(unsigned id, unsigned len, unsigned flags) {
    return WireBytes().le16(id).le16(len).le16(flags);
}

// Zero-filled first, so the bytes after the name's NUL are known and the record can be compared
// byte for byte. The values are repeated in sampleScanEntryBytes(), and both must change together.
usbsrv_scan_entry sampleScanEntry() {
    usbsrv_scan_entry e{};
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    memcpy(e.mac, mac, sizeof mac);
    e.ip = ipv4Value(10, 1, 2, 3);
    e.port = 32032;
    e.part_number = 0x12345678;
    e.part_variant = 7;
    e.fw_major = 1;
    e.fw_minor = 45;
    e.supported = 1;
    strcpy(e.name, "hub-lab");
    return e;
}
// sampleScanEntry() in its record's bytes.
std::string sampleScanEntryBytes() {
    return wire::server({.mac = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e},
                         .ip = "10.1.2.3",
                         .port = 32032,
                         .part_number = 0x12345678,
                         .part_variant = 7,
                         .fw_major = 1,
                         .fw_minor = 45,
                         .supported = 1,
                         .name = "hub-lab"});
}

usb_device_entry sampleDevice(uint8_t devnum, const char *name) {
    usb_device_entry e{};
    e.path[0] = 1;
    e.path[1] = 2;
    e.busnum = 1;
    e.devnum = devnum;
    e.owner_ip = devnum == 4 ? 0 : ipv4Value(10, 9, 8, 7);
    e.speed = 3;
    strcpy(e.name, name);
    e.server_ip = ipv4Value(10, 1, 2, 3);
    return e;
}
// sampleDevice(devnum, name) in its record's bytes.
std::string sampleDeviceBytes(uint8_t devnum, const char *name) {
    return wire::device({.path = {1, 2},
                         .busnum = 1,
                         .devnum = devnum,
                         .owner = devnum == 4 ? "0.0.0.0" : "10.9.8.7",
                         .speed = 3,
                         .name = name,
                         .server = "10.1.2.3"});
}

usbremote_conn_info sampleConn() {
    usbremote_conn_info c{};
    c.id = 1;
    c.ip = ipv4Value(10, 1, 2, 3);
    c.port = 32032;
    strcpy(c.name, "Flash Disk");
    c.state = 5;
    strcpy(c.last_error, "Lost connection");
    c.path[0] = 3;
    c.speed = 3;
    // The two bytes differ within each number and between the two numbers, so a swapped byte order
    // or swapped fields would show in the comparison.
    c.busnum = 0x0102;
    c.devnum = 0x0304;
    return c;
}

// Everything but the id stays zero, which must equal what a wire::ConnInfo gives when only its id
// is set.
usbremote_conn_info freeSlot(uint16_t id) {
    usbremote_conn_info c{};
    c.id = id;
    return c;
}

// ---------------------------------------------------------------------------------------
// Builders: bytes on the socket, then the same packet through iface_pkg_get
// ---------------------------------------------------------------------------------------

struct BuilderCase {
    const char *name;
    // Gets the descriptor to write to and returns the builder's own result.
    std::function<int(int)> send;
    // The whole packet, id and L included; the receiver's payload is compared from byte 4 on.
    Bytes expected;
};

std::vector<BuilderCase> builderCases() {
    // The data is static because the lambdas below use it without capturing it and run only after
    // this function has returned.
    static const uint8_t path3[] = {1, 2, 3};
    static const usbsrv_addr addrs[] = {{ipv4Value(10, 1, 2, 3), 0},
                                        {ipv4Value(127, 0, 0, 9), 32033}};
    static const usbsrv_scan_entry scan[] = {sampleScanEntry()};
    static const usb_device_entry devices[] = {sampleDevice(4, "Flash Disk"),
                                               sampleDevice(5, "Keyboard")};
    static const usbremote_conn_info conns[] = {sampleConn(), freeSlot(2)};
    const Bytes two_devices =
        WireBytes()
            .chars(wire::countedAnswer(6, {sampleDeviceBytes(4, "Flash Disk"),
                                           sampleDeviceBytes(5, "Keyboard")}))
            .b;
    const wire::ConnInfo working = {.id = 1,
                                    .ip = "10.1.2.3",
                                    .port = 32032,
                                    .name = "Flash Disk",
                                    .state = 5,
                                    .last_error = "Lost connection",
                                    .path = {3},
                                    .speed = 3,
                                    .busnum = 0x0102,
                                    .devnum = 0x0304};
    // The fields left out here rely on the defaults of wire::ConnInfo being the zeros that
    // freeSlot() sends.
    wire::ConnInfo free_slot;
    free_slot.id = 2;
    const Bytes conn_bytes =
        WireBytes()
            .chars(wire::countedAnswer(9, {wire::connInfo(working), wire::connInfo(free_slot)}))
            .b;
    return {
        {"STATUS", [](int fd) { return iface_pkg_send_status(fd, 0); },
         {0x04, 0x00, 0x02, 0x00, 0x00, 0x00}},
        {"PLUG with block flag and three levels",
         [](int fd) {
             // L is 16: flags 2, address 4, port 2, reset time 4, depth 1 and three path bytes.
             return iface_pkg_send_plug(fd, IFACE_PKG_FLAG_BLOCK, ipv4Value(10, 1, 2, 3),
                                        32032, 3, path3, 1500);
         },
         head(0, 16, 2).ipv4(10, 1, 2, 3).le16(32032).le32(1500).u8(3).bytes({1, 2, 3}).b},
        {"PLUG with depth 0",
         [](int fd) {
             // With depth 0 no path is read, so a null path is allowed, and L is 13, the smallest
             // a PLUG can have.
             return iface_pkg_send_plug(fd, 0, ipv4Value(10, 1, 2, 3), 0, 0, nullptr, 0);
         },
         head(0, 13, 0).ipv4(10, 1, 2, 3).le16(0).le32(0).u8(0).b},
        {"UNPLUG_MULTI patterns zero-filled after their NUL",
         [](int fd) { return iface_pkg_send_unplug_multi(fd, 0, "10.0.*", "1.2+", 2500); },
         head(11, 42, 0).le32(2500).field("10.0.*", 16).field("1.2+", 20).b},
        {"UNPLUG_MULTI with the longest patterns",
         [](int fd) {
             // 15 and 19 characters fill the fields of 16 and 20 bytes up to the one byte left for
             // the NUL. L is 42 whatever the patterns: flags 2, reset time 4, then 16 and 20.
             return iface_pkg_send_unplug_multi(fd, 0, "192.168.100.20*", "255.255.255.255.255",
                                                0);
         },
         head(11, 42, 0).le32(0).field("192.168.100.20*", 16).field("255.255.255.255.255", 20).b},
        {"SCAN with an interface",
         [](int fd) { return iface_pkg_send_scan(fd, 0, 5, "eth0"); },
         head(2, 8, 0).u8(5).chars("eth0").u8(0).b},
        {"SCAN without an interface", [](int fd) { return iface_pkg_send_scan(fd, 0, 0, nullptr); },
         head(2, 3, 0).u8(0).b},
        {"LIST of two servers", [](int fd) { return iface_pkg_send_list(fd, 0, 2, addrs); },
         head(3, 16, 0).le16(2).ipv4(10, 1, 2, 3).le16(0).ipv4(127, 0, 0, 9).le16(32033).b},
        {"SCAN_RESP of one server",
         [](int fd) { return iface_pkg_send_scan_resp(fd, 0, 1, scan); },
         WireBytes().chars(wire::countedAnswer(5, {sampleScanEntryBytes()})).b},
        {"SCAN_RESP empty", [](int fd) { return iface_pkg_send_scan_resp(fd, 0, 0, nullptr); },
         head(5, 4, 0).le16(0).b},
        {"LIST_RESP of two devices",
         [](int fd) { return iface_pkg_send_list_resp(fd, 0, 2, devices); }, two_devices},
        {"STATUS_RESP of a working and a free slot",
         [](int fd) { return iface_pkg_send_status_resp(fd, 0, 2, conns); }, conn_bytes},
        {"PLUG_RESP empty text", [](int fd) { return iface_pkg_send_plug_resp(fd, 0, ""); },
         {0x07, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00}},
        {"PLUG_RESP with a warning",
         [](int fd) {
             // The text has 34 characters, so L is 2 for the flags, 34 and 1 for the NUL: 37.
             return iface_pkg_send_plug_resp(fd, 0, "Usb device not found at usb server");
         },
         head(7, 37, 0).chars("Usb device not found at usb server").u8(0).b},
        {"UNPLUG_RESP", [](int fd) { return iface_pkg_send_unplug_resp(fd, 0, "done"); },
         head(10, 7, 0).chars("done").u8(0).b},
        {"ERROR_RESP with the more flag",
         [](int fd) { return iface_pkg_send_error_resp(fd, IFACE_PKG_FLAG_MORE, "boom"); },
         head(8, 7, 1).chars("boom").u8(0).b},
    };
}

// Each packet is checked twice: peeked at as raw bytes against the hand-encoded ones, then taken
// by iface_pkg_get, which must accept the same bytes without a log line. A builder and a receiver
// that were wrong in the same way would still fail the first comparison.
TEST(IfaceBuilders, SendExactBytesThatTheReceiverAccepts) {
    for (const BuilderCase &c : builderCases()) {
        SCOPED_TRACE(c.name);
        StreamSocketPair sp;
        ASSERT_GE(sp.fd[0], 0);
        ASSERT_EQ(c.send(sp.fd[0]), 0);
        // The 16 bytes of extra room let surplus bytes sent by a builder show up as a difference
        // instead of being cut off.
        Bytes wire(c.expected.size() + 16);
        // MSG_PEEK leaves the packet in the socket for iface_pkg_get below.
        ssize_t n = recv(sp.fd[1], wire.data(), wire.size(), MSG_PEEK | MSG_DONTWAIT);
        ASSERT_GE(n, 0);
        wire.resize(static_cast<size_t>(n));
        EXPECT_EQ(wire, c.expected);

        GetResult r = getCaptured(sp.fd[1]);
        ASSERT_EQ(r.rc, 0) << r.log;
        EXPECT_EQ(r.log, "");
        // The payload starts behind id and L, so it still includes the flags; hence the offset of
        // 4 in the expected bytes.
        auto payload = iface_pkg_payload(r.pkt.get());
        EXPECT_EQ(Bytes(payload.begin(), payload.end()),
                  Bytes(c.expected.begin() + 4, c.expected.end()));
        // The receiver must have taken the packet to its last byte, or the remains would be read
        // as the next header.
        EXPECT_TRUE(drain(sp.fd[1]).empty());
    }
}

// A refusal has to come before the first byte is written, since half a packet would spoil the
// stream for whatever follows. Cases just inside a bound stand beside those just outside, so a
// bound that moved by one fails either way.
TEST(IfaceBuilders, RefusedArgumentsSendAndLogNothing) {
    const uint8_t path6[6] = {1, 2, 3, 4, 5, 6};
    // Strings of one repeated digit without dots: those of 15 and 19 characters are accepted, so
    // the builder goes by the length and leaves the pattern's form alone.
    std::string host15(15, '1'), host16(16, '1'), port19(19, '2'), port20(20, '2');
    struct Case {
        const char *name;
        std::function<int(int)> send;
        int rc;
    } cases[] = {
        {"depth 6", [&](int fd) { return iface_pkg_send_plug(fd, 0, 1, 0, 6, path6, 0); }, -1},
        {"depth 5", [&](int fd) { return iface_pkg_send_plug(fd, 0, 1, 0, 5, path6, 0); }, 0},
        {"host pattern of 15",
         [&](int fd) { return iface_pkg_send_unplug_multi(fd, 0, host15.c_str(), "1", 0); }, 0},
        {"host pattern of 16",
         [&](int fd) { return iface_pkg_send_unplug_multi(fd, 0, host16.c_str(), "1", 0); }, -1},
        {"port pattern of 19",
         [&](int fd) { return iface_pkg_send_unplug_multi(fd, 0, "*", port19.c_str(), 0); }, 0},
        {"port pattern of 20",
         [&](int fd) { return iface_pkg_send_unplug_multi(fd, 0, "*", port20.c_str(), 0); }, -1},
        {"empty port pattern",
         [&](int fd) { return iface_pkg_send_unplug_multi(fd, 0, "*", "", 0); }, -1},
        {"empty host pattern",
         [&](int fd) { return iface_pkg_send_unplug_multi(fd, 0, "", "*", 0); }, -1},
        {"missing pattern",
         [&](int fd) { return iface_pkg_send_unplug_multi(fd, 0, nullptr, "*", 0); }, -1},
        // A length that does not fit the 16-bit L would put a wrong header on the stream.
        {"text too long for L",
         [&](int fd) {
             // 65533 characters with 2 flag bytes and the NUL make L 65536, one more than 16 bits
             // hold.
             std::string text(65533, 'x');
             return iface_pkg_send_error_resp(fd, 0, text.c_str());
         },
         -1},
        {"records too many for L",
         [&](int fd) {
             // 10922 records of 6 bytes are 65532, and flags and count add 4: again 65536, one too
             // many.
             std::vector<usbsrv_addr> many(10922);
             return iface_pkg_send_list(fd, 0, 10922, many.data());
         },
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StreamSocketPair sp;
        // Only the send is captured, so a line logged by the later iface_pkg_check does not count
        // against the builder.
        testing::internal::CaptureStderr();
        int rc = c.send(sp.fd[0]);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(log, "");
        Bytes sent = drain(sp.fd[1]);
        if (c.rc == -1) {
            EXPECT_TRUE(sent.empty());
        } else {
            ASSERT_GE(sent.size(), 4u);
            // The size given to the check is that of the whole packet, L plus 4.
            iface_pkg_ptr pkt = rawPacket(sent);
            EXPECT_EQ(iface_pkg_check(pkt.get(), sent.size()), 0);
        }
    }
}

// ---------------------------------------------------------------------------------------
// The receiver's limits and layout checks
// ---------------------------------------------------------------------------------------

struct LimitCase {
    const char *name;
    // The whole packet as written to the stream, with an L that need not agree with its other
    // fields.
    Bytes bytes;
    std::string log; // empty when the packet is accepted
};

// `len` is L, not the number of bytes on the stream. Two lines are expected: the reason, then the
// line that iface_pkg_get logs for a refused packet.
std::string refusedSize(int len, const char *kind) {
    return "ERR: Invalid size " + std::to_string(len) + " for pkg " + kind +
           " received\nERR: Get malformed packet from user\n";
}

// L is the text plus 3: two flag bytes and the NUL. The whole packet is therefore `chars` + 7
// bytes, so 2048 characters give L 2051.
Bytes textPacket(unsigned id, size_t chars) {
    return head(id, 3 + static_cast<unsigned>(chars), 0).chars(std::string(chars, 'e')).u8(0).b;
}

// L is 4 bytes, flags and count, plus the records. 128 records of 197 bytes give 25216 + 4 =
// 25220. The records are all zeros, as only sizes and counts matter where this is used.
Bytes counted(unsigned id, size_t count, size_t record) {
    return head(id, static_cast<unsigned>(4 + count * record), 0)
        .le16(static_cast<unsigned>(count))
        .zeros(count * record)
        .b;
}

// The largest accepted size stands next to the first refused one, and the log must name the L and
// the kind. For SCAN, n counts the NUL: n 128 is 127 characters and a NUL, and L is 2 + 1 + 128 =
// 131. A flag bit outside the known ones is no reason for a refusal, as the STATUS with 0x8001
// shows.
TEST(IfaceLimits, ReceiverAcceptsTheLimitsAndRefusesOneBeyond) {
    std::vector<LimitCase> cases = {
        {"ERROR_RESP of 2047", textPacket(8, 2047), ""},
        {"ERROR_RESP of 2048", textPacket(8, 2048), refusedSize(2051, "ERROR_RESP")},
        {"PLUG_RESP of 127", textPacket(7, 127), ""},
        {"UNPLUG_RESP of 128", textPacket(10, 128), refusedSize(131, "UNPLUG_RESP")},
        {"SCAN n 128", head(2, 131, 0).u8(128).chars(std::string(127, 'i')).u8(0).b, ""},
        {"SCAN n 129", head(2, 132, 0).u8(129).chars(std::string(128, 'i')).u8(0).b,
         refusedSize(132, "SCAN")},
        {"LIST of 4900", counted(3, 4900, 6), ""},
        {"LIST of 4901", counted(3, 4901, 6), refusedSize(29410, "LIST")},
        {"SCAN_RESP of 200", counted(5, 200, 74), ""},
        {"SCAN_RESP of 201", counted(5, 201, 74), refusedSize(4 + 201 * 74, "SCAN_RESP")},
        {"LIST_RESP of 128", counted(6, 128, 147), ""},
        {"LIST_RESP of 129", counted(6, 129, 147), refusedSize(4 + 129 * 147, "LIST_RESP")},
        {"STATUS_RESP of 127", counted(9, 127, 197), ""},
        {"STATUS_RESP of 128", counted(9, 128, 197), refusedSize(25220, "STATUS_RESP")},
        {"STATUS with another flag bit", head(4, 2, 0x8001).b, ""},
        {"STATUS with a payload byte more", head(4, 3, 0).u8(0).b, refusedSize(3, "STATUS")},
        {"PLUG below its smallest L", head(0, 12, 0).zeros(10).b, refusedSize(12, "PLUG")},
        {"UNPLUG with depth 0", head(1, 7, 0).ipv4(10, 1, 2, 3).u8(0).b, ""},
        {"UNPLUG_MULTI of 41", head(11, 41, 0).zeros(39).b, refusedSize(41, "UNPLUG_MULTI")},
        {"id 12", head(12, 2, 0).b,
         "ERR: Invalid pkg with id 12\nERR: Get malformed packet from user\n"},
        {"id 65535", head(65535, 2, 0).b,
         "ERR: Invalid pkg with id 65535\nERR: Get malformed packet from user\n"},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        StreamSocketPair sp;
        writeAll(sp.fd[0], c.bytes);
        GetResult r = getCaptured(sp.fd[1]);
        EXPECT_EQ(r.rc, c.log.empty() ? 0 : -1);
        EXPECT_EQ(r.log, c.log);
        // A refused packet is not handed over: the pointer stays null whenever a log is expected.
        EXPECT_EQ(r.pkt == nullptr, !c.log.empty());
    }
}

TEST(IfaceLimits, BuildersAtTheLimitsGoThroughOrAreRefusedByTheReceiver) {
    // The lambdas below hold these by reference, so they have to live until the loop has run them
    // all.
    std::string err2047(2047, 'e'), err2048(2048, 'e');
    // One above the 4900 addresses that the receiver accepts; the same array serves both LIST
    // cases, which differ only in the count.
    std::vector<usbsrv_addr> addrs(4901);
    std::vector<usbremote_conn_info> conns(128);
    struct Case {
        const char *name;
        std::function<int(int)> send;
        std::string log;
    } cases[] = {
        {"ERROR_RESP 2047",
         [&](int fd) { return iface_pkg_send_error_resp(fd, 0, err2047.c_str()); }, ""},
        {"ERROR_RESP 2048",
         [&](int fd) { return iface_pkg_send_error_resp(fd, 0, err2048.c_str()); },
         refusedSize(2051, "ERROR_RESP")},
        {"LIST 4900", [&](int fd) { return iface_pkg_send_list(fd, 0, 4900, addrs.data()); },
         ""},
        {"LIST 4901", [&](int fd) { return iface_pkg_send_list(fd, 0, 4901, addrs.data()); },
         refusedSize(29410, "LIST")},
        {"STATUS_RESP 127",
         [&](int fd) { return iface_pkg_send_status_resp(fd, 0, 127, conns.data()); }, ""},
        {"STATUS_RESP 128",
         [&](int fd) { return iface_pkg_send_status_resp(fd, 0, 128, conns.data()); },
         refusedSize(25220, "STATUS_RESP")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StreamSocketPair sp;
        ASSERT_EQ(c.send(sp.fd[0]), 0); // builders leave the limits to the receiver
        // The 4901 addresses are sent in full with L 29410 and refused only here, unlike a length
        // over 16 bits, which never leaves the builder.
        GetResult r = getCaptured(sp.fd[1]);
        EXPECT_EQ(r.rc, c.log.empty() ? 0 : -1);
        EXPECT_EQ(r.log, c.log);
    }
}

// Layouts that the table's limits let through but the packet's own fields contradict.
TEST(IfaceLimits, PacketsThatContradictTheirLayoutAreRefused) {
    // In each case L is within the limits of its kind, but a count, depth, n or NUL disagrees with
    // it. L 151 has room for (151 - 4) / 147 = 1 record, so a count of 2 is refused; a PLUG with L
    // 16 has 16 - 13 = 3 path bytes, so a depth of 2 is refused even though it claims less than is
    // there.
    const LimitCase cases[] = {
        {"LIST_RESP counting two records but holding one",
         head(6, 151, 0).le16(2).zeros(147).b, refusedSize(151, "LIST_RESP")},
        {"LIST_RESP holding a record and a half", head(6, 4 + 147 + 70, 0).le16(1).zeros(217).b,
         refusedSize(221, "LIST_RESP")},
        {"LIST counting fewer than it holds", head(3, 16, 0).le16(1).zeros(12).b,
         refusedSize(16, "LIST")},
        {"STATUS_RESP without a count", head(9, 2, 0).b, refusedSize(2, "STATUS_RESP")},
        {"PLUG_RESP text without its NUL", head(7, 4, 0).chars("ok").b,
         refusedSize(4, "PLUG_RESP")},
        {"ERROR_RESP text whose NUL is not last", head(8, 5, 0).chars("o").u8(0).chars("k").b,
         refusedSize(5, "ERROR_RESP")},
        {"SCAN whose n is not L - 3", head(2, 8, 0).u8(3).chars("eth0").u8(0).b,
         refusedSize(8, "SCAN")},
        {"SCAN name without its NUL", head(2, 7, 0).u8(4).chars("eth0").b,
         refusedSize(7, "SCAN")},
        {"PLUG whose depth is not L - 13",
         head(0, 16, 0).ipv4(10, 1, 2, 3).le16(0).le32(0).u8(2).bytes({1, 2, 3}).b,
         refusedSize(16, "PLUG")},
        {"UNPLUG whose depth is not L - 7", head(1, 9, 0).ipv4(10, 1, 2, 3).u8(5).bytes({1, 2}).b,
         refusedSize(9, "UNPLUG")},
        {"UNPLUG_MULTI host pattern filling its field",
         head(11, 42, 0).le32(0).field(std::string(16, '1'), 16).field("1", 20).b,
         refusedSize(42, "UNPLUG_MULTI")},
        {"UNPLUG_MULTI port pattern filling its field",
         head(11, 42, 0).le32(0).field("*", 16).field(std::string(20, '1'), 20).b,
         refusedSize(42, "UNPLUG_MULTI")},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        StreamSocketPair sp;
        writeAll(sp.fd[0], c.bytes);
        GetResult r = getCaptured(sp.fd[1]);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.log, c.log);
    }
}

// The received size must be L + 4, and this is tested before the id, so id 12 with a wrong size is
// reported as a length error. A size that does agree can still be too large: 65535 + 4 is 65539,
// yet it is refused with the same message.
TEST(IfaceCheck, TheLengthTestComesFirst) {
    struct Case {
        const char *name;
        Bytes bytes;
        size_t received;
        std::string log;
    } cases[] = {
        {"received one byte short", head(4, 2, 0).b, 5,
         "ERR: Invalid pkg length 2 for received bytes 5\n"},
        {"received one byte more", head(4, 2, 0).u8(0).b, 7,
         "ERR: Invalid pkg length 2 for received bytes 7\n"},
        {"id 12 with a wrong size", head(12, 2, 0).u8(0).b, 7,
         "ERR: Invalid pkg length 2 for received bytes 7\n"},
        {"over 65000 bytes", head(8, 65535, 0).zeros(65533).b, 65539,
         "ERR: Invalid pkg length 65535 for received bytes 65539\n"},
        {"a valid STATUS", head(4, 2, 0).b, 6, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The check is called directly, so the second line that iface_pkg_get adds on a refusal is
        // not expected here.
        iface_pkg_ptr pkt = rawPacket(c.bytes);
        testing::internal::CaptureStderr();
        int rc = iface_pkg_check(pkt.get(), c.received);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(rc, c.log.empty() ? 0 : -1);
    }
}

// ---------------------------------------------------------------------------------------
// iface_pkg_get: framing on the stream
// ---------------------------------------------------------------------------------------

TEST(IfaceGet, PeerClosingBeforeAPacketIsSilentOne) {
    // A peer that leaves between packets is a normal end: the result is 1 with no log, distinct
    // from the -1 of a failure.
    StreamSocketPair sp;
    sp.closeEnd(0);
    GetResult r = getCaptured(sp.fd[1]);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(r.pkt, nullptr);
}

TEST(IfaceGet, HeaderInPiecesIsAnError) {
    StreamSocketPair sp;
    // With the peer still connected, a receiver that waited for the rest of the header would hang.
    // The two bytes must be refused at once instead.
    writeAll(sp.fd[0], {0x04, 0x00}); // and the peer stays connected
    GetResult r = getCaptured(sp.fd[1]);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.log, "ERR: Receive not enouth bytes for header\n");
}

TEST(IfaceGet, PacketsAroundOneBufferStepArriveWhole) {
    // Sizes one below, at and one above 1024, one above twice that, and 29408, the largest LIST: 4
    // + 4 + 4900 * 6.
    for (size_t total : {1023u, 1024u, 1025u, 2049u, 29408u}) {
        SCOPED_TRACE(total);
        StreamSocketPair sp;
        // textPacket() adds 7 bytes to its text, so total - 7 characters give a packet of exactly
        // `total`.
        Bytes bytes = total == 29408u ? counted(3, 4900, 6) : textPacket(8, total - 7);
        // Running letters make a chunk stored twice or at the wrong place visible: 1024 is no
        // multiple of 26, so text shifted by one step differs. The last byte is left alone because
        // it must stay the NUL.
        for (size_t i = 8; i + 1 < bytes.size() && total != 29408u; i++) bytes[i] = 'a' + i % 26;
        ASSERT_EQ(bytes.size(), total);
        writeAll(sp.fd[0], bytes);
        GetResult r = getCaptured(sp.fd[1]);
        ASSERT_EQ(r.rc, 0) << r.log;
        auto payload = iface_pkg_payload(r.pkt.get());
        EXPECT_EQ(Bytes(payload.begin(), payload.end()), Bytes(bytes.begin() + 4, bytes.end()));
    }
}

TEST(IfaceGet, PacketTooLargeIsGivenUpWithinTheLimit) {
    StreamSocketPair sp;
    // L is 40000, so 40004 bytes are on the stream, more than any accepted packet has.
    Bytes bytes = head(3, 40000, 0).zeros(39998).b;
    writeAll(sp.fd[0], bytes);
    GetResult r = getCaptured(sp.fd[1]);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.log, "ERR: Received to huge package!\n");
    size_t left = drain(sp.fd[1]).size();
    // At most 30720 bytes may have been taken, so at least 40004 - 30720 = 9284 are left. The
    // stream then stands inside a packet, and no further packet can be read from it.
    EXPECT_GE(left, bytes.size() - 30720);
    EXPECT_LT(left, bytes.size());
}

TEST(IfaceGet, CloseInMidPayloadIsAnError) {
    StreamSocketPair sp;
    // L 100 promises 104 bytes and only 54 are written, so the close falls inside the packet. That
    // is an error, where a close before the first byte is the silent 1.
    writeAll(sp.fd[0], head(8, 100, 0).zeros(48).b);
    sp.closeEnd(0);
    GetResult r = getCaptured(sp.fd[1]);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.log, "ERR: The connection was unexpected closed!\n");
}

TEST(IfaceGet, BackToBackPacketsAreTakenOneAtATime) {
    StreamSocketPair sp;
    // Two packets of 8 bytes each in a single write. If the receiver read past the first one's L,
    // the start of the second would be lost with it.
    Bytes both = head(8, 4, 1).chars("a").u8(0).b;
    Bytes second = head(6, 4, 0).le16(0).b;
    both.insert(both.end(), second.begin(), second.end());
    writeAll(sp.fd[0], both);
    // Bytes written before the close can still be read, so both packets arrive, and only the third
    // call sees the end.
    sp.closeEnd(0);
    GetResult first = getCaptured(sp.fd[1]);
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.pkt->id, IFACE_PKG_ERROR_RESP);
    EXPECT_STREQ(iface_pkg_text(first.pkt.get()), "a");
    EXPECT_EQ(iface_pkg_flags(first.pkt.get()), IFACE_PKG_FLAG_MORE);
    GetResult next = getCaptured(sp.fd[1]);
    ASSERT_EQ(next.rc, 0);
    EXPECT_EQ(next.pkt->id, IFACE_PKG_LIST_RESP);
    EXPECT_TRUE(iface_pkg_device_entries(next.pkt.get()).empty());
    EXPECT_EQ(getCaptured(sp.fd[1]).rc, 1);
}

TEST(IfaceGet, ReceiveFailureIsLogged) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe end is not a socket, so the receive fails at once with ENOTSOCK; the expected line
    // carries the C library's text for that error.
    GetResult r = getCaptured(fds[0]);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.log, "ERR: Socket operation on non-socket\n");
}

// ---------------------------------------------------------------------------------------
// iface_pkg_send: the whole packet or a failure
// ---------------------------------------------------------------------------------------

std::atomic<int> signals_seen{0};
// The counter is atomic because the handler runs on the sending thread while the test's thread
// reads it.
void countSignal(int) { signals_seen++; }

// Small socket buffers so a large answer needs many writes.
void shrinkBuffers(const StreamSocketPair &sp) {
    // Set on both ends, since what the writer can put away depends on both buffers.
    int size = 4096;
    setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sp.fd[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The reader gives up after 10 seconds, so a sender that stops half way makes the test fail
    // instead of hang.
    timeval tv = {10, 0};
    setsockopt(sp.fd[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// With nobody reading, the sender blocks in a write that signals then interrupt, returning an
// error or a short count. It must carry on from where it was, and the packet read at the end has
// to match the records sent.
TEST(IfaceSend, InterruptedAndPartialWritesStillDeliverTheWholePacket) {
    struct sigaction sa = {};
    sa.sa_handler = countSignal; // no SA_RESTART, as in the daemon
    sigemptyset(&sa.sa_mask);
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    StreamSocketPair sp;
    shrinkBuffers(sp);
    // 127 records, the most that the receiver accepts, make 8 + 127 * 197 = 25027 bytes, far more
    // than the small buffers hold.
    std::vector<usbremote_conn_info> conns(127);
    for (size_t i = 0; i < conns.size(); i++) {
        conns[i].id = static_cast<uint16_t>(i + 1);
        snprintf(conns[i].name, sizeof conns[i].name, "device %zu", i);
    }
    // 99 is neither of the expected results 0 and -1, so a sender that never stored its result is
    // noticed.
    std::atomic<int> send_rc{99};
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        send_rc = iface_pkg_send_status_resp(sp.fd[0], 0, 127, conns.data());
        sending = false;
    });
    pthread_t handle = sender.native_handle();
    // Up to 20 signals, 20 ms apart, all before the first read, so that they hit the sender while
    // it is blocked. The thread is joined only later, so its handle stays valid throughout.
    for (int i = 0; i < 20 && sending; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (sending) pthread_kill(handle, SIGUSR1);
    }
    // Without one delivered signal the test would pass without having tried an interruption.
    EXPECT_GT(signals_seen.load(), 0) << "the sender was never interrupted";
    // This read has to come before the join: it empties the socket, and the sender cannot finish
    // until then.
    GetResult r = getCaptured(sp.fd[1]);
    sender.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(send_rc.load(), 0);
    ASSERT_EQ(r.rc, 0) << r.log;
    auto got = iface_pkg_conn_infos(r.pkt.get());
    ASSERT_EQ(got.size(), 127u);
    EXPECT_EQ(memcmp(got.data(), conns.data(), 127 * sizeof(usbremote_conn_info)), 0);
}

TEST(IfaceSend, WriteFailingPartWayIsAFailedSend) {
    // By default a write to a closed peer raises SIGPIPE and ends the process; ignored, it becomes
    // an error that the sender can report. The setting applies to the whole process and stays
    // after this test.
    signal(SIGPIPE, SIG_IGN);
    StreamSocketPair sp;
    shrinkBuffers(sp);
    // 8 + 128 * 147 = 18824 bytes, the size named in the log, so the send cannot finish before the
    // reader closes.
    std::vector<usb_device_entry> devices(128);
    std::atomic<int> send_rc{99};
    std::string log;
    std::thread sender([&] { send_rc = iface_pkg_send_list_resp(sp.fd[0], 0, 128, devices.data()); });
    // The sender is already running, but it has nothing to log until the reader closes below, so
    // the capture starts in time.
    testing::internal::CaptureStderr();
    uint8_t some[100];
    // Waiting for 100 bytes makes sure that the packet has been partly written before the close.
    ASSERT_EQ(recv(sp.fd[1], some, sizeof some, MSG_WAITALL), 100);
    sp.closeEnd(1);
    // The sender logs its failure from its own thread, so the capture may end only after it has
    // finished.
    sender.join();
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(send_rc.load(), -1);
    // How many bytes went out depends on the socket's buffers, so the line is compared only up to
    // the number.
    EXPECT_NE(log.find("WARN: Pkg size is 18824 but send only "), std::string::npos) << log;
    // Position 0 means that the log starts with the error line, ahead of the warning about the
    // size.
    EXPECT_EQ(log.rfind("ERR: ", 0), 0u) << log;
}

// ---------------------------------------------------------------------------------------
// The outbox: the packet being written
// ---------------------------------------------------------------------------------------

using Packet = std::optional<iface_pkg_outbox_packet>;

// Expects `got` to be the packet of `id`, `size` bytes and `sent` of them written, or
// none when `id` is 0xffff.
void expectPacket(const Packet &got, uint16_t id, size_t size, size_t sent) {
    if (id == 0xffff) {
        // The message after << is evaluated only on a failure, so `got->id` is not read while
        // `got` is empty.
        EXPECT_FALSE(got.has_value()) << "packet " << got->id;
        return;
    }
    // The assertion leaves the helper here, which keeps the lines below from reading an empty
    // optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, id);
    EXPECT_EQ(got->size, size);
    EXPECT_EQ(got->sent, sent);
}

// A LIST answer held whole: two ERROR_RESPs of 90 and 75 bytes, then a LIST_RESP of 128
// devices, written in the steps of each case.
TEST(IfaceOutboxPackets, ThePacketBeingWrittenIsTheFirstNotWrittenWhole) {
    // The receiver refuses 65535 as a packet id, so it is free to stand for no packet.
    constexpr uint16_t NONE = 0xffff;
    struct Case {
        const char *what;
        // The byte count of each successful write, in order; a single count may run over a
        // packet's end.
        std::vector<size_t> steps;
        uint16_t id; // NONE: no packet is being written
        size_t size, sent;
    } cases[] = {
        {"nothing sent", {}, IFACE_PKG_ERROR_RESP, 90, 0},
        {"nothing sent, a write of nothing", {0}, IFACE_PKG_ERROR_RESP, 90, 0},
        {"part of the first", {40}, IFACE_PKG_ERROR_RESP, 90, 40},
        {"the first but its last byte", {89}, IFACE_PKG_ERROR_RESP, 90, 89},
        {"the first whole", {90}, IFACE_PKG_ERROR_RESP, 75, 0},
        {"the first whole and part of the second", {100}, IFACE_PKG_ERROR_RESP, 75, 10},
        {"the same in steps across the boundary", {30, 30, 40}, IFACE_PKG_ERROR_RESP, 75, 10},
        {"two whole", {90, 75}, IFACE_PKG_LIST_RESP, 18824, 0},
        {"all but the last byte", {165, 18823}, IFACE_PKG_LIST_RESP, 18824, 18823},
        {"all", {165, 18824}, NONE, 0, 0},
        {"all in one step", {18989}, NONE, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        iface_pkg_outbox_packets packets;
        // A fresh tracker names no packet before the first one is added.
        expectPacket(packets.writing(), NONE, 0, 0);
        // The first two end at bytes 90 and 165, and all three at 165 + 18824 = 18989. A written
        // count of 100 therefore finishes the first and leaves 10 bytes of the second.
        packets.add(IFACE_PKG_ERROR_RESP, 90);
        packets.add(IFACE_PKG_ERROR_RESP, 75);
        packets.add(IFACE_PKG_LIST_RESP, 18824);
        for (size_t n : c.steps) packets.written(n);
        expectPacket(packets.writing(), c.id, c.size, c.sent);
    }
}

TEST(IfaceOutboxPackets, PacketsJoinWhileTheFirstIsWrittenAndStartAfreshOnceAllAre) {
    iface_pkg_outbox_packets packets;
    packets.add(IFACE_PKG_STATUS_RESP, 1584);
    packets.written(1000); // part went out before the rest was held
    packets.add(IFACE_PKG_PLUG_RESP, 7);
    expectPacket(packets.writing(), IFACE_PKG_STATUS_RESP, 1584, 1000);
    // 584 bytes finish the STATUS_RESP (1584 - 1000), and the other 4 belong to the PLUG_RESP
    // behind it.
    packets.written(588);
    expectPacket(packets.writing(), IFACE_PKG_PLUG_RESP, 7, 4);
    packets.written(3);
    expectPacket(packets.writing(), 0xffff, 0, 0);
    packets.add(IFACE_PKG_UNPLUG_RESP, 40);
    // The 12 counts from the start of the new packet; nothing is carried over from the 1591 bytes
    // written before.
    packets.written(12);
    expectPacket(packets.writing(), IFACE_PKG_UNPLUG_RESP, 40, 12);
}

// Answers sent through an outbox on a socket with small buffers whose reader takes 1500
// bytes at a time: after every step, the packet the outbox names as being written is the
// one the reader's bytes end in, with as many of its bytes as the reader has; and the
// bytes are those of the same sends without an outbox.
TEST(IfaceOutbox, NamesThePacketTheReadersBytesEndIn) {
    struct Case {
        const char *what;
        int errors;         // ERROR_RESPs before the LIST_RESP of 128 devices
        bool at_a_boundary; // the answer waits at a packet boundary at some step
    } cases[] = {
        // The first ERROR_RESPs go out whole at once, the rest wait behind them.
        {"LIST answer of 20 ERROR_RESPs and a LIST_RESP", 20, true},
        // Part of it goes out at once, the rest waits.
        {"LIST_RESP alone, larger than the socket takes", 0, false},
    };
    std::vector<usb_device_entry> devices(128);
    // Differing numbers tell the records apart, so records swapped or repeated on the way would
    // show in the final comparison.
    for (size_t i = 0; i < devices.size(); i++) devices[i].devnum = static_cast<uint8_t>(i);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> texts;
        for (int i = 0; i < c.errors; i++)
            texts.push_back("server " + std::to_string(i) + " unreachable");
        // An assertion that fails in here ends only the lambda; the size and byte comparisons
        // below then catch the missing packets.
        auto sendAnswer = [&](int fd) {
            for (const std::string &t : texts)
                ASSERT_EQ(iface_pkg_send_error_resp(fd, IFACE_PKG_FLAG_MORE, t.c_str()), 0);
            ASSERT_EQ(iface_pkg_send_list_resp(fd, 0, 128, devices.data()), 0);
        };
        // The packets' ids and sizes, and their bytes as sent without an outbox.
        std::vector<std::pair<uint16_t, size_t>> sizes;
        for (const std::string &t : texts)
            sizes.push_back({IFACE_PKG_ERROR_RESP, 4 + 2 + t.size() + 1});
        // Four bytes of id and L, four of flags and count, then the records.
        sizes.push_back({IFACE_PKG_LIST_RESP, 4 + 4 + 128 * sizeof(usb_device_entry)});
        Bytes expected;
        {
            StreamSocketPair direct; // default buffers: the answer fits whole
            sendAnswer(direct.fd[0]);
            expected = drain(direct.fd[1]);
        }
        size_t total = 0;
        for (const auto &p : sizes) total += p.second;
        ASSERT_EQ(expected.size(), total);
        // The packet that the first `have` bytes of the answer end in.
        auto packetAt = [&](size_t have) -> Packet {
            // A position on a boundary belongs to the next packet with nothing sent. The first
            // text has 20 characters, so its packet is 27 bytes: with 26 bytes the reader is still
            // inside it, with 27 it is at byte 0 of the second, with 30 at byte 3.
            size_t start = 0;
            for (const auto &[id, size] : sizes) {
                if (have < start + size) return iface_pkg_outbox_packet{id, size, have - start};
                start += size;
            }
            return std::nullopt;
        };

        StreamSocketPair sp;
        shrinkBuffers(sp);
        iface_pkg_outbox out;
        {
            // The sends run on this thread with nobody reading, so they return only because the
            // scope lets the outbox hold what the socket does not take. Once the scope ends, the
            // held bytes go out through flush() alone.
            iface_pkg_outbox_scope scope(sp.fd[0], out);
            sendAnswer(sp.fd[0]);
        }
        Bytes got;
        bool seen_inside = false, seen_boundary = false;
        // The limit turns an outbox that stops making progress into a failure instead of an
        // endless loop.
        for (int step = 0; step < 10000; step++) {
            int waiting = 0;
            // FIONREAD gives the bytes that wait unread on the reader's end, without taking them.
            ASSERT_EQ(ioctl(sp.fd[1], FIONREAD, &waiting), 0);
            size_t have = got.size() + static_cast<size_t>(waiting);
            SCOPED_TRACE("reader has " + std::to_string(have) + " bytes");
            Packet want = packetAt(have);
            Packet is = out.writing();
            if (want) {
                expectPacket(is, want->id, want->size, want->sent);
                (want->sent > 0 ? seen_inside : seen_boundary) = true;
            } else {
                expectPacket(is, 0xffff, 0, 0);
            }
            // What the outbox holds and what the reader has must always add up to the whole
            // answer.
            EXPECT_EQ(out.size(), total - have);
            // An empty outbox only means that the socket took everything; the tail may still be
            // unread and is drained after the loop.
            if (out.empty()) break;
            uint8_t buf[1500];
            ssize_t n = recv(sp.fd[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.insert(got.end(), buf, buf + n);
            // Flushing must return 0 even when the socket takes only part of what is held, as it
            // does on most steps here.
            ASSERT_EQ(out.flush(sp.fd[0]), 0);
        }
        EXPECT_TRUE(out.empty());
        Bytes rest = drain(sp.fd[1]);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, expected);
        // These two make sure that the comparison was really tried in the middle of a packet and,
        // where the case says so, at a boundary. A LIST_RESP alone has part of itself out before
        // the first step, so it never waits at its start.
        EXPECT_TRUE(seen_inside) << "the answer never waited inside a packet";
        EXPECT_EQ(seen_boundary, c.at_a_boundary);
    }
}

// ---------------------------------------------------------------------------------------
// Readers never go outside L
// ---------------------------------------------------------------------------------------

TEST(IfaceReaders, RecordsAreBoundByLAndByTheCount) {
    // L covers flags, count, one record and 3 stray bytes, while the count says 3. The reader must
    // go by the smaller of the two and drop the incomplete rest.
    WireBytes one = head(6, 4 + 147 + 3, 0).le16(3);
    one.chars(sampleDeviceBytes(4, "Flash Disk")).zeros(3);
    iface_pkg_ptr pkt = rawPacket(one.b);
    auto devices = iface_pkg_device_entries(pkt.get());
    ASSERT_EQ(devices.size(), 1u); // the count claims 3, L holds one
    EXPECT_EQ(iface_field_text(devices[0].name), "Flash Disk");
    EXPECT_EQ(devices[0].devnum, 4);
    EXPECT_EQ(devices[0].server_ip, ipv4Value(10, 1, 2, 3));

    iface_pkg_ptr fewer = rawPacket(counted(5, 3, 74));
    fewer.get()->len = 4 + 74 * 3;
    EXPECT_EQ(iface_pkg_scan_entries(fewer.get()).size(), 3u);
    EXPECT_TRUE(iface_pkg_device_entries(fewer.get()).empty()); // another kind
    EXPECT_TRUE(iface_pkg_conn_infos(fewer.get()).empty());
    EXPECT_TRUE(iface_pkg_list_addrs(fewer.get()).empty());

    // L 2 ends right after the flags, so even the count lies outside the packet and must not be
    // read.
    iface_pkg_ptr no_count = rawPacket(head(9, 2, 0).b);
    EXPECT_TRUE(iface_pkg_conn_infos(no_count.get()).empty());
    // With L 0 the flags are outside the packet as well: they read as 0 and the payload is empty.
    iface_pkg_ptr no_flags = rawPacket(head(9, 0, 0).b);
    EXPECT_EQ(iface_pkg_flags(no_flags.get()), 0);
    EXPECT_TRUE(iface_pkg_payload(no_flags.get()).empty());
}

TEST(IfaceReaders, TextsEndWithinTheirPacketAndField) {
    // There are three outcomes: an empty text when L ends at the flags, the text up to its first
    // NUL, and null when there is no NUL within L, the kind carries no text or L is below 2.
    struct Case {
        const char *name;
        Bytes bytes;
        const char *text; // nullptr: no text
    } cases[] = {
        {"PLUG_RESP with L 2", head(7, 2, 0).b, ""},
        {"empty text", head(7, 3, 0).u8(0).b, ""},
        {"text", head(10, 5, 0).chars("ok").u8(0).b, "ok"},
        {"text ending at its first NUL", head(8, 6, 0).chars("a").u8(0).chars("b").u8(0).b, "a"},
        {"text without a NUL", head(8, 4, 0).chars("ok").b, nullptr},
        {"not a text answer", head(4, 2, 0).b, nullptr},
        {"L below the flags", head(7, 1, 0).b, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        iface_pkg_ptr pkt = rawPacket(c.bytes);
        const char *text = iface_pkg_text(pkt.get());
        if (c.text == nullptr)
            EXPECT_EQ(text, nullptr);
        else
            EXPECT_STREQ(text, c.text);
    }

    usb_device_entry full{};
    // The name fills its field without a NUL, so the length has to come from the field's size of
    // 128.
    memset(full.name, 'n', sizeof full.name);
    EXPECT_EQ(iface_field_text(full.name).size(), 128u);
    usbremote_conn_info conn = sampleConn();
    EXPECT_EQ(iface_field_text(conn.last_error), "Lost connection");
}

TEST(IfaceReaders, RequestsAreReadWithinTheirLayout) {
    iface_pkg_plug_req req;
    iface_pkg_ptr plug = rawPacket(
        head(0, 18, 2).ipv4(10, 1, 2, 3).le16(32032).le32(700).u8(5).bytes({1, 2, 3, 4, 5}).b);
    ASSERT_EQ(iface_pkg_read_plug(plug.get(), &req), 0);
    EXPECT_EQ(req.flags, IFACE_PKG_FLAG_BLOCK);
    EXPECT_EQ(req.ip, ipv4Value(10, 1, 2, 3));
    EXPECT_EQ(req.port, 32032);
    EXPECT_EQ(req.reset_ms, 700u);
    EXPECT_EQ(req.depth, 5);
    EXPECT_EQ(Bytes(req.path, req.path + 5), Bytes({1, 2, 3, 4, 5}));
    EXPECT_EQ(iface_pkg_read_unplug(plug.get(), &req), -1); // another kind

    // L 14 leaves 14 - 13 = 1 path byte, but the depth claims 3.
    iface_pkg_ptr short_path =
        rawPacket(head(0, 14, 0).ipv4(10, 1, 2, 3).le16(0).le32(0).u8(3).bytes({1}).b);
    EXPECT_EQ(iface_pkg_read_plug(short_path.get(), &req), -1);
    // Here all six path bytes lie within L, so it is the depth over 5 that refuses the packet;
    // req.path has room for five.
    iface_pkg_ptr deep = rawPacket(
        head(0, 19, 0).ipv4(10, 1, 2, 3).le16(0).le32(0).u8(6).bytes({1, 2, 3, 4, 5, 6}).b);
    EXPECT_EQ(iface_pkg_read_plug(deep.get(), &req), -1);

    iface_pkg_ptr unplug = rawPacket(head(1, 9, 0).ipv4(10, 1, 2, 3).u8(2).bytes({4, 1}).b);
    ASSERT_EQ(iface_pkg_read_unplug(unplug.get(), &req), 0);
    EXPECT_EQ(req.depth, 2);
    // `req` is reused after the PLUG above, so this also shows that the levels past the depth are
    // cleared, and the port, which an UNPLUG does not carry, is set to 0.
    EXPECT_EQ(Bytes(req.path, req.path + 5), Bytes({4, 1, 0, 0, 0}));
    EXPECT_EQ(req.port, 0);

    // A value that is neither the name nor null, so the reader must set it in both of the cases
    // that follow.
    const char *ifname = "unset";
    iface_pkg_ptr scan = rawPacket(head(2, 8, 0).u8(5).chars("eth0").u8(0).b);
    ASSERT_EQ(iface_pkg_read_scan(scan.get(), &ifname), 0);
    EXPECT_STREQ(ifname, "eth0");
    iface_pkg_ptr scan_any = rawPacket(head(2, 3, 0).u8(0).b);
    ASSERT_EQ(iface_pkg_read_scan(scan_any.get(), &ifname), 0);
    EXPECT_EQ(ifname, nullptr);
    // n claims 9 bytes where L 5 holds only 2 after it.
    iface_pkg_ptr scan_long = rawPacket(head(2, 5, 0).u8(9).chars("et").b);
    EXPECT_EQ(iface_pkg_read_scan(scan_long.get(), &ifname), -1);
    // All four bytes counted by n are letters, so the name would have no end within the packet.
    iface_pkg_ptr scan_open = rawPacket(head(2, 7, 0).u8(4).chars("eth0").b);
    EXPECT_EQ(iface_pkg_read_scan(scan_open.get(), &ifname), -1);

    iface_pkg_unplug_multi_req um;
    iface_pkg_ptr multi =
        rawPacket(head(11, 42, 0).le32(2500).field("10.0.*", 16).field("1.2+", 20).b);
    ASSERT_EQ(iface_pkg_read_unplug_multi(multi.get(), &um), 0);
    EXPECT_EQ(um.reset_ms, 2500u);
    EXPECT_STREQ(um.host_pattern, "10.0.*");
    EXPECT_STREQ(um.port_pattern, "1.2+");
    // The host pattern fills its 16 bytes without a NUL, and the text would run on into the port
    // pattern.
    iface_pkg_ptr multi_open =
        rawPacket(head(11, 42, 0).le32(0).field(std::string(16, '1'), 16).field("1", 20).b);
    EXPECT_EQ(iface_pkg_read_unplug_multi(multi_open.get(), &um), -1);
    // L 20 stops inside the host pattern's field; the full layout needs 42.
    iface_pkg_ptr multi_short = rawPacket(head(11, 20, 0).le32(0).field("1", 14).b);
    EXPECT_EQ(iface_pkg_read_unplug_multi(multi_short.get(), &um), -1);
}

// The head reader serves a PLUG whose path the full reader refuses: the fixed fields are
// still read in their places, the depth as carried and the path left zero.
TEST(IfaceReaders, PlugHeadIsReadWhateverTheDepth) {
    // The fixed fields end at L 13, depth byte included, so L 12 is the first size refused, while
    // a depth that L or `path` cannot hold is passed on as it is.
    const struct {
        const char *what;
        Bytes packet;
        int result;
        uint8_t depth;
    } cases[] = {
        {"depth past L", head(0, 14, 2).ipv4(10, 1, 2, 3).le16(32032).le32(700).u8(3).bytes({1}).b,
         0, 3},
        {"depth over 5",
         head(0, 19, 2).ipv4(10, 1, 2, 3).le16(32032).le32(700).u8(6).bytes({1, 2, 3, 4, 5, 6}).b,
         0, 6},
        {"no path", head(0, 13, 2).ipv4(10, 1, 2, 3).le16(32032).le32(700).u8(0).b, 0, 0},
        {"shorter than the fixed fields", head(0, 12, 2).ipv4(10, 1, 2, 3).le16(32032).le32(700).b,
         -1, 0},
        {"an UNPLUG", head(1, 9, 2).ipv4(10, 1, 2, 3).u8(2).bytes({4, 1}).b, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        iface_pkg_ptr pkt = rawPacket(c.packet);
        iface_pkg_plug_req req{};
        req.port = 1; // shows an untouched request
        ASSERT_EQ(iface_pkg_read_plug_head(pkt.get(), &req), c.result);
        if (c.result != 0) {
            EXPECT_EQ(req.port, 1);
            continue;
        }
        EXPECT_EQ(req.flags, IFACE_PKG_FLAG_BLOCK);
        EXPECT_EQ(req.ip, ipv4Value(10, 1, 2, 3));
        EXPECT_EQ(req.port, 32032);
        EXPECT_EQ(req.reset_ms, 700u);
        EXPECT_EQ(req.depth, c.depth);
        EXPECT_EQ(Bytes(req.path, req.path + 5), Bytes(5, 0));
    }
}

// The record makes the full trip through builder, socket and receiver, so a field placed
// differently on the two sides would come out with another value.
TEST(IfaceReaders, ScanEntryFieldsKeepTheirLayout) {
    StreamSocketPair sp;
    usbsrv_scan_entry e = sampleScanEntry();
    ASSERT_EQ(iface_pkg_send_scan_resp(sp.fd[0], 0, 1, &e), 0);
    GetResult r = getCaptured(sp.fd[1]);
    ASSERT_EQ(r.rc, 0);
    auto entries = iface_pkg_scan_entries(r.pkt.get());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].port, 32032);
    EXPECT_EQ(entries[0].fw_minor, 45);
    EXPECT_EQ(iface_field_text(entries[0].name), "hub-lab");
    EXPECT_EQ(entries[0].name_end, 0);
}

// ---------------------------------------------------------------------------------------
// The daemon's socket file
// ---------------------------------------------------------------------------------------

struct Fd {
    // Owns the descriptor and closes it at the end of the scope, also when an assertion leaves the
    // test early. A -1 from a failed call is allowed and not closed. It must not be copied, since
    // each copy would close the same descriptor.
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

class IfaceSocket : public testing::Test {
protected:
    TestRoot root{"kvp-iface"};
    // Built from `root`, which therefore has to be declared first.
    std::string path = root.path(IFACE_PKG_SOCKET_PATH);

    void SetUp() override {
        ASSERT_TRUE(root.makeDir("/tmp"));
        // sysPath() follows this variable, which puts the socket file below the test's own
        // directory. The assertion after it stops the test before it could touch the real path.
        setenv("KVP_TEST_ROOT", root.dir().c_str(), 1);
        ASSERT_EQ(sysPath(IFACE_PKG_SOCKET_PATH), path);
    }
    // Runs also after a failed assertion, so a verbose mode or root set by one test does not reach
    // the next.
    void TearDown() override {
        verbose_mode = 0;
        unsetenv("KVP_TEST_ROOT");
    }

    // Uses lstat, so a symbolic link is reported as itself and not as its target. On a failure it
    // returns 0 and leaves `is_socket` as the caller set it.
    static mode_t modeOf(const std::string &p, bool *is_socket) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) return 0;
        *is_socket = S_ISSOCK(st.st_mode);
        return st.st_mode & 07777;
    }

    // A client connects, sends STATUS, and the daemon side receives it.
    void exchange(int listen_fd) {
        // Connecting before accepting works on one thread because the listening socket queues the
        // connection until accept() takes it.
        Fd client(iface_pkg_connect());
        ASSERT_GE(client.fd, 0);
        Fd served(accept(listen_fd, nullptr, nullptr));
        ASSERT_GE(served.fd, 0);
        ASSERT_EQ(iface_pkg_send_status(client.fd, 0), 0);
        GetResult r = getCaptured(served.fd);
        ASSERT_EQ(r.rc, 0) << r.log;
        EXPECT_EQ(r.pkt->id, IFACE_PKG_STATUS);
        ASSERT_EQ(iface_pkg_send_plug_resp(served.fd, 0, ""), 0);
        GetResult answer = getCaptured(client.fd);
        ASSERT_EQ(answer.rc, 0);
        EXPECT_STREQ(iface_pkg_text(answer.pkt.get()), "");
    }
};

TEST_F(IfaceSocket, FileIsReachableByEveryoneWhateverTheMask) {
    // Under this mask a plain bind would create the file with 0777 & ~077 = 0700, closed to other
    // users.
    mode_t saved = umask(077);
    Fd listen_fd(iface_pkg_open());
    // One call does two things: it puts the test's own mask back and returns the one that
    // iface_pkg_open() left behind. It comes before the first assertion so that a failure cannot
    // leave 077 in force.
    mode_t after = umask(saved);
    ASSERT_GE(listen_fd.fd, 0);
    EXPECT_EQ(after, 077u) << "the process mask is restored";
    bool is_socket = false;
    EXPECT_EQ(modeOf(path, &is_socket), 0777u);
    EXPECT_TRUE(is_socket);
    exchange(listen_fd.fd);
}

TEST_F(IfaceSocket, StaleFileFailsConnectsUntilTheDaemonReplacesIt) {
    {
        int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, path.c_str());
        // The bind creates the file, and closing the socket does not remove it; with no listener
        // behind it, a connect is refused.
        ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        close(stale); // an earlier daemon's file, nobody listening
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(iface_pkg_connect(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The same failure is silent with verbose_mode 0 and logged with 1; the result is -1 both
    // times.
    verbose_mode = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(iface_pkg_connect(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERR: Error while connecting to socket '" + path + "'\n");

    Fd listen_fd(iface_pkg_open());
    ASSERT_GE(listen_fd.fd, 0);
    exchange(listen_fd.fd);
}

TEST_F(IfaceSocket, PlantedLinkIsReplacedAndItsTargetLeftAlone) {
    std::string target = root.dir() + "/precious";
    {
        Fd f(open(target.c_str(), O_CREAT | O_WRONLY, 0600));
        ASSERT_GE(f.fd, 0);
        ASSERT_EQ(write(f.fd, "keep", 4), 4);
    }
    // The mode given to open() is reduced by the process mask, so it is set again to make the
    // later comparison with 0600 exact.
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);

    Fd listen_fd(iface_pkg_open());
    ASSERT_GE(listen_fd.fd, 0);
    bool is_socket = false;
    // modeOf() does not follow links, so a socket here means that the link itself was replaced.
    EXPECT_EQ(modeOf(path, &is_socket), 0777u);
    EXPECT_TRUE(is_socket);
    // Starts as true, so the check below holds only if modeOf() really looked at the target and
    // found no socket.
    bool target_socket = true;
    EXPECT_EQ(modeOf(target, &target_socket), 0600u);
    EXPECT_FALSE(target_socket);
    exchange(listen_fd.fd);
}

// A seccomp filter that makes every mode change by path or descriptor fail with EPERM.
// Returns false when this architecture has no filter here or it cannot be installed.
bool forbidModeChanges() {
#if defined(__x86_64__)
    constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
#ifndef __NR_fchmodat2
    constexpr uint32_t fchmodat2_nr = 452; // one number on every architecture
#else
    constexpr uint32_t fchmodat2_nr = __NR_fchmodat2;
#endif
    constexpr uint32_t refuse = SECCOMP_RET_ERRNO | EPERM;
    // Jump distances count the instructions to skip. A match on the first mode change call skips
    // 3, on the next 2, then 1, then 0, and each lands on the refusing return; only a miss on the
    // last one skips it and reaches the allowing return. Without a chmod number, fchmodat takes
    // the first place so that the distances stay right. Adding or removing a test means recounting
    // them. Call numbers depend on the architecture, so that is compared first and a foreign one
    // kills the process.
    sock_filter prog[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#ifdef __NR_chmod
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_chmod, 3, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmodat, 3, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmod, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmodat, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fchmodat2_nr, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, refuse),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog fprog{static_cast<unsigned short>(std::size(prog)), prog};
    // Without extra privileges the kernel installs a filter only for a process that has given up
    // gaining new ones.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    // An installed filter cannot be taken off again, so this must be called only in a process that
    // ends soon after, such as the forked child below.
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

TEST_F(IfaceSocket, FileIsCreatedReachableWithoutAModeChange) {
    // A mode change after the bind would go through the path, which a link planted in the
    // shared directory could redirect; the bind alone must give the mode.
    enum : int { kOk = 0, kOpenFailed = 1, kWrongMode = 2, kFilterIneffective = 3, kNoFilter = 4 };
    std::string probe = root.dir() + "/probe";
    {
        // Created in the parent before the filter exists, as a file on which the child can try a
        // mode change.
        Fd f(open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_GE(f.fd, 0);
    }
    // The filter and the mask are set in a child so that the test process and its later tests keep
    // their own; the outcome comes back as the exit status.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With this mask a plain bind would give 0777 & ~022 = 0755, so iface_pkg_open() has to
        // deal with the mask itself.
        umask(022);
        if (!forbidModeChanges()) _exit(kNoFilter);
        // Shows that the filter works before relying on it: the change must fail, and with EPERM.
        // Otherwise a mode change inside iface_pkg_open() could go unnoticed.
        if (chmod(probe.c_str(), 0644) == 0 || errno != EPERM) _exit(kFilterIneffective);
        int fd = iface_pkg_open();
        if (fd < 0) _exit(kOpenFailed);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || (st.st_mode & 07777) != 0777)
            _exit(kWrongMode);
        // _exit() leaves without running the exit handlers or flushing the buffers that the child
        // inherited from the test process.
        _exit(kOk);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal, as the filter does on a foreign architecture, has no exit status
    // to compare.
    ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
    // Where the filter cannot be installed nothing was tested, so the test is skipped instead of
    // passed or failed.
    if (WEXITSTATUS(status) == kNoFilter) GTEST_SKIP() << "no seccomp filter here";
    EXPECT_EQ(WEXITSTATUS(status), kOk);
}

TEST_F(IfaceSocket, PathThatCannotBeBoundIsAFailure) {
    // With the directory still in place the bind finds its address taken, which gives the first of
    // the two log lines; the second names the path.
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0); // not removable by unlink
    verbose_mode = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(iface_pkg_open(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERR: Address already in use\nERR: Error while connecting to socket '" + path +
                  "'\n");
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << "the path is left as it was";
}

} // namespace
