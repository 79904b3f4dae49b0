#include "user_prog/list.h"

#include <error.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "main.h"
#include "porthauler_iface.h"
#include "user_prog/frame.h"
#include "utils.h"

namespace {

// Dotted text of an address in network order; empty for 0.
std::string addressText(uint32_t ip) {
    if (ip == 0) return {};
    char text[IP_TEXT_SIZE];
    return ipToString(ip, text);
}

void printDeviceTable(const iface_pkg *pkt, bool several_hosts) {
    if (several_hosts) {
        printf("%-15s | %-10s | %-20s | %-15s\n", "Server IP", "USB port", "Device name",
               "Plugged to");
        printf("%s\n", std::string(69, '-').c_str());
    } else {
        printf("%-10s | %-20s | %-15s\n", "USB port", "Device name", "Plugged to");
        printf("%s\n", std::string(51, '-').c_str());
    }
    for (const usb_device_entry &dev : iface_pkg_device_entries(pkt)) {
        char port_text[USB_PORT_TEXT_SIZE];
        portToString(dev.path, USB_PORT_PATH_MAX, port_text, sizeof(port_text));
        std::string name(iface_field_text(dev.name));
        std::string owner = addressText(dev.owner_ip);
        if (several_hosts)
            printf("%-15s | %-10s | %-20s | %-15s\n", addressText(dev.server_ip).c_str(),
                   port_text, name.c_str(), owner.c_str());
        else
            printf("%-10s | %-20s | %-15s\n", port_text, name.c_str(), owner.c_str());
    }
}

// Receives packets until the final answer of a LIST request. Returns 0 with the final
// LIST_RESP in *pkt; -1 after a final ERROR_RESP, an unexpected packet or a failed receive.
// ERROR_RESP packets marked with more packets to come are logged and skipped, as is a
// LIST_RESP so marked.
int receiveDeviceList(int fd, iface_pkg_ptr *pkt) {
    for (;;) {
        int kind = daemonAnswerKind(pkt->get(), IFACE_PKG_LIST_RESP);
        if (kind < 0) return -1;
        bool more = (iface_pkg_flags(pkt->get()) & IFACE_PKG_FLAG_MORE) != 0;
        if (!more) return kind == 0 ? 0 : -1;
        if (daemonReceive(fd, pkt) != 0) return -1;
    }
}

} // namespace

int list_start(int argc, char **argv, const cmd_table_row *row) {
    cmd_options opts;
    int status = 0;
    if (parseCommandOptions(argc, argv, "hvp:", list_help, row, &opts, &status) != 0)
        return status;

    if (argumentMissing(argc, optind, "<host>")) return helpAfterUsageError(list_help, row);
    int host_count = argc - optind;
    // One LIST request carries at most this many servers; the daemon refuses a larger one.
    if (host_count > LIST_MAX_HOSTS) {
        reportUsageError("Too many hosts given! Only %d hosts are allowed", LIST_MAX_HOSTS);
        return helpAfterUsageError(list_help, row);
    }
    std::vector<usbsrv_addr> hosts;
    hosts.reserve(host_count);
    for (int i = optind; i < argc; ++i) {
        usbsrv_addr entry{};
        uint32_t ip = 0;
        // A port given with one host stays the current port for the hosts after it.
        host_arg_result host = readHostArgument(argv[i], &opts.port, &ip);
        if (host == HOST_ARG_USAGE_ERROR) return helpAfterUsageError(list_help, row);
        if (host != HOST_ARG_OK) return EXIT_STATUS_FAILURE;
        entry.ip = ip;
        entry.port = opts.port;
        hosts.push_back(entry);
    }

    DaemonConnection conn;
    iface_pkg_ptr pkt;
    auto send = [&](int fd) {
        return iface_pkg_send_list(fd, 0, static_cast<uint16_t>(hosts.size()), hosts.data());
    };
    if (daemonRequest(&conn, send, &pkt) != 0) return EXIT_STATUS_FAILURE;
    if (receiveDeviceList(conn.fd(), &pkt) != 0) return EXIT_STATUS_FAILURE;
    conn.close();

    printDeviceTable(pkt.get(), host_count > 1);
    return EXIT_STATUS_OK;
}

void list_help(const char *command, const char *description) {
    static const char *const lines[] = {
        HELP_OPTIONS_HEADING,
        HELP_OPTION_H,
        HELP_OPTION_P,
        HELP_OPTION_V,
        HELP_ARG_HOST,
        HELP_ARG_HOST_TEXT,
        "    The port append with a colon - <ip/hostname>:<port>",
        "    Multiple hosts can given space seperated",
        nullptr,
    };
    printHelpHead(command, " [command-options] <host[:<port>]> [<host[:<port>]> ...]",
                  description);
    printHelpBody(lines);
}
