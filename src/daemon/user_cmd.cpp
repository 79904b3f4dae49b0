#include "daemon/user_cmd.h"

#include <pthread.h>
#include <unistd.h>

void *user_cmd_thread(void *) {
    pthread_exit(nullptr);
}

void user_cmd_close_socket(void *arg) {
    int *fd = static_cast<int *>(arg);
    if (fd && *fd >= 0) close(*fd);
}

int user_cmd_plug(int, const iface_pkg *) { return -1; }
int user_cmd_unplug(int, const iface_pkg *) { return -1; }
int user_cmd_scan(int, const iface_pkg *) { return -1; }
int user_cmd_list(int, const iface_pkg *) { return -1; }
int user_cmd_status(int, const iface_pkg *) { return -1; }
int user_cmd_unplug_multi(int, const iface_pkg *) { return -1; }
