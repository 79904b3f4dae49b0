/*
 * Turns a command line into checked values, and carries a request to the daemon and its answer
 * back. Option parsing hands back an exit status when the command should stop; the host argument
 * ends as an address in network byte order, ready for a packet. daemonRequest connects, sends and
 * receives, giving up at the first step that fails, and daemonAnswerKind then sorts the answer.
 * Failures are reported where they are found, so callers need only the result.
 */
#include "user_prog/frame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <error.h>

#include "exit_status.h"
#include "main.h"
#include "porthauler_iface.h"
#include "utils.h"

int helpAfterUsageError(void (*help)(const char *, const char *), const cmd_table_row *row) {
    help(row->name, row->description);
    return EXIT_STATUS_USAGE;
}

namespace {
// Reads a numeric option value as strtol does (base 10, leading digits count, no digits
// give 0) and checks it against 1..max while it is still a long, so that a value such
// as 65616 is refused instead of wrapping into range when narrowed.
int parseOptionNumber(const char *text, char letter, long max, long *value) {
    long v = strtol(text, nullptr, 10);
    if (v < 1 || v > max) {
        reportUsageError("value '%s' for option %c is out of range [1-%ld]", text, letter, max);
        return -1;
    }
    *value = v;
    return 0;
}
} // namespace

// Returns 0 when the command should go on and 1 when it should end with *status, which is written
// only then. Options not given leave their opts fields untouched, so defaults must be set before
// the call. getopt leaves its global optind at the first operand.
int parseCommandOptions(int argc, char **argv, const char *optstring,
                        void (*help)(const char *, const char *), const cmd_table_row *row,
                        cmd_options *opts, int *status) {
    int c;
    while ((c = getopt(argc, argv, optstring)) != -1) {
        long value = 0;
        switch (c) {
        case 'h':
            help(row->name, row->description);
            *status = EXIT_STATUS_OK;
            return 1;
        case 'v':
            verbose_mode = 1;
            break;
        case 'b':
            opts->block = 1;
            break;
        case 'p':
            if (parseOptionNumber(optarg, 'p', 65535, &value) != 0) {
                *status = helpAfterUsageError(help, row);
                return 1;
            }
            opts->port = static_cast<uint16_t>(value);
            break;
        case 'r':
            if (parseOptionNumber(optarg, 'r', 60, &value) != 0) {
                *status = helpAfterUsageError(help, row);
                return 1;
            }
            // Seconds become milliseconds: 60, the largest accepted, gives 60000.
            opts->reset_ms = static_cast<uint32_t>(value) * 1000;
            break;
        default:
            reportUsageError("%c", c);
            *status = helpAfterUsageError(help, row);
            return 1;
        }
    }
    return 0;
}

bool argumentMissing(int argc, int index, const char *what) {
    if (index < argc) return false;
    reportUsageError("Expected argument %s\n", what);
    return true;
}

int resolveHostArgument(const char *arg, char *out) {
    if (resolveHostname(arg, out) != 0) {
        reportUsageError("Invalid value for argument <host>! Could not resolve host '%s'\n",
                         arg);
        return -1;
    }
    // Terminated before isIpAddress reads it, so out must hold at least IP_TEXT_SIZE bytes.
    out[IP_TEXT_SIZE - 1] = '\0';
    if (!isIpAddress(out)) {
        reportUsageError("Could not resolve host '%s'\n", arg);
        return -1;
    }
    return 0;
}

// *port changes only when the argument carries a port, so a value set earlier survives a bare
// host; it may change even if resolving then fails. *ip is written only on HOST_ARG_OK.
host_arg_result readHostArgument(char *arg, uint16_t *port, uint32_t *ip) {
    int given = splitHostPort(arg);
    if (given < 0) return HOST_ARG_USAGE_ERROR;
    if (given > 0) *port = static_cast<uint16_t>(given);
    char resolved[IP_TEXT_SIZE] = {};
    const char *address = arg;
    if (!isIpAddress(arg)) {
        if (resolveHostArgument(arg, resolved) != 0) return HOST_ARG_USAGE_ERROR;
        address = resolved;
    }
    in_addr parsed{};
    if (inet_aton(address, &parsed) == 0) {
        LOG(LOG_ERR, "'%s' is no valid ip address", address);
        return HOST_ARG_INVALID;
    }
    *ip = parsed.s_addr;
    return HOST_ARG_OK;
}

void reportInvalidUsbDevice(const char *arg) {
    reportUsageError("Invalid argument '%s' for <usbdevice> - ", arg);
    LOG(LOG_ERR, "<usbdevice> must be a string like \"2\" or \"1.2.3\"");
}

int refuseResetBehindHub() {
    LOG(LOG_ERR, "The port power peset on failure feature is currently not supported for usb "
                 "devices at external hubs! Please remove option '-r'");
    return EXIT_STATUS_USAGE;
}

void printHelpHead(const char *command, const char *arguments, const char *description) {
    printBanner();
    printf("\n");
    printf("Help for '%s %s%s'\n", prog_name, command, arguments);
    printf("%s\n", description);
}

// lines must end with a null pointer, which alone stops the loop.
void printHelpBody(const char *const *lines) {
    printf("\n");
    for (; *lines != nullptr; ++lines) printf("%s\n", *lines);
    printf("\n");
    printContact();
    printf("\n");
}

// An earlier connection is closed first, so the same object can connect again.
int DaemonConnection::connect() {
    close();
    int fd = iface_pkg_connect();
    if (fd < 0) {
        LOG(LOG_ERR, "Could not connect to daemon");
        return -1;
    }
    fd_.reset(fd);
    if (verbose_mode) LOG(LOG_INFO, "Connect successfully to daemon");
    return 0;
}

int daemonSent(int sent) {
    if (sent != 0) {
        LOG(LOG_ERR, "Communicationerror while send to daemon");
        return -1;
    }
    if (verbose_mode) LOG(LOG_INFO, "Send command successfully");
    return 0;
}

int daemonReceive(int fd, iface_pkg_ptr *pkt, bool log_received) {
    // Dropped up front because iface_pkg_get sets *pkt only on success: after a failure the caller
    // finds it empty instead of holding an older answer.
    pkt->reset();
    if (iface_pkg_get(fd, pkt) != IFACE_PKG_RECEIVED) {
        LOG(LOG_ERR, "Communicationerror while receive answer from daemon");
        return -1;
    }
    if (log_received && verbose_mode) LOG(LOG_INFO, "Get pkg successfully");
    return 0;
}

// The connection stays open in conn on return, so further packets of the same answer can be read
// with daemonReceive.
int daemonRequest(DaemonConnection *conn, const std::function<int(int fd)> &send,
                  iface_pkg_ptr *pkt) {
    if (conn->connect() != 0) return -1;
    if (daemonSent(send(conn->fd())) != 0) return -1;
    return daemonReceive(conn->fd(), pkt);
}

// Returns 0 for the expected kind, 1 for an error the daemon reported and -1 for anything else.
// The expected kind is tested first, so a caller expecting IFACE_PKG_ERROR_RESP gets 0 and its
// text is not logged here.
int daemonAnswerKind(const iface_pkg *pkt, uint16_t expected) {
    if (pkt->id == expected) return 0;
    if (pkt->id == IFACE_PKG_ERROR_RESP) {
        const char *text = iface_pkg_text(pkt);
        LOG(LOG_ERR, "Get error from daemon: %s", text != nullptr ? text : "");
        return 1;
    }
    LOG(LOG_ERR, "Received unexpected packed from daemon!");
    return -1;
}
