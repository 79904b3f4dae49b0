// The command server: the daemon thread that answers the user commands on the local
// control socket. It holds many clients at once and carries out one request at a time.
#pragma once

struct iface_pkg;

// Thread entry of the command server. `arg` points to the descriptor of the listening
// local socket (from iface_pkg_open, opened by the caller before any other thread runs);
// it is read at once and the thread owns the descriptor from then on. Serves clients until
// terminate_flag is set or the thread is cancelled, then closes every remote device
// connection and the listening socket. Ends with pthread_exit; no exit value.
void *user_cmd_thread(void *arg);

// Cleanup handler: closes the descriptor that `arg` points to (an int). Used for the
// listening socket and for the client being served.
void user_cmd_close_socket(void *arg);

// Request handlers. Each carries out one validated request `pkg` received on the client
// socket `fd` and sends its answer there. Result: 0 when every answer was sent (a refusal
// answered with ERROR_RESP included), -1 when an answer send failed (logged); the caller
// then closes the client once the request has finished.
int user_cmd_plug(int fd, const iface_pkg *pkg);
int user_cmd_unplug(int fd, const iface_pkg *pkg);
int user_cmd_scan(int fd, const iface_pkg *pkg);
int user_cmd_list(int fd, const iface_pkg *pkg);
int user_cmd_status(int fd, const iface_pkg *pkg);
int user_cmd_unplug_multi(int fd, const iface_pkg *pkg);
