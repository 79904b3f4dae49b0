// The moment by which an exchange with a USB server must be over, shared by the packet
// framing, the device listing and discovery.
#pragma once

#include <chrono>

using usbsrv_deadline = std::chrono::steady_clock::time_point;
constexpr usbsrv_deadline USBSRV_NO_DEADLINE = usbsrv_deadline::max();
