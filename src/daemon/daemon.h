// The daemon command: start-up, lock file, signals, supervision loop, shutdown and stop.
#pragma once

struct cmd_table_row;

// Start handler of "daemon"; returns the exit status.
int daemon_start(int argc, char **argv, const cmd_table_row *row);
// Prints the help of "daemon".
void daemon_help(const char *command, const char *description);
