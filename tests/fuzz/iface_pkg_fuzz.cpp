// Arbitrary bytes through the daemon's most exposed input: the stream is received packet by
// packet with iface_pkg_get on a socket pair, and every reader is run on each packet it
// hands out and on the raw bytes taken as an unchecked packet of exactly their size.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "porthauler_iface.h"

namespace {

// Touches every byte a reader hands out, so a read outside the packet is caught.
volatile unsigned sink;

template <size_t N> void touch(const char (&field)[N]) {
    std::string_view text = iface_field_text(field);
    for (char c : text) sink = sink + static_cast<unsigned char>(c);
}

void touchBytes(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++) sink = sink + b[i];
}

void readAll(const iface_pkg *pkt) {
    for (uint8_t b : iface_pkg_payload(pkt)) sink = sink + b;
    sink = sink + iface_pkg_flags(pkt);
    for (const usbsrv_addr &a : iface_pkg_list_addrs(pkt)) touchBytes(&a, sizeof a);
    for (const usbsrv_scan_entry &e : iface_pkg_scan_entries(pkt)) {
        touchBytes(&e, sizeof e);
        touch(e.name);
    }
    for (const usb_device_entry &e : iface_pkg_device_entries(pkt)) {
        touchBytes(&e, sizeof e);
        touch(e.name);
    }
    for (const usbremote_conn_info &c : iface_pkg_conn_infos(pkt)) {
        touchBytes(&c, sizeof c);
        touch(c.name);
        touch(c.last_error);
    }
    if (const char *text = iface_pkg_text(pkt)) sink = sink + static_cast<unsigned>(strlen(text));
    iface_pkg_plug_req req;
    if (iface_pkg_read_plug(pkt, &req) == 0 && req.depth > USB_PORT_PATH_MAX) __builtin_trap();
    if (iface_pkg_read_unplug(pkt, &req) == 0 && req.depth > USB_PORT_PATH_MAX) __builtin_trap();
    const char *ifname = nullptr;
    if (iface_pkg_read_scan(pkt, &ifname) == 0 && ifname != nullptr)
        sink = sink + static_cast<unsigned>(strlen(ifname));
    iface_pkg_unplug_multi_req multi;
    if (iface_pkg_read_unplug_multi(pkt, &multi) == 0) {
        sink = sink + static_cast<unsigned>(strlen(multi.host_pattern));
        sink = sink + static_cast<unsigned>(strlen(multi.port_pattern));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 65536) return 0;

    // The bytes as an unchecked packet: its L cut to what the input holds.
    if (size >= sizeof(iface_pkg)) {
        auto *raw = static_cast<iface_pkg *>(malloc(size));
        memcpy(raw, data, size);
        size_t room = size - sizeof(iface_pkg);
        if (raw->len > room) raw->len = static_cast<uint16_t>(room);
        readAll(raw);
        if (iface_pkg_check(raw, raw->len + sizeof(iface_pkg)) == 0) readAll(raw);
        free(raw);
    }

    // The bytes as a stream from a client that then closes.
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    int buf = 1 << 18;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(fds[0], data + off, size - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    close(fds[0]);
    // Each packet handed out consumes at least its 4-byte header, so this ends.
    for (size_t i = 0; i <= size / sizeof(iface_pkg); i++) {
        iface_pkg *pkt = nullptr;
        int rc = iface_pkg_get(fds[1], &pkt);
        if (rc != 0) break;
        if (iface_pkg_check(pkt, pkt->len + sizeof(iface_pkg)) != 0) __builtin_trap();
        readAll(pkt);
        iface_pkg_free(pkt);
    }
    close(fds[1]);
    return 0;
}
