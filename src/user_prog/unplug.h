// The unplug command.
#pragma once

struct cmd_table_row;

// Start handler of "unplug"; returns the exit status.
int unplug_start(int argc, char **argv, const cmd_table_row *row);
// Prints the help of "unplug".
void unplug_help(const char *command, const char *description);
