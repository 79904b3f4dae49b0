// The command server: user_cmd_thread run in this process on a fresh test root, driven
// through its local socket with the project's request builders (raw bytes for bad input);
// answers are decoded here from their byte layout.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "conn_fixture.h"
#include "daemon_fixture.h"
#include "daemon/usbremote_conn.h"
#include "daemon/user_cmd.h"
#include "log_capture.h"
#include "main.h"
#include "netns.h"
#include "peer_user.h"
#include "porthauler_iface.h"
#include "process.h"
#include "sys_paths.h"
#include "usbsrv_sim.h"
#include "utils.h"
#include "vhci_standin.h"
#include "wire_bytes.h"

namespace {

// ---------------------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------------------

// Packet ids, from the packet table.
enum : uint16_t {
    ID_PLUG = 0, ID_UNPLUG = 1, ID_SCAN = 2, ID_LIST = 3, ID_STATUS = 4, ID_SCAN_RESP = 5,
    ID_LIST_RESP = 6, ID_PLUG_RESP = 7, ID_ERROR_RESP = 8, ID_STATUS_RESP = 9,
    ID_UNPLUG_RESP = 10, ID_UNPLUG_MULTI = 11,
};

// A loopback address of this test process alone, 127.A.B.host, in the block that the
// simulated server's helpers give this process (A.B from the pid); the tests here pick
// every host number themselves.
uint32_t testAddr(unsigned host) {
    unsigned pid = static_cast<unsigned>(getpid());
    unsigned a = 1 + (pid >> 8) % 250, b = pid & 0xff;
    return htonl((127u << 24) | (a << 16) | (b << 8) | host);
}

std::string addrText(uint32_t ip) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ip, buf, sizeof buf);
    return buf;
}

// A simulated server at the loopback address testAddr(host) of this test.
std::unique_ptr<UsbSrvSim> simAt(unsigned host, uint16_t tcp_port = 0, bool discovery = true) {
    SimOptions o;
    o.addr = addrText(testAddr(host));
    o.tcp_port = tcp_port;
    o.discovery = discovery;
    auto sim = std::make_unique<UsbSrvSim>(o);
    EXPECT_TRUE(sim->ok()) << sim->error();
    return sim;
}

// One answer as it came off the socket, decoded from the byte layout of the packets.
struct Answer {
    uint16_t id = 0xffff;
    std::vector<uint8_t> payload;

    uint16_t u16(size_t off) const { return static_cast<uint16_t>(payload[off] | payload[off + 1] << 8); }
    uint16_t flags() const { return u16(0); }
    std::string text() const { // text answers: the text at 2 up to its NUL
        if (payload.size() <= 2) return "";
        return std::string(reinterpret_cast<const char *>(payload.data() + 2));
    }
    uint16_t count() const { return u16(2); }
    // Record i of a counted answer with records of `size` bytes.
    const uint8_t *record(size_t i, size_t size) const { return payload.data() + 4 + i * size; }
};

// STATUS_RESP records (197 bytes): id 0, ip 2, port 6, state 57, path 187.
struct StatusRecord {
    uint16_t id, port, state;
    uint32_t ip;
    uint8_t path[5];
};
constexpr size_t STATUS_RECORD_SIZE = 197;
StatusRecord statusRecord(const Answer &a, size_t i) {
    const uint8_t *r = a.record(i, STATUS_RECORD_SIZE);
    StatusRecord s{};
    s.id = static_cast<uint16_t>(r[0] | r[1] << 8);
    memcpy(&s.ip, r + 2, 4);
    s.port = static_cast<uint16_t>(r[6] | r[7] << 8);
    s.state = static_cast<uint16_t>(r[57] | r[58] << 8);
    memcpy(s.path, r + 187, 5);
    return s;
}

// A raw packet: header (id, L) and payload.
std::vector<uint8_t> rawPacket(uint16_t id, const std::vector<uint8_t> &payload) {
    return WireBytes().chars(wire::packet(id, std::string(payload.begin(), payload.end()))).b;
}
// The four bytes of an address held in network order.
WireBytes &putIp(WireBytes &w, uint32_t ip) {
    const auto *p = reinterpret_cast<const uint8_t *>(&ip);
    return w.ipv4(p[0], p[1], p[2], p[3]);
}
// PLUG payload with any depth byte and the given path bytes.
std::vector<uint8_t> plugPayload(uint16_t flags, uint32_t ip, uint16_t port, uint32_t reset,
                                 uint8_t depth, const std::vector<uint8_t> &path) {
    WireBytes w;
    w.le16(flags);
    putIp(w, ip).le16(port).le32(reset).u8(depth).bytes(path);
    return w.b;
}

// A user command's end of the socket.
class Client {
public:
    Client() {
        fd_ = iface_pkg_connect();
        timeval tv{20, 0};
        if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { closeNow(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void closeNow() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool sendRaw(const std::vector<uint8_t> &bytes) {
        return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Reads one whole packet; id 0xffff when the socket closed or timed out first.
    Answer recv() {
        Answer a;
        uint8_t head[4];
        if (!readAll(head, 4)) return a;
        uint16_t id, len;
        memcpy(&id, head, 2);
        memcpy(&len, head + 2, 2);
        a.payload.resize(len);
        if (!readAll(a.payload.data(), len)) return Answer{};
        a.id = id;
        return a;
    }
    // True when the server closed this connection (end of stream) within the time-out.
    bool closedByServer() {
        uint8_t b;
        return ::recv(fd_, &b, 1, 0) == 0;
    }
    Answer status() {
        EXPECT_EQ(iface_pkg_send_status(fd_, 0), 0);
        return recv();
    }

private:
    bool readAll(uint8_t *p, size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
};

// The connections in use, from a STATUS answer on `c`: "ip/path" texts. (The server
// serves one client at a time: ask on the client that is open.)
std::set<std::string> inUse(Client &c) {
    Answer a = c.status();
    std::set<std::string> out;
    EXPECT_EQ(a.id, ID_STATUS_RESP);
    for (size_t i = 0; a.id == ID_STATUS_RESP && i < a.count(); i++) {
        StatusRecord r = statusRecord(a, i);
        if (r.state == 0) continue;
        char port[USB_PORT_TEXT_SIZE];
        portToString(r.path, USB_PORT_PATH_MAX, port, sizeof port);
        out.insert(addrText(r.ip) + "/" + port);
    }
    return out;
}
std::set<std::string> inUse() {
    Client c;
    return inUse(c);
}


// ---------------------------------------------------------------------------------------
// Fixture: a fresh test root, the connection slots, the command server thread
// ---------------------------------------------------------------------------------------

// The command server thread, started and stopped as the daemon does it.
class ServerThread {
public:
    // Starts user_cmd_thread and waits until a client can connect (the server sees that
    // probe close again, silently). False when it did not come up in time.
    bool start() {
        tid_ = 0;
        // A socket file left by an earlier server may still accept connections (a child
        // process may hold that socket): only the new server's may answer the probe.
        unlink(sysPath(IFACE_SOCKET_PATH).c_str());
        if (pthread_create(&thread_, nullptr, entry, this) != 0) return false;
        running_ = true;
        return waitFor(
            [] {
                int fd = iface_pkg_connect();
                if (fd < 0) return false;
                close(fd);
                return true;
            },
            10.0);
    }
    // As the daemon stops it: cancel and join. The cancel waits (briefly) until the thread
    // sits in a blocking call: the sanitizer runtime of this compiler can abort on a false
    // report when a thread is cancelled in a write deep inside an answer, and a test that
    // just read its answer would otherwise cancel exactly there.
    void stop() {
        if (!running_) return;
        waitFor([&] { return inWait(); }, 2.0);
        pthread_cancel(thread_);
        join(30.0);
    }
    void cancel() { pthread_cancel(thread_); }
    // Waits (bounded) for the thread to end; true when it did.
    bool join(double timeout_s) {
        if (!running_) return true;
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_sec += static_cast<time_t>(timeout_s);
        if (pthread_timedjoin_np(thread_, nullptr, &ts) != 0) return false;
        running_ = false;
        return true;
    }
    // True while the thread waits for its clients (in select, or in a receive or accept).
    bool inWait() const {
        return inSyscall({SYS_select, SYS_pselect6, SYS_poll, SYS_ppoll, SYS_recvfrom, SYS_accept, SYS_accept4});
    }
    // True while the thread sits in one of the system calls `nrs`.
    bool inSyscall(std::initializer_list<long> nrs) const {
        std::string path = "/proc/self/task/" + std::to_string(tid_.load()) + "/syscall";
        FILE *f = fopen(path.c_str(), "r");
        if (!f) return false;
        long nr = -1;
        int got = fscanf(f, "%ld", &nr);
        fclose(f);
        if (got != 1) return false;
        for (long n : nrs)
            if (n == nr) return true;
        return false;
    }

private:
    static void *entry(void *self) {
        static_cast<ServerThread *>(self)->tid_ = static_cast<pid_t>(syscall(SYS_gettid));
        // The daemon opens the socket itself before it starts the thread.
        int listen_fd = iface_pkg_open();
        if (listen_fd < 0) return nullptr;
        return user_cmd_thread(&listen_fd);
    }
    pthread_t thread_{};
    std::atomic<pid_t> tid_{0};
    bool running_ = false;
};

// A fresh test root with the socket's directory, fresh connection slots and the command
// server serving there. Connections made by a test are closed by the server's cleanup.
class CommandServer : public ConnTest {
protected:
    void SetUp() override {
        ConnTest::SetUp();
        terminate_flag = 0;
        root_ = std::make_unique<VhciTestRoot>();
        ASSERT_EQ(mkdir((root_->path() + "/tmp").c_str(), 0755), 0);
        ASSERT_TRUE(server_.start());
    }
    void TearDown() override {
        server_.stop();
        terminate_flag = 0;
        ConnTest::TearDown();
        root_.reset();
    }

    std::unique_ptr<VhciTestRoot> root_;
    ServerThread server_;
};

// Expects a text answer of kind `id` with `text`.
void expectAnswer(const Answer &a, uint16_t id, const std::string &text, uint16_t flags = 0) {
    EXPECT_EQ(a.id, id);
    EXPECT_EQ(a.flags(), flags);
    EXPECT_EQ(a.text(), text);
}

// ---------------------------------------------------------------------------------------
// Serving loop
// ---------------------------------------------------------------------------------------

TEST_F(CommandServer, StatusOfAnIdleDaemonCarriesAllEightSlots) {
    Client c;
    ASSERT_TRUE(c.ok());
    Answer a = c.status();
    ASSERT_EQ(a.id, ID_STATUS_RESP);
    EXPECT_EQ(a.flags(), 0);
    ASSERT_EQ(a.count(), 8);
    ASSERT_EQ(a.payload.size(), 4 + 8 * STATUS_RECORD_SIZE);
    for (size_t i = 0; i < 8; i++) {
        const uint8_t *r = a.record(i, STATUS_RECORD_SIZE);
        EXPECT_EQ(r[0] | r[1] << 8, static_cast<int>(i + 1));
        for (size_t k = 2; k < STATUS_RECORD_SIZE; k++) ASSERT_EQ(r[k], 0) << "slot " << i;
    }
    // The client stays connected: a second request on it is served too, and with -v the
    // request is named in the log.
    LogCapture log;
    verbose_mode = 1;
    EXPECT_EQ(c.status().id, ID_STATUS_RESP);
    verbose_mode = 0;
    EXPECT_EQ(log.count("INFO: Get pkg STATUS (4)"), 1u);
}

TEST_F(CommandServer, AnswerPacketsSentAsRequestsAreDropped) {
    // One valid packet of each answer kind, by the table's sizes.
    std::vector<std::vector<uint8_t>> answers = {
        rawPacket(ID_SCAN_RESP, {0, 0, 0, 0}),
        rawPacket(ID_LIST_RESP, {0, 0, 0, 0}),
        rawPacket(ID_PLUG_RESP, {0, 0, 0}),
        rawPacket(ID_ERROR_RESP, {0, 0, 'x', 0}),
        rawPacket(ID_STATUS_RESP, {0, 0, 0, 0}),
        rawPacket(ID_UNPLUG_RESP, {0, 0, 0}),
    };
    Client c;
    for (const auto &p : answers) ASSERT_TRUE(c.sendRaw(p));
    // The first thing that comes back is the answer to the request after them.
    Answer a = c.status();
    EXPECT_EQ(a.id, ID_STATUS_RESP);
}

TEST_F(CommandServer, BadRequestsDropTheClientAndTheNextIsServed) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    };
    const uint32_t ip = testAddr(1);
    const Case cases[] = {
        {"id 12", rawPacket(12, {0, 0})},
        {"PLUG of depth 6", rawPacket(ID_PLUG, plugPayload(0, ip, 1, 0, 6, {1, 2, 3, 4, 5, 6}))},
        {"PLUG whose depth passes its payload", rawPacket(ID_PLUG, plugPayload(0, ip, 1, 0, 3, {1}))},
        {"LIST count beyond its entries", rawPacket(ID_LIST, {0, 0, 2, 0, 1, 2, 3, 4, 0, 0})},
        {"SCAN name without its NUL", rawPacket(ID_SCAN, {0, 0, 2, 'l', 'o'})},
        {"UNPLUG of depth 6", rawPacket(ID_UNPLUG, {0, 0, 1, 2, 3, 4, 6, 1, 2, 3, 4, 5})},
        {"STATUS of 4 bytes", rawPacket(ID_STATUS, {0, 0, 0, 0})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Client bad;
        ASSERT_TRUE(bad.sendRaw(c.bytes));
        EXPECT_TRUE(bad.closedByServer());
        EXPECT_TRUE(log.count("Communication error to user! Close connection") > 0);
        Client next;
        EXPECT_EQ(next.status().id, ID_STATUS_RESP);
    }
    EXPECT_TRUE(inUse().empty());
}

// Keeps the server busy for about half a second with a request of `a`: a LIST whose
// server answers its discovery late. What other clients do meanwhile is all in before the
// server turns to them. The LIST answer is read by finishSlowList.
void startSlowList(Client &a, UsbSrvSim &sim) {
    sim.fault("discovery delay:500 valid");
    const usbsrv_addr entry[] = {{sim.ip(), 0}};
    ASSERT_EQ(iface_pkg_send_list(a.fd(), 0, 1, entry), 0);
}
void finishSlowList(Client &a) { EXPECT_EQ(a.recv().id, ID_LIST_RESP); }

TEST_F(CommandServer, ClientThatClosesBeforeItsAnswerFailsTheSendOnly) {
    auto sim = simAt(73);
    ASSERT_TRUE(sim->ok());
    LogCapture log;
    // A holds the server, so B's request and close are both in before B is served.
    Client a;
    ASSERT_EQ(a.status().id, ID_STATUS_RESP);
    startSlowList(a, *sim);
    Client b;
    ASSERT_EQ(iface_pkg_send_status(b.fd(), 0), 0);
    b.closeNow();
    finishSlowList(a);
    a.closeNow();
    ASSERT_TRUE(log.waitFor("Communicationerror to user programm while send status response", 1, 10));
    Client c;
    EXPECT_EQ(c.status().id, ID_STATUS_RESP);
}

// A client that sends nothing, or stops inside a packet, holds nobody: the client behind
// it is served at once, and it is dropped after the time-out.
void stalledClientIsDropped(const std::vector<uint8_t> &sent) {
    LogCapture log;
    auto t0 = std::chrono::steady_clock::now();
    Client stalled;
    ASSERT_TRUE(stalled.ok());
    if (!sent.empty()) {
        ASSERT_TRUE(stalled.sendRaw(sent));
    }
    Client next;
    auto t1 = std::chrono::steady_clock::now();
    Answer a = next.status();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    EXPECT_EQ(a.id, ID_STATUS_RESP);
    EXPECT_LT(waited, 5.0);
    EXPECT_TRUE(stalled.closedByServer());
    double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(held, 8.0);
    EXPECT_LT(held, 15.0);
    EXPECT_TRUE(log.count("Communication error to user! Close connection") > 0);
}

TEST_F(CommandServer, SilentClientIsDroppedAfterTheTimeout) { stalledClientIsDropped({}); }

TEST_F(CommandServer, ClientStoppedInsideAPacketIsDroppedAfterTheTimeout) {
    // A whole header announcing a LIST of one entry, and two of its six entry bytes.
    std::vector<uint8_t> p = rawPacket(ID_LIST, {0, 0, 1, 0, 127, 0, 0, 1, 0, 0});
    p.resize(p.size() - 4);
    stalledClientIsDropped(p);
}

// STATUS requests, `n` of them back to back.
std::vector<uint8_t> pipelinedStatus(int n) {
    std::vector<uint8_t> many;
    for (int i = 0; i < n; i++) {
        std::vector<uint8_t> p = rawPacket(ID_STATUS, {0, 0});
        many.insert(many.end(), p.begin(), p.end());
    }
    return many;
}

// Seconds until a new client's STATUS is answered.
double timedStatus() {
    auto t0 = std::chrono::steady_clock::now();
    Client c;
    EXPECT_EQ(c.status().id, ID_STATUS_RESP);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// STATUS_RESP of the eight slots on the socket: header, flags, count, eight records.
constexpr size_t STATUS_ANSWER_SIZE = 4 + 4 + 8 * STATUS_RECORD_SIZE;

// Bytes waiting in `fd`'s receive queue once the server has stopped writing to it (the
// count holds still for 300 ms); bounded to 5 s.
size_t settledQueue(int fd) {
    int last = -1;
    for (int i = 0; i < 50; i++) {
        int n = 0;
        if (ioctl(fd, FIONREAD, &n) != 0) return 0;
        if (n > 0 && n == last) return static_cast<size_t>(n);
        last = n;
        usleep(300 * 1000);
    }
    return static_cast<size_t>(std::max(last, 0));
}

// True when `lines` occur in `text` in this order, each once.
::testing::AssertionResult linesInOrder(const std::string &text,
                                        const std::vector<std::string> &lines) {
    size_t at = 0;
    for (const std::string &line : lines) {
        size_t found = text.find(line + "\n", at);
        if (found == std::string::npos || text.find(line + "\n", found + 1) != std::string::npos)
            return ::testing::AssertionFailure() << "not once in order: " << line << "\n" << text;
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

// A client that keeps sending requests but never reads the answers holds nobody: the
// answer its socket does not take waits for it alone, and the client behind it is served
// at once. When that answer cannot be delivered, the client is dropped and the answer
// named: once it is not taken 10 s after its first byte, or when the client closes. The
// answer's bytes that reached the client beyond its last whole answer are those the size
// warning names (none so far: the socket takes an answer this small whole or not at all).
TEST_F(CommandServer, ClientThatNeverReadsIsDroppedAndItsLostAnswerNamed) {
    struct Case {
        const char *what;
        bool closes; // the client closes once its answer waits
    } cases[] = {{"not taken within 10 s", false}, {"client closed", true}};
    const std::string close_line = "ERR: Communication error to user! Close connection";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        LogCapture log;
        Client greedy;
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(greedy.sendRaw(pipelinedStatus(1000)));
        EXPECT_LT(timedStatus(), 5.0);
        EXPECT_LT(timedStatus(), 5.0);
        size_t queued = settledQueue(greedy.fd());
        if (k.closes) greedy.closeNow();
        ASSERT_TRUE(log.waitFor(close_line, 1, 20)) << log.text();
        double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!k.closes) {
            EXPECT_GT(held, 8.0);
            EXPECT_LT(held, 15.0);
            EXPECT_EQ(settledQueue(greedy.fd()), queued); // nothing more went out
        }
        size_t part = queued % STATUS_ANSWER_SIZE;
        std::vector<std::string> lines;
        if (k.closes) lines.push_back("ERR: " + std::string(strerror(EPIPE)));
        if (part > 0)
            lines.push_back("WARN: Pkg size is " + std::to_string(STATUS_ANSWER_SIZE) +
                            " but send only " + std::to_string(part) + " bytes");
        lines.push_back("ERR: Communicationerror to user programm while send status response");
        lines.push_back(close_line);
        EXPECT_TRUE(linesInOrder(log.text(), lines));
        EXPECT_EQ(log.count("Pkg size is"), part > 0 ? 1u : 0u) << log.text();
    }
}

// A client that pipelines many requests and reads in bursts gets every answer whole and
// in order, while another user's request is answered between its bursts: the server
// never waits for the slow reader, and reads no request of it while an answer waits.
TEST_F(CommandServer, SlowReaderGetsEveryAnswerWholeAndHoldsNobody) {
    constexpr int kRequests = 400;
    Client slow;
    ASSERT_TRUE(slow.sendRaw(pipelinedStatus(kRequests)));
    double longest = 0;
    int answers = 0;
    for (int pause = 0; pause < 2; pause++) {
        // The slow reader reads nothing for 5 s; meanwhile three others ask.
        for (int i = 0; i < 3; i++) {
            longest = std::max(longest, timedStatus());
            usleep(1500 * 1000);
        }
        // Then it reads 64 kB.
        for (size_t got = 0; got < 64 * 1024;) {
            Answer a = slow.recv();
            ASSERT_EQ(a.id, ID_STATUS_RESP) << "answer " << answers;
            ASSERT_EQ(a.count(), 8);
            answers++;
            got += 4 + a.payload.size();
        }
    }
    while (answers < kRequests) {
        Answer a = slow.recv();
        ASSERT_EQ(a.id, ID_STATUS_RESP) << "answer " << answers;
        ASSERT_EQ(a.count(), 8);
        answers++;
    }
    EXPECT_LT(longest, 3.0);
    // Nothing more came: one answer for each request.
    pollfd p{slow.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 500), 0);
}

// A client socket connected to the server without waiting on a full listen backlog:
// retried until `deadline`. -1 when it could not connect by then.
int connectBy(std::chrono::steady_clock::time_point deadline) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sysPath(IFACE_SOCKET_PATH).c_str());
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return fd;
        close(fd);
        usleep(5000);
    }
    return -1;
}

// True when the server closed `fd` (end of stream) within `ms`.
bool closedWithin(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    uint8_t b;
    return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

// 200 clients that send nothing and one that trickles a long LIST hold nobody: another
// request is answered at once; the server holds at most 32 clients of one user, dropping
// the longest-idle ones; the trickler is dropped once its packet is not whole 10 s after
// its first byte.
TEST_F(CommandServer, IdleCrowdAndATricklerHoldNobody) {
    LogCapture log;
    constexpr int kIdle = 200, kHeld = static_cast<int>(USER_CMD_CLIENTS_PER_UID);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<int> idle;
    for (int i = 0; i < kIdle; i++) {
        int fd = connectBy(deadline);
        ASSERT_GE(fd, 0) << "idle client " << i << " could not connect";
        idle.push_back(fd);
        usleep(1000); // a distinct moment for each, so the idlest is plain
    }
    // A LIST announcing its largest length, of which one byte comes every 500 ms.
    Client trickler;
    ASSERT_TRUE(trickler.sendRaw(WireBytes().le16(ID_LIST).le16(29404).b));
    auto trickleStart = std::chrono::steady_clock::now();

    Client other;
    auto t0 = std::chrono::steady_clock::now();
    Answer a = other.status();
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(a.id, ID_STATUS_RESP);
    EXPECT_LT(waited, 5.0);

    // 202 clients of this user came: the 170 longest idle were dropped, the others are
    // still held.
    const int dropped = kIdle + 2 - kHeld;
    int closedEarly = 0, closedLate = 0;
    for (int i = 0; i < kIdle; i++) {
        bool closed = closedWithin(idle[i], i < dropped ? 2000 : 0);
        (i < dropped ? closedEarly : closedLate) += closed;
    }
    EXPECT_EQ(closedEarly, dropped);
    EXPECT_EQ(closedLate, 0);

    bool gone = false;
    for (int i = 0; i < 40 && !gone; i++) {
        uint8_t byte = 0;
        if (send(trickler.fd(), &byte, 1, MSG_NOSIGNAL) != 1) break;
        gone = closedWithin(trickler.fd(), 500);
    }
    double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - trickleStart).count();
    EXPECT_TRUE(gone || closedWithin(trickler.fd(), 2000)) << "the trickler is still held";
    EXPECT_LT(held, 15.0);
    EXPECT_GE(log.count("ERR: Communication error to user! Close connection"), 1u);
    for (int fd : idle) close(fd);
    EXPECT_EQ(Client().status().id, ID_STATUS_RESP);
}

// A loop of clients that connect, send one byte and close logs a bounded number of
// lines: the user's burst, then a few each second; one line tells how many were left out.
TEST_F(CommandServer, FailingClientsInALoopDoNotFloodTheLog) {
    LogCapture log;
    constexpr int kClients = 300;
    auto t0 = std::chrono::steady_clock::now();
    auto deadline = t0 + std::chrono::seconds(20);
    for (int i = 0; i < kClients && std::chrono::steady_clock::now() < deadline; i++) {
        int fd = connectBy(deadline);
        ASSERT_GE(fd, 0);
        uint8_t byte = 4;
        EXPECT_EQ(send(fd, &byte, 1, MSG_NOSIGNAL), 1);
        close(fd);
    }
    // The server has seen them all once it answers the next client.
    EXPECT_EQ(Client().status().id, ID_STATUS_RESP);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(log.waitFor("more failure messages left out within one second for uid 0", 1, 5))
        << log.text();
    EXPECT_GE(log.count("ERR: Communication error to user! Close connection\n"), 1u);
    size_t seconds = static_cast<size_t>(took) + 3;
    EXPECT_LE(log.count("ERR: "), 50 + 5 * seconds) << "in " << took << " s";
}

// The sum of the counts that the summary lines for `uid` in `log` tell.
unsigned leftOutTold(const std::string &log, uint32_t uid) {
    const std::string tail = " more failure messages left out within one second for uid " +
                             std::to_string(uid) + "\n";
    unsigned sum = 0;
    for (size_t at = log.find(tail); at != std::string::npos; at = log.find(tail, at + 1)) {
        size_t begin = log.rfind("WARN: ", at);
        if (begin != std::string::npos)
            sum += static_cast<unsigned>(std::stoul(log.substr(begin + 6)));
    }
    return sum;
}

// One request is bounded by the budget too: a LIST of 300 servers that refuse, two lines
// each, writes the user's burst (and what a second refills meanwhile), and every line it
// does not write is told by the summary. The budget is not overdrawn by it: the user's
// next refusal a second later is written.
TEST_F(CommandServer, OneLongRequestIsCutAtTheBurst) {
    constexpr size_t kServers = 300;
    std::vector<std::unique_ptr<RefusingPort>> ports;
    std::vector<usbsrv_addr> addrs;
    for (size_t i = 0; i < kServers; i++) {
        ports.push_back(std::make_unique<RefusingPort>(testAddr(90)));
        ASSERT_NE(ports.back()->port(), 0);
        addrs.push_back({testAddr(90), ports.back()->port()});
    }
    LogCapture log;
    Client c;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(iface_pkg_send_list(c.fd(), 0, kServers, addrs.data()), 0);
    for (size_t i = 0; i < kServers; i++)
        ASSERT_EQ(c.recv().id, ID_ERROR_RESP) << "answer " << i;
    ASSERT_EQ(c.recv().id, ID_LIST_RESP);
    double took = secondsSince(t0);
    EXPECT_TRUE(log.waitFor("more failure messages left out within one second for uid 0", 1, 5));
    std::string text = log.text();
    size_t written = log.count("ERR: Could not connect to usb server\n") +
                     log.count("ERR: Could not reach usb server ");
    EXPECT_LE(written, 50 + 5 * (static_cast<size_t>(took) + 1)) << "in " << took << " s";
    EXPECT_EQ(written + leftOutTold(text, 0), 2 * kServers);

    usleep(1000 * 1000); // a second refills five lines
    ASSERT_EQ(iface_pkg_send_plug(c.fd(), 0, testAddr(90), ports[0]->port(), 0, nullptr, 0), 0);
    expectAnswer(c.recv(), ID_ERROR_RESP, "Internal error: Invalid port size");
    EXPECT_TRUE(log.waitFor("ERR: Internal error: Invalid port size\n", 1, 2)) << log.text();
}

// ---------------------------------------------------------------------------------------
// Limits per local user
// ---------------------------------------------------------------------------------------

// Held clients for the limit rule: `counts` clients of each uid, in this order, each one
// millisecond less idle than the one before; then the client at `idlest` made the idlest.
std::vector<user_cmd_held_client> heldClients(const std::vector<std::pair<uint32_t, int>> &counts,
                                              long idlest = -1) {
    auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<user_cmd_held_client> held;
    for (const auto &[uid, n] : counts)
        for (int i = 0; i < n; i++) {
            t += std::chrono::milliseconds(1);
            held.push_back({uid, t});
        }
    if (idlest >= 0) held[static_cast<size_t>(idlest)].active -= std::chrono::hours(1);
    return held;
}

TEST(ClientLimits, WhoMakesRoomForANewClient) {
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, int>> counts;
        long idlest; // made the idlest of all, -1: none
        uint32_t uid; // of the new client
        long drop;    // expected index, -1: none
    };
    const Case cases[] = {
        {"room for the uid", {{1, 31}, {2, 10}}, -1, 1, -1},
        {"the uid at its share loses its own idlest", {{2, 10}, {1, 32}}, 15, 1, 15},
        {"...also when another uid's is idler", {{2, 10}, {1, 32}}, 3, 1, 10},
        {"another uid at its share costs the newcomer nothing", {{1, 32}}, -1, 2, -1},
        {"127 held: room", {{1, 32}, {2, 32}, {3, 32}, {4, 31}}, -1, 5, -1},
        {"128 held: the uid holding the most loses", {{1, 31}, {2, 32}, {3, 32}, {4, 32}, {5, 1}},
         0, 6, 31},
        {"...of several, the one with the idlest client", {{1, 32}, {2, 32}, {3, 32}, {4, 32}},
         70, 0, 70},
        {"at the total too, a uid at its share loses its own", {{1, 32}, {2, 31}, {3, 31}, {4, 31}, {5, 3}}, -1,
         1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<user_cmd_held_client> held = heldClients(k.counts, k.idlest);
        EXPECT_EQ(user_cmd_client_to_drop(held, k.uid), k.drop);
    }
}

// The turn order over a run of turns: each step gives the clients with work waiting then
// (uid, serial) and the one whose turn it must be.
TEST(Turns, WhoseTurnIsNext) {
    using W = user_cmd_waiting_client;
    struct Step {
        std::vector<W> waiting;
        long expected; // index in waiting, -1: nobody
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
    };
    const std::vector<W> two_users = {{65534, 1}, {0, 2}};
    const Case cases[] = {
        {"nobody waits", {{{}, -1}}},
        {"one client keeps every turn", {{{{7, 3}}, 0}, {{{7, 3}}, 0}}},
        {"users alternate, the lowest uid first",
         {{two_users, 1}, {two_users, 0}, {two_users, 1}, {two_users, 0}}},
        {"a newcomer's first turn comes after the current user's",
         {{{{65534, 1}}, 0}, {{{65534, 1}, {0, 2}}, 1}, {{{65534, 1}, {0, 2}}, 0}}},
        {"a user's many clients take one turn among the other users'",
         {{{{5, 1}, {5, 2}, {5, 3}, {9, 4}}, 0},
          {{{5, 1}, {5, 2}, {5, 3}, {9, 4}}, 3},
          {{{5, 1}, {5, 2}, {5, 3}, {9, 4}}, 1},
          {{{5, 1}, {5, 2}, {5, 3}, {9, 4}}, 3},
          {{{5, 1}, {5, 2}, {5, 3}, {9, 4}}, 2},
          {{{5, 1}, {5, 2}, {5, 3}, {9, 4}}, 3},
          {{{5, 1}, {5, 2}, {5, 3}, {9, 4}}, 0}}},
        {"three users in uid order, round again",
         {{{{30, 1}, {10, 2}, {20, 3}}, 1},
          {{{30, 1}, {10, 2}, {20, 3}}, 2},
          {{{30, 1}, {10, 2}, {20, 3}}, 0},
          {{{30, 1}, {10, 2}, {20, 3}}, 1}}},
        {"a user without work is passed over",
         {{{{1, 1}, {2, 2}, {3, 3}}, 0}, {{{1, 1}, {3, 3}}, 1}, {{{1, 1}, {2, 2}, {3, 3}}, 0}}},
        {"within a user, the client after the last served, also after it finished",
         {{{{4, 10}, {4, 20}}, 0}, {{{4, 20}, {4, 30}}, 0}, {{{4, 10}, {4, 20}, {4, 30}}, 2},
          {{{4, 10}, {4, 20}, {4, 30}}, 0}}},
        {"a user whose work all finished starts again at its first client",
         {{{{4, 10}, {4, 20}}, 0}, {{{4, 10}, {4, 20}}, 1}, {{{8, 1}}, 0},
          {{{4, 10}, {4, 20}}, 0}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        user_cmd_turn_order order;
        for (size_t i = 0; i < k.steps.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(user_cmd_next_turn(k.steps[i].waiting, order), k.steps[i].expected);
        }
    }
}

// Another user's crowd of clients costs this user nothing: it keeps its (idlest) client,
// and the crowd's own longest-idle clients make room beyond its share.
TEST_F(CommandServer, AnotherUsersCrowdDropsOnlyItsOwnClients) {
    if (!canActAsOtherUser()) GTEST_SKIP() << "needs root to connect as another user";
    const std::string path = sysPath(IFACE_SOCKET_PATH);
    openPathToOtherUsers(path);
    Client mine;
    ASSERT_EQ(mine.status().id, ID_STATUS_RESP);
    constexpr int kCrowd = 140;
    std::vector<int> crowd = connectAsUser(path, NOBODY_UID, kCrowd, 1000);
    ASSERT_EQ(crowd.size(), static_cast<size_t>(kCrowd));
    EXPECT_EQ(mine.status().id, ID_STATUS_RESP) << "this user's client was dropped";
    const int dropped = kCrowd - static_cast<int>(USER_CMD_CLIENTS_PER_UID);
    int closedEarly = 0, closedLate = 0;
    for (int i = 0; i < kCrowd; i++)
        (i < dropped ? closedEarly : closedLate) += closedWithin(crowd[i], i < dropped ? 2000 : 0);
    EXPECT_EQ(closedEarly, dropped);
    EXPECT_EQ(closedLate, 0);
    for (int fd : crowd) close(fd);
}

// The log budget is per user: a user's burst of ten refused requests is logged in full,
// also while another user fails in a loop, whose own lines stay few.
TEST_F(CommandServer, AnotherUsersFailingLoopHidesNoneOfThisUsersRefusals) {
    if (!canActAsOtherUser()) GTEST_SKIP() << "needs root to connect as another user";
    auto sim = simAt(75);
    ASSERT_TRUE(sim->ok());
    const std::string path = sysPath(IFACE_SOCKET_PATH);
    openPathToOtherUsers(path);
    LogCapture log;
    ProcessAsUser flood(NOBODY_UID, [&] { return failInALoop(path, 4); });
    ASSERT_TRUE(flood.started());
    usleep(1500 * 1000); // the flood has used up its burst
    const uint8_t missing[] = {9};
    const std::string refusal = "ERR: Usb device not found at usb server";
    Client c;
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(iface_pkg_send_plug(c.fd(), IFACE_PKG_FLAG_BLOCK, sim->ip(), sim->port(), 1,
                                      missing, 0), 0);
        expectAnswer(c.recv(), ID_ERROR_RESP, "Usb device not found at usb server");
    }
    EXPECT_EQ(flood.wait(20), 0);
    EXPECT_TRUE(log.waitFor("left out within one second for uid 65534", 1, 5));
    EXPECT_EQ(log.count(refusal), 10u) << log.text();
    EXPECT_EQ(log.count("left out within one second for uid 0"), 0u);
    // The flood's lines: its burst and a few each second of its 4 s.
    EXPECT_LE(log.count("ERR: Communication error to user! Close connection"), 50u + 5 * 6);
}

TEST_F(CommandServer, TwoHeaderBytesDropTheClient) {
    LogCapture log;
    Client stalled;
    ASSERT_TRUE(stalled.sendRaw({4, 0}));
    // Dropped at once or after the time-out, never held for longer.
    EXPECT_TRUE(stalled.closedByServer());
    EXPECT_TRUE(log.count("Communication error to user! Close connection") > 0);
    Client next;
    EXPECT_EQ(next.status().id, ID_STATUS_RESP);
}

TEST_F(CommandServer, TerminateFlagEndsTheServerAfterTheCurrentRequest) {
    const uint32_t ip = testAddr(1);
    RefusingPort nowhere(ip);
    const uint8_t path[] = {3};
    ASSERT_EQ(usbremote_conn_new(ip, nowhere.port(), path, 1, 0), 0);
    ASSERT_EQ(inUse().size(), 1u);

    Client c;
    ASSERT_EQ(c.status().id, ID_STATUS_RESP);
    ASSERT_TRUE(waitFor([&] { return server_.inWait(); }, 10.0)); // waiting for c's next packet
    terminate_flag = 1;
    Answer a = c.status();
    EXPECT_EQ(a.id, ID_STATUS_RESP); // the request in progress is still answered
    EXPECT_TRUE(c.closedByServer());
    ASSERT_TRUE(server_.join(30.0)) << "the server did not end by itself";
    // Every connection was closed, and the listening socket.
    std::vector<usbremote_conn_info> snap;
    uint16_t n = 0;
    ASSERT_EQ(usbremote_conn_status(&snap, &n), 0);
    for (const auto &r : snap) EXPECT_EQ(r.state, 0);
    // The socket file stays behind (the next daemon replaces it), but nobody listens.
    struct stat st;
    EXPECT_EQ(stat(sysPath(IFACE_SOCKET_PATH).c_str(), &st), 0);
    EXPECT_LT(iface_pkg_connect(), 0);
}

TEST_F(CommandServer, CancelledWhileServingAClientClosesEverything) {
    const uint32_t ip = testAddr(1);
    RefusingPort nowhere(ip);
    const uint8_t path[] = {4};
    ASSERT_EQ(usbremote_conn_new(ip, nowhere.port(), path, 1, 0), 0);
    Client c;
    ASSERT_EQ(c.status().id, ID_STATUS_RESP); // the server waits for c's next packet
    // Two more clients held: one idle, one inside a packet.
    Client idle, partial;
    ASSERT_TRUE(partial.sendRaw({ID_STATUS, 0}));
    ASSERT_EQ(c.status().id, ID_STATUS_RESP); // both accepted by now
    ASSERT_TRUE(waitFor([&] { return server_.inWait(); }, 10.0));
    server_.cancel();
    ASSERT_TRUE(server_.join(30.0));
    EXPECT_TRUE(c.closedByServer());
    EXPECT_TRUE(idle.closedByServer());
    EXPECT_TRUE(partial.closedByServer());
    std::vector<usbremote_conn_info> snap;
    uint16_t n = 0;
    ASSERT_EQ(usbremote_conn_status(&snap, &n), 0);
    for (const auto &r : snap) EXPECT_EQ(r.state, 0);
    EXPECT_LT(iface_pkg_connect(), 0);
}

TEST_F(CommandServer, ServesTheListeningSocketItIsGivenAndCreatesNoFile) {
    server_.stop();
    // The thread creates nothing itself (the daemon opens the socket before any thread
    // runs): given a socket bound elsewhere, nothing appears at the socket path.
    ASSERT_EQ(unlink(sysPath(IFACE_SOCKET_PATH).c_str()), 0);
    const std::string elsewhere = root_->path() + "/elsewhere.socket";
    int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listen_fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(elsewhere.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, elsewhere.c_str(), elsewhere.size() + 1);
    ASSERT_EQ(bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listen_fd, 5), 0);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, user_cmd_thread, &listen_fd), 0);

    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    timeval tv{20, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const std::vector<uint8_t> status = rawPacket(ID_STATUS, {0, 0});
    ASSERT_EQ(write(client, status.data(), status.size()), static_cast<ssize_t>(status.size()));
    uint8_t head[4] = {};
    EXPECT_EQ(recv(client, head, sizeof head, MSG_WAITALL), 4);
    EXPECT_EQ(head[0] | head[1] << 8, ID_STATUS_RESP);
    close(client);

    struct stat st;
    EXPECT_NE(lstat(sysPath(IFACE_SOCKET_PATH).c_str(), &st), 0) << "the thread made the path";
    pthread_cancel(t);
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += 30;
    ASSERT_EQ(pthread_timedjoin_np(t, nullptr, &ts), 0);
    EXPECT_EQ(fcntl(listen_fd, F_GETFD), -1) << "the thread closes the socket it was given";
}

// ---------------------------------------------------------------------------------------
// PLUG without a server's answer
// ---------------------------------------------------------------------------------------

TEST_F(CommandServer, PlugRefusesResetTimesNoCommandSends) {
    const uint32_t ip = testAddr(1);
    RefusingPort nowhere(ip);
    const uint8_t path[] = {1};
    struct Case {
        uint32_t reset_ms;
        const char *text;
    };
    // Accepted times get as far as the device check at the (unreachable) server.
    const Case cases[] = {
        {1, "Invalid power reset time"},      {999, "Invalid power reset time"},
        {60001, "Invalid power reset time"},  {70000, "Invalid power reset time"},
        {0xffffffff, "Invalid power reset time"},
        {0, "Could not connect to usb server"}, {1000, "Could not connect to usb server"},
        {60000, "Could not connect to usb server"},
    };
    Client c;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.reset_ms);
        LogCapture log;
        ASSERT_EQ(iface_pkg_send_plug(c.fd(), 0, ip, nowhere.port(), 1, path, k.reset_ms), 0);
        expectAnswer(c.recv(), ID_ERROR_RESP, k.text);
        EXPECT_TRUE(log.count(std::string("ERR: ") + k.text) > 0);
    }
    EXPECT_TRUE(inUse(c).empty());
}

TEST_F(CommandServer, PlugOfDepthZeroIsRefused) {
    const uint32_t ip = testAddr(1);
    RefusingPort nowhere(ip);
    Client c;
    ASSERT_EQ(iface_pkg_send_plug(c.fd(), 0, ip, nowhere.port(), 0, nullptr, 0), 0);
    expectAnswer(c.recv(), ID_ERROR_RESP, "Internal error: Invalid port size");
    EXPECT_TRUE(inUse(c).empty());
}

TEST_F(CommandServer, PlugWithALevelZeroWithinItsDepthIsRefusedOnReceipt) {
    // Such a path names no device: a connection made for it could never plug. Nothing is
    // asked of the server first, not even its port.
    auto sim = simAt(27);
    ASSERT_TRUE(sim->ok());
    const std::vector<uint8_t> paths[] = {{}, {0}, {1, 0}, {0, 2}, {1, 2, 0, 4, 5}};
    Client c;
    for (const auto &path : paths) {
        SCOPED_TRACE(testing::PrintToString(path));
        LogCapture log;
        ASSERT_TRUE(c.sendRaw(rawPacket(
            ID_PLUG, plugPayload(0, sim->ip(), 0, 0, static_cast<uint8_t>(path.size()), path))));
        expectAnswer(c.recv(), ID_ERROR_RESP, "Internal error: Invalid port size");
        EXPECT_EQ(log.count("ERR: "), 1u); // the refusal alone
        EXPECT_EQ(log.count("ERR: Internal error: Invalid port size"), 1u);
        EXPECT_TRUE(inUse(c).empty());
    }
    EXPECT_TRUE(sim->logLines("DISCOVERY").empty());
    EXPECT_TRUE(sim->logLines("CONNECT").empty());
}

TEST_F(CommandServer, PlugOfAnExistingConnectionIsRefusedBeforeTheDeviceCheck) {
    const uint32_t ip = testAddr(1), other = testAddr(2);
    RefusingPort nowhere(ip);
    const uint8_t p12[] = {1, 2};
    ASSERT_EQ(usbremote_conn_new(ip, nowhere.port(), p12, 2, 0), 0);
    struct Case {
        uint32_t ip;
        std::vector<uint8_t> path;
        const char *text;
    };
    // Not a duplicate: the request goes on to the device check, which cannot reach the
    // server.
    const Case cases[] = {
        {ip, {1, 2}, "Usb device is already localy connected"},
        {ip, {1}, "Could not connect to usb server"},
        {ip, {1, 2, 3}, "Could not connect to usb server"},
        {ip, {2, 1}, "Could not connect to usb server"},
        {other, {1, 2}, "Could not connect to usb server"},
    };
    Client c;
    for (const Case &k : cases) {
        SCOPED_TRACE(addrText(k.ip) + " depth " + std::to_string(k.path.size()));
        ASSERT_EQ(iface_pkg_send_plug(c.fd(), 0, k.ip, nowhere.port(),
                                      static_cast<uint8_t>(k.path.size()), k.path.data(), 0),
                  0);
        expectAnswer(c.recv(), ID_ERROR_RESP, k.text);
    }
    // A closed connection leaves its address and path in its slot: no duplicate either.
    ASSERT_EQ(usbremote_conn_close(ip, p12, 2, 0), 0);
    ASSERT_EQ(iface_pkg_send_plug(c.fd(), 0, ip, nowhere.port(), 2, p12, 0), 0);
    expectAnswer(c.recv(), ID_ERROR_RESP, "Could not connect to usb server");
}

// ---------------------------------------------------------------------------------------
// UNPLUG and UNPLUG_MULTI
// ---------------------------------------------------------------------------------------

TEST_F(CommandServer, UnplugClosesOneConnectionByAddressAndPath) {
    const uint32_t ip = testAddr(1);
    RefusingPort nowhere(ip);
    const uint8_t path[] = {2, 7};
    ASSERT_EQ(usbremote_conn_new(ip, nowhere.port(), path, 2, 0), 0);
    auto unplug = [&](uint32_t addr, std::vector<uint8_t> p) {
        WireBytes w;
        w.le16(0);
        putIp(w, addr).u8(static_cast<unsigned>(p.size())).bytes(p);
        return rawPacket(ID_UNPLUG, w.b);
    };
    Client c;
    ASSERT_TRUE(c.sendRaw(unplug(ip, {2})));
    expectAnswer(c.recv(), ID_ERROR_RESP, "Could not unplug device");
    ASSERT_TRUE(c.sendRaw(unplug(ip, {2, 7})));
    expectAnswer(c.recv(), ID_UNPLUG_RESP, "");
    EXPECT_TRUE(inUse(c).empty());
    ASSERT_TRUE(c.sendRaw(unplug(ip, {2, 7})));
    expectAnswer(c.recv(), ID_ERROR_RESP, "Thread was not used");
}

// One connection to be made before an UNPLUG_MULTI case, at a server that refuses every
// connection (the connection keeps retrying and stays in use).
struct UnplugConn {
    unsigned host; // testAddr(host)
    std::vector<uint8_t> path;
};
// One UNPLUG_MULTI request and what it must close, as "host/port text" with host the
// testAddr number ("1/1.2").
struct UnplugCase {
    std::string host, port;
    std::set<std::string> closed;
    std::string text;
};

// Makes the connections, sends each case's request, and compares the connections left in
// use and the answer text; the connections are made anew for every case.
void runUnplugCases(const std::vector<UnplugConn> &conns, const std::vector<UnplugCase> &cases) {
    std::vector<std::unique_ptr<RefusingPort>> ports(256);
    auto name = [](unsigned host, const std::string &port) {
        return addrText(testAddr(host)) + "/" + port;
    };
    for (const UnplugCase &k : cases) {
        SCOPED_TRACE("host pattern '" + k.host + "' port pattern '" + k.port + "'");
        for (const UnplugConn &cn : conns) {
            if (!ports[cn.host]) ports[cn.host] = std::make_unique<RefusingPort>(testAddr(cn.host));
            ASSERT_EQ(usbremote_conn_new(testAddr(cn.host), ports[cn.host]->port(),
                                         cn.path.data(), static_cast<uint8_t>(cn.path.size()),
                                         0),
                      0);
        }
        LogCapture log;
        Client cl;
        std::set<std::string> before = inUse(cl);
        ASSERT_EQ(before.size(), conns.size());
        ASSERT_EQ(iface_pkg_send_unplug_multi(cl.fd(), 0, k.host.c_str(), k.port.c_str(), 0), 0);
        expectAnswer(cl.recv(), ID_UNPLUG_RESP, k.text);
        EXPECT_TRUE(log.count("INFO: " + k.text) > 0);
        std::set<std::string> expected = before;
        for (const std::string &c : k.closed) {
            size_t slash = c.find('/');
            EXPECT_EQ(expected.erase(name(std::stoul(c.substr(0, slash)), c.substr(slash + 1))),
                      1u)
                << c;
        }
        EXPECT_EQ(inUse(cl), expected);
        usbremote_conn_close_all(nullptr);
    }
}

// A plain host text is the whole address: 127.A.B.1 does not reach 127.A.B.12, while the
// pattern 127.A.B.1* does.
TEST_F(CommandServer, UnplugMultiHostPatterns) {
    const std::string t1 = addrText(testAddr(1));
    const std::string net = t1.substr(0, t1.size() - 1); // "127.A.B."
    const std::vector<UnplugConn> conns = {{1, {1}}, {1, {2}}, {12, {1}}};
    runUnplugCases(conns, {
        {"*", "*", {"1/1", "1/2", "12/1"}, "Unplug 3 connections successfully"},
        {t1, "*", {"1/1", "1/2"}, "Unplug 2 connections successfully"},
        {t1 + "*", "*", {"1/1", "1/2", "12/1"}, "Unplug 3 connections successfully"},
        {t1 + "+", "2", {"1/2"}, "Unplug 1 connections successfully"},
        {net, "*", {}, "No connections for unplug found"},
        {net + "*", "1", {"1/1", "12/1"}, "Unplug 2 connections successfully"},
    });
}

// A plain port text is whole levels: 1 reaches 1 and the devices behind hub port 1 (1.2),
// not port 10, while the pattern 1* reaches 10 as well.
TEST_F(CommandServer, UnplugMultiPortPatterns) {
    const std::vector<UnplugConn> conns = {{1, {1}}, {1, {1, 2}}, {1, {10}}, {1, {2}}};
    runUnplugCases(conns, {
        {"*", "1", {"1/1", "1/1.2"}, "Unplug 2 connections successfully"},
        {"*", "1*", {"1/1", "1/1.2", "1/10"}, "Unplug 3 connections successfully"},
        {"*", "1.2", {"1/1.2"}, "Unplug 1 connections successfully"},
        {"*", "1.", {}, "No connections for unplug found"},
        {"*", "3", {}, "No connections for unplug found"},
    });
}

// A five-level path of three-digit levels is matched on its whole port text.
TEST_F(CommandServer, UnplugMultiFiveLevelPath) {
    const std::vector<UnplugConn> conns = {{1, {100, 200, 255, 101, 102}}, {1, {100}}};
    const std::string deep = "1/100.200.255.101.102";
    runUnplugCases(conns, {
        {"*", "100.200.255.101.102", {deep}, "Unplug 1 connections successfully"},
        {"*", "100.200.255.101.10", {}, "No connections for unplug found"},
        {"*", "100.200.255.101.10*", {deep}, "Unplug 1 connections successfully"},
        {"*", "100.200", {deep}, "Unplug 1 connections successfully"},
    });
}

TEST_F(CommandServer, UnplugMultiWithNothingInUse) {
    Client c;
    ASSERT_EQ(iface_pkg_send_unplug_multi(c.fd(), 0, "*", "*", 5000), 0);
    expectAnswer(c.recv(), ID_UNPLUG_RESP, "No connections for unplug found");
}

TEST_F(CommandServer, UnplugMultiRefusesResetTimesNoCommandSends) {
    const uint32_t ip = testAddr(1);
    RefusingPort nowhere(ip);
    const uint8_t path[] = {1};
    ASSERT_EQ(usbremote_conn_new(ip, nowhere.port(), path, 1, 0), 0);
    Client c;
    for (uint32_t ms : {70000u, 60001u, 999u, 1u}) {
        SCOPED_TRACE(ms);
        ASSERT_EQ(iface_pkg_send_unplug_multi(c.fd(), 0, "*", "*", ms), 0);
        expectAnswer(c.recv(), ID_ERROR_RESP, "Invalid power reset time");
    }
    EXPECT_EQ(inUse(c).size(), 1u); // nothing was closed
    // A connection that never reached the attach gets no power reset.
    ASSERT_EQ(iface_pkg_send_unplug_multi(c.fd(), 0, "*", "*", 60000), 0);
    expectAnswer(c.recv(), ID_UNPLUG_RESP, "Unplug 1 connections successfully");
}

TEST_F(CommandServer, UnplugMultiPatternFieldsAreReadOnlyWithinThemselves) {
    const uint32_t ip = testAddr(1);
    RefusingPort nowhere(ip);
    const uint8_t path[] = {1};
    ASSERT_EQ(usbremote_conn_new(ip, nowhere.port(), path, 1, 0), 0);
    // Raw UNPLUG_MULTI: host field "*" with other bytes after its NUL, port field "1".
    WireBytes w;
    w.le16(0).le32(0).chars("*").u8(0).chars("xxxxxxxxxxxxx").u8(0).field("1", 20);
    Client c;
    ASSERT_TRUE(c.sendRaw(rawPacket(ID_UNPLUG_MULTI, w.b)));
    expectAnswer(c.recv(), ID_UNPLUG_RESP, "Unplug 1 connections successfully");
}


// ---------------------------------------------------------------------------------------
// Against simulated USB servers
// ---------------------------------------------------------------------------------------

// LIST_RESP records (147 bytes): path 0, name 15, server_ip 143.
struct DeviceRecord {
    std::vector<uint8_t> path;
    std::string name;
    uint32_t server_ip;
};
constexpr size_t DEVICE_RECORD_SIZE = 147;
std::vector<DeviceRecord> deviceRecords(const Answer &a) {
    std::vector<DeviceRecord> out;
    for (size_t i = 0; i < a.count() && 4 + (i + 1) * DEVICE_RECORD_SIZE <= a.payload.size(); i++) {
        const uint8_t *r = a.record(i, DEVICE_RECORD_SIZE);
        DeviceRecord d;
        for (size_t k = 0; k < 5 && r[k]; k++) d.path.push_back(r[k]);
        d.name.assign(reinterpret_cast<const char *>(r + 15), strnlen(reinterpret_cast<const char *>(r + 15), 128));
        memcpy(&d.server_ip, r + 143, 4);
        out.push_back(d);
    }
    return out;
}

// Sends PLUG with the project's builder and returns the answer.
Answer plug(Client &c, uint16_t flags, uint32_t ip, uint16_t port, std::vector<uint8_t> path,
            uint32_t reset_ms = 0) {
    EXPECT_EQ(iface_pkg_send_plug(c.fd(), flags, ip, port, static_cast<uint8_t>(path.size()),
                                  path.data(), reset_ms),
              0);
    return c.recv();
}

// The STATUS record of the connection in use at ip with path, if any.
std::optional<StatusRecord> connectionAt(Client &c, uint32_t ip, std::vector<uint8_t> path) {
    Answer a = c.status();
    for (size_t i = 0; a.id == ID_STATUS_RESP && i < a.count(); i++) {
        StatusRecord r = statusRecord(a, i);
        path.resize(5, 0);
        if (r.state != 0 && r.ip == ip && memcmp(r.path, path.data(), 5) == 0) return r;
    }
    return std::nullopt;
}

TEST_F(CommandServer, PlugWithoutPortTakesThePortFromDiscovery) {
    auto sim = simAt(20);
    ASSERT_TRUE(sim->ok());
    sim->addDevice("1", 1, 5);
    Client c;
    expectAnswer(plug(c, 0, sim->ip(), 0, {1}), ID_PLUG_RESP, "");
    auto rec = connectionAt(c, sim->ip(), {1});
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->port, sim->port());
    EXPECT_FALSE(sim->logLines("DISCOVERY from=").empty());
}

TEST_F(CommandServer, PlugWithoutPortFallsBackTo32032WhenDiscoveryIsUnanswered) {
    auto sim = simAt(21, 32032, false);
    ASSERT_TRUE(sim->ok());
    sim->addDevice("1", 1, 5);
    LogCapture log;
    Client c;
    expectAnswer(plug(c, 0, sim->ip(), 0, {1}), ID_PLUG_RESP, "");
    EXPECT_EQ(log.count("ERR: Could not ask usb server " + sim->addr() +
                        ":8513 for server port! Try port 32032"),
              1u);
    auto rec = connectionAt(c, sim->ip(), {1});
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->port, 32032);
    EXPECT_FALSE(sim->logLines("name=LIST").empty()); // the device check ran at 32032
}

TEST_F(CommandServer, PlugWithoutPortAtAnUnsupportedServerIsRefused) {
    auto sim = simAt(22);
    ASSERT_TRUE(sim->ok());
    sim->setProtocolVersion(2);
    sim->addDevice("1", 1, 5);
    LogCapture log;
    Client c;
    const std::string text = std::string("Firmware at usb server is not supported! For updates "
                                         "look at ") + CONTACT_HOMEPAGE;
    expectAnswer(plug(c, 0, sim->ip(), 0, {1}), ID_ERROR_RESP, text);
    EXPECT_EQ(log.count("ERR: " + text), 1u);
    EXPECT_TRUE(sim->logLines("name=LIST").empty()); // no device check
    EXPECT_TRUE(inUse(c).empty());
}

TEST_F(CommandServer, PlugOfDepthSixIsRefusedAfterDiscovery) {
    // Such a packet never passes the receiver; the handler still keeps its order when
    // given one.
    auto sim = simAt(23);
    ASSERT_TRUE(sim->ok());
    std::vector<uint8_t> bytes = rawPacket(ID_PLUG, plugPayload(0, sim->ip(), 0, 0, 6, {1, 2, 3, 4, 5, 6}));
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    LogCapture log;
    EXPECT_EQ(user_cmd_plug(sv[0], reinterpret_cast<const iface_pkg *>(bytes.data())), 0);
    EXPECT_FALSE(sim->logLines("DISCOVERY from=").empty());
    EXPECT_TRUE(sim->logLines("name=LIST").empty());
    EXPECT_EQ(log.count("ERR: Internal error: Invalid port size"), 1u);
    close(sv[0]);
    uint8_t head[4];
    ASSERT_EQ(read(sv[1], head, 4), 4);
    EXPECT_EQ(head[0], ID_ERROR_RESP);
    close(sv[1]);
}

TEST_F(CommandServer, PlugWithTheBlockFlagRefusesAMissingOrBusyDevice) {
    auto sim = simAt(24);
    ASSERT_TRUE(sim->ok());
    sim->addDevice("1", 1, 5, 3, "Busy", "127.0.0.9");
    struct Case {
        std::vector<uint8_t> path;
        const char *text;
    };
    const Case cases[] = {{{1}, "Usb device already plugged by other client"},
                          {{2}, "Usb device not found at usb server"}};
    Client c;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        LogCapture log;
        expectAnswer(plug(c, IFACE_PKG_FLAG_BLOCK, sim->ip(), sim->port(), k.path), ID_ERROR_RESP,
                     k.text);
        EXPECT_EQ(log.count(std::string("WARN: ") + k.text), 1u);
        EXPECT_EQ(log.count(std::string("ERR: ") + k.text), 1u);
    }
    EXPECT_TRUE(inUse(c).empty());
}

TEST_F(CommandServer, PlugOfAnUnreachableOrBrokenServerIsRefused) {
    auto sim = simAt(25);
    ASSERT_TRUE(sim->ok());
    sim->addDevice("1", 1, 5);
    sim->fault("ack version 2");
    Client c;
    expectAnswer(plug(c, 0, sim->ip(), sim->port(), {1}), ID_ERROR_RESP,
                 "Could not connect to usb server");
    EXPECT_TRUE(inUse(c).empty());
}

TEST_F(CommandServer, EightConnectionsThenANinthIsRefused) {
    auto sim = simAt(26);
    ASSERT_TRUE(sim->ok());
    Client c;
    // Devices the server does not list: each connection waits for them.
    for (uint8_t port = 1; port <= 8; port++) {
        SCOPED_TRACE(port);
        expectAnswer(plug(c, 0, sim->ip(), sim->port(), {port}), ID_PLUG_RESP,
                     "Usb device not found at usb server");
    }
    LogCapture log;
    expectAnswer(plug(c, 0, sim->ip(), sim->port(), {9}), ID_ERROR_RESP,
                 "Max connection amount reached");
    EXPECT_EQ(log.count("ERR: Max connection amount reached"), 1u);
    EXPECT_EQ(inUse(c).size(), 8u);
}

// The other answers than STATUS_RESP, as in the test above.
TEST_F(CommandServer, FailedAnswerSendsAreLoggedAndTheNextClientIsServed) {
    auto sim = simAt(70);
    auto slow = simAt(74);
    ASSERT_TRUE(sim->ok() && slow->ok());
    RefusingPort gone1(testAddr(71)), gone2(testAddr(72));
    const usbsrv_addr unreachable[] = {{testAddr(71), gone1.port()}, {testAddr(72), gone2.port()}};
    const uint8_t path[] = {5};
    struct Case {
        const char *what;
        std::function<int(int)> send;
        std::vector<std::pair<std::string, size_t>> messages; // text, times
    };
    const std::string failed = "ERR: Communicationerror to user programm while ";
    const Case cases[] = {
        {"UNPLUG_MULTI", [](int fd) { return iface_pkg_send_unplug_multi(fd, 0, "*", "*", 0); },
         {{failed + "send unplug response", 1}}},
        {"refused PLUG", [&](int fd) { return iface_pkg_send_plug(fd, 0, sim->ip(), sim->port(), 1, path, 5); },
         {{failed + "send error response", 1}}},
        {"PLUG", [&](int fd) { return iface_pkg_send_plug(fd, 0, sim->ip(), sim->port(), 1, path, 0); },
         {{failed + "send plug response", 1}}},
        // A LIST ends at its first failed send: no further server is asked for an answer
        // that nobody reads.
        {"LIST", [&](int fd) { return iface_pkg_send_list(fd, 0, 2, unreachable); },
         {{failed + "send error response", 1}, {failed + "send list response", 0},
          {"ERR: Could not reach usb server", 1}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        LogCapture log;
        // A holds the server, so B's request and its close are both in before B is served.
        Client a;
        ASSERT_EQ(a.status().id, ID_STATUS_RESP);
        startSlowList(a, *slow);
        Client b;
        ASSERT_EQ(k.send(b.fd()), 0);
        b.closeNow();
        finishSlowList(a);
        a.closeNow();
        for (const auto &[line, times] : k.messages) EXPECT_TRUE(log.waitFor(line, times, 15)) << line;
        // The next client is served only after B's request has finished.
        Client c;
        EXPECT_EQ(c.status().id, ID_STATUS_RESP);
        for (const auto &[line, times] : k.messages) EXPECT_EQ(log.count(line), times) << line;
    }
    // The PLUG finished although its answer was lost: the connection exists.
    Client c;
    EXPECT_TRUE(connectionAt(c, sim->ip(), {5}));
}

// With the vhci_hcd stand-in, so that connections can plug and attach.
class CommandServerVhci : public VhciConnTest {
protected:
    void SetUp() override {
        VhciConnTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        terminate_flag = 0;
        ASSERT_EQ(mkdir((root->path() + "/tmp").c_str(), 0755), 0);
        ASSERT_TRUE(server_.start());
    }
    void TearDown() override {
        server_.stop();
        terminate_flag = 0;
        VhciConnTest::TearDown();
    }
    ServerThread server_;
};

TEST_F(CommandServerVhci, PlugOfAMissingDeviceConnectsOnceItAppears) {
    auto sim = simAt(30);
    ASSERT_TRUE(sim->ok());
    Client c;
    expectAnswer(plug(c, 0, sim->ip(), sim->port(), {2}), ID_PLUG_RESP,
                 "Usb device not found at usb server");
    ASSERT_TRUE(connectionAt(c, sim->ip(), {2}));
    ASSERT_TRUE(sim->waitForLog("WAIT conn=", 10));
    sim->addDevice("2", 1, 7);
    sim->busChange();
    EXPECT_TRUE(waitFor(
        [&] {
            auto r = connectionAt(c, sim->ip(), {2});
            return r && r->state == CONN_STATE_WORKING;
        },
        20));
    EXPECT_TRUE(vhci->waitAttaches(1, 5));
    // A working connection, and one still waiting, are both duplicates.
    expectAnswer(plug(c, 0, sim->ip(), sim->port(), {2}), ID_ERROR_RESP,
                 "Usb device is already localy connected");
    expectAnswer(plug(c, 0, sim->ip(), sim->port(), {3}), ID_PLUG_RESP,
                 "Usb device not found at usb server");
    expectAnswer(plug(c, 0, sim->ip(), sim->port(), {3}), ID_ERROR_RESP,
                 "Usb device is already localy connected");
}

TEST_F(CommandServerVhci, PlugOfABusyDeviceWithoutTheBlockFlagWaitsForIt) {
    auto sim = simAt(31);
    ASSERT_TRUE(sim->ok());
    int id = sim->addDevice("1", 1, 5, 3, "Busy", "127.0.0.9");
    Client c;
    expectAnswer(plug(c, 0, sim->ip(), sim->port(), {1}), ID_PLUG_RESP,
                 "Usb device already plugged by other client");
    ASSERT_TRUE(sim->waitForLog("WAIT conn=", 10));
    sim->release(id);
    sim->busChange();
    EXPECT_TRUE(waitFor(
        [&] {
            auto r = connectionAt(c, sim->ip(), {1});
            return r && r->state == CONN_STATE_WORKING;
        },
        20));
}

// The power resets of one UNPLUG_MULTI share one 6 s deadline per server. Two working
// devices of a server whose connects never complete (each would wait out its SYN retries,
// about 7 s): both resets fail within that one deadline, with the connections closed.
// The device of a second server, closed after the first server's deadline has passed,
// still gets its reset: its deadline is its own.
TEST_F(CommandServerVhci, UnplugMultiResetsShareOneDeadlinePerServer) {
    auto stalled = simAt(32), healthy = simAt(33);
    ASSERT_TRUE(stalled->ok() && healthy->ok());
    stalled->addDevice("1", 1, 5);
    stalled->addDevice("2", 1, 6);
    healthy->addDevice("1", 1, 5);
    const uint8_t one[] = {1}, two[] = {2};
    // Slot order is the order of the resets: the stalled server's two first.
    ASSERT_EQ(usbremote_conn_new(stalled->ip(), stalled->port(), one, 1, 0), 0);
    ASSERT_EQ(usbremote_conn_new(stalled->ip(), stalled->port(), two, 1, 0), 0);
    ASSERT_EQ(usbremote_conn_new(healthy->ip(), healthy->port(), one, 1, 0), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(waitState(i, CONN_STATE_WORKING, 10)) << "slot " << i + 1;
    stalled->fault("refuse-connections on");
    StalledListener stall(stalled->ip(), stalled->port());
    ASSERT_TRUE(stall.ok()) << "could not take over the server's port";

    LogCapture log;
    Client c;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(iface_pkg_send_unplug_multi(c.fd(), 0, "*", "*", 5000), 0);
    Answer a = c.recv();
    double took = secondsSince(t0);
    expectAnswer(a, ID_UNPLUG_RESP, "Unplug 3 connections successfully");
    EXPECT_LT(took, 9.0) << "the resets to one server took a deadline each";
    EXPECT_GT(took, 5.0) << "the deadline was cut short";
    EXPECT_EQ(log.count("ERR: Connect to usb server failed"), 2u) << log.text();
    EXPECT_EQ(log.count("ERR: Failed to do port reset"), 0u) << log.text();
    EXPECT_TRUE(healthy->waitForLog("RESET conn=", 3)) << "the second server got no reset";
    EXPECT_TRUE(inUse(c).empty());
    EXPECT_EQ(vhci->detaches().size(), 3u);
}

TEST_F(CommandServer, ListOfThreeServersWhoseSecondIsUnreachable) {
    auto first = simAt(40), third = simAt(42);
    ASSERT_TRUE(first->ok() && third->ok());
    first->addDevice("1", 1, 2, 3, "First A");
    first->addDevice("2", 1, 3, 3, "First B");
    third->addDevice("3", 1, 4, 3, "Third A");
    RefusingPort second(testAddr(41));
    const usbsrv_addr addrs[] = {{first->ip(), first->port()},
                                 {testAddr(41), second.port()},
                                 {third->ip(), third->port()}};
    LogCapture log;
    Client c;
    ASSERT_EQ(iface_pkg_send_list(c.fd(), 0, 3, addrs), 0);
    const std::string text = "Could not reach usb server " + addrText(testAddr(41)) + ":" +
                             std::to_string(second.port()) + "! Perhaps the network port is wrong?";
    expectAnswer(c.recv(), ID_ERROR_RESP, text, IFACE_PKG_FLAG_MORE);
    EXPECT_EQ(log.count("ERR: " + text), 1u);
    Answer a = c.recv();
    ASSERT_EQ(a.id, ID_LIST_RESP);
    EXPECT_EQ(a.flags(), 0);
    std::vector<DeviceRecord> recs = deviceRecords(a);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].name, "First A");
    EXPECT_EQ(recs[1].name, "First B");
    EXPECT_EQ(recs[2].name, "Third A");
    EXPECT_EQ(recs[0].server_ip, first->ip());
    EXPECT_EQ(recs[2].server_ip, third->ip());
    EXPECT_EQ(recs[2].path, std::vector<uint8_t>{3});
}

// A LIST of six servers, each of which answers its device list after 0.5 s: one turn per
// server.
struct SlowListServers {
    std::unique_ptr<UsbSrvSim> sim = simAt(80);
    std::vector<usbsrv_addr> addrs;
    SlowListServers() {
        if (!sim->ok()) return;
        sim->addDevice("1", 1, 2, 3, "Slow A");
        sim->fault("answer-delay 500 list");
        addrs.assign(6, usbsrv_addr{sim->ip(), sim->port()});
    }
    int send(Client &c) const {
        return iface_pkg_send_list(c.fd(), 0, static_cast<uint16_t>(addrs.size()), addrs.data());
    }
    size_t asked() { return sim->logLines("CONNECT conn=").size(); }
};

// True when `c` has bytes to read right now.
bool readable(const Client &c) {
    pollfd p{c.fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Another client's request waits for one server of a long LIST, not for the whole LIST;
// the LIST's answer is the same as when it is served alone.
TEST_F(CommandServer, RequestsOfOthersGoBetweenTheServersOfALongList) {
    SlowListServers list;
    ASSERT_TRUE(list.sim->ok());
    Client a;
    ASSERT_EQ(list.send(a), 0);
    ASSERT_TRUE(list.sim->waitForLog("CONNECT conn=", 5));
    for (int i = 0; i < 2; i++) {
        Client b;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(b.status().id, ID_STATUS_RESP);
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(waited, 1.5) << "one server's turn is about 0.5 s";
        EXPECT_FALSE(readable(a)) << "the LIST answer came before the others were served";
    }
    Answer ans = a.recv();
    ASSERT_EQ(ans.id, ID_LIST_RESP);
    std::vector<DeviceRecord> recs = deviceRecords(ans);
    ASSERT_EQ(recs.size(), 6u);
    for (const DeviceRecord &r : recs) EXPECT_EQ(r.name, "Slow A");
    EXPECT_EQ(list.asked(), 6u);
}

// A LIST whose client has gone asks no further server; the next client is served.
TEST_F(CommandServer, ListWhoseClientHasGoneAsksNoFurtherServer) {
    SlowListServers list;
    ASSERT_TRUE(list.sim->ok());
    LogCapture log;
    Client a;
    ASSERT_EQ(list.send(a), 0);
    ASSERT_TRUE(list.sim->waitForLog("CONNECT conn=", 5));
    a.closeNow();
    EXPECT_TRUE(
        log.waitFor("ERR: Communicationerror to user programm while send list response", 1, 5));
    Client b;
    EXPECT_EQ(b.status().id, ID_STATUS_RESP);
    EXPECT_LE(list.asked(), 2u);
}

// A server that sends each packet of its device list in about 1.6 s, inside the 2 s that
// each packet has: only the bound on the whole conversation ends it. The LIST goes on with
// its next server, and the PLUG's device check fails as one without contact.
TEST_F(CommandServer, ConversationWithAServerSendingEachPacketJustInTimeIsBounded) {
    auto slow = simAt(43), next = simAt(44);
    ASSERT_TRUE(slow->ok() && next->ok());
    slow->fillDevices(20);
    next->addDevice("3", 1, 4, 3, "Next A");
    slow->fault("one-byte on 5"); // a device entry has about 320 bytes
    const usbsrv_addr addrs[] = {{slow->ip(), slow->port()}, {next->ip(), next->port()}};
    Client c;
    LogCapture log;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(iface_pkg_send_list(c.fd(), 0, 2, addrs), 0);
    const std::string text = "Could not reach usb server " + slow->addr() + ":" +
                             std::to_string(slow->port()) + "! Perhaps the network port is wrong?";
    expectAnswer(c.recv(), ID_ERROR_RESP, text, IFACE_PKG_FLAG_MORE);
    // About 6 s; the whole list would take over 30 s.
    EXPECT_LT(secondsSince(t0), 15.0);
    Answer a = c.recv();
    ASSERT_EQ(a.id, ID_LIST_RESP);
    std::vector<DeviceRecord> recs = deviceRecords(a);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, "Next A");
    EXPECT_EQ(log.count("ERR: Communication error to usbsrv - Could not get usb device list!"), 1u);

    t0 = std::chrono::steady_clock::now();
    expectAnswer(plug(c, 0, slow->ip(), slow->port(), {1, 1}), ID_ERROR_RESP,
                 "Could not connect to usb server");
    EXPECT_LT(secondsSince(t0), 15.0);
    EXPECT_TRUE(inUse(c).empty());
}

TEST_F(CommandServer, ListAnswerStopsAt128Records) {
    std::vector<std::unique_ptr<UsbSrvSim>> sims;
    std::vector<usbsrv_addr> addrs;
    for (unsigned i = 0; i < 3; i++) {
        sims.push_back(simAt(50 + i));
        ASSERT_TRUE(sims.back()->ok());
        sims.back()->fillDevices(60);
        addrs.push_back({sims.back()->ip(), sims.back()->port()});
    }
    LogCapture log;
    Client c;
    ASSERT_EQ(iface_pkg_send_list(c.fd(), 0, 3, addrs.data()), 0);
    Answer a = c.recv();
    ASSERT_EQ(a.id, ID_LIST_RESP);
    std::vector<DeviceRecord> recs = deviceRecords(a);
    ASSERT_EQ(recs.size(), 128u);
    for (size_t i = 0; i < recs.size(); i++)
        EXPECT_EQ(recs[i].server_ip, sims[i / 60]->ip()) << "record " << i;
    EXPECT_EQ(recs[120].path, (std::vector<uint8_t>{1, 1})); // the third's first device
    EXPECT_EQ(log.count("WARN: Too many usb devices for one list answer! 52 devices left out"), 1u);
}

TEST_F(CommandServer, ListOfServersWithoutDevices) {
    auto empty1 = simAt(60), full = simAt(61), empty2 = simAt(62);
    ASSERT_TRUE(empty1->ok() && full->ok() && empty2->ok());
    full->addDevice("4", 1, 2, 3, "Only");
    Client c;
    // No entries at all.
    ASSERT_EQ(iface_pkg_send_list(c.fd(), 0, 0, nullptr), 0);
    Answer none = c.recv();
    ASSERT_EQ(none.id, ID_LIST_RESP);
    EXPECT_EQ(none.count(), 0);
    EXPECT_EQ(none.payload.size(), 4u);
    // Servers that list nothing, around one that lists one device.
    const usbsrv_addr addrs[] = {{empty1->ip(), empty1->port()}, {full->ip(), full->port()},
                                 {empty2->ip(), empty2->port()}};
    ASSERT_EQ(iface_pkg_send_list(c.fd(), 0, 3, addrs), 0);
    Answer a = c.recv();
    ASSERT_EQ(a.id, ID_LIST_RESP);
    std::vector<DeviceRecord> recs = deviceRecords(a);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, "Only");
}

TEST_F(CommandServer, ListWithoutPortAsksTheServerAndSkipsTheSupportTest) {
    auto sim = simAt(63);
    ASSERT_TRUE(sim->ok());
    sim->setProtocolVersion(2); // flagged unsupported by discovery, still listed
    sim->addDevice("1", 1, 2, 3, "Old server's device");
    Client c;
    const usbsrv_addr addrs[] = {{sim->ip(), 0}};
    ASSERT_EQ(iface_pkg_send_list(c.fd(), 0, 1, addrs), 0);
    Answer a = c.recv();
    ASSERT_EQ(a.id, ID_LIST_RESP);
    std::vector<DeviceRecord> recs = deviceRecords(a);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].name, "Old server's device");
}

TEST_F(CommandServer, ListWithoutPortFallsBackTo32032) {
    // Nothing answers discovery at this address, and nothing listens on its port 32032.
    LogCapture log;
    Client c;
    const usbsrv_addr addrs[] = {{testAddr(64), 0}};
    ASSERT_EQ(iface_pkg_send_list(c.fd(), 0, 1, addrs), 0);
    const std::string addr = addrText(testAddr(64));
    expectAnswer(c.recv(), ID_ERROR_RESP,
                 "Could not reach usb server " + addr + ":32032! Perhaps the network port is wrong?",
                 IFACE_PKG_FLAG_MORE);
    EXPECT_EQ(log.count("ERR: Could not ask usb server " + addr + ":8513 for server port! Try port 32032"), 1u);
    Answer a = c.recv();
    EXPECT_EQ(a.id, ID_LIST_RESP);
    EXPECT_EQ(a.count(), 0);
}

// SCAN broadcasts: only inside a pair of network namespaces made for the test.
TEST_F(CommandServer, ScanInsideANetworkNamespace) {
    server_.stop(); // served from inside the client namespace instead
    NetnsPair net;
    if (!net.ok()) GTEST_SKIP() << "cannot make network namespaces: " << net.error();
    std::vector<std::unique_ptr<UsbSrvSim>> sims;
    for (const std::string &addr : {net.serverAddr(), net.addServerAddress()}) {
        SimOptions o;
        o.addr = addr;
        o.netns = net.serverNs();
        o.discovery_bind = "0.0.0.0";
        sims.push_back(std::make_unique<UsbSrvSim>(o));
        ASSERT_TRUE(sims.back()->ok()) << sims.back()->error();
    }
    sims[1]->setProtocolVersion(2);
    bool ran = net.runInClient([&] {
        ServerThread inner;
        ASSERT_TRUE(inner.start());
        struct Case {
            std::string ifname; // empty: none named
            bool found;
        };
        const Case cases[] = {{"", true}, {net.clientIf(), true}, {"kvpnosuchif0", false}};
        Client c;
        for (const Case &k : cases) {
            SCOPED_TRACE("interface '" + k.ifname + "'");
            uint8_t n = k.ifname.empty() ? 0 : static_cast<uint8_t>(k.ifname.size() + 1);
            ASSERT_EQ(iface_pkg_send_scan(c.fd(), 0, n, k.ifname.empty() ? nullptr : k.ifname.c_str()), 0);
            Answer a = c.recv();
            if (!k.found) {
                expectAnswer(a, ID_ERROR_RESP, "Could't not scan for devices");
                continue;
            }
            ASSERT_EQ(a.id, ID_SCAN_RESP);
            ASSERT_EQ(a.count(), 2);
            ASSERT_EQ(a.payload.size(), 4u + 2 * 74);
            std::map<uint32_t, int> supported; // ip at 6, supported at 24
            for (size_t i = 0; i < 2; i++) {
                const uint8_t *r = a.record(i, 74);
                uint32_t ip;
                memcpy(&ip, r + 6, 4);
                supported[ip] = r[24];
            }
            EXPECT_EQ(supported[sims[0]->ip()], 1);
            EXPECT_EQ(supported[sims[1]->ip()], 0);
        }
        inner.stop();
    });
    ASSERT_TRUE(ran) << "could not join the client namespace";
}


// ---------------------------------------------------------------------------------------
// In the daemon process
// ---------------------------------------------------------------------------------------

// The socket is open to every local user: one who connects and sends nothing holds none
// of the daemon's user commands, and is dropped after the time-out.
TEST(CommandServerInTheDaemon, StalledClientDoesNotDelayOtherUsersCommands) {
    TestDaemon d;
    ASSERT_TRUE(d.started()) << d.err();
    int stalled = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", d.socketPath().c_str());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    ProcResult r = d.run({"unplug", "all"}, 30.0);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "No connections for unplug found\n");
    EXPECT_LT(waited, 5.0);
    EXPECT_TRUE(d.waitForErr("Communication error to user! Close connection", 15));
    double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(held, 8.0);
    EXPECT_LT(held, 20.0);
    uint8_t b;
    EXPECT_EQ(recv(stalled, &b, 1, 0), 0); // the daemon dropped it
    close(stalled);

    // The next command is answered at once too.
    t0 = std::chrono::steady_clock::now();
    r = d.run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
