#include "daemon/daemon.h"

#include <cstdio>

int daemon_start(int, char **, const cmd_table_row *) {
    fprintf(stderr, "not yet\n");
    return -1;
}

void daemon_help(const char *, const char *) {}

int daemon_create_lock_file() { return -1; }

void sig_sigterm(int) {}

void daemon_supervise() {}

int daemon_stop_running() { return -1; }
