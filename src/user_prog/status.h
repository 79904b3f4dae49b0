// The status command.
#pragma once

struct cmd_table_row;

// Start handler of "status"; returns the exit status.
int status_start(int argc, char **argv, const cmd_table_row *row);
// Prints the help of "status".
void status_help(const char *command, const char *description);
