#include "user_prog/scan.h"

#include <cstdio>

int scan_start(int, char **, const cmd_table_row *) {
    fprintf(stderr, "not yet\n");
    return -1;
}

void scan_help(const char *, const char *) {}
