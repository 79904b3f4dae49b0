#include "daemon/usbserver_iface.h"

#include "utils.h"

uint32_t usbsrv_pkg::type() const { return 0; }
uint32_t usbsrv_pkg::payloadLength() const { return 0; }
std::span<const uint8_t> usbsrv_pkg::payload() const { return {}; }

int usbsrv_iface_connect(uint32_t, uint16_t, bool) { return -1; }
int usbsrv_iface_send(int, const struct iovec *, int) { return -1; }
int _usbsrv_iface_recv(int, usbsrv_pkg_ptr *) { return -1; }
int usbsrv_iface_is_info_ack(const usbsrv_pkg *) { return -1; }
int usbsrv_iface_get_rem_protversion(int, uint32_t, uint32_t *) { return -1; }
int usbsrv_iface_set_timestamp(int) { return -1; }
uint32_t usbsrv_iface_timestamp_value(int64_t) { return 0; }
int usbsrv_iface_do_plug(int, uint8_t, uint8_t) { return -1; }
int usbsrv_iface_do_wait_arrival(int, uint8_t) { return -1; }
int usbsrv_iface_keep_alive(int) { return -1; }
int usbsrv_iface_port_power_reset(int, uint32_t, uint32_t) { return -1; }
int usbsrv_iface_get_usbsrv_info(int, usbsrv_info *, bool) { return -1; }
int usbsrv_iface_get_device_list(int, const usbsrv_info *, std::vector<usb_device_entry> *,
                                 uint8_t *, uint32_t) {
    return -1;
}
uint32_t serverSpeedToUsbSpeed(uint32_t) { return 0; }
int _usbsrv_iface_deviceport_to_userport_old(const usbsrv_info *, const char *, uint8_t *,
                                             uint8_t) {
    return -1;
}
int _usbsrv_iface_deviceport_to_userport_new(const usbsrv_info *, const char *, uint8_t *,
                                             uint8_t) {
    return -1;
}
