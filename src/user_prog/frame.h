// The user command frame: what the commands list, plug, scan, status and unplug share:
// option parsing, the usage errors, the host argument, the exchange with the daemon and
// the help layout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "exit_status.h"
#include "utils/fd.h"

struct cmd_table_row;
struct iface_pkg;
struct iface_pkg_deleter;

// Help lines shared by several commands.
#define HELP_OPTIONS_HEADING "  [command-options]:"
#define HELP_OPTION_H "    -h - Print this help"
#define HELP_OPTION_P "    -p <port> - Use USB Server network port <port> for communication"
#define HELP_OPTION_V "    -v - Print verbose output"
#define HELP_OPTION_R "    -r <s> - Do port reset on usb connection error"
#define HELP_ARG_HOST "  <host>:"
#define HELP_ARG_HOST_TEXT "    IP address or hostname of the USB server"
#define HELP_ARG_USB_PORT "  <USB port>:"
#define HELP_ARG_USB_PORT_TEXT "    USB port number of the attached USB device (e.g. '2' or '2.3')"

// The most hosts one LIST request carries.
#define LIST_MAX_HOSTS 4900
// The longest interface name one SCAN request carries (with its NUL it fills 128 bytes).
#define SCAN_MAX_INTERFACE_LENGTH 127

// Option values of a user command.
struct cmd_options {
    int block = 0;         // -b
    uint16_t port = 0;     // -p, 1..65535; 0 when not given
    uint32_t reset_ms = 0; // -r, seconds x 1000; 0 when not given
};

// Prints a command's help after a usage error. Returns EXIT_STATUS_USAGE, the command's
// exit status.
int helpAfterUsageError(void (*help)(const char *, const char *), const cmd_table_row *row);

// Runs getopt over the command's own vector (argv[0] is the command word) with `optstring`,
// whose letters are among h, b, v, p: and r:. -h prints the help; -v sets verbose_mode; -p
// and -r take a number as strtol reads it (leading digits count), range-checked before it
// is narrowed. Returns 0 when the arguments are to be read (they begin at optind); 1 when
// the command ends now with *status: EXIT_STATUS_OK after -h, EXIT_STATUS_USAGE after a
// usage error and the help.
int parseCommandOptions(int argc, char **argv, const char *optstring,
                        void (*help)(const char *, const char *), const cmd_table_row *row,
                        cmd_options *opts, int *status);

// Reports the usage error "Expected argument <what>\n" when argv holds no argument at
// `index`. Returns true when it is missing (the caller prints its help and returns
// EXIT_STATUS_USAGE).
bool argumentMissing(int argc, int index, const char *what);

// Resolves a host name argument into `out` (IP_TEXT_SIZE bytes) as dotted text. Returns 0
// when resolved; -1 after the usage error (the caller prints its help and returns
// EXIT_STATUS_USAGE).
int resolveHostArgument(const char *arg, char *out);

// Results of readHostArgument.
enum host_arg_result {
    HOST_ARG_OK = 0,          // *ip set
    HOST_ARG_USAGE_ERROR = 1, // a usage error was reported: the caller prints its help
    HOST_ARG_INVALID = -1,    // ERR "'%s' is no valid ip address" was logged
};

// Reads a host argument of list or plug: a ":port" suffix is cut off and replaces *port,
// a host name is resolved. *ip is set (network order) on HOST_ARG_OK only.
host_arg_result readHostArgument(char *arg, uint16_t *port, uint32_t *ip);

// Reports a USB port argument that is neither a path nor a pattern (usage error and ERR);
// the caller prints its help and returns EXIT_STATUS_USAGE.
void reportInvalidUsbDevice(const char *arg);
// Logs the refusal of -r for a device behind a hub. Returns EXIT_STATUS_USAGE, the
// command's exit status.
int refuseResetBehindHub();

// Prints the head of a command's help: the banner, an empty line, the usage line "Help
// for '<prog_name> <command><arguments>'" and the description.
void printHelpHead(const char *command, const char *arguments, const char *description);
// Prints the rest of a command's help: an empty line, each of `lines` (ended by nullptr)
// on a line of its own, an empty line, the contact block and an empty line.
void printHelpBody(const char *const *lines);

// A command's connection to the daemon; the descriptor is closed when the object goes
// away or by close().
class DaemonConnection {
public:
    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }
    // Connects to the daemon's socket. Returns 0 (INFO, verbose); -1 after ERR "Could not
    // connect to daemon".
    int connect();

private:
    ScopedFd fd_;
};

// Logs the outcome of a request whose builder returned `sent`. Returns 0 when it was
// written (INFO, verbose); -1 after ERR "Communicationerror while send to daemon".
int daemonSent(int sent);

// Receives one packet from the daemon. Returns 0 with *pkt (INFO "Get pkg successfully"
// when verbose and `log_received`); -1 after ERR "Communicationerror while receive
// answer from daemon" (a failed receive, or the daemon closed without a packet).
int daemonReceive(int fd, std::unique_ptr<iface_pkg, iface_pkg_deleter> *pkt,
                  bool log_received = true);

// Connects `conn`, sends one request with `send` (a builder call on the descriptor) and
// receives the first answer into *pkt. Returns 0, or -1 after the frame's message.
int daemonRequest(DaemonConnection *conn, const std::function<int(int fd)> &send,
                  std::unique_ptr<iface_pkg, iface_pkg_deleter> *pkt);

// Classifies an answer. Returns 0 when its id is `expected`; 1 for ERROR_RESP, after ERR
// "Get error from daemon: %s" with its text; -1 for any other id, after ERR "Received
// unexpected packed from daemon!".
int daemonAnswerKind(const iface_pkg *pkt, uint16_t expected);
