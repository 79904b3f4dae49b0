// The list command: the USB devices of one or more USB servers.
#pragma once

struct cmd_table_row;

// Start handler of "list"; returns the exit status: 0 (help shown, table printed), 22
// (usage error) or -1 (address refused, daemon not reachable, send or receive failure,
// final ERROR_RESP, unexpected packet).
int list_start(int argc, char **argv, const cmd_table_row *row);
// Prints the help of "list".
void list_help(const char *command, const char *description);
