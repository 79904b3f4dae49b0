// Device lists of USB servers and the availability check of one device.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/deadline.h"

struct usb_device_entry;

// Fetches the device list of the server at ip:port over a connection of its own
// (version exchange, clock, port configuration, list), all of it before `deadline`:
// past it the step under way fails as a receive does. Returns the number of devices
// (0 to 128) with *list holding them, or -1 (logged) with *list untouched.
int kv_list_devices(std::vector<usb_device_entry> *list, uint32_t ip, uint16_t port,
                    usbsrv_deadline deadline = USBSRV_NO_DEADLINE);

// Reads port configuration and device list on the open connection fd before `deadline`,
// writing server_ip into every entry. Returns the count with *list, or -1 (logged) with
// *list untouched. The connection stays open.
int _kv_list_devices(int fd, std::vector<usb_device_entry> *list, uint32_t server_ip,
                     usbsrv_deadline deadline = USBSRV_NO_DEADLINE);

// Results of the availability checks (returned as int).
enum usb_device_check : int {
    USB_DEVICE_FREE = 0,        // listed, no client holds it (owner_ip 0)
    USB_DEVICE_NO_CONTACT = 1,  // no contact or a command failed (the two outer checks only)
    USB_DEVICE_NOT_LISTED = 2,  // not listed, or the server lists no device at all
    USB_DEVICE_HELD = 3,        // listed and held by a client, this host included
    USB_DEVICE_BAD_PATH = -1,   // a path of more than 5 levels
};

// Checks the device at path (depth levels) at the server ip:port over a connection of
// its own, all of it before `deadline` (as kv_list_devices).
int checkUsbDeviceStatusAtUsbServer(uint32_t ip, uint16_t port, const uint8_t *path,
                                    uint8_t depth,
                                    usbsrv_deadline deadline = USBSRV_NO_DEADLINE);
// Checks the device on the caller's open connection fd to the server at ip (no version
// exchange, no clock); the connection stays open.
int checkUsbDeviceStatusOnConnection(int fd, uint32_t ip, const uint8_t *path,
                                     uint8_t depth);
// The first of the first `count` entries of `list` whose path names the device at path
// (depth levels, as portPathMatches); nullptr when none does.
const usb_device_entry *findDeviceByPath(const std::vector<usb_device_entry> &list, int count,
                                         const uint8_t *path, uint8_t depth);
// Looks path up in a device list of count entries, which it takes over. The first entry
// whose path ends at exactly those levels decides.
int _checkUsbDeviceStatusAtUsbServer(std::vector<usb_device_entry> list, int count,
                                     const uint8_t *path, uint8_t depth);
