// Discovery (kv_scan) against simulated servers: unicast on a loopback address of the
// test's own, broadcast only inside network namespaces the test makes. Also the firmware
// table and the reply decoding.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon/usbserver_iface.h"
#include "netns.h"
#include "porthauler_iface.h"
#include "process.h"
#include "usbsrv_sim.h"
#include "utils.h"
#include "utils/discovery.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

struct ScanResult {
    int rc = -2;
    std::vector<usbsrv_scan_entry> list;
    double seconds = 0;
    std::string log;
};

ScanResult scan(const char *ifname, uint32_t target, bool quiet) {
    ScanResult r;
    auto t0 = std::chrono::steady_clock::now();
    CaptureStderr();
    r.rc = kv_scan(&r.list, ifname, target, quiet);
    r.log = GetCapturedStderr();
    r.seconds = secondsSince(t0);
    return r;
}

// A reply datagram written from the byte table.
std::vector<uint8_t> reply(uint64_t model, uint16_t fw_major, uint16_t fw_minor,
                           const std::string &name = "Box", size_t len = 266) {
    std::vector<uint8_t> r(len, 0);
    const uint8_t marker[4] = {1, 3, 0, 1};
    memcpy(r.data(), marker, std::min<size_t>(4, len));
    if (len >= 266) {
        r[42] = 0x20, r[43] = 0x7d; // TCP port 32032
        memcpy(r.data() + 44, name.data(), std::min<size_t>(48, name.size()));
        for (int i = 0; i < 8; ++i) r[96 + i] = uint8_t(model >> (8 * i));
        r[216] = uint8_t(fw_major), r[217] = uint8_t(fw_major >> 8);
        r[218] = uint8_t(fw_minor), r[219] = uint8_t(fw_minor >> 8);
        const uint8_t mac[6] = {2, 0, 0, 0xab, 0xcd, 0xef};
        memcpy(r.data() + 260, mac, 6);
    }
    return r;
}

struct TerminateScope {
    TerminateScope() { terminate_flag = 1; }
    ~TerminateScope() { terminate_flag = 0; }
};

} // namespace

// ---------------------------------------------------------------------------------------
// Firmware table and reply decoding
// ---------------------------------------------------------------------------------------

TEST(FirmwareSupport, Table) {
    struct Case {
        uint32_t model;
        uint16_t major, minor;
        int result;
    } cases[] = {
        {0, 9, 9, -1},     {512, 1, 0, 0},     {512, 0, 99, 2},  {512, 2, 0, 0},
        {513, 1, 0, 0},    {1024, 2, 10, 0},   {1024, 2, 9, 2},  {1024, 3, 0, 0},
        {1024, 1, 50, 2},  {1025, 9, 9, 1},    {9999, 1, 0, 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(checkFirmwareSupport(c.model, c.major, c.minor), c.result)
            << c.model << " " << c.major << "." << c.minor;
}

TEST(DiscoveryReply, DecodesTheFields) {
    // Part number 5120 / 10 = 512; variant in bits 48..63; bits 32..47 are not read.
    uint64_t model = 5125 | (uint64_t(0xbeef) << 32) | (uint64_t(3) << 48);
    std::string name(48, 'x');
    auto r = reply(model, 1, 7, name);
    usbsrv_scan_entry e;
    memset(&e, 0xee, sizeof(e));
    ASSERT_EQ(kv_scan_parse_reply(r.data(), r.size(), &e), 0);
    EXPECT_EQ(e.part_number, 512u);
    EXPECT_EQ(e.part_variant, 3u);
    EXPECT_EQ(e.port, 32032);
    EXPECT_EQ(e.fw_major, 1);
    EXPECT_EQ(e.fw_minor, 7);
    EXPECT_EQ(e.supported, 0);
    EXPECT_EQ(e.mac[3], 0xab);
    EXPECT_EQ(std::string(e.name, 48), name); // 48 characters fill the field
    EXPECT_EQ(e.name_end, 0);
}

TEST(DiscoveryReply, NameIsZeroFilledAfterItsEnd) {
    auto r = reply(5120, 1, 0, "Box");
    r[44 + 10] = 'Z'; // garbage after the NUL is not copied
    usbsrv_scan_entry e;
    memset(&e, 0xee, sizeof(e));
    ASSERT_EQ(kv_scan_parse_reply(r.data(), r.size(), &e), 0);
    EXPECT_STREQ(e.name, "Box");
    for (size_t i = 3; i < sizeof(e.name); ++i) EXPECT_EQ(e.name[i], 0) << i;
}

TEST(DiscoveryReply, IgnoredDatagrams) {
    struct Case {
        const char *what;
        std::vector<uint8_t> data;
        int rc;
    } cases[] = {
        {"valid", reply(5120, 1, 0), 0},
        {"older firmware of a listed model", reply(10240, 1, 0), 0},
        {"265 bytes", reply(5120, 1, 0, "Box", 265), -1},
        {"unlisted model", reply(99990, 1, 0), -1},
        {"model 0", reply(9, 1, 0), -1},
        {"1023 bytes", reply(5120, 1, 0, "Box", 1023), 0},
    };
    auto nomarker = reply(5120, 1, 0);
    nomarker[3] = 2;
    usbsrv_scan_entry e;
    for (const Case &c : cases) EXPECT_EQ(kv_scan_parse_reply(c.data.data(), c.data.size(), &e), c.rc) << c.what;
    EXPECT_EQ(kv_scan_parse_reply(nomarker.data(), nomarker.size(), &e), -1);
}

// ---------------------------------------------------------------------------------------
// Unicast discovery on loopback
// ---------------------------------------------------------------------------------------

class UnicastScan : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.ok()) << sim.error(); }
    void TearDown() override { terminate_flag = 0; }
    UsbSrvSim sim;
};

TEST_F(UnicastScan, FirstAcceptedReplyEndsIt) {
    sim.setModel(1024, 2);
    sim.setFirmware(2, 11);
    sim.setMac("02:00:00:ab:cd:ef");
    sim.setSystemName("Box-<kvn1>");
    sim.fault("discovery valid delay:100 valid");
    ScanResult r = scan(nullptr, sim.ip(), true);
    ASSERT_EQ(r.rc, 1) << r.log;
    ASSERT_EQ(r.list.size(), 1u);
    const usbsrv_scan_entry &e = r.list[0];
    EXPECT_EQ(e.ip, sim.ip());
    EXPECT_EQ(e.port, sim.port());
    EXPECT_EQ(e.part_number, 1024u);
    EXPECT_EQ(e.part_variant, 2u);
    EXPECT_EQ(e.fw_major, 2);
    EXPECT_EQ(e.fw_minor, 11);
    EXPECT_EQ(e.supported, 1);
    EXPECT_STREQ(e.name, "Box-<kvn1>");
    EXPECT_LT(r.seconds, 1.5); // no wait for a second reply
    // The request is the text "Version 1.03" with its NUL, sent once.
    auto requests = sim.logLines("DISCOVERY from=");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("len=13 request=valid data=56657273696f6e20312e303300"),
              std::string::npos)
        << requests[0];
}

TEST_F(UnicastScan, IgnoredDatagramsLeaveTheWaitRunning) {
    // Three ignored datagrams 1.5 s apart: the scan still ends 3 s after the request, and
    // the reply that comes later is not heard.
    sim.fault("discovery short delay:1500 nomarker delay:1500 unlisted delay:1500 valid");
    ScanResult r = scan(nullptr, sim.ip(), true);
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_TRUE(r.list.empty());
    EXPECT_GE(r.seconds, 2.9);
    EXPECT_LT(r.seconds, 3.8);
    EXPECT_EQ(r.log, "");
}

TEST_F(UnicastScan, StreamsOfIgnoredDatagramsEndItAfterThreeSeconds) {
    // Datagrams every second for 6 s, none of them a reply of the asked server.
    std::string other = uniqueLoopbackAddress();
    struct Case {
        const char *what;
        std::string step;
    } cases[] = {
        {"garbage from the asked server", "nomarker"},
        {"short datagrams from the asked server", "short"},
        {"replies from a third address", "valid@" + other},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string script = "discovery " + c.step;
        for (int i = 0; i < 6; ++i) script += " delay:1000 " + c.step;
        sim.fault(script);
        ScanResult r = scan(nullptr, sim.ip(), true);
        EXPECT_EQ(r.rc, 0) << r.log;
        EXPECT_TRUE(r.list.empty());
        EXPECT_GE(r.seconds, 2.9);
        EXPECT_LT(r.seconds, 3.8);
    }
}

TEST_F(UnicastScan, NothingAnswersWithinThreeSeconds) {
    sim.fault("discovery none");
    ScanResult r = scan(nullptr, sim.ip(), false);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.list.empty());
    EXPECT_GE(r.seconds, 2.9);
    EXPECT_LT(r.seconds, 5.0);
}

TEST_F(UnicastScan, OnlyIgnoredDatagramsEndItAfterThreeSeconds) {
    // Datagrams at 0, 1.5 and 3 s do not stretch the first wait.
    sim.fault("discovery unlisted delay:1500 short delay:1500 nomarker");
    ScanResult r = scan(nullptr, sim.ip(), true);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.list.empty());
    EXPECT_GE(r.seconds, 2.9);
    EXPECT_LT(r.seconds, 3.8);
}

TEST_F(UnicastScan, ServerRefusingTcpIsUnsupported) {
    sim.fault("refuse-connections on");
    ScanResult loud = scan(nullptr, sim.ip(), false);
    ASSERT_EQ(loud.rc, 1);
    EXPECT_EQ(loud.list[0].supported, 0);
    EXPECT_NE(loud.log.find("WARN: Could not connect to process of usb server " + sim.addr()),
              std::string::npos)
        << loud.log;
    ScanResult quiet = scan(nullptr, sim.ip(), true);
    ASSERT_EQ(quiet.rc, 1);
    EXPECT_EQ(quiet.list[0].supported, 0);
    EXPECT_EQ(quiet.log, "");
}

TEST_F(UnicastScan, ProtocolVersionDecidesSupport) {
    struct Case {
        uint32_t version;
        int supported;
    } cases[] = {{2, 0}, {3, 1}, {0x80000000u, 0}}; // compared as a signed number
    for (const Case &c : cases) {
        sim.setProtocolVersion(c.version);
        ScanResult r = scan(nullptr, sim.ip(), true);
        ASSERT_EQ(r.rc, 1) << c.version;
        EXPECT_EQ(r.list[0].supported, c.supported) << c.version;
    }
}

TEST_F(UnicastScan, FailedVersionExchangeWarnsEvenWhenQuiet) {
    sim.fault("ack version 2");
    ScanResult r = scan(nullptr, sim.ip(), true);
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.list[0].supported, 0);
    EXPECT_NE(r.log.find("WARN: Could not get protocolversion from usb server " + sim.addr() +
                         "! Support is unknown"),
              std::string::npos)
        << r.log;
}

TEST_F(UnicastScan, OlderFirmwareOfAListedModelIsAccepted) {
    sim.setModel(1024);
    sim.setFirmware(2, 9);
    ScanResult r = scan(nullptr, sim.ip(), true);
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.list[0].fw_minor, 9);
    EXPECT_EQ(r.list[0].supported, 1);
}

TEST_F(UnicastScan, RepliesFromAnotherSenderAreIgnored) {
    // Another host answering for the target must not redirect the caller.
    std::string other = uniqueLoopbackAddress();
    sim.command("announce-port 1");
    sim.fault("discovery valid@" + other);
    ScanResult spoofed = scan(nullptr, sim.ip(), true);
    EXPECT_EQ(spoofed.rc, 0);
    EXPECT_TRUE(spoofed.list.empty());
    EXPECT_FALSE(sim.logLines("DISCOVERY-REPLY kind=valid from=" + other).empty());

    sim.command("announce-port " + std::to_string(sim.port()));
    sim.fault("discovery valid@" + other + " delay:200 valid");
    ScanResult r = scan(nullptr, sim.ip(), true);
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.list[0].ip, sim.ip());
    EXPECT_EQ(r.list[0].supported, 1);
}

TEST_F(UnicastScan, TerminateFlagAfterTheSend) {
    TerminateScope stopping;
    ScanResult r = scan(nullptr, sim.ip(), true);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.list.empty());
    EXPECT_LT(r.seconds, 1.0);
    EXPECT_TRUE(sim.waitForLog("DISCOVERY from=", 5)); // the request went out first
}

TEST_F(UnicastScan, Interfaces) {
    ScanResult lo = scan("lo", sim.ip(), true);
    EXPECT_EQ(lo.rc, 1) << lo.log;

    ScanResult missing = scan("kvp-no-such-if", sim.ip(), true);
    EXPECT_EQ(missing.rc, -1);
    EXPECT_NE(missing.log.find("ERR: Could open socket for network interface kvp-no-such-if - "),
              std::string::npos)
        << missing.log;

    // Only the first 16 bytes of a longer name reach the system: "lo" then NULs would be
    // needed to name lo, so a long name is simply an unknown interface, and no overrun.
    std::string long_name(40, 'q');
    ScanResult longer = scan(long_name.c_str(), sim.ip(), true);
    EXPECT_EQ(longer.rc, -1);
}

// ---------------------------------------------------------------------------------------
// Broadcast discovery, inside namespaces of the test's own
// ---------------------------------------------------------------------------------------

class BroadcastScan : public testing::Test {
protected:
    void SetUp() override {
        if (!net.ok()) GTEST_SKIP() << "cannot make network namespaces: " << net.error();
    }
    std::unique_ptr<UsbSrvSim> startServer(const std::string &addr) {
        SimOptions o;
        o.addr = addr;
        o.netns = net.serverNs();
        o.discovery_bind = "0.0.0.0"; // broadcasts reach only sockets bound to any address
        auto sim = std::make_unique<UsbSrvSim>(o);
        EXPECT_TRUE(sim->ok()) << sim->error();
        return sim;
    }
    NetnsPair net;
};

TEST_F(BroadcastScan, FindsEveryServerOnTheNetwork) {
    auto a = startServer(net.serverAddr());
    std::string second = net.addServerAddress();
    ASSERT_NE(second, "") << net.error();
    auto b = startServer(second);
    ASSERT_TRUE(a->ok() && b->ok());
    b->setProtocolVersion(2);
    b->setSystemName("Second");

    for (const char *ifname : {(const char *)nullptr, "", net.clientIf().c_str()}) {
        SCOPED_TRACE(ifname ? ifname : "(none)");
        ScanResult r;
        ASSERT_TRUE(net.runInClient([&] { r = scan(ifname, 0, true); }));
        ASSERT_EQ(r.rc, 2) << r.log;
        std::map<uint32_t, const usbsrv_scan_entry *> by_ip;
        for (const auto &e : r.list) by_ip[e.ip] = &e;
        ASSERT_EQ(by_ip.count(a->ip()), 1u);
        ASSERT_EQ(by_ip.count(b->ip()), 1u);
        EXPECT_EQ(by_ip[a->ip()]->supported, 1);
        EXPECT_EQ(by_ip[b->ip()]->supported, 0);
        EXPECT_STREQ(by_ip[b->ip()]->name, "Second");
        EXPECT_EQ(by_ip[a->ip()]->port, a->port());
        EXPECT_GE(r.seconds, 1.9); // ends 2 s after the last reply
    }
    // The request went to the limited broadcast address.
    EXPECT_FALSE(a->logLines("DISCOVERY from=" + net.clientAddr()).empty());
}

TEST_F(BroadcastScan, TwoHundredRepliesEndItAtOnce) {
    auto a = startServer(net.serverAddr());
    ASSERT_TRUE(a->ok());
    // 210 servers: each reply comes from an address of its own.
    std::string script = "discovery";
    for (int i = 0; i < 210; ++i) {
        std::string from = i == 0 ? net.serverAddr() : net.addServerAddress();
        ASSERT_NE(from, "") << net.error();
        script += " valid@" + from;
    }
    a->fault(script);
    // Refused probes cost next to nothing, so the time measured is the scan's own.
    a->fault("refuse-connections on");
    ScanResult r;
    ASSERT_TRUE(net.runInClient([&] { r = scan(nullptr, 0, true); }));
    EXPECT_EQ(r.rc, 200) << r.log;
    EXPECT_EQ(r.list.size(), 200u);
    std::set<uint32_t> senders;
    for (const auto &e : r.list) senders.insert(e.ip);
    EXPECT_EQ(senders.size(), 200u);
    EXPECT_LT(r.seconds, 1.9); // the limit ends it before any further wait
}

TEST_F(BroadcastScan, ServerAnsweringOftenIsListedAndProbedOnce) {
    // 30 replies and as many garbage datagrams from one server over 6 s, whose TCP port
    // accepts and never answers: one entry, one probe (given up after 2 s), and the wait
    // that the first reply opened is not stretched by the rest.
    auto a = startServer(net.serverAddr());
    ASSERT_TRUE(a->ok());
    std::string script = "discovery valid";
    for (int i = 0; i < 30; ++i) script += " delay:100 nomarker delay:100 valid";
    a->fault(script);
    a->fault("silent on");
    ScanResult r;
    ASSERT_TRUE(net.runInClient([&] { r = scan(nullptr, 0, true); }));
    EXPECT_EQ(r.rc, 1) << r.log;
    ASSERT_EQ(r.list.size(), 1u);
    EXPECT_EQ(r.list[0].ip, a->ip());
    EXPECT_EQ(r.list[0].supported, 0);
    EXPECT_EQ(a->logLines("CONNECT conn=").size(), 1u);
    EXPECT_GE(r.seconds, 3.8); // the probe's 2 s, then the 2 s wait
    EXPECT_LT(r.seconds, 5.5);
}
