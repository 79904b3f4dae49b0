// The command server: the daemon thread that answers the user commands on the local
// control socket. It holds many clients at once and carries out one request at a time, in
// turns among the local users that have work waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "porthauler_iface.h"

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

// What a LIST carries from one of its turns to the next.
struct user_cmd_list_state {
    size_t next = 0; // the entry of the next server to ask
    std::vector<usb_device_entry> collected;
    size_t left_out = 0; // records beyond the answer's limit
};
// One turn of the LIST `pkg`: the next server it names is asked for its devices (its
// ERROR_RESP sent when it cannot be reached) and, after the last, LIST_RESP is sent.
// Returns 1 when servers remain for further turns, 0 when the answer is complete, -1 when an
// answer send failed (logged): nobody reads the rest, so the LIST ends. user_cmd_list runs
// every turn of a LIST at once.
int user_cmd_list_turn(int fd, const iface_pkg *pkg, user_cmd_list_state *state);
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

// A client with work waiting (a request read and not finished, no answer waiting), as the
// turn order sees it: the uid of its peer, and its place in the order of acceptance.
struct user_cmd_waiting_client {
    uint32_t uid;
    uint64_t serial;
};

// Whose turns were last: the uid served last, and for each uid with work its client
// served last. One request holds the server for at most one turn (a LIST for one server
// address each), so that no user's requests keep another user's waiting for more than
// one turn.
struct user_cmd_turn_order {
    std::optional<uint32_t> last_uid; // none before the first turn
    std::map<uint32_t, uint64_t> last_client;
};

// The client of `waiting` whose turn is next, recorded in `order` as served: the uid after
// the last one served, in uid order and round again, that has work; of its clients the one
// after its last served, in serial order and round again. Returns its index in `waiting`,
// or -1 when `waiting` is empty. Forgets the uids that have no work waiting.
std::ptrdiff_t user_cmd_next_turn(std::span<const user_cmd_waiting_client> waiting,
                                  user_cmd_turn_order &order);
