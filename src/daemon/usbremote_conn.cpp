#include "daemon/usbremote_conn.h"

// Stubs until the connection slots and thread are built.

const usbremote_conn_state_name usbremote_conn_state_names[6] = {
    {0, "Free"},
    {1, "Initializing"},
    {2, "Connecting to usb server"},
    {3, "Get remote connection to usb device"},
    {4, "Attach usb device to local vhci driver"},
    {5, "Working"},
};

std::atomic<uint16_t> usbremote_conn_last_vhci_status{0};

int usbremote_conn_init() { return 0; }
int usbremote_conn_new(uint32_t, uint16_t, const uint8_t *, uint8_t, uint32_t) { return -1; }
int usbremote_conn_status(std::vector<usbremote_conn_info> *, uint16_t *) { return -1; }
int usbremote_conn_close(uint32_t, const uint8_t *, uint8_t, uint32_t) { return -1; }
void usbremote_conn_close_all(void *) {}
int usbremote_conn_notify_thread_by_vhciport(int32_t, uint32_t) { return 1; }
void *usbremote_conn_thread(void *) { return nullptr; }
void _usbremote_conn_thread_cleanup(void *) {}
void _usbremote_conn_disconnect(usbremote_conn_ctx *) {}
int createControlConnection(int *fd, uint32_t, uint16_t) {
    *fd = -1;
    return -1;
}
int _usbremote_conn_plug_device(int, usbremote_conn_slot *, uint32_t) { return -1; }
