#include "daemon/daemon.h"

#include <cstdio>

int daemon_start(int, char **, const cmd_table_row *) {
    fprintf(stderr, "not yet\n");
    return -1;
}

void daemon_help(const char *, const char *) {}
