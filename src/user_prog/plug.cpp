/*
 * Asks the daemon to attach one USB device and, with -b, waits until its connection works.
 * plug_start reads the options, host and port path into a plug_target before it connects, so a
 * usage error sends nothing. One PLUG exchange follows, and without -b its answer decides the exit
 * status. With -b the same connection stays open for waitForWorking, which fetches the status
 * table through status_get_list and tests the rows with isWorkingTarget.
 */
#include "user_prog/plug.h"

#include <error.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "main.h"
#include "porthauler_iface.h"
#include "user_prog/frame.h"
#include "user_prog/status.h"
#include "utils.h"

namespace {

// Status polls of plug -b, one second apart.
constexpr int kWorkingPolls = 10;

// The device requested: server address (network order) and its port path.
struct plug_target {
    uint32_t ip = 0;
    uint8_t depth = 0;
    usb_port_path path = {};
};

// A Working connection to the requested device: same server, and a path that equals the
// requested one and ends at the requested depth (a deeper device behind the same hub is
// another device).
bool isWorkingTarget(const usbremote_conn_info &info, const plug_target &target) {
    // Address 0 is refused separately, so a row without a server address cannot match even a
    // target whose address is 0.
    if (info.state != CONN_STATE_WORKING || info.ip == 0 || info.ip != target.ip) return false;
    return portPathMatches(info.path, target.path, target.depth);
}

// Polls the connection table on `fd` until the target's connection works. Returns 0 when
// it does; -1 after a failed status request or ten polls without it.
int waitForWorking(int fd, const plug_target &target, iface_pkg_ptr *pkt) {
    if (verbose_mode) LOG(LOG_INFO, "Wait for working state...");
    for (int poll = 0; poll < kWorkingPolls; ++poll) {
        // Sleeping first gives the daemon a second before the first request and also paces the
        // `continue` below; ten polls take about ten seconds plus the exchanges.
        sleep(1);
        pkt->reset();
        if (status_get_list(fd, pkt) != 0) {
            LOG(LOG_ERR, "Unable to get device status from daemon");
            return -1;
        }
        // An answer with another id, ERROR_RESP included, uses up one poll but does not end the
        // wait; a failed exchange does.
        if ((*pkt)->id != IFACE_PKG_STATUS_RESP) {
            LOG(LOG_ERR, "Received unexpected packed from daemon!");
            continue;
        }
        for (const usbremote_conn_info &info : iface_pkg_conn_infos(pkt->get()))
            if (isWorkingTarget(info, target)) return 0;
    }
    if (verbose_mode) LOG(LOG_INFO, "Timeout: Working state not reached");
    return -1;
}

} // namespace

int plug_start(int argc, char **argv, const cmd_table_row *row) {
    cmd_options opts;
    int status = 0;
    if (parseCommandOptions(argc, argv, "hbvp:r:", plug_help, row, &opts, &status) != 0)
        return status;

    if (argumentMissing(argc, optind, "<host>")) return helpAfterUsageError(plug_help, row);
    plug_target target;
    // opts.port goes in with the -p value or 0, and a ":port" suffix replaces it: `-p 5000
    // host:6000` requests port 6000.
    host_arg_result host = readHostArgument(argv[optind], &opts.port, &target.ip);
    if (host == HOST_ARG_USAGE_ERROR) return helpAfterUsageError(plug_help, row);
    if (host != HOST_ARG_OK) return EXIT_STATUS_FAILURE;

    if (argumentMissing(argc, optind + 1, "<usbdevice>"))
        return helpAfterUsageError(plug_help, row);
    const char *usb_port = argv[optind + 1];
    int depth = stringToPort(target.path, USB_PORT_PATH_MAX, usb_port);
    if (depth < 0) {
        reportInvalidUsbDevice(usb_port);
        return helpAfterUsageError(plug_help, row);
    }
    // Narrowed only after the negative result was refused; -1 would otherwise become depth 255.
    target.depth = static_cast<uint8_t>(depth);
    // "2" has depth 1 and may be combined with -r; "2.3" has depth 2, so the command ends here
    // before it connects.
    if (opts.reset_ms != 0 && target.depth > 1) return refuseResetBehindHub();

    uint16_t flags = opts.block ? IFACE_PKG_FLAG_BLOCK : 0;
    DaemonConnection conn;
    iface_pkg_ptr pkt;
    auto send = [&](int fd) {
        return iface_pkg_send_plug(fd, flags, target.ip, opts.port, target.depth, target.path,
                                   opts.reset_ms);
    };
    if (daemonRequest(&conn, send, &pkt) != 0) return EXIT_STATUS_FAILURE;
    if (daemonAnswerKind(pkt.get(), IFACE_PKG_PLUG_RESP) != 0) return EXIT_STATUS_FAILURE;

    // The text is used up before waitForWorking runs, because that resets the packet it was read
    // from.
    const char *text = iface_pkg_text(pkt.get());
    bool remark = text != nullptr && text[0] != '\0';
    // Without -b a remark is a warning and the exit status stays 0; with -b the same text is an
    // error and no polling starts.
    if (!opts.block) {
        if (remark) {
            LOG(LOG_WARNING, "%s", text);
            LOG(LOG_INFO, "The device will be automatically plugged when it becomes available");
        }
        return EXIT_STATUS_OK;
    }
    if (remark) {
        LOG(LOG_ERR, "%s", text);
        return EXIT_STATUS_FAILURE;
    }
    return waitForWorking(conn.fd(), target, &pkt) == 0 ? EXIT_STATUS_OK : EXIT_STATUS_FAILURE;
}

void plug_help(const char *command, const char *description) {
    static const char *const lines[] = {
        HELP_OPTIONS_HEADING,
        HELP_OPTION_H,
        HELP_OPTION_P,
        HELP_OPTION_V,
        HELP_OPTION_R,
        "    -b - Try to plug only once and block until get response",
        HELP_ARG_HOST,
        HELP_ARG_HOST_TEXT,
        HELP_ARG_USB_PORT,
        HELP_ARG_USB_PORT_TEXT,
        nullptr,
    };
    printHelpHead(command, " [command-options] <host[:<port>]> <USB port>", description);
    printHelpBody(lines);
}
