// The plug command.
#pragma once

struct cmd_table_row;

// Start handler of "plug"; returns the exit status.
int plug_start(int argc, char **argv, const cmd_table_row *row);
// Prints the help of "plug".
void plug_help(const char *command, const char *description);
