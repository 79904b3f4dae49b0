// The plug command: asks the daemon to make one USB device of a USB server available here.
#pragma once

struct cmd_table_row;

// Start handler of "plug"; returns the exit status: 0 (help shown; request accepted, with
// -b once the device works), 22 (usage error; -r for a device behind a hub) or -1
// (address refused, daemon not reachable, send or receive failure, ERROR_RESP, unexpected
// packet; with -b also a refusal text, a failed status request or the time-out).
int plug_start(int argc, char **argv, const cmd_table_row *row);
// Prints the help of "plug".
void plug_help(const char *command, const char *description);
