#include "user_prog/unplug.h"

#include <cstdio>

int unplug_start(int, char **, const cmd_table_row *) {
    fprintf(stderr, "not yet\n");
    return -1;
}

void unplug_help(const char *, const char *) {}
