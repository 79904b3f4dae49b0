/*
 * Asks the daemon to unplug the connections that match a host pattern and a USB port pattern.
 * unplug_start turns its arguments into these two texts, sends them in one request and prints the
 * text of the answer; it looks up no connection itself. Addresses and patterns are passed on as
 * typed, while a host name is first resolved to dotted text.
 */
#include "user_prog/unplug.h"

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

// Tells a single port number from a hub path or a pattern: "2" passes, "2.3" and "*" do not. Empty
// text passes too, since the loop meets no character to reject.
bool isPlainNumber(const char *text) {
    for (; *text != '\0'; ++text)
        if (!isAsciiDigit(*text)) return false;
    return true;
}

} // namespace

int unplug_start(int argc, char **argv, const cmd_table_row *row) {
    cmd_options opts;
    int status = 0;
    if (parseCommandOptions(argc, argv, "hvr:", unplug_help, row, &opts, &status) != 0)
        return status;

    if (argumentMissing(argc, optind, "<host>")) return helpAfterUsageError(unplug_help, row);
    const char *host_arg = argv[optind];
    // Declared outside the branch because host_pattern may point into it until the request has
    // been sent.
    char resolved[IP_TEXT_SIZE] = {};
    const char *host_pattern = "*";
    const char *port_pattern = "*";
    // `unplug all` needs no device argument: both patterns keep their "*".
    if (strcmp(host_arg, "all") != 0) {
        host_pattern = host_arg;
        // Only text that is neither a pattern nor an address goes to the resolver.
        if (checkIpPattern(host_arg) < 0 && !isIpAddress(host_arg)) {
            if (resolveHostArgument(host_arg, resolved) != 0)
                return helpAfterUsageError(unplug_help, row);
            host_pattern = resolved;
        }
        if (argumentMissing(argc, optind + 1, "<usbdevice>"))
            return helpAfterUsageError(unplug_help, row);
        port_pattern = argv[optind + 1];
        if (checkUsbPortPattern(port_pattern) < 0) {
            reportInvalidUsbDevice(port_pattern);
            return helpAfterUsageError(unplug_help, row);
        }
        // With -r a pattern is refused as well as a hub path, since the reset is accepted for one
        // plain port number only.
        if (opts.reset_ms != 0 && !isPlainNumber(port_pattern)) return refuseResetBehindHub();
    }

    DaemonConnection conn;
    iface_pkg_ptr pkt;
    auto send = [&](int fd) {
        return iface_pkg_send_unplug_multi(fd, 0, host_pattern, port_pattern, opts.reset_ms);
    };
    if (daemonRequest(&conn, send, &pkt) != 0) return EXIT_STATUS_FAILURE;
    // ERROR_RESP or a foreign id ends here as a failure, so the rule below covers UNPLUG_RESP
    // answers only.
    if (daemonAnswerKind(pkt.get(), IFACE_PKG_UNPLUG_RESP) != 0) return EXIT_STATUS_FAILURE;
    // Any answer of the unplug is success, "No connections for unplug found" too: a
    // teardown script's `unplug all` on an idle daemon has nothing left to do.
    const char *text = iface_pkg_text(pkt.get());
    if (text != nullptr && text[0] != '\0') printf("%s\n", text);
    return EXIT_STATUS_OK;
}

void unplug_help(const char *command, const char *description) {
    static const char *const lines[] = {
        HELP_OPTIONS_HEADING,
        HELP_OPTION_H,
        HELP_OPTION_P,
        HELP_OPTION_V,
        HELP_OPTION_R,
        HELP_ARG_HOST,
        HELP_ARG_HOST_TEXT,
        HELP_ARG_USB_PORT,
        HELP_ARG_USB_PORT_TEXT,
        nullptr,
    };
    printHelpHead(command, " [command-options] <host[:<port>]> <USB port>", description);
    printf("For unplug all device it is possible to run '%s %s all'\n", prog_name, command);
    printHelpBody(lines);
}
