/*
 * Fetches the daemon's connection table and prints the rows in use. status_get_list performs one
 * STATUS exchange on a connection its caller has opened; status_start uses it once, while plug -b
 * calls it repeatedly on one descriptor. It therefore neither connects nor closes, and its callers
 * check the packet id themselves. printStatusTable formats the rows, with stateText and speedText
 * turning numeric codes into words.
 */
#include "user_prog/status.h"

#include <error.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "main.h"
#include "porthauler_iface.h"
#include "usb_device_speed.h"
#include "user_prog/frame.h"
#include "utils.h"

namespace {

// The state comes from a received packet, so it is compared with the table size before it serves
// as an index; a value equal to the count already gives "Unknown".
const char *stateText(uint16_t state) {
    if (state < USBREMOTE_CONN_STATE_COUNT) return usbremote_conn_state_names[state].name;
    return "Unknown";
}

const char *speedText(uint8_t speed) {
    switch (speed) {
    case USB_SPEED_LOW: return "(ls)";
    case USB_SPEED_FULL: return "(fs)";
    case USB_SPEED_HIGH: return "(hs)";
    case USB_SPEED_SUPER:
    case USB_SPEED_SUPER_PLUS: return "(ss)";
    default: return "Unkn";
    }
}

void printStatusTable(const iface_pkg *pkt) {
    printf("%-15s | %-8s | %-20s | %-5s | %-6s\n", "Host", "USB port", "Device name", "Speed",
           "Status");
    printf("%s\n", std::string(71, '-').c_str());
    for (const usbremote_conn_info &info : iface_pkg_conn_infos(pkt)) {
        // Free slots are left out, so an answer holding only free entries prints just the heading
        // and the rule.
        if (info.state == CONN_STATE_FREE) continue;
        std::string host;
        char ip_text[IP_TEXT_SIZE];
        // Address 0 leaves host empty, which gives a blank column instead of 0.0.0.0.
        if (info.ip != 0) host = ipToString(info.ip, ip_text);
        char port_text[USB_PORT_TEXT_SIZE];
        portToString(info.path, USB_PORT_PATH_MAX, port_text, sizeof(port_text));
        std::string name(iface_field_text(info.name));
        std::string error(iface_field_text(info.last_error));
        if (!error.empty())
            printf("%-15s | %-8s | %-20s | %-5s | %s (%s)\n", host.c_str(), port_text,
                   name.c_str(), speedText(info.speed), stateText(info.state), error.c_str());
        else
            printf("%-15s | %-8s | %-20s | %-5s | %-10s\n", host.c_str(), port_text,
                   name.c_str(), speedText(info.speed), stateText(info.state));
    }
}

} // namespace

int status_get_list(int fd, iface_pkg_ptr *pkt) {
    if (daemonSent(iface_pkg_send_status(fd, 0)) != 0) return -1;
    // `false` keeps "Get pkg successfully" out of the verbose log, where plug -b would repeat it
    // with each poll; status_start logs that line itself.
    return daemonReceive(fd, pkt, false);
}

int status_start(int argc, char **argv, const cmd_table_row *row) {
    cmd_options opts;
    int status = 0;
    if (parseCommandOptions(argc, argv, "vh", status_help, row, &opts, &status) != 0)
        return status;
    if (optind < argc) {
        reportUsageError("Unexpected argument %s\n", argv[optind]);
        return helpAfterUsageError(status_help, row);
    }

    DaemonConnection conn;
    // Connects directly instead of through daemonRequest, because status_get_list does the sending
    // and receiving on an open descriptor.
    if (conn.connect() != 0) return EXIT_STATUS_FAILURE;
    iface_pkg_ptr pkt;
    if (status_get_list(conn.fd(), &pkt) != 0) {
        LOG(LOG_ERR, "Unable to get device status from daemon");
        return EXIT_STATUS_FAILURE;
    }
    if (verbose_mode) LOG(LOG_INFO, "Get pkg successfully");
    conn.close();
    if (daemonAnswerKind(pkt.get(), IFACE_PKG_STATUS_RESP) != 0) return EXIT_STATUS_FAILURE;

    printStatusTable(pkt.get());
    return EXIT_STATUS_OK;
}

void status_help(const char *command, const char *description) {
    static const char *const lines[] = {HELP_OPTIONS_HEADING, HELP_OPTION_H, HELP_OPTION_V,
                                        nullptr};
    printHelpHead(command, " [command-options]", description);
    printHelpBody(lines);
}
