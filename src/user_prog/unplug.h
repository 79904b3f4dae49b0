// The unplug command: asks the daemon to close the connections that match a server
// address pattern and a USB port pattern, or all of them.
#pragma once

struct cmd_table_row;

// Start handler of "unplug"; returns the exit status: 0 (help shown; any UNPLUG_RESP, also
// one that found nothing to unplug), 22 (usage error; -r with a port pattern that is not a
// plain number) or -1 (daemon not reachable, send or receive failure, ERROR_RESP,
// unexpected packet).
int unplug_start(int argc, char **argv, const cmd_table_row *row);
// Prints the help of "unplug".
void unplug_help(const char *command, const char *description);
