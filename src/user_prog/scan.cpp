/*
 * Asks the daemon for the USB servers it finds and prints a table row for each. scan_start takes
 * at most one interface name, checks it before connecting, sends a single SCAN request and reads
 * one answer packet. The connection is closed once that packet has arrived, and printServerTable
 * works from the packet alone. Its return value tells scan_start whether the footnote about
 * unsupported firmware belongs under the table.
 */
#include "user_prog/scan.h"

#include <error.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "main.h"
#include "porthauler_iface.h"
#include "user_prog/frame.h"
#include "utils.h"

namespace {

// Prints the server table. Returns true when any server's firmware is unsupported.
bool printServerTable(const iface_pkg *pkt) {
    printf("%-15s | %-13s | %-17s | %-7s | %-11s | %-5s\n", "IP address", "MAC", "System name",
           "Fw vers", "Part number", "Port");
    printf("%s\n", std::string(82, '-').c_str());
    bool unsupported = false;
    for (const usbsrv_scan_entry &entry : iface_pkg_scan_entries(pkt)) {
        // The formatters share static buffers, and the system name's marker expansion
        // overwrites the MAC text: copy each text, the MAC last.
        std::string name(iface_field_text(entry.name));
        std::string part = partNumberToString(static_cast<uint16_t>(entry.part_number),
                                              static_cast<uint16_t>(entry.part_variant));
        std::string firmware = fwVersionToString(entry.fw_major, entry.fw_minor);
        std::string system_name = systemNameToString(name.c_str(), entry.mac);
        std::string mac = macToString(entry.mac);
        char ip_text[IP_TEXT_SIZE];
        std::string address = ipToString(entry.ip, ip_text);
        if (entry.supported) {
            printf("%-15s | %-13s | %-17s | %-7s | %-11s | %-5u\n", address.c_str(), mac.c_str(),
                   system_name.c_str(), firmware.c_str(), part.c_str(),
                   static_cast<unsigned>(entry.port));
        } else {
            // The star takes the place of the port number and refers to the footnote that
            // scan_start prints below the table.
            printf("%-15s | %-13s | %-17s | %-7s | %-11s | *\n", address.c_str(), mac.c_str(),
                   system_name.c_str(), firmware.c_str(), part.c_str());
            // Never set back to false, so one such row is enough and the footnote appears once
            // however many there are.
            unsupported = true;
        }
    }
    return unsupported;
}

} // namespace

int scan_start(int argc, char **argv, const cmd_table_row *row) {
    cmd_options opts;
    int status = 0;
    if (parseCommandOptions(argc, argv, "hv", scan_help, row, &opts, &status) != 0)
        return status;

    const char *ifname = nullptr;
    if (optind < argc) {
        ifname = argv[optind];
        // The SCAN request carries at most this many characters of the name; a longer one
        // would be refused by the daemon, so it is refused here before anything is sent.
        if (strlen(ifname) > SCAN_MAX_INTERFACE_LENGTH) {
            reportUsageError("String length for interface is too long!");
            return helpAfterUsageError(scan_help, row);
        }
        // Surplus arguments are refused, not ignored: `scan eth0 eth1` reports eth1 and sends
        // nothing.
        if (optind + 1 < argc) {
            reportUsageError("Unexpected argument %s\n", argv[optind + 1]);
            return helpAfterUsageError(scan_help, row);
        }
    }

    DaemonConnection conn;
    iface_pkg_ptr pkt;
    auto send = [&](int fd) {
        // The length counts the NUL: "eth0" gives 5, and the longest accepted name, 127
        // characters, gives 128, which fits uint8_t. Without the length check above, 255
        // characters would wrap to 0, the value sent when no interface is named.
        uint8_t n = ifname != nullptr ? static_cast<uint8_t>(strlen(ifname) + 1) : 0;
        return iface_pkg_send_scan(fd, 0, n, ifname);
    };
    if (daemonRequest(&conn, send, &pkt) != 0) return EXIT_STATUS_FAILURE;
    // pkt owns the answer, so neither classifying nor printing it needs the descriptor any more.
    conn.close();
    if (daemonAnswerKind(pkt.get(), IFACE_PKG_SCAN_RESP) != 0) return EXIT_STATUS_FAILURE;

    bool unsupported = printServerTable(pkt.get());
    // Printed with or without the footnote, so the table is followed by an empty line in both
    // cases.
    printf("\n");
    if (unsupported)
        printf("* Firmware is unsupported! Please update firmware to latest version. For updates "
               "look at %s\n",
               CONTACT_HOMEPAGE);
    return EXIT_STATUS_OK;
}

void scan_help(const char *command, const char *description) {
    static const char *const lines[] = {
        HELP_OPTIONS_HEADING,
        HELP_OPTION_H,
        HELP_OPTION_V,
        "  <interface>:",
        "    Optional parameter for specify interface to use for scan",
        nullptr,
    };
    printHelpHead(command, " [command-options] [<interface>]", description);
    printHelpBody(lines);
}
