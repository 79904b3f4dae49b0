#include "porthauler_iface.h"

const iface_pkg_desc iface_pkg_table[IFACE_PKG_ID_COUNT + 1] = {
    {"PLUG", 13, 18},         {"UNPLUG", 7, 12},        {"SCAN", 3, 131},
    {"LIST", 4, 29404},       {"STATUS", 2, 2},         {"SCAN_RESP", 4, 14804},
    {"LIST_RESP", 4, 18820},  {"PLUG_RESP", 2, 130},    {"ERROR_RESP", 2, 2050},
    {"STATUS_RESP", 2, 25218}, {"UNPLUG_RESP", 2, 130}, {"UNPLUG_MULTI", 42, 42},
    {nullptr, 0, 0},
};

void iface_pkg_free(iface_pkg *pkt) { std::free(pkt); }

int iface_pkg_send(int, const struct iovec *, int) { return -1; }
int iface_pkg_send_plug(int, uint16_t, uint32_t, uint16_t, uint8_t, const uint8_t *, uint32_t) { return -1; }
int iface_pkg_send_unplug_multi(int, uint16_t, const char *, const char *, uint32_t) { return -1; }
int iface_pkg_send_scan(int, uint16_t, uint8_t, const char *) { return -1; }
int iface_pkg_send_list(int, uint16_t, uint16_t, const usbsrv_addr *) { return -1; }
int iface_pkg_send_status(int, uint16_t) { return -1; }
int iface_pkg_send_scan_resp(int, uint16_t, uint16_t, const usbsrv_scan_entry *) { return -1; }
int iface_pkg_send_list_resp(int, uint16_t, uint16_t, const usb_device_entry *) { return -1; }
int iface_pkg_send_status_resp(int, uint16_t, uint16_t, const usbremote_conn_info *) { return -1; }
int iface_pkg_send_plug_resp(int, uint16_t, const char *) { return -1; }
int iface_pkg_send_unplug_resp(int, uint16_t, const char *) { return -1; }
int iface_pkg_send_error_resp(int, uint16_t, const char *) { return -1; }
int iface_pkg_check(const iface_pkg *, size_t) { return -1; }
int iface_pkg_open() { return -1; }
int iface_pkg_connect() { return -1; }
int iface_pkg_get(int, iface_pkg **) { return -1; }
int iface_pkg_get(int, iface_pkg_ptr *) { return -1; }
std::span<const uint8_t> iface_pkg_payload(const iface_pkg *) { return {}; }
uint16_t iface_pkg_flags(const iface_pkg *) { return 0; }
std::span<const usbsrv_addr> iface_pkg_list_addrs(const iface_pkg *) { return {}; }
std::span<const usbsrv_scan_entry> iface_pkg_scan_entries(const iface_pkg *) { return {}; }
std::span<const usb_device_entry> iface_pkg_device_entries(const iface_pkg *) { return {}; }
std::span<const usbremote_conn_info> iface_pkg_conn_infos(const iface_pkg *) { return {}; }
const char *iface_pkg_text(const iface_pkg *) { return nullptr; }
int iface_pkg_read_plug(const iface_pkg *, iface_pkg_plug_req *) { return -1; }
int iface_pkg_read_unplug(const iface_pkg *, iface_pkg_plug_req *) { return -1; }
int iface_pkg_read_scan(const iface_pkg *, const char **) { return -1; }
int iface_pkg_read_unplug_multi(const iface_pkg *, iface_pkg_unplug_multi_req *) { return -1; }
