// The Linux kernel's numbering of USB device speeds, used wherever a device speed is
// stored or sent: the device lists, the connection records, the attach text and the
// status file of vhci_hcd. The values cross the local socket and sysfs as they are.
#pragma once

#include <cstdint>

enum usb_device_speed : uint8_t {
    USB_SPEED_UNKNOWN = 0, // also a server speed code without match
    USB_SPEED_LOW = 1,
    USB_SPEED_FULL = 2,
    USB_SPEED_HIGH = 3,
    USB_SPEED_SUPER = 5,
    USB_SPEED_SUPER_PLUS = 6, // never given by a server; the kernel may show it
};
