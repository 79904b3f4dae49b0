#include "user_prog/status.h"

#include <cstdio>

int status_start(int, char **, const cmd_table_row *) {
    fprintf(stderr, "not yet\n");
    return -1;
}

void status_help(const char *, const char *) {}
