// The command server: the daemon thread that answers the user commands on the local
// control socket. It holds many clients at once and carries out one request at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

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

// Client limits. The socket is open to every local user, so the clients a user may hold
// are counted per uid: no user's crowd of clients costs another user one of theirs.
constexpr size_t USER_CMD_CLIENTS_PER_UID = 32;
// All clients held at once, so that the descriptors and buffers they cost stay bounded.
constexpr size_t USER_CMD_CLIENT_MAX = 128;

// A held client as the limits see it: the uid of its peer and its last activity.
struct user_cmd_held_client {
    uint32_t uid;
    std::chrono::steady_clock::time_point active;
};

// The held client that goes to make room for a new client of `uid`: when `uid` holds
// USER_CMD_CLIENTS_PER_UID clients already, its own longest-idle one; otherwise, when
// USER_CMD_CLIENT_MAX are held, the longest-idle client of the uid that holds the most (of
// several such uids, the one whose longest-idle client is idlest). Returns its index in
// `held`, or -1 when the new client fits.
std::ptrdiff_t user_cmd_client_to_drop(std::span<const user_cmd_held_client> held,
                                       uint32_t uid);
