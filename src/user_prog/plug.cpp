#include "user_prog/plug.h"

#include <cstdio>

int plug_start(int, char **, const cmd_table_row *) {
    fprintf(stderr, "not yet\n");
    return -1;
}

void plug_help(const char *, const char *) {}
