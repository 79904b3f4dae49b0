// The simulated server's device backings for the virtual machine run, on the host: a mute
// device answers each USB/IP unlink with status -104 and nothing else, a gadget-backed
// device whose usbip-vudc controller is missing closes the data connection, and
// close-data DEVICE drops one device's data connection only. The USB/IP headers are
// written by hand: 48 bytes, big-endian.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/usbserver_iface.h"
#include "usbsrv_sim.h"

namespace {

using Bytes = std::vector<uint8_t>;

void putBe32(Bytes &b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (24 - 8 * i));
}
uint32_t getBe32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// command, seqnum, devid, direction, ep; for a submit the buffer length and the setup.
Bytes usbipHeader(uint32_t command, uint32_t seq, uint32_t direction, uint32_t word20,
                  uint32_t word24 = 0) {
    Bytes h(48, 0);
    putBe32(h, 0, command);
    putBe32(h, 4, seq);
    putBe32(h, 8, 0x00010003);
    putBe32(h, 12, direction);
    putBe32(h, 16, 0);
    putBe32(h, 20, word20);
    putBe32(h, 24, word24);
    return h;
}

bool sendAll(int fd, const Bytes &b) {
    return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
}

// Reads up to `want` bytes, waiting at most `ms` in all; returns what came (a closed
// connection or the time limit ends it early).
Bytes readFor(int fd, size_t want, int ms) {
    Bytes got;
    for (int waited = 0; got.size() < want && waited < ms; waited += 50) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        uint8_t buf[512];
        ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

bool peerClosed(int fd, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        uint8_t b;
        return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
    }
    return false;
}

class SimBackingTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.ok()) << sim.error(); }
    void TearDown() override {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    // A data connection on which the device bus/dev was plugged.
    int plugged(int bus, int dev) {
        int fd = usbsrv_iface_connect(sim.ip(), sim.port(), true);
        fds.push_back(fd);
        if (fd < 0 || usbsrv_iface_do_plug(fd, bus, dev) != 0) return -1;
        return fd;
    }
    UsbSrvSim sim;
    std::vector<int> fds;
};

TEST_F(SimBackingTest, MuteDeviceAnswersOnlyUnlinks) {
    sim.command("device add port=2 bus=1 dev=3 backing=mute");
    int fd = plugged(1, 3);
    ASSERT_GE(fd, 0);
    // GET_DESCRIPTOR(DEVICE) on ep0, IN: never answered.
    Bytes submit = usbipHeader(1, 7, 1, 0, 64);
    const uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00};
    std::copy(setup, setup + 8, submit.begin() + 40);
    ASSERT_TRUE(sendAll(fd, submit));
    // An OUT submit carries its buffer; the simulator must skip it, not read it as a header.
    Bytes out = usbipHeader(1, 8, 0, 0, 4);
    out.insert(out.end(), {2, 0, 0, 0});
    ASSERT_TRUE(sendAll(fd, out));
    EXPECT_TRUE(readFor(fd, 48, 300).empty());
    ASSERT_TRUE(sim.waitForLog("SUBMIT seq=8", 5));
    EXPECT_FALSE(sim.logLines("SUBMIT seq=7 ep=0 setup=8006000100004000 answer=none").empty());

    // Unlink of request 7, sent in two pieces: one RET_UNLINK, seqnum of the unlink,
    // status -ECONNRESET.
    Bytes unlink = usbipHeader(2, 9, 0, 7);
    ASSERT_TRUE(sendAll(fd, Bytes(unlink.begin(), unlink.begin() + 20)));
    ASSERT_TRUE(sendAll(fd, Bytes(unlink.begin() + 20, unlink.end())));
    Bytes ret = readFor(fd, 48, 5000);
    ASSERT_EQ(ret.size(), 48u);
    EXPECT_EQ(getBe32(&ret[0]), 4u);
    EXPECT_EQ(getBe32(&ret[4]), 9u);
    EXPECT_EQ(getBe32(&ret[8]), 0x00010003u);
    EXPECT_EQ(int32_t(getBe32(&ret[20])), -104);
    EXPECT_EQ(Bytes(ret.begin() + 24, ret.end()), Bytes(24, 0));
    EXPECT_TRUE(readFor(fd, 1, 200).empty());
    EXPECT_FALSE(sim.logLines("UNLINK seq=9 of=7 answer=status-104").empty());

    // Anything that is no request header ends the connection.
    ASSERT_TRUE(sendAll(fd, usbipHeader(3, 10, 0, 0)));
    EXPECT_TRUE(peerClosed(fd, 5000));
    EXPECT_FALSE(sim.logLines("USBIP conn=").empty());
}

TEST_F(SimBackingTest, GadgetDeviceWithoutItsControllerClosesTheDataConnection) {
    // No test machine has usbip-vudc.97, so the hand-over fails.
    sim.command("device add port=1 bus=1 dev=2 backing=vudc.97");
    int fd = plugged(1, 2);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(peerClosed(fd, 5000));
    EXPECT_TRUE(sim.waitForLog("HANDOVER conn=", 5));
    EXPECT_FALSE(sim.logLines("device=1 to=vudc.97 result=error").empty());
}

TEST_F(SimBackingTest, BackingValuesAreChecked) {
    for (const char *bad : {"vudc", "vudc.", "vudc.x", "usb", "mute2"}) {
        std::string err;
        EXPECT_FALSE(sim.tryCommand(std::string("device add backing=") + bad, nullptr, &err))
            << bad;
    }
    for (const char *good : {"none", "mute", "vudc.0", "vudc.12"})
        EXPECT_TRUE(sim.tryCommand(std::string("device add backing=") + good)) << good;
}

TEST_F(SimBackingTest, CloseDataOfOneDevice) {
    sim.command("release-on-close on");
    int a = sim.addDevice("1", 1, 2), b = sim.addDevice("2", 1, 3);
    int fa = plugged(1, 2), fb = plugged(1, 3);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    EXPECT_EQ(sim.command("close-data " + std::to_string(b)), std::vector<std::string>{"1"});
    EXPECT_TRUE(peerClosed(fb, 5000));
    EXPECT_FALSE(peerClosed(fa, 200));
    EXPECT_EQ(sim.holder(b), "");
    EXPECT_NE(sim.holder(a), "");
}

} // namespace
