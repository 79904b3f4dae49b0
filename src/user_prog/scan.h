// The scan command: the USB servers that answer the daemon's discovery broadcast.
#pragma once

struct cmd_table_row;

// Start handler of "scan"; returns the exit status: 0 (help shown, table printed), 22
// (usage error) or -1 (daemon not reachable, send or receive failure, ERROR_RESP,
// unexpected packet).
int scan_start(int argc, char **argv, const cmd_table_row *row);
// Prints the help of "scan".
void scan_help(const char *command, const char *description);
