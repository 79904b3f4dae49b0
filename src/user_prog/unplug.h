// The unplug command: asks the daemon to close the connections that match a server
// address pattern and a USB port pattern, or all of them.
#pragma once

struct cmd_table_row;

// Start handler of "unplug"; returns the exit status: 22 for a usage error or for -r with
// a port pattern that is not a plain number; 0 otherwise (help shown, and every outcome of
// the exchange once the arguments are accepted).
int unplug_start(int argc, char **argv, const cmd_table_row *row);
// Prints the help of "unplug".
void unplug_help(const char *command, const char *description);
