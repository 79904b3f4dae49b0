// The fault suite: the test daemon in a client network namespace, simulated USB servers in
// a server namespace, and faults between them (partitions, server crashes and reboots,
// devices held elsewhere, a failing server among several, a crowd of local clients,
// shutdown with connections in every state). Each scenario adds one row to the table
// printed at the end, with what it expected, what happened and how long recovery took.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "fault_bed.h"
#include "peer_user.h"
#include "sys_paths.h"
#include "utils.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

#define BED_OR_SKIP(bed)                                                                   \
    FaultBed bed;                                                                          \
    if (!bed.skipReason().empty()) GTEST_SKIP() << bed.skipReason()

std::string describe(const usbremote_conn_info &c) {
    return "state " + std::to_string(c.state) + " '" + iface_field_text(c.last_error).data() +
           "'";
}

std::string tailOf(const std::string &s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

std::string fmt(double s, int decimals = 1) {
    char b[32];
    snprintf(b, sizeof b, "%.*f s", decimals, s);
    return b;
}

// Plugs `port` of the server at `addr` and waits for Working; the seconds it took or -1.
double plugWorking(FaultBed &bed, const std::string &addr, const std::string &port,
                   double timeout_s = 30) {
    ProcResult r = bed.plug(addr, port);
    if (r.status != 0) {
        ADD_FAILURE() << "plug " << addr << " " << port << ": " << r.out << r.err;
        return -1;
    }
    return bed.waitState(addr, port, CONN_STATE_WORKING, timeout_s);
}

// A server at the bed's first server address with one device on port 1, plugged and
// Working; nullptr (after a failure) when that could not be made.
std::unique_ptr<UsbSrvSim> serverWithWorkingDevice(FaultBed &bed) {
    const std::string addr = bed.net().serverAddr();
    auto srv = startServer(bed.net(), addr);
    if (!srv->ok()) {
        ADD_FAILURE() << srv->error();
        return nullptr;
    }
    srv->addDevice("1", 1, 5);
    if (plugWorking(bed, addr, "1") < 0) {
        ADD_FAILURE() << "the device did not reach Working";
        return nullptr;
    }
    return srv;
}

// Polls the connection for `seconds`; remembers the last record seen outside Working.
struct Watch {
    bool leftWorking = false;
    usbremote_conn_info first{};
};
Watch watchFor(FaultBed &bed, const std::string &addr, const std::string &port, double seconds) {
    Watch w;
    auto t0 = Clock::now();
    while (secondsSince(t0) < seconds) {
        usbremote_conn_info c{};
        // The latest record outside Working: the first one right after the loss may not
        // carry its reason yet.
        if (bed.connection(addr, port, &c) && c.state != CONN_STATE_WORKING) {
            w.leftWorking = true;
            w.first = c;
        }
        std::this_thread::sleep_for(200ms);
    }
    return w;
}

void partitionScenario(int seconds) {
    BED_OR_SKIP(bed);
    if (!bed.nftAvailable()) GTEST_SKIP() << "nft not installed";
    const std::string addr = bed.net().serverAddr();
    auto srv = serverWithWorkingDevice(bed);
    ASSERT_TRUE(srv);

    FaultRow row;
    row.scenario = "partition " + std::to_string(seconds) + " s, healed";
    row.expected = seconds >= 60 ? "status shows retrying with last error; Working after heal"
                                 : "Working after heal (may stay Working meanwhile)";
    ASSERT_TRUE(bed.partition(addr));
    Watch w = watchFor(bed, addr, "1", seconds);
    ASSERT_TRUE(bed.heal());
    auto healed = Clock::now();
    double back = bed.waitState(addr, "1", CONN_STATE_WORKING, 180);
    row.recovery_s = back;
    row.happened = std::string(w.leftWorking ? "left Working: " + describe(w.first)
                                             : "stayed Working") +
                   "; " + (back >= 0 ? "Working " + fmt(back) + " after heal" : "not Working");
    row.passed = back >= 0 && (seconds < 60 || (w.leftWorking && w.first.last_error[0] != 0));
    (void)healed;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened;
    // The kernel's port of the lost connection was given back before the new attach.
    auto &vhci = bed.daemon().vhci();
    if (w.leftWorking) {
        EXPECT_GE(vhci.detaches().size(), 1u);
    }
}

TEST(Faults, Partition10s) { partitionScenario(10); }
TEST(Faults, Partition60s) { partitionScenario(60); }

TEST(Faults, ServerKilledAndRestarted) {
    BED_OR_SKIP(bed);
    const std::string addr = bed.net().serverAddr();
    auto srv = startServer(bed.net(), addr);
    ASSERT_TRUE(srv->ok()) << srv->error();
    srv->addDevice("2", 1, 7);
    ASSERT_GE(plugWorking(bed, addr, "2"), 0);

    FaultRow row{"server killed, restarted 5 s later",
                 "retrying with last error while down; Working after restart", "", -1, false};
    srv.reset(); // the process ends: its sockets close
    Watch w = watchFor(bed, addr, "2", 5);
    srv = startServer(bed.net(), addr);
    ASSERT_TRUE(srv->ok()) << srv->error();
    srv->addDevice("2", 1, 7);
    double back = bed.waitState(addr, "2", CONN_STATE_WORKING, 120);
    row.recovery_s = back;
    row.happened = (w.leftWorking ? "down: " + describe(w.first) : std::string("stayed Working")) +
                   "; " + (back >= 0 ? "Working " + fmt(back) + " after restart" : "not Working");
    row.passed = w.leftWorking && w.first.last_error[0] != 0 && back >= 0;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened;
}

TEST(Faults, ServerRebootDeviceOnOtherPort) {
    BED_OR_SKIP(bed);
    if (!bed.nftAvailable()) GTEST_SKIP() << "nft not installed";
    const std::string addr = bed.net().serverAddr();
    auto srv = startServer(bed.net(), addr);
    ASSERT_TRUE(srv->ok()) << srv->error();
    srv->addDevice("1", 1, 5, 3, "Moving device");
    ASSERT_GE(plugWorking(bed, addr, "1"), 0);
    size_t detachesBefore = bed.daemon().vhci().detaches().size();

    FaultRow row{"server reboot, device moved 1->3",
                 "port 1: retries 'Usb device not found', vhci port detached; plug 3 Working",
                 "", -1, false};
    // A reboot: the server vanishes without closing anything, then comes back fresh.
    ASSERT_TRUE(bed.partition(addr));
    srv.reset();
    srv = startServer(bed.net(), addr);
    ASSERT_TRUE(srv->ok()) << srv->error();
    srv->addDevice("3", 1, 9, 3, "Moving device");
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(bed.heal());
    auto healed = Clock::now();
    bool notFound = waitFor(
        [&] {
            usbremote_conn_info c{};
            std::this_thread::sleep_for(100ms);
            return bed.connection(addr, "1", &c) && c.state != CONN_STATE_WORKING &&
                   strcmp(c.last_error, "Usb device not found") == 0;
        },
        90);
    double seen = secondsSince(healed);
    bool detached = bed.daemon().vhci().detaches().size() > detachesBefore;
    ProcResult un = bed.user({"unplug", addr, "1"});
    double moved = plugWorking(bed, addr, "3");
    row.recovery_s = moved >= 0 ? secondsSince(healed) : -1;
    row.happened = std::string(notFound ? "port 1 'Usb device not found' after " + fmt(seen)
                                        : "port 1 never reported not found") +
                   (detached ? ", detached" : ", NOT detached") + "; port 3 " +
                   (moved >= 0 ? "Working" : "not Working");
    row.passed = notFound && detached && un.status == 0 && moved >= 0;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened << un.out << un.err;
}

TEST(Faults, DeviceHeldByOtherClientThenReleased) {
    BED_OR_SKIP(bed);
    const std::string addr = bed.net().serverAddr();
    auto srv = startServer(bed.net(), addr);
    ASSERT_TRUE(srv->ok()) << srv->error();
    int id = srv->addDevice("4", 1, 3, 3, "Shared device", "10.77.0.200");

    FaultRow row{"device held by other client",
                 "plug answered 'already plugged', state Occupied; Working after release", "",
                 -1, false};
    ProcResult r = bed.plug(addr, "4");
    bool warned = (r.out + r.err).find("already plugged by other client") != std::string::npos;
    bool occupied = waitFor(
        [&] {
            usbremote_conn_info c{};
            std::this_thread::sleep_for(100ms);
            return bed.connection(addr, "4", &c) && strcmp(c.last_error, "Occupied") == 0;
        },
        20);
    std::this_thread::sleep_for(2s);
    // The other client lets go; the server reports the change of its bus.
    auto t0 = Clock::now();
    srv->release(id);
    srv->busChange();
    double back = bed.waitState(addr, "4", CONN_STATE_WORKING, 60);
    row.recovery_s = back >= 0 ? secondsSince(t0) : -1;
    row.happened = std::string(warned ? "plug warned" : "plug did not warn: " + r.out + r.err) +
                   (occupied ? ", Occupied" : ", never Occupied") + "; " +
                   (back >= 0 ? "Working " + fmt(back) + " after release" : "not Working");
    row.passed = warned && occupied && back >= 0;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened;
}

TEST(Faults, EightDevicesThreeServersOneFails) {
    BED_OR_SKIP(bed);
    std::vector<std::string> addrs = {bed.net().serverAddr(), bed.net().addServerAddress(),
                                      bed.net().addServerAddress()};
    std::vector<std::unique_ptr<UsbSrvSim>> srvs;
    std::vector<std::pair<std::string, std::string>> devices; // (addr, port)
    const int perServer[3] = {3, 3, 2};
    for (int s = 0; s < 3; s++) {
        srvs.push_back(startServer(bed.net(), addrs[s]));
        ASSERT_TRUE(srvs[s]->ok()) << srvs[s]->error();
        for (int d = 1; d <= perServer[s]; d++) {
            srvs[s]->addDevice(std::to_string(d), 1, d + 1);
            devices.emplace_back(addrs[s], std::to_string(d));
        }
    }
    auto t0 = Clock::now();
    for (auto &[a, p] : devices) ASSERT_EQ(bed.plug(a, p).status, 0);
    for (auto &[a, p] : devices) ASSERT_GE(bed.waitState(a, p, CONN_STATE_WORKING, 60), 0) << a << " " << p;
    double allUp = secondsSince(t0);

    FaultRow row{"8 devices, 3 servers, 1 fails",
                 "6 others stay Working throughout; failed 2 back after restart", "", -1,
                 false};
    srvs[2].reset();
    int otherDips = 0, samples = 0;
    bool failedLeft = false;
    auto tf = Clock::now();
    while (secondsSince(tf) < 15) {
        for (const usbremote_conn_info &c : bed.status()) {
            if (c.state == CONN_STATE_FREE) continue;
            if (c.ip == ipv4(addrs[2])) {
                failedLeft |= c.state != CONN_STATE_WORKING;
            } else {
                samples++;
                if (c.state != CONN_STATE_WORKING) otherDips++;
            }
        }
        std::this_thread::sleep_for(250ms);
    }
    srvs[2] = startServer(bed.net(), addrs[2]);
    ASSERT_TRUE(srvs[2]->ok()) << srvs[2]->error();
    for (int d = 1; d <= perServer[2]; d++) srvs[2]->addDevice(std::to_string(d), 1, d + 1);
    auto tr = Clock::now();
    bool back = true;
    for (int d = 1; d <= perServer[2]; d++)
        back &= bed.waitState(addrs[2], std::to_string(d), CONN_STATE_WORKING, 120) >= 0;
    row.recovery_s = back ? secondsSince(tr) : -1;
    row.happened = "all 8 Working in " + fmt(allUp) + "; others outside Working in " +
                   std::to_string(otherDips) + "/" + std::to_string(samples) +
                   " samples; failed left Working: " + (failedLeft ? "yes" : "no") +
                   "; back: " + (back ? "yes" : "no");
    row.passed = otherDips == 0 && failedLeft && back;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened;
}

// A local client speaking the control channel directly.
int withTimeouts(int fd) {
    if (fd >= 0) {
        timeval tv{120, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return fd;
}
int connectControl() { return withTimeouts(iface_pkg_connect()); }

// Reads until a packet without the MORE flag; true when it is of kind `want` or an
// ERROR_RESP.
bool answered(int fd, uint16_t want) {
    for (int i = 0; i < 16; i++) {
        iface_pkg_ptr pkt;
        if (iface_pkg_get(fd, &pkt) != 0) return false;
        if (iface_pkg_flags(pkt.get()) & IFACE_PKG_FLAG_MORE) continue;
        return pkt->id == want || pkt->id == IFACE_PKG_ERROR_RESP;
    }
    return false;
}

TEST(Faults, HundredLocalClientsWithStallingAndGarbage) {
    BED_OR_SKIP(bed);
    const std::string addr = bed.net().serverAddr();
    auto srv = startServer(bed.net(), addr);
    ASSERT_TRUE(srv->ok()) << srv->error();
    srv->addDevice("1", 1, 5);
    srv->addDevice("2", 1, 6);
    ASSERT_GE(plugWorking(bed, addr, "1"), 0);
    std::this_thread::sleep_for(2s); // settle: first keep-alives, status files read
    int fdsBefore = bed.daemonFds();
    long rssBefore = bed.daemonRssKb();

    constexpr int kClients = 100, kStallers = 3, kGarbage = 5, kUsers = 4;
    // The well-formed clients belong to four users, each within its share of clients.
    if (!canActAsOtherUser()) GTEST_SKIP() << "needs root to connect as other users";
    openPathToOtherUsers(bed.daemon().socketPath());
    std::vector<int> wellFormed;
    for (int u = 0; u < kUsers; u++)
        for (int fd : connectAsUser(bed.daemon().socketPath(), NOBODY_UID - u, kClients / kUsers))
            wellFormed.push_back(withTimeouts(fd));
    ASSERT_EQ(wellFormed.size(), size_t{kClients});
    std::atomic<int> sent{0}, ok{0};
    std::atomic<int> garbageClosed{0};
    std::vector<std::thread> threads;
    auto t0 = Clock::now();
    // Stalling clients: half a header, then nothing; the daemon drops them after its
    // per-client time-out.
    for (int i = 0; i < kStallers; i++) {
        threads.emplace_back([&] {
            int fd = connectControl();
            if (fd < 0) return;
            uint8_t half[2] = {4, 0};
            (void)!write(fd, half, sizeof half);
            char b;
            (void)!read(fd, &b, 1); // ends when the daemon closes (or after 120 s)
            close(fd);
        });
    }
    for (int i = 0; i < kGarbage; i++) {
        threads.emplace_back([&, i] {
            int fd = connectControl();
            if (fd < 0) return;
            std::mt19937 rng(1234 + i);
            uint8_t junk[512];
            for (auto &b : junk) b = uint8_t(rng());
            junk[0] = uint8_t(40 + i); // an id no packet has
            (void)!write(fd, junk, sizeof junk);
            char b[64];
            while (read(fd, b, sizeof b) > 0) {
            }
            garbageClosed++;
            close(fd);
        });
    }
    uint32_t ip = ipv4(addr);
    for (int i = 0; i < kClients; i++) {
        threads.emplace_back([&, i] {
            int fd = wellFormed[i];
            usb_port_path plugged{1};
            usb_port_path missing{9};
            usbsrv_addr server{ip, FaultBed::kServerPort};
            sent += 3;
            if (iface_pkg_send_status(fd, 0) == 0 && answered(fd, IFACE_PKG_STATUS_RESP)) ok++;
            if (iface_pkg_send_list(fd, 0, 1, &server) == 0 && answered(fd, IFACE_PKG_LIST_RESP))
                ok++;
            // Already served by a connection, or (with block) missing at the server: both
            // refused, so the crowd creates no connection.
            const uint8_t *path = i % 2 ? plugged : missing;
            if (iface_pkg_send_plug(fd, IFACE_PKG_FLAG_BLOCK, ip, FaultBed::kServerPort, 1, path,
                                    0) == 0 &&
                answered(fd, IFACE_PKG_PLUG_RESP))
                ok++;
            close(fd);
        });
    }
    for (auto &t : threads) t.join();
    double took = secondsSince(t0);
    std::this_thread::sleep_for(1s);
    int fdsAfter = bed.daemonFds();
    long rssAfter = bed.daemonRssKb();
    usbremote_conn_info c{};
    bool stillWorking = bed.connection(addr, "1", &c) && c.state == CONN_STATE_WORKING;
    int connections = 0;
    for (const usbremote_conn_info &s : bed.status()) connections += s.state != CONN_STATE_FREE;

    printf("local clients: %d well-formed (%d requests, %d answered), %d stalling, %d garbage, "
           "%.1f s; daemon descriptors %d -> %d, RSS %ld kB -> %ld kB\n",
           kClients, sent.load(), ok.load(), kStallers, kGarbage, took, fdsBefore, fdsAfter,
           rssBefore, rssAfter);
    FaultRow row{"100 clients of 4 users + 3 stall + 5 garbage",
                 "every request answered; fds and memory flat; device Working", "", took, false};
    row.happened = std::to_string(ok.load()) + "/" + std::to_string(sent.load()) +
                   " answered; fds " + std::to_string(fdsBefore) + "->" +
                   std::to_string(fdsAfter) + "; RSS " + std::to_string(rssBefore) + "->" +
                   std::to_string(rssAfter) + " kB; garbage closed " +
                   std::to_string(garbageClosed.load()) + "/" + std::to_string(kGarbage) +
                   (stillWorking ? "; Working" : "; NOT Working");
    row.passed = ok == sent && fdsAfter == fdsBefore && stillWorking && connections == 1 &&
                 rssAfter - rssBefore < 4096 && garbageClosed == kGarbage;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened;
}

// A control socket connected without waiting on a full listen backlog, retried until
// `deadline`; -1 when it could not connect by then. Blocking once connected.
int connectControlBy(const std::string &path, Clock::time_point deadline) {
    return connectUnixSocket(path, std::chrono::duration<double>(deadline - Clock::now()).count());
}

// Seconds until a STATUS sent by a new client is answered, or -1 when not within `bound_s`.
double timedStatus(const std::string &path, double bound_s) {
    auto t0 = Clock::now();
    auto deadline = t0 + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(bound_s));
    int fd = connectControlBy(path, deadline);
    if (fd < 0) return -1;
    double took = -1;
    if (iface_pkg_send_status(fd, 0) == 0) {
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (left > 0 && poll(&p, 1, left) > 0 && answered(fd, IFACE_PKG_STATUS_RESP))
            took = secondsSince(t0);
    }
    close(fd);
    return took;
}

TEST(Faults, IdleLocalClientsAndATrickler) {
    BED_OR_SKIP(bed);
    const std::string path = bed.daemon().socketPath();
    ASSERT_GE(timedStatus(path, 10), 0);
    std::this_thread::sleep_for(1s); // that client closed and dropped
    int fdsBefore = bed.daemonFds();
    long rssBefore = bed.daemonRssKb();

    constexpr int kIdle = 200;
    std::vector<int> idle;
    auto connectBy = Clock::now() + 15s;
    for (int i = 0; i < kIdle; i++) {
        int fd = connectControlBy(path, connectBy);
        if (fd < 0) break;
        idle.push_back(fd);
    }
    // A LIST announcing its largest length, then one byte every 2 s (bounded: 20 bytes).
    std::atomic<double> trickleHeld{-1};
    std::atomic<bool> trickling{true};
    std::thread trickler([&] {
        int fd = connectControlBy(path, Clock::now() + 15s);
        if (fd < 0) return;
        const uint8_t head[4] = {3, 0, 0xDC, 0x72}; // id 3, L 29404
        auto t0 = Clock::now();
        bool gone = write(fd, head, sizeof head) != sizeof head;
        for (int i = 0; i < 20 && !gone && trickling; i++) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 2000) > 0) {
                char b;
                gone = read(fd, &b, 1) <= 0;
                break;
            }
            uint8_t byte = 0;
            gone = send(fd, &byte, 1, MSG_NOSIGNAL) != 1;
        }
        if (gone) trickleHeld = secondsSince(t0);
        close(fd);
    });
    std::this_thread::sleep_for(1s); // the trickler has begun
    double waited = timedStatus(path, 30);
    trickler.join();
    trickling = false;
    for (int fd : idle) close(fd);
    std::this_thread::sleep_for(1s);
    int fdsAfter = bed.daemonFds();
    long rssAfter = bed.daemonRssKb();

    FaultRow row{"200 idle clients + 1 trickler",
                 "another's status within 1 s; trickler dropped; fds and memory flat", "",
                 waited, false};
    row.happened = std::to_string(idle.size()) + " idle connected; status " +
                   (waited >= 0 ? "in " + fmt(waited) : std::string("not answered in 30 s")) +
                   "; trickler " +
                   (trickleHeld >= 0 ? "dropped after " + fmt(trickleHeld) : std::string("held 40 s")) +
                   "; fds " + std::to_string(fdsBefore) + "->" + std::to_string(fdsAfter) +
                   "; RSS " + std::to_string(rssBefore) + "->" + std::to_string(rssAfter) + " kB";
    row.passed = idle.size() == kIdle && waited >= 0 && waited < 1.0 && trickleHeld >= 0 &&
                 trickleHeld < 15 && fdsAfter == fdsBefore && rssAfter - rssBefore < 4096;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened;
}

size_t countLines(const std::string &s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(Faults, LocalClientLoopOfOneByteConnections) {
    BED_OR_SKIP(bed);
    const std::string path = bed.daemon().socketPath();
    ASSERT_GE(timedStatus(path, 10), 0);
    size_t before = bed.daemon().err().size();
    // Connect, one byte, close: for 3 s, at most 2000000 times. The loop must last its 3 s:
    // the burst of the log budget spread over a shorter flood reads as a higher rate.
    auto t0 = Clock::now();
    int loops = 0;
    while (secondsSince(t0) < 3 && loops < 2000000) {
        int fd = connectControlBy(path, Clock::now() + 2s);
        if (fd < 0) break;
        uint8_t byte = 4;
        (void)!send(fd, &byte, 1, MSG_NOSIGNAL);
        close(fd);
        loops++;
    }
    double took = secondsSince(t0);
    double waited = timedStatus(path, 30);
    bed.daemon().waitForErr("more failure messages left out within one second", 3);
    std::this_thread::sleep_for(1500ms);
    std::string log = bed.daemon().err().substr(before);
    size_t lines = countLines(log);
    bool reported = log.find("more failure messages left out within one second") != std::string::npos;
    double perSecond = lines / (took + 1.5);

    FaultRow row{"1-byte connections in a loop, 3 s",
                 "log bounded (<= 25 lines/s), 'left out' line; others still served", "", -1,
                 false};
    char buf[200];
    snprintf(buf, sizeof buf,
             "%d connections in %.1f s; %zu log lines (%.0f/s, %.1f kB/s)%s; status %s", loops,
             took, lines, perSecond, log.size() / 1024.0 / (took + 1.5),
             reported ? ", left-out reported" : "", waited >= 0 ? "answered" : "NOT answered");
    row.happened = buf;
    row.passed = loops > 0 && perSecond <= 25 && reported && waited >= 0;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened;
}

// STATUS requests, `n` of them back to back.
std::string pipelinedStatus(int n) {
    std::string one("\x04\x00\x02\x00\x00\x00", 6);
    std::string all;
    for (int i = 0; i < n; i++) all += one;
    return all;
}

// Another client's STATUS every `gap` for `seconds`: the longest wait (30 s when one was
// not answered within 30 s) and how many waited over `slow_s`.
struct StatusProbe {
    double longest = 0;
    int slow = 0, asked = 0;
    double slow_s = 1;
};
StatusProbe probeStatus(const std::string &path, double seconds,
                        std::chrono::milliseconds gap = 500ms, double slow_s = 1) {
    StatusProbe p;
    p.slow_s = slow_s;
    auto t0 = Clock::now();
    while (secondsSince(t0) < seconds) {
        double w = timedStatus(path, 30);
        p.asked++;
        if (w < 0 || w > slow_s) p.slow++;
        p.longest = w < 0 ? 30 : std::max(p.longest, w);
        std::this_thread::sleep_for(gap);
    }
    return p;
}

std::string probeText(const StatusProbe &p) {
    return "status " + std::to_string(p.asked) + "x, longest " + fmt(p.longest, 2) + ", " +
           std::to_string(p.slow) + " over " + fmt(p.slow_s, 0);
}

// A client that pipelines 2000 STATUS and reads 64 kB every 9 s, and five that pipeline
// and never read, cost another user's status nothing, nor the daemon memory.
TEST(Faults, SlowAndNeverReadingPipeliners) {
    BED_OR_SKIP(bed);
    const std::string path = bed.daemon().socketPath();
    ASSERT_GE(timedStatus(path, 10), 0);
    std::this_thread::sleep_for(1s);
    long rssBefore = bed.daemonRssKb();
    const std::string requests = pipelinedStatus(2000);
    std::atomic<bool> run{true};
    std::atomic<long> slowRead{0};
    std::atomic<bool> slowDropped{false};
    std::thread slow([&] {
        int fd = connectControlBy(path, Clock::now() + 10s);
        if (fd < 0) return;
        (void)!write(fd, requests.data(), requests.size());
        while (run) {
            for (int i = 0; i < 90 && run; i++) std::this_thread::sleep_for(100ms);
            char buf[4096];
            for (long got = 0; got < 64 * 1024 && run;) {
                ssize_t n = recv(fd, buf, std::min<long>(sizeof buf, 64 * 1024 - got), MSG_DONTWAIT);
                if (n == 0) slowDropped = true;
                if (n <= 0) break;
                got += n;
                slowRead += n;
            }
        }
        close(fd);
    });
    std::vector<int> greedy;
    for (int i = 0; i < 5; i++) {
        int fd = connectControlBy(path, Clock::now() + 10s);
        if (fd >= 0 && write(fd, requests.data(), requests.size()) > 0) greedy.push_back(fd);
    }
    long rssMax = rssBefore;
    std::thread rss([&] {
        while (run) {
            rssMax = std::max(rssMax, bed.daemonRssKb());
            std::this_thread::sleep_for(500ms);
        }
    });
    StatusProbe p = probeStatus(path, 27);
    run = false;
    slow.join();
    rss.join();
    for (int fd : greedy) close(fd);
    std::this_thread::sleep_for(1s);
    long rssAfter = bed.daemonRssKb();

    FaultRow row{"pipeliners: 1 reads 64 kB/9 s, 5 never read",
                 "other's status every 0.5 s for 27 s within 1 s; RSS flat", "", p.longest, false};
    row.happened = probeText(p) + "; slow reader got " + std::to_string(slowRead / 1024) +
                   " kB" + (slowDropped ? " (dropped)" : "") + "; RSS " +
                   std::to_string(rssBefore) + "->max " + std::to_string(rssMax) + "->" +
                   std::to_string(rssAfter) + " kB";
    row.passed = greedy.size() == 5 && p.slow == 0 && !slowDropped && rssMax - rssBefore < 4096 &&
                 rssAfter - rssBefore < 4096;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened;
}

// A bed whose daemon socket other users can reach, a server at `addr` with a free device
// on port 1, and the socket's `path`.
#define BED_FOR_OTHER_USERS_OR_SKIP(bed, srv, addr, path)                                  \
    BED_OR_SKIP(bed);                                                                      \
    if (!canActAsOtherUser()) GTEST_SKIP() << "needs root to connect as another user";     \
    const std::string addr = bed.net().serverAddr();                                       \
    auto srv = startServer(bed.net(), addr);                                               \
    ASSERT_TRUE(srv->ok()) << srv->error();                                                \
    srv->addDevice("1", 1, 5);                                                             \
    const std::string path = bed.daemon().socketPath();                                    \
    openPathToOtherUsers(path)

// User nobody opens bursts of 200 fresh connections every 0.5 s: root's `plug -b`, whose
// client idles a second between its polls, is never the one dropped.
TEST(Faults, OtherUsersConnectionBursts) {
    BED_FOR_OTHER_USERS_OR_SKIP(bed, srv, addr, path);
    ProcessAsUser bursts(NOBODY_UID, [&] {
        std::vector<int> last;
        auto t0 = Clock::now();
        for (int b = 0; b < 40 && secondsSince(t0) < 15; b++) {
            std::vector<int> fresh;
            for (int i = 0; i < 200; i++) {
                int fd = connectUnixSocket(path, 0.2);
                if (fd >= 0) fresh.push_back(fd);
            }
            for (int fd : last) close(fd);
            last = std::move(fresh);
            std::this_thread::sleep_for(500ms);
        }
        for (int fd : last) close(fd);
        return 0;
    });
    ASSERT_TRUE(bursts.started());
    std::this_thread::sleep_for(1s);
    StatusProbe p;
    std::thread probe([&] { p = probeStatus(path, 10); });
    auto t0 = Clock::now();
    ProcResult r = bed.plug(addr, "1", {"-b"});
    double took = secondsSince(t0);
    probe.join();
    int burstsRc = bursts.wait(30);

    FaultRow row{"nobody: 200 fresh connections / 0.5 s", "root's plug -b exits 0; status within 1 s",
                 "", took, false};
    row.happened = "plug -b exit " + std::to_string(r.status) + " in " + fmt(took) + "; " +
                   probeText(p) + (burstsRc == 0 ? "" : "; bursts did not run");
    row.passed = r.status == 0 && p.slow == 0 && burstsRc == 0;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened << r.err;
}

// While user nobody runs a connect/1 byte/close loop, root's ten refused plugs are all
// logged, and nobody's flood writes a few lines each second.
TEST(Faults, OtherUsersFailingLoopAndRootsRefusals) {
    BED_FOR_OTHER_USERS_OR_SKIP(bed, srv, addr, path);
    ASSERT_GE(timedStatus(path, 10), 0);
    size_t before = bed.daemon().err().size();
    constexpr double kFloodS = 6;
    auto floodStart = Clock::now();
    ProcessAsUser flood(NOBODY_UID, [&] { return failInALoop(path, kFloodS); });
    ASSERT_TRUE(flood.started());
    std::this_thread::sleep_for(2s); // past nobody's burst
    int refusedRc = 0;
    for (int i = 0; i < 10; i++) refusedRc |= bed.plug(addr, "9", {"-b"}).status != 255;
    int floodRc = flood.wait(30);
    double flooded = secondsSince(floodStart) + 1.5;
    bed.daemon().waitForErr("left out within one second for uid 65534", 3);
    std::this_thread::sleep_for(1500ms);
    std::string log = bed.daemon().err().substr(before);
    size_t refusals = 0, nobodyLines = 0;
    for (size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (line == "ERR: Usb device not found at usb server") refusals++;
        else if (line.find("Communication error to user") != std::string::npos ||
                 line.find("unexpected closed") != std::string::npos ||
                 line.find("for uid 65534") != std::string::npos)
            nobodyLines++;
    }
    // Past the burst of its budget (50 lines), the flood's lines each second.
    double perSecond = (static_cast<double>(nobodyLines) - 50) / flooded;

    FaultRow row{"nobody's 1-byte loop; root's 10 refusals",
                 "10/10 refusals logged; nobody's flood: a burst, then <= 8 lines/s", "", -1,
                 false};
    char buf[200];
    snprintf(buf, sizeof buf,
             "root's refusals logged %zu/10; nobody's flood %zu lines in %.1f s (50, then %.1f/s)",
             refusals, nobodyLines, flooded, perSecond);
    row.happened = buf;
    row.passed = refusals == 10 && refusedRc == 0 && floodRc == 0 && perSecond <= 8;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened;
}

// A bed as BED_FOR_OTHER_USERS_OR_SKIP, and one more server address, `dropped`, whose
// packets are all dropped: every connect to it waits out the 6 s of its conversation.
#define BED_WITH_DROPPED_SERVER_OR_SKIP(bed, srv, addr, path, dropped)                    \
    BED_FOR_OTHER_USERS_OR_SKIP(bed, srv, addr, path);                                     \
    if (!bed.nftAvailable()) GTEST_SKIP() << "nft not installed";                          \
    const std::string dropped = bed.net().addServerAddress();                              \
    ASSERT_TRUE(bed.partition(dropped));                                                   \
    ASSERT_GE(timedStatus(path, 10), 0)

// Reads what arrives on `fd` for `seconds`; the packets taken whole.
int readPacketsFor(int fd, double seconds) {
    int packets = 0;
    auto t0 = Clock::now();
    while (secondsSince(t0) < seconds) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        iface_pkg_ptr pkt;
        if (iface_pkg_get(fd, &pkt) != 0) break;
        packets++;
    }
    return packets;
}

// User nobody's LIST names a server whose SYNs are dropped 4900 times (the largest LIST),
// and reads its answers as they come: root's status waits for one of its servers at most.
TEST(Faults, OtherUsersLongestListOfADroppingServer) {
    BED_WITH_DROPPED_SERVER_OR_SKIP(bed, srv, addr, path, dropped);
    constexpr uint16_t kEntries = 4900;
    ProcessAsUser lister(NOBODY_UID, [&] {
        int fd = connectUnixSocket(path, 5);
        std::vector<usbsrv_addr> addrs(kEntries, usbsrv_addr{ipv4(dropped), FaultBed::kServerPort});
        if (fd < 0 || iface_pkg_send_list(fd, 0, kEntries, addrs.data()) != 0) return 1;
        int packets = readPacketsFor(fd, 24);
        close(fd);
        return packets > 0 && packets < kEntries ? 0 : 2;
    });
    ASSERT_TRUE(lister.started());
    std::this_thread::sleep_for(1s);
    StatusProbe p = probeStatus(path, 20, 2s, 8);
    int listerRc = lister.wait(60);

    FaultRow row{"nobody: list of 4900 x a SYN-dropping server",
                 "root's status every 2 s for 20 s within 8 s", "", p.longest, false};
    row.happened = probeText(p) + (listerRc == 0 ? "; nobody's answers came" : "; nobody's list failed");
    row.passed = listerRc == 0 && p.slow == 0;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened;
}

// User nobody keeps 16 plug -b loops at a server whose SYNs are dropped (each device check
// waits out its 6 s): root's status waits for one of them at most.
TEST(Faults, OtherUsersSixteenPlugLoopsAtADroppingServer) {
    BED_WITH_DROPPED_SERVER_OR_SKIP(bed, srv, addr, path, dropped);
    size_t before = bed.daemon().err().size();
    // Ended (by its PID) when the test is done: a loop's answer waits for 15 more turns.
    ProcessAsUser loops(NOBODY_UID, [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 16; i++)
            threads.emplace_back([&] {
                const uint8_t port[] = {1};
                for (int n = 0; n < 100; n++) {
                    int fd = withTimeouts(connectUnixSocket(path, 5));
                    if (fd < 0) return;
                    if (iface_pkg_send_plug(fd, IFACE_PKG_FLAG_BLOCK, ipv4(dropped),
                                            FaultBed::kServerPort, 1, port, 0) == 0)
                        answered(fd, IFACE_PKG_PLUG_RESP);
                    close(fd);
                }
            });
        for (std::thread &t : threads) t.join();
        return 0;
    });
    ASSERT_TRUE(loops.started());
    std::this_thread::sleep_for(1s);
    StatusProbe p = probeStatus(path, 20, 2s, 8);
    std::string log = bed.daemon().err().substr(before);
    size_t checks = 0;
    for (size_t at = 0; (at = log.find("ERR: Could not connect to usb server\n", at)) != std::string::npos; at++)
        checks++;

    FaultRow row{"nobody: 16 plug -b loops, SYN-dropping server",
                 "root's status every 2 s for 20 s within 8 s", "", p.longest, false};
    row.happened = probeText(p) + "; nobody's refusal lines meanwhile: " + std::to_string(checks);
    row.passed = checks > 0 && p.slow == 0;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened;
}

// A LIST of a real server between two entries of a server whose SYNs are dropped: its
// packets, in their order, are those of a LIST served whole, after one conversation
// deadline for each dropped entry.
TEST(Faults, ListOfARealServerBetweenTwoDroppedOnes) {
    BED_WITH_DROPPED_SERVER_OR_SKIP(bed, srv, addr, path, dropped);
    const uint16_t port = FaultBed::kServerPort;
    const usbsrv_addr entries[] = {{ipv4(dropped), port}, {ipv4(addr), port}, {ipv4(dropped), port}};
    const std::string unreachable = "Could not reach usb server " + dropped + ":" +
                                    std::to_string(port) + "! Perhaps the network port is wrong?";
    const std::vector<std::string> expected = {
        "ERROR_RESP more '" + unreachable + "'", "ERROR_RESP more '" + unreachable + "'",
        "LIST_RESP 1 record: port 1 at " + addr};
    int fd = withTimeouts(connectControlBy(path, Clock::now() + 10s));
    ASSERT_GE(fd, 0);
    auto t0 = Clock::now();
    ASSERT_EQ(iface_pkg_send_list(fd, 0, 3, entries), 0);
    std::vector<std::string> got;
    for (int i = 0; i < 4; i++) {
        iface_pkg_ptr pkt;
        if (iface_pkg_get(fd, &pkt) != 0) break;
        bool more = (iface_pkg_flags(pkt.get()) & IFACE_PKG_FLAG_MORE) != 0;
        if (pkt->id == IFACE_PKG_ERROR_RESP) {
            got.push_back(std::string("ERROR_RESP ") + (more ? "more '" : "'") +
                          iface_pkg_text(pkt.get()) + "'");
        } else if (pkt->id == IFACE_PKG_LIST_RESP) {
            std::span<const usb_device_entry> recs = iface_pkg_device_entries(pkt.get());
            std::string text = "LIST_RESP " + std::to_string(recs.size()) + " record";
            char ip_text[IP_TEXT_SIZE];
            for (const usb_device_entry &r : recs)
                text += ": port " + portText(r.path) + " at " + ipToString(r.server_ip, ip_text);
            got.push_back(text);
        } else {
            got.push_back("packet " + std::to_string(pkt->id));
        }
        if (!more) break;
    }
    double took = secondsSince(t0);
    close(fd);

    FaultRow row{"list: dropped, real, dropped server", "the packets of a whole LIST, in ~12 s",
                 "", took, false};
    std::string packets;
    for (const std::string &g : got) packets += (packets.empty() ? "" : " | ") + g;
    row.happened = std::to_string(got.size()) + " packets" +
                   (got == expected ? " as expected" : ": " + packets) + " in " + fmt(took);
    row.passed = got == expected && took > 11 && took < 14;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened;
}

// The daemon ends while `plug -b` waits for Working: the command's next poll meets the
// closed socket and fails with its message and exit status 255.
TEST(Faults, DaemonEndsDuringPlugWait) {
    BED_OR_SKIP(bed);
    const std::string refusingAddr = bed.net().serverAddr();
    auto refusing = startServer(bed.net(), refusingAddr, {"fault ack plug 2"});
    ASSERT_TRUE(refusing->ok()) << refusing->error();
    refusing->addDevice("1", 1, 2);
    ProcResult r;
    std::thread plug([&] { r = bed.plug(refusingAddr, "1", {"-b"}); });
    std::this_thread::sleep_for(2500ms);
    int rc = bed.daemon().stop(30);
    plug.join();

    FaultRow row{"daemon ends during plug -b wait", "exit 255 with a message", "", -1, false};
    std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    if (!last.empty() && last.back() == '\n') last.pop_back();
    row.happened = "exit " + std::to_string(r.status) + (r.err.empty() ? ", no message" : ", '" + last + "'") +
                   "; daemon exit " + std::to_string(rc);
    row.passed = r.status == 255 && !r.err.empty() && rc == 0;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened << r.err;
}

// SIGTERM with connections in states 2 to 5; the second server's connection is made while
// it answers, then `fault` (a control command of the simulator) makes it misbehave.
void sigtermScenario(const std::string &scenario, const std::string &fault) {
    BED_OR_SKIP(bed);
    const std::string addr = bed.net().serverAddr();
    const std::string silentAddr = bed.net().addServerAddress();
    auto srv = startServer(bed.net(), addr);
    ASSERT_TRUE(srv->ok()) << srv->error();
    // Misbehaves (`fault`) once its connection exists: that connection then keeps waiting
    // for answers until their time-outs.
    auto silent = startServer(bed.net(), silentAddr);
    ASSERT_TRUE(silent->ok()) << silent->error();
    srv->addDevice("1", 1, 2);
    srv->addDevice("2", 1, 3);
    srv->addDevice("3", 1, 4, 3, "Held elsewhere", "10.77.0.200");
    srv->addDevice("5", 1, 6, 3, "Slow to attach");
    silent->addDevice("1", 1, 2);

    // Attaches are held inside the kernel's write, once `hold` is set, until the test lets
    // go. While one is held its slot stays locked, so STATUS waits for it too: the states
    // are taken before.
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false, entered = false, letGo = false;
    bed.daemon().vhci().setAttachPolicy([&](const VhciStandin::Attach &) {
        std::unique_lock<std::mutex> lk(mu);
        if (!hold) return 0;
        entered = true;
        cv.notify_all();
        cv.wait_for(lk, 20s, [&] { return letGo; });
        return 0;
    });
    ASSERT_GE(plugWorking(bed, addr, "1"), 0);
    ASSERT_GE(plugWorking(bed, addr, "2"), 0);
    ASSERT_EQ(bed.plug(addr, "3").status, 0); // Occupied: waits for a bus change
    ASSERT_EQ(bed.plug(addr, "4").status, 0); // not listed: waits too
    ASSERT_EQ(bed.plug(silentAddr, "1").status, 0);
    silent->fault(fault);
    // A moment at which the silent server's connection waits for its plug answer.
    std::map<int, int> states;
    waitFor(
        [&] {
            states.clear();
            for (const usbremote_conn_info &c : bed.status())
                if (c.state != CONN_STATE_FREE) states[c.state]++;
            std::this_thread::sleep_for(50ms);
            return states.count(CONN_STATE_GET_REMOTE_DEVICE) > 0;
        },
        20);
    {
        std::lock_guard<std::mutex> lk(mu);
        hold = true;
    }
    ASSERT_EQ(bed.plug(addr, "5").status, 0); // held in its attach
    bool attaching;
    {
        std::unique_lock<std::mutex> lk(mu);
        attaching = cv.wait_for(lk, 20s, [&] { return entered; });
    }
    if (attaching) states[CONN_STATE_ATTACHING]++;
    std::string seen;
    for (auto &[st, n] : states) seen += std::to_string(n) + "x" + std::to_string(st) + " ";

    int lockExisted = access(bed.daemon().lockPath().c_str(), F_OK) == 0;
    auto t0 = Clock::now();
    std::thread release([&] {
        std::this_thread::sleep_for(1s);
        std::lock_guard<std::mutex> lk(mu);
        letGo = true;
        cv.notify_all();
    });
    int rc = bed.daemon().stop(30);
    double took = secondsSince(t0);
    release.join();

    auto &vhci = bed.daemon().vhci();
    int inUse = 0, held = 0;
    for (int p = 0; p < vhci.portCount(); p++) {
        if (vhci.portStatus(p) != 4) inUse++;
        if (vhci.heldSocket(p) >= 0) held++;
    }
    bool lockGone = access(bed.daemon().lockPath().c_str(), F_OK) != 0;
    bool socketGone = access(bed.daemon().socketPath().c_str(), F_OK) != 0;
    // The servers see every connection of the daemon closed.
    bool serverClean = waitFor(
        [&] { return srv->command("connections").empty() && silent->command("connections").empty(); },
        10);

    FaultRow row{scenario,
                 "exit 0 in bound; every vhci port detached; no socket left; lock removed",
                 "", took, false};
    row.happened = "states " + seen + (attaching ? "(attach held)" : "(no attach held)") +
                   "; exit " + std::to_string(rc) + " in " + fmt(took) + "; ports in use " +
                   std::to_string(inUse) + ", sockets held " + std::to_string(held) +
                   "; lock " + (lockGone ? "removed" : "LEFT") + ", socket file " +
                   (socketGone ? "removed" : "left for the next start") + "; server conns " +
                   (serverClean ? "closed" : "LEFT");
    row.passed = rc == 0 && took < 20 && inUse == 0 && held == 0 && lockExisted && lockGone &&
                 serverClean && attaching;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened << "\n" << tailOf(bed.daemon().err(), 3000);
}

TEST(Faults, SigtermWithConnectionsInEveryState) {
    sigtermScenario("SIGTERM, connections in states 2-5", "silent on");
}

// A server that sends its answers one byte every 100 ms keeps a connection thread inside
// one exchange, where it does not act on cancellation, for as long as the answers last;
// the shutdown must not wait for that.
TEST(Faults, SigtermWhileServerAnswersSlowly) {
    sigtermScenario("SIGTERM, a server dribbling answers", "one-byte on 100");
}

// The lines of `log` that are errors or warnings.
std::string errorLines(const std::string &log) {
    std::string found;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(at, end - at);
        if (line.rfind("ERR:", 0) == 0 || line.rfind("WARN:", 0) == 0) found += line + "\n";
        at = end + 1;
    }
    return found;
}

// An unplug of a working device whose server takes 0.4 s for each answer: the close cuts
// the thread's exchange short instead of failing it.
TEST(Faults, UnplugWhileTheServerAnswersSlowly) {
    BED_OR_SKIP(bed);
    const std::string addr = bed.net().serverAddr();
    auto srv = serverWithWorkingDevice(bed);
    ASSERT_TRUE(srv);
    srv->fault("answer-delay 400");
    // Into a tick's exchange: it asks for the port configuration, then the device list.
    size_t asked = srv->logLines("name=INFO").size();
    ASSERT_TRUE(waitFor([&] { return srv->logLines("name=INFO").size() > asked; }, 5));
    std::this_thread::sleep_for(100ms);
    size_t logged = bed.daemon().err().size();
    auto t0 = Clock::now();
    ProcResult r = bed.user({"unplug", addr, "1"});
    double took = secondsSince(t0);
    std::string noise = errorLines(bed.daemon().err().substr(logged));
    bool gone = waitFor([&] { return srv->command("connections").empty(); }, 5);

    FaultRow row{"unplug, server answering in 0.4 s",
                 "unplug returns <= 1 s; no ERR/WARN from the closed connection", "", took,
                 false};
    int lines = int(std::count(noise.begin(), noise.end(), '\n'));
    row.happened = "exit " + std::to_string(r.status) + " in " + fmt(took, 2) + "; " +
                   std::to_string(lines) + " ERR/WARN lines; server conns " +
                   (gone ? "closed" : "LEFT");
    row.passed = r.status == 0 && took <= 1.0 && lines == 0 && gone;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened << "\n" << noise << r.err;
}

// `unplug -r 5 all` of two working devices of a partitioned server: each reset's connect
// would wait out its SYN retries (about 7 s), and every other client waits behind the
// request. The resets to one server share one 6 s deadline, so the unplug, and another
// user's status sent while it is served, are both answered within 8 s.
TEST(Faults, UnplugWithResetsAtAPartitionedServer) {
    BED_FOR_OTHER_USERS_OR_SKIP(bed, srv, addr, path);
    if (!bed.nftAvailable()) GTEST_SKIP() << "nft not installed";
    srv->addDevice("2", 1, 6);
    ASSERT_GE(plugWorking(bed, addr, "1"), 0);
    ASSERT_GE(plugWorking(bed, addr, "2"), 0);
    ASSERT_TRUE(bed.partition(addr));
    size_t logged = bed.daemon().err().size();
    ProcResult r;
    double took = -1;
    std::thread unplug([&] {
        auto t0 = Clock::now();
        r = bed.user({"unplug", "-r", "5", "all"}, 40);
        took = secondsSince(t0);
    });
    std::this_thread::sleep_for(500ms); // the unplug is being served
    // The exit status carries the seconds in tenths (254: 25.4 s or more, 255: no answer).
    ProcessAsUser other(NOBODY_UID, [&] {
        double w = timedStatus(path, 30);
        return w < 0 ? 255 : std::min(254, static_cast<int>(w * 10 + 0.5));
    });
    int otherRc = other.started() ? other.wait(40) : -1;
    unplug.join();
    double statusTook = otherRc >= 0 && otherRc < 255 ? otherRc / 10.0 : -1;
    std::string log = bed.daemon().err().substr(logged);
    int connectFailed = 0;
    for (size_t at = log.find("ERR: Connect to usb server failed"); at != std::string::npos;
         at = log.find("ERR: Connect to usb server failed", at + 1))
        connectFailed++;
    int inUse = 0;
    for (const usbremote_conn_info &c : bed.status())
        if (c.state != CONN_STATE_FREE) inUse++;

    FaultRow row{"unplug -r 5 all, 2 devices, server partitioned",
                 "unplug <= 8 s; other user's status behind it <= 8 s; both closed", "", took,
                 false};
    row.happened = "exit " + std::to_string(r.status) + " in " + fmt(took) +
                   "; nobody's status " + (statusTook >= 0 ? "in " + fmt(statusTook) : "UNANSWERED") +
                   "; " + std::to_string(connectFailed) + "x connect failed; " +
                   std::to_string(inUse) + " in use";
    row.passed = r.status == 0 && took >= 0 && took <= 8 && statusTook >= 0 &&
                 statusTook <= 8 && inUse == 0 &&
                 r.out.find("Unplug 2 connections successfully") != std::string::npos;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened << "\n" << r.out << r.err << tailOf(log, 2000);
}

// SIGTERM with all eight connections busy in different ways: working, in the 3 s pause
// after a refused plug, waiting for a bus change, and working against a server that takes
// 0.4 s for each answer. Close-all ends them together, within the 2.1 s that `daemon
// stop` waits.
TEST(Faults, SigtermEndsEightBusyConnectionsTogether) {
    BED_OR_SKIP(bed);
    const std::string addr = bed.net().serverAddr();
    const std::string refusingAddr = bed.net().addServerAddress();
    const std::string slowAddr = bed.net().addServerAddress();
    auto srv = startServer(bed.net(), addr);
    ASSERT_TRUE(srv->ok()) << srv->error();
    auto refusing = startServer(bed.net(), refusingAddr, {"fault ack plug 2"});
    ASSERT_TRUE(refusing->ok()) << refusing->error();
    auto slow = startServer(bed.net(), slowAddr);
    ASSERT_TRUE(slow->ok()) << slow->error();
    srv->addDevice("1", 1, 2);
    srv->addDevice("2", 1, 3);
    srv->addDevice("3", 1, 4, 3, "Held elsewhere", "10.77.0.200");
    srv->addDevice("4", 1, 5, 3, "Held elsewhere", "10.77.0.201");
    refusing->addDevice("1", 1, 2);
    refusing->addDevice("2", 1, 3);
    slow->addDevice("1", 1, 2);
    slow->addDevice("2", 1, 3);
    ASSERT_GE(plugWorking(bed, addr, "1"), 0);
    ASSERT_GE(plugWorking(bed, addr, "2"), 0);
    ASSERT_GE(plugWorking(bed, slowAddr, "1"), 0);
    ASSERT_GE(plugWorking(bed, slowAddr, "2"), 0);
    slow->fault("answer-delay 400");
    ASSERT_EQ(bed.plug(addr, "3").status, 0);
    ASSERT_EQ(bed.plug(addr, "4").status, 0);
    ASSERT_EQ(bed.plug(refusingAddr, "1").status, 0);
    ASSERT_EQ(bed.plug(refusingAddr, "2").status, 0);
    bool settled = waitFor(
        [&] {
            std::this_thread::sleep_for(100ms);
            return srv->logLines("WAIT conn=").size() >= 2 &&
                   refusing->logLines("result=refused").size() >= 2;
        },
        20);
    // Into the refused connections' pause and the slow server's exchanges.
    std::this_thread::sleep_for(1200ms);
    int inUse = 0;
    for (const usbremote_conn_info &c : bed.status())
        if (c.state != CONN_STATE_FREE) inUse++;

    auto t0 = Clock::now();
    int rc = bed.daemon().stop(30);
    double took = secondsSince(t0);
    auto &vhci = bed.daemon().vhci();
    int attached = 0;
    for (int p = 0; p < vhci.portCount(); p++)
        if (vhci.portStatus(p) != 4 || vhci.heldSocket(p) >= 0) attached++;
    bool serverClean = waitFor(
        [&] {
            return srv->command("connections").empty() &&
                   refusing->command("connections").empty() &&
                   slow->command("connections").empty();
        },
        10);

    FaultRow row{"SIGTERM, 8 connections: working, pause, bus wait, slow server",
                 "daemon ends <= 2 s (daemon stop waits 2.1 s); ports detached; sockets closed",
                 "", took, false};
    row.happened = std::to_string(inUse) + " connections" +
                   (settled ? "" : " (not all settled)") + "; exit " + std::to_string(rc) +
                   " in " + fmt(took, 2) + "; ports in use " + std::to_string(attached) +
                   "; server conns " + (serverClean ? "closed" : "LEFT");
    row.passed = settled && inUse == 8 && rc == 0 && took <= 2.0 && attached == 0 && serverClean;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened << "\n" << tailOf(bed.daemon().err(), 3000);
}

// Waits until a connection thread has begun the plug exchange of a new attempt, on a
// data connection made after `skip` CONNECT lines of the simulator's log, and so holds
// its slot's lock. An attempt opens its data connection and at once its control
// connection, then asks for the port configuration on the data connection; a control
// connection rebuilt alone asks on itself. Returns the data connection's number, or -1.
int plugExchangeBegun(UsbSrvSim &srv, size_t skip, double timeout_s) {
    int found = -1;
    waitFor(
        [&] {
            std::vector<int> connects; // in log order, after `skip`
            size_t seen = 0;
            for (const std::string &l : srv.logLines("CONNECT conn="))
                if (seen++ >= skip) connects.push_back(atoi(l.c_str() + l.find("conn=") + 5));
            for (size_t i = 0; i + 1 < connects.size(); i++) {
                if (connects[i + 1] != connects[i] + 1) continue;
                std::string c = std::to_string(connects[i]);
                if (!srv.logLines("RX conn=" + c + " CMD code=16").empty() &&
                    srv.logLines("RX conn=" + std::to_string(connects[i] + 1) + " CMD").empty()) {
                    found = connects[i];
                    return true;
                }
            }
            std::this_thread::sleep_for(50ms);
            return false;
        },
        timeout_s);
    return found;
}

// A server sending one byte a second into a connection's plug exchange: the slot's lock,
// which STATUS and shutdown wait for, is held for at most the exchange's bound.
TEST(Faults, ServerTricklingIntoThePlugExchange) {
    BED_OR_SKIP(bed);
    const std::string addr = bed.net().serverAddr();
    auto srv = serverWithWorkingDevice(bed);
    ASSERT_TRUE(srv);

    FaultRow row{"server trickles 1 B/s into plug exchange",
                 "other user's status < 13 s; SIGTERM ends the daemon < 14 s", "", -1, false};
    size_t seen = srv->logLines("CONNECT conn=").size();
    srv->fault("one-byte on 1000");
    // The working connection fails on its control connection, then tries again.
    int conn = plugExchangeBegun(*srv, seen, 60);
    ASSERT_GE(conn, 0) << "no new plug exchange";
    std::this_thread::sleep_for(2s);
    auto t0 = Clock::now();
    ProcResult st = bed.user({"status"}, 60);
    double statusTook = secondsSince(t0);

    // SIGTERM 2 s into the next exchange.
    seen = srv->logLines("CONNECT conn=").size();
    bool again = plugExchangeBegun(*srv, seen, 60) >= 0;
    std::this_thread::sleep_for(2s);
    auto t1 = Clock::now();
    int rc = bed.daemon().stop(60);
    double stopTook = secondsSince(t1);
    row.recovery_s = stopTook;
    row.happened = "status exit " + std::to_string(st.status) + " in " + fmt(statusTook) +
                   "; SIGTERM " + (again ? "in the next exchange" : "(no next exchange)") +
                   ": exit " + std::to_string(rc) + " in " + fmt(stopTook);
    row.passed = st.status == 0 && statusTook < 13 && again && rc == 0 && stopTook < 14;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened << "\n" << tailOf(bed.daemon().err(), 3000);
}

// A server with 20 devices that sends each packet of its device list in about 1.6 s
// (one byte every 5 ms), inside the 2 s each packet has: a LIST of it and a PLUG whose
// device check meets it end with the bound on the whole conversation, and another user's
// status asked meanwhile waits no longer.
TEST(Faults, ServerSendingEachListPacketJustInTime) {
    BED_OR_SKIP(bed);
    const std::string addr = bed.net().serverAddr();
    auto srv = startServer(bed.net(), addr);
    ASSERT_TRUE(srv->ok()) << srv->error();
    srv->fillDevices(20);
    srv->fault("one-byte on 5");
    const std::string server = addr + ":" + std::to_string(FaultBed::kServerPort);

    // Runs `args` and, 1 s into it, another user's status; the seconds each took.
    auto withStatus = [&](const std::vector<std::string> &args, ProcResult *r,
                          ProcResult *st, double *statusTook) {
        auto t0 = Clock::now();
        std::thread other([&] {
            std::this_thread::sleep_for(1s);
            auto t1 = Clock::now();
            *st = bed.user({"status"}, 120);
            *statusTook = secondsSince(t1);
        });
        *r = bed.user(args, 120);
        double took = secondsSince(t0);
        other.join();
        return took;
    };
    ProcResult r, st;
    double statusTook = -1;
    double listTook = withStatus({"list", server}, &r, &st, &statusTook);
    bool listFailed = r.err.find("Could not reach usb server " + server) != std::string::npos;
    FaultRow listRow{"list: 20 devices, 1.6 s per packet",
                     "list ends < 8 s (server unreachable); other user's status < 8 s", "",
                     listTook, false};
    listRow.happened = "list exit " + std::to_string(r.status) + " in " + fmt(listTook) +
                       (listFailed ? " (unreachable)" : " (listed)") + "; status exit " +
                       std::to_string(st.status) + " in " + fmt(statusTook);
    listRow.passed = listTook < 8 && listFailed && st.status == 0 && statusTook < 8;
    recordRow(listRow);
    EXPECT_TRUE(listRow.passed) << listRow.happened << "\n" << r.out << r.err;

    double plugTook = withStatus({"plug", server, "1.1"}, &r, &st, &statusTook);
    bool refused = r.err.find("Could not connect to usb server") != std::string::npos;
    FaultRow plugRow{"plug: check of 20 at 1.6 s a packet",
                     "plug refused < 8 s (no contact); other user's status < 8 s", "",
                     plugTook, false};
    plugRow.happened = "plug exit " + std::to_string(r.status) + " in " + fmt(plugTook) +
                       (refused ? " (refused)" : " (not refused)") + "; status exit " +
                       std::to_string(st.status) + " in " + fmt(statusTook);
    plugRow.passed = plugTook < 8 && refused && st.status == 0 && statusTook < 8;
    recordRow(plugRow);
    EXPECT_TRUE(plugRow.passed) << plugRow.happened << "\n" << r.out << r.err;
}

// The plug answer of this server takes 5.9 s, just inside the data connection's 6 s: a
// connection spends that long in its plug exchange, where a close, a status and the
// shutdown must not wait for it.
constexpr const char *kSlowPlugAnswer = "fault answer-delay 5900 plug";

// Plugs `ports` of the server at `addr` and waits until the server has received the
// plug command of each (the threads are then waiting for its answer). False when not.
bool plugIntoSlowAnswers(FaultBed &bed, UsbSrvSim &srv, const std::string &addr,
                         const std::vector<std::string> &ports) {
    for (const std::string &p : ports)
        if (bed.plug(addr, p).status != 0) return false;
    bool waiting = waitFor([&] { return srv.logLines("name=PLUG").size() >= ports.size(); }, 20);
    std::this_thread::sleep_for(300ms);
    return waiting;
}

// The rows of a status command's output that show a connection in its plug exchange.
int statusRowsInPlugExchange(const std::string &out) {
    int n = 0;
    for (size_t at = out.find("Get remote connection"); at != std::string::npos;
         at = out.find("Get remote connection", at + 1))
        n++;
    return n;
}

TEST(Faults, UnplugDuringASlowPlugAnswer) {
    BED_OR_SKIP(bed);
    const std::string addr = bed.net().serverAddr();
    auto srv = startServer(bed.net(), addr, {kSlowPlugAnswer});
    ASSERT_TRUE(srv->ok()) << srv->error();
    srv->addDevice("1", 1, 5);
    ASSERT_TRUE(plugIntoSlowAnswers(bed, *srv, addr, {"1"}));
    auto t0 = Clock::now();
    ProcResult r = bed.user({"unplug", addr, "1"});
    double took = secondsSince(t0);
    bool gone = waitFor([&] { return srv->command("connections").empty(); }, 10);
    auto &vhci = bed.daemon().vhci();

    FaultRow row{"unplug in a 5.9 s plug answer", "unplug returns <= 1 s; server conns closed",
                 "", took, false};
    row.happened = "exit " + std::to_string(r.status) + " in " + fmt(took, 2) + "; server conns " +
                   (gone ? "closed" : "LEFT") + "; attaches " +
                   std::to_string(vhci.attaches().size());
    row.passed = r.status == 0 && took <= 1.0 && gone && vhci.attaches().empty();
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened << "\n" << tailOf(bed.daemon().err(), 3000);
}

TEST(Faults, StatusAndSigtermDuringSlowPlugAnswers) {
    BED_OR_SKIP(bed);
    const std::string addr = bed.net().serverAddr();
    auto srv = startServer(bed.net(), addr, {kSlowPlugAnswer});
    ASSERT_TRUE(srv->ok()) << srv->error();
    for (int i = 1; i <= 3; i++) srv->addDevice(std::to_string(i), 1, 4 + i);
    ASSERT_TRUE(plugIntoSlowAnswers(bed, *srv, addr, {"1", "2"}));
    auto t0 = Clock::now();
    ProcResult st = bed.user({"status"});
    double statusTook = secondsSince(t0);
    int shown = statusRowsInPlugExchange(st.out);
    FaultRow row{"status, 2 connections in 5.9 s plug answers",
                 "other user's status answered <= 1 s, showing both in state 3", "",
                 statusTook, false};
    row.happened = "exit " + std::to_string(st.status) + " in " + fmt(statusTook, 2) + "; " +
                   std::to_string(shown) + " shown in state 3";
    row.passed = st.status == 0 && statusTook <= 1.0 && shown == 2;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened << "\n" << st.out << st.err;

    // A connection newly in its exchange (the two before may be done by now).
    ASSERT_TRUE(plugIntoSlowAnswers(bed, *srv, addr, {"3"}));
    auto t1 = Clock::now();
    int rc = bed.daemon().stop(30);
    double stopTook = secondsSince(t1);
    bool serverClean = waitFor([&] { return srv->command("connections").empty(); }, 10);
    FaultRow stop{"SIGTERM in a 5.9 s plug answer",
                  "daemon ends <= 2 s (daemon stop waits 2.1 s); server conns closed", "",
                  stopTook, false};
    stop.happened = "exit " + std::to_string(rc) + " in " + fmt(stopTook, 2) + "; server conns " +
                    (serverClean ? "closed" : "LEFT");
    stop.passed = rc == 0 && stopTook <= 2.0 && serverClean;
    recordRow(stop);
    EXPECT_TRUE(stop.passed) << stop.happened << "\n" << tailOf(bed.daemon().err(), 3000);
}

// Eight working connections whose server then takes 5.9 s for every answer: each loses
// its device check, and its next attempts spend up to 12 s each in the plug exchange.
TEST(Faults, StatusAndSigtermWithEightSlowPlugExchanges) {
    BED_OR_SKIP(bed);
    const std::string addr = bed.net().serverAddr();
    auto srv = startServer(bed.net(), addr);
    ASSERT_TRUE(srv->ok()) << srv->error();
    for (int i = 1; i <= MAX_REMOTE_CONNECTIONS; i++) {
        srv->addDevice(std::to_string(i), 1, 4 + i);
        ASSERT_GE(plugWorking(bed, addr, std::to_string(i)), 0) << "port " << i;
    }
    size_t seen = srv->logLines("CONNECT conn=").size();
    srv->fault("answer-delay 5900");
    // Each thread rebuilds its control connection once, then opens the data and the
    // control connection of its next attempt, whose plug exchange then begins.
    bool inExchanges = waitFor(
        [&] {
            std::this_thread::sleep_for(100ms);
            return srv->logLines("CONNECT conn=").size() >= seen + 3 * MAX_REMOTE_CONNECTIONS;
        },
        40);
    std::this_thread::sleep_for(1s);
    auto t0 = Clock::now();
    ProcResult st = bed.user({"status"}, 60);
    double statusTook = secondsSince(t0);
    int shown = statusRowsInPlugExchange(st.out);
    FaultRow row{"status, 8 connections, every answer 5.9 s",
                 "other user's status answered <= 1 s, in the plug exchanges", "", statusTook,
                 false};
    row.happened = "exit " + std::to_string(st.status) + " in " + fmt(statusTook, 2) + "; " +
                   std::to_string(shown) + " of 8 shown in state 3" +
                   (inExchanges ? "" : " (not all reached the exchange)");
    row.passed = st.status == 0 && statusTook <= 1.0 && shown >= 6;
    recordRow(row);
    EXPECT_TRUE(row.passed) << row.happened << "\n" << st.out << st.err;

    // SIGTERM in the next round of exchanges: every thread opens its data and its control
    // connection again, then waits in its plug exchange.
    seen = srv->logLines("CONNECT conn=").size();
    bool again = waitFor(
        [&] {
            std::this_thread::sleep_for(100ms);
            return srv->logLines("CONNECT conn=").size() >= seen + 2 * MAX_REMOTE_CONNECTIONS;
        },
        40);
    std::this_thread::sleep_for(1s);
    auto t1 = Clock::now();
    int rc = bed.daemon().stop(60);
    double stopTook = secondsSince(t1);
    auto &vhci = bed.daemon().vhci();
    int attached = 0;
    for (int p = 0; p < vhci.portCount(); p++)
        if (vhci.portStatus(p) != 4 || vhci.heldSocket(p) >= 0) attached++;
    bool serverClean = waitFor([&] { return srv->command("connections").empty(); }, 10);
    FaultRow stop{"SIGTERM, 8 connections, every answer 5.9 s",
                  "daemon ends <= 2 s; ports detached; server conns closed", "", stopTook, false};
    stop.happened = std::string(again ? "" : "not all in an exchange; ") + "exit " +
                    std::to_string(rc) +
                    " in " + fmt(stopTook, 2) + "; ports in use " + std::to_string(attached) +
                    "; server conns " + (serverClean ? "closed" : "LEFT");
    stop.passed = again && rc == 0 && stopTook <= 2.0 && attached == 0 && serverClean;
    recordRow(stop);
    EXPECT_TRUE(stop.passed) << stop.happened << "\n" << tailOf(bed.daemon().err(), 3000);
}

// Discovery datagrams that are no reply of the asked server, or repeats of one already
// heard, must not keep a discovery (and the command server with it) waiting.
TEST(Faults, DiscoveryStreams) {
    BED_OR_SKIP(bed);
    const std::string addr = bed.net().serverAddr();
    const std::string third = bed.net().addServerAddress();
    SimOptions o;
    o.addr = addr;
    o.tcp_port = FaultBed::kServerPort;
    o.netns = bed.net().serverNs();
    o.discovery_bind = "0.0.0.0"; // hears the scan's broadcast too
    o.config = {"release-on-close on"};
    UsbSrvSim srv(o);
    ASSERT_TRUE(srv.ok()) << srv.error();
    srv.addDevice("1", 1, 5);
    srv.addDevice("2", 1, 6);
    auto stream = [](const std::string &step, int count, int gap_ms) {
        std::string script = "discovery " + step;
        for (int i = 1; i < count; i++) script += " delay:" + std::to_string(gap_ms) + " " + step;
        return script;
    };
    auto timed = [&](const std::vector<std::string> &args, ProcResult *r) {
        auto t0 = Clock::now();
        *r = bed.user(args, 120);
        return secondsSince(t0);
    };
    auto entries = [](const std::string &table) {
        size_t n = 0;
        for (size_t at = table.find("020000:abcdef"); at != std::string::npos;
             at = table.find("020000:abcdef", at + 1))
            n++;
        return n;
    };
    ProcResult r;

    srv.fault(stream("nomarker", 40, 1500)); // 60 s of garbage from the asked server
    double askedTook = timed({"plug", addr, "1"}, &r);
    int askedRc = r.status;
    srv.fault(stream("valid@" + third, 40, 1500)); // replies from a third address
    double thirdTook = timed({"plug", addr, "2"}, &r);
    int thirdRc = r.status;
    FaultRow plugRow{"plug port 0, datagram every 1.5 s", "plug answered < 6 s, asked or third",
                     "asked server: exit " + std::to_string(askedRc) + " in " + fmt(askedTook) +
                         "; third address: exit " + std::to_string(thirdRc) + " in " +
                         fmt(thirdTook),
                     std::max(askedTook, thirdTook), false};
    plugRow.passed = askedRc == 0 && thirdRc == 0 && askedTook < 6 && thirdTook < 6;
    recordRow(plugRow);
    EXPECT_TRUE(plugRow.passed) << plugRow.happened;

    srv.fault(stream("nomarker", 31, 1500)); // 45 s
    double garbageTook = timed({"scan"}, &r);
    int garbageRc = r.status;
    size_t versionsBefore = srv.logLines("VERSION conn=").size();
    srv.fault(stream("valid", 200, 10));
    double repeatTook = timed({"scan"}, &r);
    size_t repeatEntries = entries(r.out);
    size_t probes = srv.logLines("VERSION conn=").size() - versionsBefore;
    srv.fault(stream("valid", 30, 10));
    srv.fault("silent on"); // its port accepts and never answers
    double silentTook = timed({"scan"}, &r);
    size_t silentEntries = entries(r.out);
    srv.clearFaults();
    FaultRow scanRow{"scan: garbage 45 s; 1 host x200; x30 silent",
                     "< 4 s; 1 entry, 1 probe, < 4 s; 1 entry < 6 s", "", -1, false};
    scanRow.happened = "garbage: exit " + std::to_string(garbageRc) + " in " + fmt(garbageTook) +
                       "; 200 replies: " + std::to_string(repeatEntries) + " entries, " +
                       std::to_string(probes) + " probes in " + fmt(repeatTook) +
                       "; 30 to silent port: " + std::to_string(silentEntries) + " entries in " +
                       fmt(silentTook);
    scanRow.recovery_s = std::max({garbageTook, repeatTook, silentTook});
    scanRow.passed = garbageTook < 4 && repeatEntries == 1 && probes == 1 &&
                     repeatTook < 4 && silentEntries == 1 && silentTook < 6;
    recordRow(scanRow);
    EXPECT_TRUE(scanRow.passed) << scanRow.happened;
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    log_to_syslog = 0;
    int rc = RUN_ALL_TESTS();
    printFaultTable();
    return rc;
}
