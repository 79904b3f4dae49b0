// The USB server protocol against the simulated server on loopback, and the framing rules
// against an in-process peer where a test must pace the bytes exactly.
#include "daemon/usbserver_iface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "usbsrv_sim.h"
#include "utils.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using Bytes = std::vector<uint8_t>;

// Restores verbose_mode when a test that set it ends.
struct VerboseScope {
    // The level applies from construction on, so a test creates the scope before the calls whose
    // messages depend on it.
    explicit VerboseScope(int v) { verbose_mode = v; }
    // Goes back to 0, not to the value the constructor found, so scopes must not be nested with
    // different levels.
    ~VerboseScope() { verbose_mode = 0; }
};

// A raw CMD packet written by hand from the byte table.
Bytes cmdPacket(uint32_t code, Bytes params = {}) {
    // Byte 0 is the packet type, 1 for CMD, and bytes 4 to 7 are filled with the payload length
    // below. Both are little-endian 32-bit fields, so the type's other three bytes stay 0.
    Bytes b = {1, 0, 0, 0, 0, 0, 0, 0};
    // The payload is 8 zero bytes, the 4-byte command code and the parameters. With 4 parameter
    // bytes the length is 16 and the whole packet 24 bytes.
    uint32_t len = 12 + uint32_t(params.size());
    memcpy(b.data() + 4, &len, 4); // the test host is little-endian, as the wire
    // Appends the 8 zero bytes that stand between the header and the command code.
    b.resize(8 + 8, 0);
    // The code goes out lowest byte first: 12 becomes 0c 00 00 00.
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(code >> (8 * i)));
    b.insert(b.end(), params.begin(), params.end());
    return b;
}

int sendRaw(int fd, const Bytes &b) {
    // The iovec structure has no const form, so the cast is needed to hand over a constant packet
    // for sending.
    struct iovec iov = {const_cast<uint8_t *>(b.data()), b.size()};
    return usbsrv_iface_send(fd, &iov, 1);
}

// Gives each test a simulator of its own and one quiet connection to it in fd, so faults, devices
// and log lines set up by one test do not reach the next.
class SimTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim.ok()) << sim.error();
        // When an assertion in SetUp fails, the test body is skipped but TearDown still runs. That
        // is why fd starts at -1 and is tested before it is closed.
        fd = usbsrv_iface_connect(sim.ip(), sim.port(), true);
        ASSERT_GE(fd, 0);
        // Every connection starts with CONNECT; wait so the log is in a known state.
        ASSERT_TRUE(sim.waitForLog("CONNECT", 5));
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
        verbose_mode = 0;
    }
    // Reconnects after a test has broken the stream.
    void reconnect() {
        // The old descriptor is closed first, and the new connection replaces it in fd, which
        // TearDown closes. Unlike SetUp this does not wait for the CONNECT line, and a failed
        // assertion leaves only this helper, not the test that called it.
        close(fd);
        fd = usbsrv_iface_connect(sim.ip(), sim.port(), true);
        ASSERT_GE(fd, 0);
    }

    // Declared as a member, the simulator outlives TearDown, so the connection is closed while its
    // server still exists.
    UsbSrvSim sim;
    int fd = -1;
};

// A TCP connection on loopback whose server end the test drives byte by byte.
struct LoopbackPair {
    int client = -1, server = -1;
    LoopbackPair() {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        // The port stays 0 here, so the kernel picks a free one at bind and getsockname reads it
        // back for the connect.
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
        listen(l, 1);
        socklen_t len = sizeof(sa);
        getsockname(l, reinterpret_cast<sockaddr *>(&sa), &len);
        // The kernel completes the handshake into the listen queue, so connect returns before
        // accept is called and a single thread can set up both ends.
        client = usbsrv_iface_connect(sa.sin_addr.s_addr, ntohs(sa.sin_port), true);
        server = accept(l, nullptr, nullptr);
        // The accepted socket does not depend on the listener, which is no longer needed.
        close(l);
        // Without this, Nagle's algorithm could hold back a small write until the previous one is
        // acknowledged, and several bytes could arrive together.
        int on = 1;
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    ~LoopbackPair() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
    // Bytes waiting unread at the client.
    int pending() const {
        // FIONREAD reports what lies in the receive buffer without taking it, so a test can look
        // while a reader thread uses the same socket.
        int n = 0;
        ioctl(client, FIONREAD, &n);
        return n;
    }
};

// Packet of `total` bytes: INFO header with payload total - 8.
Bytes infoPacketOfSize(size_t total) {
    // The total must be at least 8: the header has to fit, and a smaller value would wrap the
    // unsigned length. A total of 1000 gives a payload length of 992, and the payload itself is
    // all zeros.
    Bytes b(total, 0);
    b[0] = 3;
    uint32_t len = uint32_t(total - 8);
    memcpy(b.data() + 4, &len, 4);
    return b;
}

// Feeds `pkt` to the client one byte per receive call: each byte is written only once
// the previous one has been taken, so every receive call sees exactly one byte.
void feedOneByteAtATime(LoopbackPair &pair, const Bytes &pkt, int *receive_rc,
                        usbsrv_pkg_ptr *out) {
    // The thread writes the result and the packet through the caller's pointers, so neither may be
    // read before the join below.
    std::thread reader([&] { *receive_rc = _usbsrv_iface_recv(pair.client, out); });
    for (size_t i = 0; i < pkt.size(); ++i) {
        // Wait (bounded) until the reader has consumed the previous byte, then a little
        // more so that it is back in recv before the next byte lands.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The five seconds apply to each byte. Once they pass, the next byte is sent anyway, so a
        // reader that has stopped taking data cannot hang the test.
        while (pair.pending() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, so the loop ends
        // instead of SIGPIPE ending the process.
        if (send(pair.server, &pkt[i], 1, MSG_NOSIGNAL) != 1) break;
    }
    reader.join();
}

} // namespace

// ---------------------------------------------------------------------------------------
// Connect
// ---------------------------------------------------------------------------------------

TEST(UsbsrvConnect, SetsTwoSecondReceiveTimeoutAndSynCount) {
    UsbSrvSim sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    int fd = usbsrv_iface_connect(sim.ip(), sim.port(), true);
    ASSERT_GE(fd, 0);
    timeval tv{};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 2);
    EXPECT_EQ(tv.tv_usec, 0);
    int syn = 0;
    // getsockopt takes the buffer size in len and writes back the size it used, so len must be set
    // again before it serves for an int.
    len = sizeof(syn);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &syn, &len), 0);
    // Two SYN retransmissions: with Linux's first time-out of one second, doubled each time, an
    // unanswered connect gives up after about 1 + 2 + 4 = 7 s.
    EXPECT_EQ(syn, 2);
    close(fd);
}

TEST(UsbsrvConnect, VerboseMessagesOnlyWhenNotQuiet) {
    UsbSrvSim sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    // Verbose stays on through both connects, so the silence of the second one can only come from
    // its quiet argument.
    VerboseScope verbose(1);
    CaptureStderr();
    int fd = usbsrv_iface_connect(sim.ip(), sim.port(), false);
    std::string loud = GetCapturedStderr();
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_NE(loud.find("INFO: Try to connect to " + sim.addr() + ":" + std::to_string(sim.port())),
              std::string::npos)
        << loud;
    EXPECT_NE(loud.find("INFO: Successfull connected"), std::string::npos) << loud;

    CaptureStderr();
    fd = usbsrv_iface_connect(sim.ip(), sim.port(), true);
    std::string quiet = GetCapturedStderr();
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(quiet, "");
}

TEST(UsbsrvConnect, NothingListeningWarnsUnlessQuiet) {
    UsbSrvSim sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    // With verbose off the warning must still appear: only the quiet argument suppresses it.
    sim.fault("refuse-connections on");
    CaptureStderr();
    EXPECT_EQ(usbsrv_iface_connect(sim.ip(), sim.port(), false), -1);
    std::string loud = GetCapturedStderr();
    EXPECT_NE(loud.find("WARN: Could not connect to usb server - Connection refused"),
              std::string::npos)
        << loud;
    CaptureStderr();
    EXPECT_EQ(usbsrv_iface_connect(sim.ip(), sim.port(), true), -1);
    EXPECT_EQ(GetCapturedStderr(), "");
    // Failed attempts leave no descriptor behind: the next one gets the lowest free number.
    int probe = dup(0);
    close(probe);
    sim.fault("refuse-connections off");
    int fd = usbsrv_iface_connect(sim.ip(), sim.port(), true);
    EXPECT_EQ(fd, probe);
    if (fd >= 0) close(fd);
}

TEST(UsbsrvConnect, AConnectNotDoneByItsDeadlineFails) {
    // A listener whose accept queue is full drops every further SYN: the connect waits
    // through its retransmissions, about 7 s, unless its deadline ends it first.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // An address of its own keeps this listener apart from others on the loopback network.
    sa.sin_addr.s_addr = ipv4(uniqueLoopbackAddress());
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    // Linux still queues one finished connection with a backlog of 0. Nothing here calls accept,
    // so that one place stays taken.
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len), 0);
    const uint16_t port = ntohs(sa.sin_port);
    std::vector<int> queued;
    // The first connect is expected to fill the queue and the second to find it full. A failed one
    // is no error here, and at least one must have succeeded for the queue to count as filled.
    for (int i = 0; i < 2; i++) {
        // The short deadline keeps a filler that finds the queue full from waiting through all its
        // retransmissions.
        auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        int fd = usbsrv_iface_connect(sa.sin_addr.s_addr, port, true, soon);
        if (fd >= 0) queued.push_back(fd);
    }
    ASSERT_FALSE(queued.empty());

    CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    int fd = usbsrv_iface_connect(sa.sin_addr.s_addr, port, false, t0 + std::chrono::seconds(1));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(fd, -1);
    // The limit lies between the deadline of 1 s and the roughly 7 s of an unbounded connect, so
    // it tells the two apart even on a slow host.
    EXPECT_LT(took, 4.0);
    // The text is that of ETIMEDOUT: a passed deadline is reported in the same words as a time-out
    // of the network itself.
    EXPECT_NE(err.find("WARN: Could not connect to usb server - Connection timed out"),
              std::string::npos)
        << err;
    if (fd >= 0) close(fd);

    // A connect that gets its answer in time gives a blocking socket, as without deadline.
    for (int q : queued) close(q);
    close(listener);
    UsbSrvSim sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    fd = usbsrv_iface_connect(sim.ip(), sim.port(), true,
                              std::chrono::steady_clock::now() + std::chrono::seconds(5));
    ASSERT_GE(fd, 0);
    // A connect with a deadline is commonly made on a non-blocking socket. If the flag stayed set,
    // later receives would return at once instead of waiting for the receive time-out.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    uint32_t version = 0;
    // A full exchange shows that the socket works for the protocol, not only that its flags look
    // right.
    EXPECT_EQ(usbsrv_iface_get_rem_protversion(fd, USBSRV_PROT_VERSION, &version), 0);
    close(fd);
}

// ---------------------------------------------------------------------------------------
// Send and receive
// ---------------------------------------------------------------------------------------

namespace {
// The handler has to exist although it does nothing: the default action of SIGUSR1 ends the
// process, and an ignored signal would not interrupt the write.
void ignoreSignal(int) {}
} // namespace

TEST(UsbsrvSend, WritesWholePacketAcrossInterruptedWrites) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A small send buffer makes the 4 MiB packet block the writer early, so the signals meet a
    // write in progress.
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    timeval bound = {5, 0}; // a lost tail must end the read, not hang it
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    struct sigaction sa {};
    sa.sa_handler = ignoreSignal; // no SA_RESTART: a signal cuts the write short
    struct sigaction old {};
    sigaction(SIGUSR1, &sa, &old);

    Bytes pkt(4 * 1024 * 1024);
    // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
    // is 1792 + 1, which is 1 modulo 256. A lost or doubled block of 256 bytes therefore shows in
    // the comparison.
    for (size_t i = 0; i < pkt.size(); ++i) pkt[i] = uint8_t(i * 7 + i / 251);
    // Starts at a value other than 0, so the check at the end cannot pass unless the writer stored
    // a result.
    int rc = -2;
    // Three pieces, one of them empty, so the write resumes across piece boundaries.
    struct iovec pieces[3] = {{pkt.data(), 8}, {pkt.data() + 8, 0}, {pkt.data() + 8, pkt.size() - 8}};
    std::thread writer([&] { rc = usbsrv_iface_send(sv[0], pieces, 3); });
    // The handle is taken while the thread is still joinable. It lets the signal go to the writer
    // alone, where one sent to the process could land in the reading thread.
    pthread_t writer_id = writer.native_handle();
    Bytes got;
    got.reserve(pkt.size());
    int signals = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (got.size() < pkt.size() && secondsSince(t0) < 30) {
        // Interrupt the blocked writer now and then, while the reader lags behind.
        if (signals < 20 && got.size() >= size_t(signals) * 100000) {
            pthread_kill(writer_id, SIGUSR1);
            ++signals;
            // Not reading for a moment lets the send buffer fill up again, so that the writer is
            // blocked once more.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        uint8_t buf[65536];
        ssize_t n = recv(sv[1], buf, sizeof(buf), 0);
        // Covers both a closed connection and the five-second time-out set above. The size check
        // after the loop then reports the missing bytes.
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    writer.join();
    // The old action comes back only after the writer has ended, since a signal delivered later
    // would otherwise meet the default action and end the process.
    sigaction(SIGUSR1, &old, nullptr);
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got.size(), pkt.size());
    EXPECT_TRUE(got == pkt);
}

TEST(UsbsrvSend, FailedWriteIsAnErrorNotASignal) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // With the peer closed, a write fails with EPIPE. A plain write would also raise SIGPIPE,
    // which would end the whole test program instead of failing one check.
    close(sv[1]);
    CaptureStderr();
    EXPECT_EQ(sendRaw(sv[0], cmdPacket(12, {3, 0, 0, 0})), -1);
    EXPECT_NE(GetCapturedStderr().find("ERR: Broken pipe"), std::string::npos);
    close(sv[0]);
}

TEST_F(SimTest, ReceiveAcceptsLargestPayloadAndRefusesOneMore) {
    // 1048576 bytes, 1 MiB, is the largest payload taken; the 8 header bytes do not count towards
    // it.
    sim.fault("big-answer 1048576");
    ASSERT_EQ(sendRaw(fd, cmdPacket(12, {3, 0, 0, 0})), 0);
    usbsrv_pkg_ptr pkt;
    ASSERT_EQ(_usbsrv_iface_recv(fd, &pkt), 0);
    EXPECT_EQ(pkt->type(), USBSRV_PKG_INFO);
    EXPECT_EQ(pkt->payloadLength(), 1048576u);
    EXPECT_EQ(pkt->bytes.size(), 8u + 1048576u);

    sim.fault("big-answer 1048577");
    ASSERT_EQ(sendRaw(fd, cmdPacket(12, {3, 0, 0, 0})), 0);
    CaptureStderr();
    // Without the reset the packet of the first receive would still be held, and the last check
    // could not show that a refused one stores nothing.
    pkt.reset();
    EXPECT_EQ(_usbsrv_iface_recv(fd, &pkt), -1);
    EXPECT_NE(GetCapturedStderr().find("ERR: Get malformed header from usb server"),
              std::string::npos);
    EXPECT_EQ(pkt, nullptr);
}

TEST_F(SimTest, ReceiveHeaderTypes) {
    struct Case {
        int type;
        bool valid;
    } cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // A refused header leaves its payload unread in the stream, where the next receive would
        // take it for a header. Each case therefore starts on a new connection.
        reconnect();
        sim.fault("answer-header " + std::to_string(c.type) + " 6");
        ASSERT_EQ(sendRaw(fd, cmdPacket(10, {0, 0, 0, 0})), 0);
        usbsrv_pkg_ptr pkt;
        CaptureStderr();
        int rc = _usbsrv_iface_recv(fd, &pkt);
        std::string err = GetCapturedStderr();
        if (c.valid) {
            EXPECT_EQ(rc, 0);
            // A fatal check, because the lines after it read through the pointer.
            ASSERT_NE(pkt, nullptr);
            EXPECT_EQ(pkt->type(), uint32_t(c.type));
            EXPECT_EQ(pkt->payloadLength(), 6u);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(err.find("Get malformed header from usb server"), std::string::npos);
        }
    }
}

TEST_F(SimTest, TwoPacketsInOneSegmentComeOutOneByOne) {
    // The version answer is an ACK and an INFO 7 written with one send.
    ASSERT_EQ(sendRaw(fd, cmdPacket(12, {3, 0, 0, 0})), 0);
    int avail = 0;
    // Waits until both packets are in the receive buffer, the ACK with 8 + 6 bytes and the version
    // INFO with 8 + 8. Only then would a receive that reads past the end of its packet be caught.
    ASSERT_TRUE(waitFor([&] { return ioctl(fd, FIONREAD, &avail) == 0 && avail >= 14 + 16; }, 5));
    EXPECT_EQ(avail, 14 + 16);
    usbsrv_pkg_ptr first, second;
    ASSERT_EQ(_usbsrv_iface_recv(fd, &first), 0);
    // The first receive must stop after 14 of the 30 bytes and leave the rest for the next call.
    EXPECT_EQ(first->bytes.size(), 14u);
    EXPECT_EQ(usbsrv_iface_is_info_ack(first.get()), 0);
    ASSERT_EQ(_usbsrv_iface_recv(fd, &second), 0);
    EXPECT_EQ(second->bytes.size(), 16u);
    EXPECT_EQ(usbsrv_le32(second->payload().data()), USBSRV_INFO_PROT_VERSION);
}

TEST(UsbsrvReceive, ThousandthOneByteCallCompletesTheThousandAndFirstFails) {
    {
        LoopbackPair pair;
        ASSERT_GE(pair.server, 0);
        usbsrv_pkg_ptr pkt;
        int rc = -2;
        // One byte per call makes the packet size equal the number of calls: 8 header bytes and
        // 992 of payload use up exactly 1000.
        feedOneByteAtATime(pair, infoPacketOfSize(1000), &rc, &pkt);
        EXPECT_EQ(rc, 0);
        ASSERT_NE(pkt, nullptr);
        EXPECT_EQ(pkt->payloadLength(), 992u);
    }
    {
        LoopbackPair pair;
        ASSERT_GE(pair.server, 0);
        usbsrv_pkg_ptr pkt;
        int rc = -2;
        CaptureStderr();
        feedOneByteAtATime(pair, infoPacketOfSize(1001), &rc, &pkt);
        // Running out of calls is a silent failure, unlike a malformed header or a closed
        // connection.
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(pkt, nullptr);
        // Exactly one byte was left unread: the receive never asked beyond its budget.
        EXPECT_EQ(pair.pending(), 1);
    }
}

// Writes `pkt` one byte every `gap`, stopping early once the reader is done.
void trickle(LoopbackPair &pair, const Bytes &pkt, std::chrono::milliseconds gap,
             const std::atomic<bool> &done) {
    // The flag is atomic because the reading thread sets it while this loop runs. After an early
    // end the writer stops at the next byte instead of sending the rest.
    for (size_t i = 0; i < pkt.size() && !done; ++i) {
        if (send(pair.server, &pkt[i], 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(gap);
    }
}

TEST(UsbsrvReceive, WholePacketWithinTheReceiveTimeoutAndTheDeadline) {
    using std::chrono::milliseconds;
    // Each byte comes 100 ms after the one before, so no single receive call ever reaches a limit
    // of a second or more. The failing cases thus show that the time-out and the deadline bound
    // the packet as a whole.
    struct Case {
        const char *what;
        int rcvtimeo_s;      // the socket's receive time-out; 0: none
        double deadline_s;   // from the start of the receive; < 0: none
        size_t size;         // packet bytes, one every 100 ms
        int rc;
        double min_s, max_s; // how long the receive took
    } cases[] = {
        {"14 bytes in 1.4 s, inside 2 s", 2, -1, 14, 0, 1.2, 1.9},
        {"30 bytes in 3 s: given up at 2 s", 2, -1, 30, -1, 1.9, 2.6},
        {"6 s time-out: 30 bytes in 3 s", 6, -1, 30, 0, 2.8, 3.6},
        {"no time-out: 30 bytes in 3 s", 0, -1, 30, 0, 2.8, 3.6},
        {"deadline before the time-out", 2, 1.0, 14, -1, 0.9, 1.5},
        {"deadline without time-out", 0, 1.0, 30, -1, 0.9, 1.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackPair pair;
        ASSERT_GE(pair.server, 0);
        // Replaces the 2 s that the connect has set. For the socket option a value of zero means
        // waiting without limit.
        struct timeval tv = {c.rcvtimeo_s, 0};
        ASSERT_EQ(setsockopt(pair.client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
        auto t0 = std::chrono::steady_clock::now();
        // The deadline counts from the same instant as the measured time. The cast is needed
        // because a duration in fractional seconds does not convert by itself to the clock's
        // integer ticks.
        usbsrv_deadline deadline =
            c.deadline_s < 0 ? USBSRV_NO_DEADLINE
                             : t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(c.deadline_s));
        std::atomic<bool> done{false};
        usbsrv_pkg_ptr pkt;
        int rc = -2;
        double took = 0;
        CaptureStderr();
        std::thread reader([&] {
            rc = _usbsrv_iface_recv(pair.client, &pkt, deadline);
            // Measured inside the reader, since the writing loop may notice the end up to one gap
            // of 100 ms later.
            took = secondsSince(t0);
            done = true;
        });
        trickle(pair, infoPacketOfSize(c.size), milliseconds(100), done);
        reader.join();
        EXPECT_EQ(GetCapturedStderr(), ""); // an expired time is a silent failure
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(pkt != nullptr, c.rc == 0);
        EXPECT_GE(took, c.min_s);
        EXPECT_LT(took, c.max_s);
    }
}

TEST_F(SimTest, OneByteAnswersFromTheSimulatorAreReassembled) {
    // The version answer of 14 + 16 bytes arrives as 30 single bytes 1 ms apart, far below both
    // the call budget and the receive time-out.
    sim.fault("one-byte on 1");
    uint32_t version = 0;
    EXPECT_EQ(usbsrv_iface_get_rem_protversion(fd, USBSRV_PROT_VERSION, &version), 0);
    EXPECT_EQ(version, 3u);
}

TEST_F(SimTest, NoDataWithinTwoSecondsFailsSilently) {
    sim.fault("silent on");
    ASSERT_EQ(sendRaw(fd, cmdPacket(10, {0, 0, 0, 0})), 0);
    usbsrv_pkg_ptr pkt;
    auto t0 = std::chrono::steady_clock::now();
    CaptureStderr();
    EXPECT_EQ(_usbsrv_iface_recv(fd, &pkt), -1);
    double took = secondsSince(t0);
    EXPECT_EQ(GetCapturedStderr(), "");
    // The bounds leave room on both sides of the 2 s receive time-out that the connect sets.
    EXPECT_GE(took, 1.8);
    EXPECT_LT(took, 4.0);
}

TEST_F(SimTest, ConnectionClosedMidPacket) {
    // Ten bytes are the 8-byte header and 2 of the 6 payload bytes of the ACK, so the cut falls
    // inside the payload.
    sim.fault("close-after 10");
    ASSERT_EQ(sendRaw(fd, cmdPacket(12, {3, 0, 0, 0})), 0);
    usbsrv_pkg_ptr pkt;
    CaptureStderr();
    EXPECT_EQ(_usbsrv_iface_recv(fd, &pkt), -1);
    EXPECT_NE(GetCapturedStderr().find("ERR: The connection was unexpected closed!"),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Acknowledgements and the commands
// ---------------------------------------------------------------------------------------

TEST_F(SimTest, PlugAnswerCodes) {
    int id = sim.addDevice("1", 1, 5);
    // Codes 1 and 9 both accept. Code 2 is an ordinary refusal with the result 1, logged only in
    // verbose mode, while 3 and 4 are errors, and 4 warns even without it.
    struct Case {
        int code;
        int verbose;
        int result;
        const char *message; // expected in the log, or nullptr for none
    } cases[] = {
        {1, 0, 0, nullptr},
        {9, 0, 0, nullptr},
        {2, 0, 1, nullptr},
        {2, 1, 1, "WARN: usb server reject last pkg with NACK\n"},
        {3, 0, -1, nullptr},
        {4, 0, -1, "WARN: usb server reject last pkg with NACK because encryption needed. "
                   "Encryption is currently not supported by linux porthaulery :("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " verbose " << c.verbose);
        // An accepted plug leaves the device held, and a held device would be refused whatever the
        // case sets up, so it is freed before each one.
        sim.release(id);
        reconnect();
        sim.fault("ack plug " + std::to_string(c.code));
        // Created anew in each pass, so the level falls back to 0 before the next case.
        VerboseScope verbose(c.verbose);
        CaptureStderr();
        EXPECT_EQ(usbsrv_iface_do_plug(fd, 1, 5), c.result);
        std::string err = GetCapturedStderr();
        if (c.message)
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        else
            EXPECT_EQ(err, "");
    }
}

TEST(UsbsrvAck, ClassifiesOnlyWellFormedInfoAcks) {
    auto pkt = [](uint32_t type, Bytes payload) {
        usbsrv_pkg p;
        // Only the lowest length byte is filled in, so the payload must stay below 256 bytes.
        p.bytes = {uint8_t(type), 0, 0, 0, uint8_t(payload.size()), 0, 0, 0};
        p.bytes.insert(p.bytes.end(), payload.begin(), payload.end());
        return p;
    };
    // An acknowledgement is packet type 3 whose payload starts with the 32-bit value 1, followed
    // by the return code. The other three packets each break one part: no code, a wrong packet
    // type, a wrong INFO type.
    usbsrv_pkg ack9 = pkt(3, {1, 0, 0, 0, 9, 0});
    usbsrv_pkg four_bytes = pkt(3, {1, 0, 0, 0});
    usbsrv_pkg not_info = pkt(1, {1, 0, 0, 0, 1, 0});
    usbsrv_pkg other_info = pkt(3, {7, 0, 0, 0, 1, 0});
    EXPECT_EQ(usbsrv_iface_is_info_ack(&ack9), 0);
    EXPECT_EQ(usbsrv_iface_is_info_ack(&four_bytes), -1);
    EXPECT_EQ(usbsrv_iface_is_info_ack(&not_info), -1);
    EXPECT_EQ(usbsrv_iface_is_info_ack(&other_info), -1);
}

TEST_F(SimTest, PlugSendsDeviceThenBusAndHoldsTheDevice) {
    int id = sim.addDevice("1", 1, 5);
    EXPECT_EQ(usbsrv_iface_do_plug(fd, 1, 5), 0);
    // The parameters start with device number 5, then bus 1, in reverse of the order in which the
    // function takes them.
    EXPECT_FALSE(sim.logLines("name=PLUG params=05010000").empty());
    EXPECT_NE(sim.holder(id), "");
    // A second client is refused while the device is held, and accepted once released.
    int other = usbsrv_iface_connect(sim.ip(), sim.port(), true);
    ASSERT_GE(other, 0);
    // A refusal gives 1, which sets it apart from the -1 of a failed exchange.
    EXPECT_EQ(usbsrv_iface_do_plug(other, 1, 5), 1);
    sim.release(id);
    EXPECT_EQ(usbsrv_iface_do_plug(other, 1, 5), 0);
    close(other);
}

TEST_F(SimTest, ProtocolVersionExchange) {
    uint32_t version = 0;
    EXPECT_EQ(usbsrv_iface_get_rem_protversion(fd, USBSRV_PROT_VERSION, &version), 0);
    EXPECT_EQ(version, 3u);
    EXPECT_FALSE(sim.logLines("name=VERSION params=03000000").empty());

    sim.setProtocolVersion(2);
    // A server version other than the one sent is no failure: the call succeeds and leaves the
    // judgement to its caller.
    EXPECT_EQ(usbsrv_iface_get_rem_protversion(fd, USBSRV_PROT_VERSION, &version), 0);
    EXPECT_EQ(version, 2u);
}

TEST_F(SimTest, ProtocolVersionFailures) {
    struct Case {
        const char *fault;
        const char *message;
    } cases[] = {
        {"ack version 2", "ERR: usb server could not ack prot version command"},
        {"ack version 4", "ERR: usb server could not ack prot version command"},
        {"info7-short on", "ERR: usb server could not process last command"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        // Faults stay in force until cleared, so the one from the previous case has to go first.
        sim.clearFaults();
        reconnect();
        sim.fault(c.fault);
        // An arbitrary mark: the last check of the case shows that a failed call leaves the
        // caller's variable alone.
        uint32_t version = 77;
        CaptureStderr();
        EXPECT_EQ(usbsrv_iface_get_rem_protversion(fd, USBSRV_PROT_VERSION, &version), -1);
        EXPECT_NE(GetCapturedStderr().find(c.message), std::string::npos);
        EXPECT_EQ(version, 77u);
    }
    sim.clearFaults();
    sim.fault("silent on");
    reconnect();
    uint32_t version = 0;
    CaptureStderr();
    EXPECT_EQ(usbsrv_iface_get_rem_protversion(fd, USBSRV_PROT_VERSION, &version), -1);
    // A failed receive is reported as such, not as a refusal.
    EXPECT_EQ(GetCapturedStderr(), "ERR: Could not receive pkg from usb server\n");
}

TEST(UsbsrvTimestamp, SecondsSince1900Modulo2To32) {
    // From 1900 to 1970 there are 70 years with 17 leap days: (70 * 365 + 17) * 86400 = 2208988800
    // seconds.
    EXPECT_EQ(usbsrv_iface_timestamp_value(0), 2208988800u);
    // 2085978496 + 2208988800 is exactly 2 to the power of 32, so the 32-bit value starts again at
    // 0.
    EXPECT_EQ(usbsrv_iface_timestamp_value(2085978496), 0u); // 2036-02-07 06:28:16 UTC
    EXPECT_EQ(usbsrv_iface_timestamp_value(2085978497), 1u);
}

TEST_F(SimTest, SetTimestampSendsNow) {
    // The time is read before and after the call, so the value sent must lie between the two even
    // when a second passes meanwhile.
    uint32_t before = usbsrv_iface_timestamp_value(time(nullptr));
    EXPECT_EQ(usbsrv_iface_set_timestamp(fd), 0);
    uint32_t after = usbsrv_iface_timestamp_value(time(nullptr));
    auto lines = sim.logLines("TIMESTAMP conn=");
    ASSERT_EQ(lines.size(), 1u);
    // Skips the six characters of "value="; stoul then reads digits and stops at the first
    // character that is none.
    uint32_t sent = uint32_t(std::stoul(lines[0].substr(lines[0].find("value=") + 6)));
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);

    sim.fault("ack timestamp 2");
    CaptureStderr();
    EXPECT_EQ(usbsrv_iface_set_timestamp(fd), -1); // a refusal is -1 here, not 1
    EXPECT_NE(GetCapturedStderr().find("ERR: usb server could not ack set timestamp command"),
              std::string::npos);
}

TEST_F(SimTest, KeepAlive) {
    EXPECT_EQ(usbsrv_iface_keep_alive(fd), 0);
    // The keep-alive is an INFO packet of 4 payload bytes holding the type 4, not a CMD packet as
    // the other requests are.
    EXPECT_FALSE(sim.logLines("INFO len=4 payload=04000000").empty());
    sim.fault("keepalive-ack on");
    CaptureStderr();
    EXPECT_EQ(usbsrv_iface_keep_alive(fd), -1);
    EXPECT_NE(GetCapturedStderr().find("ERR: usb server could not process last command"),
              std::string::npos);
}

TEST_F(SimTest, PortPowerReset) {
    EXPECT_EQ(usbsrv_iface_port_power_reset(fd, 2, 3000), 0);
    EXPECT_FALSE(sim.logLines("RESET conn=").empty());
    EXPECT_FALSE(sim.logLines("port=2 wait=3000").empty());
    // Two little-endian 32-bit values, the port 2 and the wait of 3000 ms, which is 0x0bb8 and so
    // appears as b80b0000.
    EXPECT_FALSE(sim.logLines("name=RESET params=02000000b80b0000").empty());
    sim.fault("ack reset 2");
    VerboseScope verbose(1);
    CaptureStderr();
    // Here a refusal gives 1, as with a plug, while the set timestamp command turns it into -1.
    EXPECT_EQ(usbsrv_iface_port_power_reset(fd, 2, 3000), 1);
    EXPECT_NE(GetCapturedStderr().find("ERR: usb server could not ack port power reset command"),
              std::string::npos);
}

TEST_F(SimTest, WaitArrivalEndsOnBusChange) {
    sim.busChange(300);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(usbsrv_iface_do_wait_arrival(fd, 30), 0);
    EXPECT_LT(secondsSince(t0), 10.0);
    timeval tv{};
    socklen_t len = sizeof(tv);
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    // After an arrival the socket is left with a receive time-out of 1 s, neither the 2 s of the
    // connect nor the 30 s of the wait. Later receives on this connection run with it.
    EXPECT_EQ(tv.tv_sec, 1);
}

TEST_F(SimTest, WaitArrivalAnsweredAtOnce) {
    sim.fault("wait-immediate on");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(usbsrv_iface_do_wait_arrival(fd, 30), 0);
    EXPECT_LT(secondsSince(t0), 2.0);
}

TEST_F(SimTest, WaitArrivalWithoutChangeTimesOutSilently) {
    auto t0 = std::chrono::steady_clock::now();
    CaptureStderr();
    // The result 1 means that the time passed without a change, which callers can tell from an
    // error.
    EXPECT_EQ(usbsrv_iface_do_wait_arrival(fd, 3), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_GE(secondsSince(t0), 2.8);
    timeval tv{};
    socklen_t len = sizeof(tv);
    getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(tv.tv_sec, 3); // the time-out stays at the given seconds
}

// ---------------------------------------------------------------------------------------
// Port configuration and device list
// ---------------------------------------------------------------------------------------

TEST_F(SimTest, ServerInfoIsCopied) {
    sim.setPortConfig({1, 3}, {2, 4, 5});
    sim.command("opaque 0102030405060708");
    usbsrv_info info;
    // Filled with a pattern that is not zero, so a field the call fails to write cannot pass for a
    // zero that was copied.
    memset(&info, 0xee, sizeof(info));
    ASSERT_EQ(usbsrv_iface_get_usbsrv_info(fd, &info, true), 0);
    EXPECT_EQ(info.bus_count1, 2u);
    EXPECT_EQ(info.bus_list1[0], 1);
    EXPECT_EQ(info.bus_list1[1], 3);
    EXPECT_EQ(info.bus_count2, 3u);
    EXPECT_EQ(info.bus_list2[2], 5);
    EXPECT_EQ(info.opaque[0], 1);
    EXPECT_EQ(info.opaque[7], 8);
}

TEST_F(SimTest, ServerInfoValidity) {
    // Payload: type 9, 8 opaque bytes, count 1, 8 list bytes, count 2, list 2.
    auto payload = [](uint32_t c1, uint32_t c2, size_t len) {
        // Only the low byte of each count is set, at offset 12 after type and opaque bytes, and at
        // 24 after the first list. The length must therefore be at least 25 for both writes to
        // stay inside the vector.
        Bytes p(len, 0);
        p[0] = 9;
        p[12] = uint8_t(c1);
        p[24] = uint8_t(c2);
        std::string hex;
        char buf[3];
        for (uint8_t b : p) {
            snprintf(buf, sizeof(buf), "%02x", b);
            hex += buf;
        }
        return hex;
    };
    // The first list holds up to 8 entries and the second up to 16, so 28 + 16 = 44 bytes is the
    // largest valid payload and 28 the smallest. A count of 16 in 40 bytes fails because only 12
    // list bytes follow.
    struct Case {
        uint32_t c1, c2;
        size_t len;
        bool valid;
    } cases[] = {{8, 16, 44, true}, {9, 0, 28, false}, {0, 17, 45, false},
                 {0, 16, 40, false}, {1, 0, 28, true}, {0, 0, 27, false}};
    // All cases share one connection. The valid fifth case after three refused ones also shows
    // that a refused answer is taken off the stream completely.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.c1 << " " << c.c2 << " " << c.len);
        sim.fault("info9-raw " + payload(c.c1, c.c2, c.len));
        usbsrv_info info;
        memset(&info, 0xee, sizeof(info));
        CaptureStderr();
        int rc = usbsrv_iface_get_usbsrv_info(fd, &info, true);
        std::string err = GetCapturedStderr();
        if (c.valid) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(info.bus_count1, c.c1);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_NE(err.find("ERR: usb server could not process last command"),
                      std::string::npos);
            EXPECT_EQ(info.bus_count1, 0xeeeeeeeeu); // untouched
        }
    }
}

TEST_F(SimTest, ServerInfoRefused) {
    sim.fault("ack info 2");
    usbsrv_info info;
    CaptureStderr();
    EXPECT_EQ(usbsrv_iface_get_usbsrv_info(fd, &info, true), -1);
    EXPECT_NE(GetCapturedStderr().find("ERR: usb server could not ack device config command"),
              std::string::npos);
}

namespace {
// Reads port configuration and device list on fd.
int readList(int fd, std::vector<usb_device_entry> *list, uint8_t *count) {
    usbsrv_info info;
    // A value of its own for this step, so that a test expecting -1 from the device list does not
    // pass when the port configuration already failed.
    if (usbsrv_iface_get_usbsrv_info(fd, &info, true) != 0) return -2;
    // The port configuration goes along because port texts of the old scheme are checked against
    // its bus lists. The last argument is the server address that every entry is to carry.
    return usbsrv_iface_get_device_list(fd, &info, list, count, 0x0401007f);
}
} // namespace

TEST_F(SimTest, EmptyDeviceList) {
    std::vector<usb_device_entry> list;
    // Not 0 at the start, so the check shows that an empty list does write the count.
    uint8_t count = 99;
    EXPECT_EQ(readList(fd, &list, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(list.empty());
}

TEST_F(SimTest, DeviceEntriesAreFilled) {
    std::string long_name(130, 'n');
    sim.addDevice("2-1.3", 2, 7, 4, "Stick A");
    sim.addDevice("1.2.", 1, 3, 0, long_name, "192.168.1.20");
    sim.addDevice("3", 3, 1, 5, "");
    std::vector<usb_device_entry> list;
    uint8_t count = 0;
    ASSERT_EQ(readList(fd, &list, &count), 0);
    ASSERT_EQ(count, 3);
    ASSERT_EQ(list.size(), 3u);

    const usb_device_entry &a = list[0];
    // "2-1.3" is read as bus 2, the 1 after the dash is passed over, and 3 is the next level. The
    // 0 ends the path.
    EXPECT_EQ(Bytes(a.path, a.path + 3), (Bytes{2, 3, 0}));
    EXPECT_EQ(a.busnum, 2);
    EXPECT_EQ(a.devnum, 7);
    // The server's code 4 becomes the kernel's 5.
    EXPECT_EQ(a.speed, 5u);
    EXPECT_STREQ(a.name, "Stick A");
    EXPECT_EQ(a.owner_ip, 0u);
    EXPECT_EQ(a.server_ip, 0x0401007fu);

    const usb_device_entry &b = list[1];
    EXPECT_EQ(Bytes(b.path, b.path + 3), (Bytes{1, 2, 0}));
    EXPECT_EQ(b.speed, 0u);
    EXPECT_EQ(std::string(b.name), std::string(127, 'n')); // 128 bytes without NUL: 127 kept
    EXPECT_EQ(b.owner_ip, ipv4("192.168.1.20"));

    EXPECT_EQ(list[2].path[0], 3);
    EXPECT_EQ(list[2].path[1], 0);
    // Code 5 has no counterpart and comes out as 0, the kernel's value for an unknown speed.
    EXPECT_EQ(list[2].speed, 0u);
}

TEST_F(SimTest, DeviceListLimit) {
    sim.fillDevices(128);
    std::vector<usb_device_entry> list;
    uint8_t count = 0;
    ASSERT_EQ(readList(fd, &list, &count), 0);
    EXPECT_EQ(count, 128);
    EXPECT_EQ(list.size(), 128u);

    // Adds one to the 128 already there. The list is then refused as a whole instead of being cut
    // at the limit.
    sim.fillDevices(1);
    // Both are emptied so that the checks below see only what the failed call leaves behind.
    list.clear();
    count = 0;
    CaptureStderr();
    EXPECT_EQ(readList(fd, &list, &count), -1);
    EXPECT_NE(GetCapturedStderr().find("ERR: Get too much usb devices from usb server"),
              std::string::npos);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(count, 0);
}

TEST_F(SimTest, BadDeviceEntriesFailTheWholeList) {
    struct Case {
        const char *setup; // fault, or device fields
        bool is_fault;
        const char *message;
    } cases[] = {
        {"entry short", true, "ERR: usb server could not process last command"},
        {"entry unterminated", true, "ERR: usb server could not process last command"},
        {"owner=abc", false, "ERR: Get invalid owner ip from usb server"},
        {"port=1234", false, "ERR: Get invalid port for usb device from usb server"},
        {"port=3-1", false, "ERR: Get invalid port for usb device from usb server"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setup);
        sim.clearFaults();
        sim.clearDevices();
        reconnect();
        // The first device is valid in every case and the fault lies in the second or in the
        // answer, so an empty result shows that no partial list is handed out.
        sim.addDevice("1", 1, 2);
        int second = sim.addDevice("2", 1, 3);
        if (c.is_fault)
            sim.fault(c.setup);
        else
            sim.setDevice(second, c.setup);
        std::vector<usb_device_entry> list;
        // An arbitrary mark that has to survive: on failure the count is not written.
        uint8_t count = 77;
        CaptureStderr();
        EXPECT_EQ(readList(fd, &list, &count), -1);
        std::string err = GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_TRUE(list.empty());
        EXPECT_EQ(count, 77);
    }
}

TEST_F(SimTest, DeviceListRefusedOrCut) {
    sim.fault("ack list 2");
    std::vector<usb_device_entry> list;
    uint8_t count = 0;
    CaptureStderr();
    EXPECT_EQ(readList(fd, &list, &count), -1);
    EXPECT_NE(GetCapturedStderr().find("ERR: usb server could not ack get device list command"),
              std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Port texts and speeds
// ---------------------------------------------------------------------------------------

TEST(UsbsrvPortText, OldScheme) {
    // Bus 1 is known from the first list only and bus 2 from the second only, so the valid cases
    // cover a lookup in each. Bus 3 is in neither and is refused.
    usbsrv_info info{};
    info.bus_count1 = 1;
    info.bus_list1[0] = 1;
    info.bus_count2 = 1;
    info.bus_list2[0] = 2;
    // The first digit names the bus and becomes the first level; what stands between it and the
    // first dot is dropped. Each level is kept in one byte, so 300 becomes 300 - 256 = 44.
    struct Case {
        const char *text;
        int rc;
        Bytes path; // expected bytes (the levels and, when shorter than 5, the end byte)
    } cases[] = {
        {"1-1", 0, {1, 0}},
        {"2-1.3", 0, {2, 3, 0}},
        {"2-1.3.1.2.4", 0, {2, 3, 1, 2, 4}},
        {"1-1.2.3.4.5.6", -1, {}},
        {"1-1.2.3.4.5", 0, {1, 2, 3, 4, 5}},
        {"3-1", -1, {}},
        {"1-12.3", 0, {1, 3, 0}}, // the pass over digits and '-' is unbounded
        {"2-1.300", 0, {2, 44, 0}},
        {"2-1x", -1, {}},
        {"2-1.", 0, {2, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Prefilled with 9, so an end byte that was not written shows up. A path using all five
        // levels has no room for one and ends with the array.
        uint8_t path[5] = {9, 9, 9, 9, 9};
        CaptureStderr();
        EXPECT_EQ(_usbsrv_iface_deviceport_to_userport_old(&info, c.text, path, 5), c.rc);
        std::string err = GetCapturedStderr();
        if (c.rc == 0)
            EXPECT_EQ(Bytes(path, path + c.path.size()), c.path);
        else
            EXPECT_NE(err.find(std::string("WARN: Invalid port ") + c.text + " for usb device"),
                      std::string::npos);
    }
}

TEST(UsbsrvPortText, NewScheme) {
    // A level may have at most three digits, so "1234" is refused while "300" passes and is cut to
    // 44. An empty level counts as 0, hence "1..2" gives 1, 0, 2.
    struct Case {
        const char *text;
        int rc;
        Bytes path;
    } cases[] = {
        {"3", 0, {3, 0}},
        {"1.2.", 0, {1, 2, 0}},
        {"1.2.3.4.5", 0, {1, 2, 3, 4, 5}},
        {"1.2.3.4.5.6", -1, {}},
        {"1234", -1, {}},
        {"300", 0, {44, 0}},
        {"123-1", -1, {}},
        {"", 0, {0}},
        {"1..2", 0, {1, 0, 2, 0}},
        {"1.2..", 0, {1, 2, 0, 0}}, // a level without digits is 0
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t path[5] = {9, 9, 9, 9, 9};
        CaptureStderr();
        // No port configuration is passed: this scheme names all levels in the text itself and
        // needs no bus list.
        EXPECT_EQ(_usbsrv_iface_deviceport_to_userport_new(nullptr, c.text, path, 5), c.rc);
        // The text is not checked, but the capture has to be ended, since gtest allows only one at
        // a time and the next case starts another.
        GetCapturedStderr();
        if (c.rc == 0) {
            EXPECT_EQ(Bytes(path, path + c.path.size()), c.path);
        }
    }
}

TEST(UsbsrvPortText, SchemeIsChosenByTheFirstThreeCharacters) {
    // Through the list: "12-1" has a '-' among its first three characters (old scheme,
    // bus 1 digit), "123-1" does not (new scheme, invalid).
    UsbSrvSim sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    sim.setPortConfig({1}, {2});
    sim.addDevice("12-1.4", 1, 2);
    int fd = usbsrv_iface_connect(sim.ip(), sim.port(), true);
    ASSERT_GE(fd, 0);
    std::vector<usb_device_entry> list;
    uint8_t count = 0;
    ASSERT_EQ(readList(fd, &list, &count), 0);
    ASSERT_EQ(count, 1);
    // From "12-1.4" the first digit gives bus 1, the pass over digits and dash drops "2-1", and 4
    // is the second level.
    EXPECT_EQ(Bytes(list[0].path, list[0].path + 3), (Bytes{1, 4, 0}));
    close(fd);
}

TEST(UsbsrvSpeed, ServerCodesToKernelSpeeds) {
    // The kernel counts low, full and high speed as 1 to 3 and super speed as 5, with 4 for
    // wireless, so only the server's 4 is shifted. The largest 32-bit code shows that unknown
    // values far out of range also give 0.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3},
                                                    {4, 5}, {5, 0}, {0xffffffff, 0}};
    for (auto [code, speed] : cases) EXPECT_EQ(serverSpeedToUsbSpeed(code), speed) << code;
}
