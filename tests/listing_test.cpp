// Device listing and the availability checks against the simulated server on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/usbserver_iface.h"
#include "porthauler_iface.h"
#include "usbsrv_sim.h"
#include "utils.h"
#include "utils/listing.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Runs the device listing and the availability check against a simulator that is built anew for
// each test, then compares return codes, error text and the commands the simulator logged. Listing
// gives the number of devices, or -1 on failure. The check gives 0 for a free device, 1 for a
// failed exchange, 2 for no such device, 3 for a held one and -1 for a path that is too deep.
// Devices are added before the calls, which report the state they find at that moment. The path
// comparison is tested last, on lists built by hand without a server.
class Listing : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a simulator that did not
    // start.
    void SetUp() override { ASSERT_TRUE(sim.ok()) << sim.error(); }
    // The names of the commands the simulator received, in order.
    std::vector<std::string> commandsSeen() {
        std::vector<std::string> names;
        for (const auto &l : sim.logLines(" CMD code=")) {
            auto at = l.find("name=");
            // The word begins 5 characters after `at` and runs to the next blank: in "name=LIST x"
            // the blank is at 9, so 9 - 0 - 5 = 4 characters are taken. Without a blank the length
            // becomes huge and substr stops at the end of the line.
            names.push_back(l.substr(at + 5, l.find(' ', at) - at - 5));
        }
        return names;
    }
    UsbSrvSim sim;
};

usb_device_entry entry(std::vector<uint8_t> path, uint32_t owner = 0) {
    usb_device_entry e{};
    // The entry starts zeroed, so the bytes behind a short path stay 0 and mark its end: {1, 2} is
    // stored as 1, 2, 0, 0, 0. An empty path skips memcpy because its data() may be null.
    if (!path.empty()) memcpy(e.path, path.data(), std::min<size_t>(path.size(), 5));
    e.owner_ip = owner;
    return e;
}

} // namespace

TEST_F(Listing, ListsDevicesOverAShortConnection) {
    sim.addDevice("1-1", 1, 4, 3, "First");
    sim.addDevice("2.5", 1, 5, 4, "Second", "127.0.0.9");
    std::vector<usb_device_entry> list;
    ASSERT_EQ(kv_list_devices(&list, sim.ip(), sim.port()), 2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0].name, "First");
    EXPECT_EQ(list[0].path[0], 1);
    // The 0 ends the path after one level, so "1-1" is listed as port 1, while "2.5" keeps both
    // its levels.
    EXPECT_EQ(list[0].path[1], 0);
    EXPECT_EQ(list[1].path[0], 2);
    EXPECT_EQ(list[1].path[1], 5);
    EXPECT_EQ(list[1].owner_ip, ipv4("127.0.0.9"));
    EXPECT_EQ(list[0].server_ip, sim.ip());
    EXPECT_EQ(list[1].server_ip, sim.ip());
    EXPECT_EQ(commandsSeen(),
              (std::vector<std::string>{"VERSION", "TIMESTAMP", "INFO", "LIST"}));
    // The connection is closed when the call returns.
    EXPECT_TRUE(sim.waitForLog("CLOSE conn=1 by=peer", 5));
}

TEST_F(Listing, ServerWithoutDevices) {
    std::vector<usb_device_entry> list;
    EXPECT_EQ(kv_list_devices(&list, sim.ip(), sim.port()), 0);
    EXPECT_TRUE(list.empty());
    const uint8_t path[1] = {1};
    EXPECT_EQ(checkUsbDeviceStatusAtUsbServer(sim.ip(), sim.port(), path, 1), 2);
}

TEST_F(Listing, FailuresOfEachStep) {
    struct Case {
        const char *fault;
        const char *message;
    } cases[] = {
        {"refuse-connections on", "ERR: Could not connect to usb server\n"},
        {"ack version 2",
         "ERR: Firmware on usbserver is too old for communication! Please update firmware to "
         "latest version!"},
        {"ack timestamp 2", "ERR: Communication error to usbsrv - Could not set local timestamp!"},
        {"ack info 2", "ERR: Communication error to usbsrv - Could not get server information!"},
        {"ack list 2", "ERR: Communication error to usbsrv - Could not get usb device list!"},
    };
    const uint8_t path[1] = {1};
    // The device is free, so a check that got through would give 0; the 1 expected below can come
    // only from the failed step.
    sim.addDevice("1", 1, 2);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        // Dropping the previous fault lets the earlier steps succeed again, so that this case gets
        // as far as its own step and message.
        sim.clearFaults();
        sim.fault(c.fault);
        std::vector<usb_device_entry> list;
        CaptureStderr();
        EXPECT_EQ(kv_list_devices(&list, sim.ip(), sim.port()), -1);
        std::string err = GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_TRUE(list.empty());

        CaptureStderr();
        EXPECT_EQ(checkUsbDeviceStatusAtUsbServer(sim.ip(), sim.port(), path, 1), 1);
        err = GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // The refusal has its own off command; the next case needs a connection before its version
        // step can fail.
        if (std::string(c.fault) == "refuse-connections on") sim.fault("refuse-connections off");
    }
    // Every connection that was opened was closed again.
    sim.clearFaults();
    // The simulator notices a closed connection with some delay, hence the wait instead of a
    // single look.
    EXPECT_TRUE(waitFor([&] { return sim.command("connections").empty(); }, 5));
}

TEST_F(Listing, ChecksAtTheServer) {
    sim.addDevice("1", 1, 2);
    sim.addDevice("2", 1, 3, 3, "Held", "127.0.0.7");
    const uint8_t one[1] = {1}, two[1] = {2}, three[1] = {3};
    EXPECT_EQ(checkUsbDeviceStatusAtUsbServer(sim.ip(), sim.port(), one, 1), 0);
    EXPECT_EQ(checkUsbDeviceStatusAtUsbServer(sim.ip(), sim.port(), two, 1), 3);
    EXPECT_EQ(checkUsbDeviceStatusAtUsbServer(sim.ip(), sim.port(), three, 1), 2);
    // Six levels are one more than a path can hold, which is refused with -1 and must not be
    // mistaken for "not found" (2).
    const uint8_t six[6] = {1, 1, 1, 1, 1, 1};
    CaptureStderr();
    EXPECT_EQ(checkUsbDeviceStatusAtUsbServer(sim.ip(), sim.port(), six, 6), -1);
    EXPECT_NE(GetCapturedStderr().find("ERR: Invalid port size"), std::string::npos);
}

TEST_F(Listing, DevicePluggedByThisHostIsInUse) {
    int id = sim.addDevice("1", 1, 2);
    int fd = usbsrv_iface_connect(sim.ip(), sim.port(), true);
    ASSERT_GE(fd, 0);
    // The numbers 1 and 2 are those given to addDevice above. The plug goes over this test's own
    // connection, while the checks below open another one.
    ASSERT_EQ(usbsrv_iface_do_plug(fd, 1, 2), 0);
    const uint8_t one[1] = {1};
    EXPECT_EQ(checkUsbDeviceStatusAtUsbServer(sim.ip(), sim.port(), one, 1), 3);
    // The device becomes free although fd is still open, so the second check sees the release and
    // not the end of the connection.
    sim.release(id);
    EXPECT_EQ(checkUsbDeviceStatusAtUsbServer(sim.ip(), sim.port(), one, 1), 0);
    close(fd);
}

TEST_F(Listing, CheckOnAnOpenConnection) {
    sim.addDevice("1.2", 1, 2);
    int fd = usbsrv_iface_connect(sim.ip(), sim.port(), true);
    ASSERT_GE(fd, 0);
    const uint8_t path[2] = {1, 2};
    EXPECT_EQ(checkUsbDeviceStatusOnConnection(fd, sim.ip(), path, 2), 0);
    // No version exchange, no clock: only port configuration and list.
    EXPECT_EQ(commandsSeen(), (std::vector<std::string>{"INFO", "LIST"}));
    // The connection stays open and usable.
    EXPECT_EQ(usbsrv_iface_keep_alive(fd), 0);

    // A refused list makes the check fail with 1 but must leave the caller's connection open,
    // which the keep-alive afterwards proves.
    sim.fault("ack list 2");
    CaptureStderr();
    EXPECT_EQ(checkUsbDeviceStatusOnConnection(fd, sim.ip(), path, 2), 1);
    EXPECT_NE(GetCapturedStderr().find(
                  "ERR: Communication error to usbsrv - Could not get usb device list!"),
              std::string::npos);
    EXPECT_EQ(usbsrv_iface_keep_alive(fd), 0);
    close(fd);
}

// An entry matches when its first levels equal the path and the next byte is 0: {1, 2, 3} is no
// match for {1, 2} because its third byte is 3. At depth 5 there is no next byte to look at. The
// first match decides, even if a later entry with the same path is free.
TEST(DeviceLookup, PathMustEndAtTheGivenDepth) {
    struct Case {
        const char *what;
        std::vector<usb_device_entry> list;
        std::vector<uint8_t> path;
        int result;
    } cases[] = {
        {"exact 1.2", {entry({1, 2, 3}), entry({1}), entry({1, 2})}, {1, 2}, 0},
        {"only deeper and shallower", {entry({1, 2, 3}), entry({1})}, {1, 2}, 2},
        {"held", {entry({1, 2}, 0x0100007f)}, {1, 2}, 3},
        {"first of two decides", {entry({4}, 0x0100007f), entry({4})}, {4}, 3},
        {"depth 5 compares all five", {entry({1, 2, 3, 4, 5})}, {1, 2, 3, 4, 5}, 0},
        {"depth 5 differs in the last", {entry({1, 2, 3, 4, 6})}, {1, 2, 3, 4, 5}, 2},
        {"depth 0 matches an empty path", {entry({3}), entry({})}, {}, 0},
        {"empty list", {}, {1}, 2},
    };
    for (auto &c : cases) {
        // Read before the call: arguments are evaluated in no fixed order, so a size taken beside
        // std::move could already be that of an emptied list.
        int count = int(c.list.size());
        EXPECT_EQ(_checkUsbDeviceStatusAtUsbServer(std::move(c.list), count, c.path.data(),
                                                   uint8_t(c.path.size())),
                  c.result)
            << c.what;
    }
    const uint8_t six[6] = {1, 1, 1, 1, 1, 1};
    CaptureStderr();
    EXPECT_EQ(_checkUsbDeviceStatusAtUsbServer({entry({1})}, 1, six, 6), -1);
    EXPECT_NE(GetCapturedStderr().find("ERR: Invalid port size"), std::string::npos);
}
