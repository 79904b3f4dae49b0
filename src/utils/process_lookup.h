// Finding the running daemon among the processes of this program.
#pragma once

// Finds another running instance of this program acting as the daemon. Asks `pidof` for
// the processes running a program named `name` or `extra` and takes the first one, other
// than the caller, whose command line has "daemon" as its first argument and neither
// "kill" nor "stop" after it. Returns 0 with its id stored in *pid; -1 when none was
// found or the lookup failed (*pid unchanged; ERR logged when pidof listed nothing or the
// names are too long).
int getPidByName(const char *name, const char *extra, int *pid);
