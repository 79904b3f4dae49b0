// Program entry: the command table, the usage text and the texts every help text shares.
#pragma once

#define PROGRAM_VERSION "3.10"
#ifndef BUILD_COMMIT_ID
#define BUILD_COMMIT_ID "unknown"
#endif
#define CONTACT_HOMEPAGE "https://www.korvelin.example/support"
#define CONTACT_EMAIL "support@korvelin.example"
#define CONTACT_PHONE "+49 000 0000000"

struct cmd_table_row;

// Runs a command; argv[0] is the command word. Returns the process's exit status.
using cmd_start_fn = int (*)(int argc, char **argv, const cmd_table_row *row);
// Prints a command's help on standard output.
using cmd_help_fn = void (*)(const char *command, const char *description);

struct cmd_table_row {
    const char *name;
    const char *description;
    cmd_start_fn start;
    cmd_help_fn help;
};

// The six commands in usage order, ended by a row without a name.
extern const cmd_table_row cmd_table[];

// Returns the part of `path` after its last '/', or `path` itself (no copy).
const char *getProgramName(const char *path);
// Prints the usage text on standard output.
void usage();
// Prints the product banner (empty line, product line, version line) on standard output.
void printBanner();
// Prints the support contact block on standard output in one write.
void printContact();
