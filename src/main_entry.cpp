// The process entry, kept apart from the command table and texts of main.cpp so that
// those are in the library the tests link, and main() only in the executables.
#include <cerrno>
#include <cstring>
#include <error.h>

#include "exit_status.h"
#include "main.h"
#include "utils.h"

int main(int argc, char **argv) {
    prog_name = argc > 0 ? getProgramName(argv[0]) : "";
    log_to_syslog = 0;

    if (argc < 2) {
        usage();
        reportUsageError("No command given");
        return EXIT_STATUS_USAGE;
    }
    const char *word = argv[1];
    if ((word[0] == '-' && (word[1] == 'h' || word[1] == '?')) ||
        strncmp(word, "--help", 6) == 0) {
        usage();
        return EXIT_STATUS_OK;
    }
    for (const cmd_table_row *row = cmd_table; row->name != nullptr; ++row) {
        if (strcmp(word, row->name) == 0) return row->start(argc - 1, argv + 1, row);
    }
    usage();
    reportUsageError("Unkown command '%s'", word);
    return EXIT_STATUS_USAGE;
}
