// The list command.
#pragma once

struct cmd_table_row;

// Start handler of "list"; returns the exit status.
int list_start(int argc, char **argv, const cmd_table_row *row);
// Prints the help of "list".
void list_help(const char *command, const char *description);
