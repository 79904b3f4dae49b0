// Closing a connection whose thread is inside a long exchange with its server: the thread
// acts on the cancellation only in its windows, so the close must bring it there instead
// of waiting for as long as the server takes to answer.
#include <gtest/gtest.h>

#include <chrono>

#include "conn_fixture.h"
#include "usbsrv_sim.h"

namespace {

class ConnStopTest : public VhciConnTest {};

TEST_F(ConnStopTest, CloseEndsAThreadInsideASlowExchangeAtOnce) {
    UsbSrvSim sim;
    ASSERT_TRUE(sim.ok()) << sim.error();
    sim.addDevice("1", 1, 5);
    const uint8_t path[USB_PORT_PATH_MAX] = {1};
    ASSERT_EQ(usbremote_conn_new(sim.ip(), sim.port(), path, 1, 0), 0);
    ASSERT_TRUE(waitState(0, CONN_STATE_WORKING, 20));

    // From now on every answer comes one byte per 100 ms: a device list takes half a
    // minute, each byte well inside the receive time-out.
    sim.fault("one-byte on 100");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(usbremote_conn_close(sim.ip(), path, 1, 0), 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 6.0) << "close waited for the slow exchange";
    SlotView v = slotView(0);
    EXPECT_EQ(v.in_use, 0);
    // The device's vhci_hcd port was given back.
    EXPECT_FALSE(vhci->detaches().empty());
}

} // namespace
