// The status command: the daemon's table of remote device connections.
#pragma once

#include "porthauler_iface.h"

struct cmd_table_row;

// Start handler of "status"; returns the exit status: 0 (help shown, table printed), 22
// (usage error) or -1 (daemon not reachable, request failed, ERROR_RESP, unexpected packet).
int status_start(int argc, char **argv, const cmd_table_row *row);
// Prints the help of "status".
void status_help(const char *command, const char *description);

// Sends STATUS on the connection `fd` and receives one packet, whose id is not examined.
// Returns 0 with *pkt, owned by the caller; -1 after ERR "Communicationerror while send to
// daemon" or "Communicationerror while receive answer from daemon" (also when the daemon
// closed). The connection stays open either way.
int status_get_list(int fd, iface_pkg_ptr *pkt);
