/*
 * Fetches the device list of a USB server and derives from it whether one device is free. The
 * outer functions either open a connection, with version exchange and clock setting, or use the
 * caller's; both ways meet in _kv_list_devices. The availability checks then pass the list and its
 * count to _checkUsbDeviceStatusAtUsbServer, which needs no connection. A failure to connect or to
 * fetch becomes -1 in the listing functions and USB_DEVICE_NO_CONTACT in the checks.
 */
#include "utils/listing.h"

#include <algorithm>
#include <utility>

#include "daemon/usbserver_iface.h"
#include "porthauler_iface.h"
#include "utils/fd.h"
#include "utils/log.h"
#include "utils/port_path.h"

namespace {

// Opens a connection to the server and runs the version exchange and the clock setting,
// all of it before `deadline`. Returns the descriptor, or -1 after the failing step's
// message (the connection closed).
int openListingConnection(uint32_t ip, uint16_t port, usbsrv_deadline deadline) {
    // Connects with quiet set, whatever the caller is doing; the message for a failed connect is
    // the one logged below.
    ScopedFd conn(usbsrv_iface_connect(ip, port, true, deadline));
    if (conn.get() < 0) {
        LOG(LOG_ERR, "Could not connect to usb server");
        return -1;
    }
    uint32_t version = 0;
    // Only the success of the exchange counts here; the version number received is not compared
    // with anything.
    if (usbsrv_iface_get_rem_protversion(conn.get(), USBSRV_PROT_VERSION, &version,
                                         deadline) != 0) {
        LOG(LOG_ERR, "Firmware on usbserver is too old for communication! Please update "
                     "firmware to latest version!");
        return -1;
    }
    if (usbsrv_iface_set_timestamp(conn.get(), deadline) != 0) {
        LOG(LOG_ERR, "Communication error to usbsrv - Could not set local timestamp!");
        return -1;
    }
    // Ownership passes to the caller. Without release() the destructor would close the descriptor
    // being returned.
    return conn.release();
}

} // namespace

int kv_list_devices(std::vector<usb_device_entry> *list, uint32_t ip, uint16_t port,
                    usbsrv_deadline deadline) {
    ScopedFd conn(openListingConnection(ip, port, deadline));
    if (conn.get() < 0) return -1;
    return _kv_list_devices(conn.get(), list, ip, deadline);
}

int _kv_list_devices(int fd, std::vector<usb_device_entry> *list, uint32_t server_ip,
                     usbsrv_deadline deadline) {
    // The server information has to be read first, because the device list request takes it as
    // input.
    usbsrv_info info;
    if (usbsrv_iface_get_usbsrv_info(fd, &info, true, deadline) != 0) {
        LOG(LOG_ERR, "Communication error to usbsrv - Could not get server information!");
        return -1;
    }
    // Collected in a local vector, so a request that fails halfway leaves the caller's list as it
    // was.
    std::vector<usb_device_entry> devices;
    uint8_t count = 0;
    if (usbsrv_iface_get_device_list(fd, &info, &devices, &count, server_ip, deadline) != 0) {
        LOG(LOG_ERR, "Communication error to usbsrv - Could not get usb device list!");
        return -1;
    }
    *list = std::move(devices);
    return count;
}

int checkUsbDeviceStatusAtUsbServer(uint32_t ip, uint16_t port, const uint8_t *path,
                                    uint8_t depth, usbsrv_deadline deadline) {
    std::vector<usb_device_entry> devices;
    int count;
    {
        // The inner block closes the connection as soon as the list is in, before the lookup
        // starts.
        ScopedFd conn(openListingConnection(ip, port, deadline));
        if (conn.get() < 0) return USB_DEVICE_NO_CONTACT;
        count = _kv_list_devices(conn.get(), &devices, ip, deadline);
    }
    if (count < 0) return USB_DEVICE_NO_CONTACT;
    return _checkUsbDeviceStatusAtUsbServer(std::move(devices), count, path, depth);
}

int checkUsbDeviceStatusOnConnection(int fd, uint32_t ip, const uint8_t *path,
                                     uint8_t depth) {
    std::vector<usb_device_entry> devices;
    // No deadline is passed on, so the default USBSRV_NO_DEADLINE applies to both requests.
    int count = _kv_list_devices(fd, &devices, ip);
    if (count < 0) return USB_DEVICE_NO_CONTACT;
    return _checkUsbDeviceStatusAtUsbServer(std::move(devices), count, path, depth);
}

int _checkUsbDeviceStatusAtUsbServer(std::vector<usb_device_entry> list, int count,
                                     const uint8_t *path, uint8_t depth) {
    // The depth is tested before the path is compared with any entry. As the list has been fetched
    // by then, the outer checks report a failed contact ahead of a bad path.
    if (depth > USB_PORT_PATH_MAX) {
        LOG(LOG_ERR, "Invalid port size");
        return USB_DEVICE_BAD_PATH;
    }
    const usb_device_entry *e = findDeviceByPath(list, count, path, depth);
    if (!e) return USB_DEVICE_NOT_LISTED;
    // `e` points into `list`, which this function owns, so it must not outlive the call; only a
    // status code is returned.
    return e->owner_ip != 0 ? USB_DEVICE_HELD : USB_DEVICE_FREE;
}

// The pointer returned refers to an element of the caller's vector and is valid only until that
// vector is changed or destroyed.
const usb_device_entry *findDeviceByPath(const std::vector<usb_device_entry> &list, int count,
                                         const uint8_t *path, uint8_t depth) {
    // A negative count has to be caught before the cast: -1 as size_t is huge, and the minimum
    // would then select the whole list.
    if (count <= 0) return nullptr;
    // A count larger than the list is cut to its size: with count 5 and 3 entries, 3 are searched.
    size_t n = std::min(size_t(count), list.size());
    for (size_t i = 0; i < n; ++i)
        if (portPathMatches(list[i].path, path, depth)) return &list[i];
    return nullptr;
}
