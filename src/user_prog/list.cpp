#include "user_prog/list.h"

#include <cstdio>

int list_start(int, char **, const cmd_table_row *) {
    fprintf(stderr, "not yet\n");
    return -1;
}

void list_help(const char *, const char *) {}
