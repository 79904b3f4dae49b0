// Arbitrary server answers through the receive-and-parse path of the USB server protocol.
// The first input byte picks the exchange; the rest is what the "server" sends, written
// into a socket pair whose far end is then shut, so every receive ends at the input's end.
// Discovery replies and port texts are fed to their decoders directly.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/usbserver_iface.h"
#include "porthauler_iface.h"
#include "utils.h"
#include "utils/discovery.h"
#include "utils/listing.h"

namespace {

volatile unsigned sink;

void touch(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++) sink = sink + b[i];
}

void touchList(const std::vector<usb_device_entry> &list) {
    for (const auto &e : list) {
        touch(&e, sizeof e);
        sink = sink + unsigned(strnlen(e.name, sizeof e.name));
    }
}

// Most bytes written ahead into the socket pair; more would block the writer.
constexpr size_t kMaxStream = 60000;

void runExchange(uint8_t op, int fd) {
    switch (op % 6) {
    case 0: {
        for (int i = 0; i < 64; ++i) {
            usbsrv_pkg_ptr pkt;
            if (_usbsrv_iface_recv(fd, &pkt) != 0) break;
            touch(pkt->bytes.data(), pkt->bytes.size());
            sink = sink + unsigned(usbsrv_iface_is_info_ack(pkt.get()));
        }
        break;
    }
    case 1: {
        uint32_t version = 0;
        if (usbsrv_iface_get_rem_protversion(fd, USBSRV_PROT_VERSION, &version) == 0)
            sink = sink + version;
        break;
    }
    case 2: {
        usbsrv_info info;
        if (usbsrv_iface_get_usbsrv_info(fd, &info, true) != 0) break;
        std::vector<usb_device_entry> list;
        uint8_t count = 0;
        if (usbsrv_iface_get_device_list(fd, &info, &list, &count, 0x0100007f) == 0) {
            if (count != list.size()) abort();
            touchList(list);
        }
        break;
    }
    case 3: {
        std::vector<usb_device_entry> list;
        int n = _kv_list_devices(fd, &list, 0x0100007f);
        if (n >= 0) {
            if (size_t(n) != list.size() || n > int(USBSRV_MAX_DEVICES)) abort();
            touchList(list);
            const uint8_t path[5] = {1, 2, 3, 4, 5};
            sink = sink + unsigned(_checkUsbDeviceStatusAtUsbServer(std::move(list), n, path,
                                                                    uint8_t(n % 6)));
        }
        break;
    }
    case 4:
        sink = sink + unsigned(usbsrv_iface_set_timestamp(fd));
        sink = sink + unsigned(usbsrv_iface_do_plug(fd, 1, 5));
        sink = sink + unsigned(usbsrv_iface_keep_alive(fd));
        sink = sink + unsigned(usbsrv_iface_port_power_reset(fd, 1, 3000));
        sink = sink + unsigned(usbsrv_iface_do_wait_arrival(fd, 1));
        break;
    case 5: {
        usbsrv_info info;
        if (usbsrv_iface_get_usbsrv_info(fd, &info, true) != 0) break;
        // Port texts from the stream itself, against the configuration it sent.
        usbsrv_pkg_ptr pkt;
        if (_usbsrv_iface_recv(fd, &pkt) != 0) break;
        std::string text(pkt->payload().begin(), pkt->payload().end());
        text = text.c_str(); // up to its first NUL
        uint8_t path[5];
        sink = sink + unsigned(_usbsrv_iface_deviceport_to_userport_old(&info, text.c_str(), path, 5));
        sink = sink + unsigned(_usbsrv_iface_deviceport_to_userport_new(&info, text.c_str(), path, 5));
        break;
    }
    }
}

void discoveryReply(const uint8_t *data, size_t size) {
    usbsrv_scan_entry e;
    if (kv_scan_parse_reply(data, size, &e) != 0) return;
    if (e.name_end != 0) abort();
    touch(&e, sizeof e);
    const char *name = systemNameToString(e.name, e.mac);
    sink = sink + unsigned(strlen(name));
    sink = sink + unsigned(strlen(partNumberToString(uint16_t(e.part_number), uint16_t(e.part_variant))));
    sink = sink + unsigned(strlen(fwVersionToString(e.fw_major, e.fw_minor)));
}

} // namespace

// Every failed exchange logs a line on standard error; at fuzzing speed that drowns the
// run, so have libFuzzer close standard error for the target (its own reports survive).
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    static std::vector<char *> args;
    static char quiet_flag[] = "-close_fd_mask=2";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, quiet_flag);
    args.push_back(nullptr);
    *argc = int(args.size() - 1);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    uint8_t op = data[0];
    data++;
    size--;
    if (op >= 0xf0) {
        discoveryReply(data, size);
        return 0;
    }
    if (size > kMaxStream) size = kMaxStream;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(sv[1], data + off, size - off);
        if (n <= 0) break;
        off += size_t(n);
    }
    shutdown(sv[1], SHUT_WR);
    runExchange(op, sv[0]);
    close(sv[0]);
    close(sv[1]);
    return 0;
}
