// The scan command.
#pragma once

struct cmd_table_row;

// Start handler of "scan"; returns the exit status.
int scan_start(int argc, char **argv, const cmd_table_row *row);
// Prints the help of "scan".
void scan_help(const char *command, const char *description);
