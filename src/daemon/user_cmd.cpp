#include "daemon/user_cmd.h"

#include <fcntl.h>
#include <sys/select.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "daemon/usbremote_conn.h"
#include "daemon/usbserver_iface.h"
#include "main.h"
#include "porthauler_iface.h"
#include "utils.h"
#include "utils/cancel.h"
#include "utils/discovery.h"
#include "utils/listing.h"

namespace {

// The most device records one LIST_RESP carries.
constexpr size_t LIST_ANSWER_LIMIT = 128;
// Buffer of the per-server error text of a LIST answer.
constexpr size_t LIST_ERROR_TEXT_SIZE = 256;
// Buffer of the UNPLUG_MULTI result text.
constexpr size_t UNPLUG_RESULT_TEXT_SIZE = 128;
// Power-reset times a request may carry besides 0 (none); the user commands send whole
// seconds from 1 to 60.
constexpr uint32_t RESET_TIME_MIN_MS = 1000;
constexpr uint32_t RESET_TIME_MAX_MS = 60000;

// The socket is open to every local user, so no client may hold the server for the
// others: a packet must be whole this long after its first byte, a client idle this long
// between packets is dropped, and an answer must be taken whole this long after its first
// byte went out. Well above the 1 s pauses between the requests of `plug -b`.
constexpr time_t CLIENT_TIMEOUT_S = 10;
// The longest wait for a client, so that a set terminate_flag is seen.
constexpr int WAIT_MAX_MS = 1000;
// The longest the server talks with one USB server for a request (its port, its
// configuration and device list): every packet being whole within its 2 s does not
// bound a server that sends each just in time, and every other client waits meanwhile.
constexpr auto SERVER_CONVERSATION_MAX = std::chrono::seconds(6);
// The log lines of each local user: a burst of this many, such as a user's quick run of
// refused requests, is written in full; past it, a loop of failing connections writes a
// few lines each second.
constexpr unsigned CLIENT_LOG_BURST_LINES = 50;
constexpr unsigned CLIENT_LOG_LINES_PER_S = 5;

using Clock = std::chrono::steady_clock;

// The ERR that names an answer ("plug", "scan", ...) that did not reach its client.
void logUndelivered(const char *answer) {
    LOG(LOG_ERR, "Communicationerror to user programm while send %s response", answer);
}

// Result of an answer sender: 0 when `rc` is 0; -1 after the ERR that names the failed
// answer.
int answered(int rc, const char *answer) {
    if (rc == 0) return 0;
    logUndelivered(answer);
    return -1;
}

// Sends ERROR_RESP; returns 0 sent, -1 failed (logged).
int sendError(int fd, uint16_t flags, const char *text) {
    return answered(iface_pkg_send_error_resp(fd, flags, text), "error");
}

// Logs `text` at ERR and answers it as ERROR_RESP; returns as sendError.
int refuse(int fd, const char *text) {
    LOG(LOG_ERR, "%s", text);
    return sendError(fd, 0, text);
}

bool resetTimeValid(uint32_t ms) {
    return ms == 0 || (ms >= RESET_TIME_MIN_MS && ms <= RESET_TIME_MAX_MS);
}

// The end of a conversation with one USB server that begins now.
usbsrv_deadline conversationDeadline() { return Clock::now() + SERVER_CONVERSATION_MAX; }

// The first entry's record of a unicast discovery of `ip`, over before `deadline`, or
// false (after the fallback message) when the server gave no answer.
bool discoverServer(uint32_t ip, usbsrv_deadline deadline, usbsrv_scan_entry *entry) {
    std::vector<usbsrv_scan_entry> list;
    int n = kv_scan(&list, nullptr, ip, false, deadline);
    if (n <= 0 || list.empty()) {
        char ip_text[IP_TEXT_SIZE];
        LOG(LOG_ERR, "Could not ask usb server %s:%u for server port! Try port %u",
            ipToString(ip, ip_text), unsigned{USBSRV_DISCOVERY_PORT},
            unsigned{USBSRV_DEFAULT_TCP_PORT});
        return false;
    }
    *entry = list.front();
    return true;
}

// Carries out one validated request. Returns 0, or -1 when an answer send failed.
int dispatch(int fd, const iface_pkg *pkg) {
    switch (pkg->id) {
    case IFACE_PKG_PLUG: return user_cmd_plug(fd, pkg);
    case IFACE_PKG_UNPLUG: return user_cmd_unplug(fd, pkg);
    case IFACE_PKG_SCAN: return user_cmd_scan(fd, pkg);
    case IFACE_PKG_LIST: return user_cmd_list(fd, pkg);
    case IFACE_PKG_STATUS: return user_cmd_status(fd, pkg);
    case IFACE_PKG_UNPLUG_MULTI: return user_cmd_unplug_multi(fd, pkg);
    default: return 0; // an answer packet sent as a request: dropped, no answer
    }
}

// Cleanup handler of all connections. Handlers run from a destructor here, where a
// cancellation acted on would end the process, so the joins run with it held off.
void closeAllConnections(void *) {
    CancelHold hold;
    usbremote_conn_close_all(nullptr);
}

// The uid of the local user at the other end of `fd`, as it was when that user connected;
// LogLimiter::NO_UID when the socket does not tell.
uint32_t peerUid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return LogLimiter::NO_UID;
    return cred.uid;
}

// One accepted client. Its socket is never waited on: requests are read as their bytes
// come, and what an answer's socket does not take at once waits in `out` until it does.
// A whole request waits in `request` for its turns; meanwhile, and while an answer waits,
// no further request of the client is read, so at most one request and one answer wait.
struct user_client {
    int fd;
    uint32_t uid; // for the client limits, the log budget and the turns only
    uint64_t serial; // the order of acceptance: the order of turns among a user's clients
    iface_pkg_reader reader;
    iface_pkg_outbox out;
    iface_pkg_ptr request; // read and not finished
    user_cmd_list_state list; // of a LIST request, between its turns
    // The first byte of the packet being received; while an answer waits, the first byte
    // of that answer; otherwise the end of the last request (or the accept). The client is
    // dropped CLIENT_TIMEOUT_S after it, unless its request waits for a turn.
    Clock::time_point since;
    // The last byte received or request served: the longest-idle client goes first.
    Clock::time_point active;
};

// A request waits for its turn; its answers so far are gone.
bool hasWork(const user_client &c) { return c.request && c.out.empty(); }

bool expired(const user_client &c, Clock::time_point now) {
    // A client whose request waits for its turn waits on the server, not the other way.
    if (hasWork(c)) return false;
    return now - c.since >= std::chrono::seconds(CLIENT_TIMEOUT_S);
}

// Cleanup handler of the clients being held (a std::vector<user_client>): closes each.
void closeClients(void *arg) {
    for (user_client &c : *static_cast<std::vector<user_client> *>(arg))
        user_cmd_close_socket(&c.fd);
}

// The word that names an answer of kind `id` in logUndelivered()'s message; nullptr for a
// request kind, which is never answered.
const char *answerName(uint16_t id) {
    switch (id) {
    case IFACE_PKG_PLUG_RESP: return "plug";
    case IFACE_PKG_UNPLUG_RESP: return "unplug";
    case IFACE_PKG_SCAN_RESP: return "scan";
    case IFACE_PKG_LIST_RESP: return "list";
    case IFACE_PKG_STATUS_RESP: return "status";
    case IFACE_PKG_ERROR_RESP: return "error";
    default: return nullptr;
    }
}

// Before a client whose answer waits is dropped: names the answer being written, after
// the bytes of it that went out if any did.
void nameUndelivered(const user_client &c) {
    std::optional<iface_pkg_outbox_packet> lost = c.out.writing();
    if (!lost) return;
    iface_pkg_log_cut(lost->size, lost->sent);
    if (const char *name = answerName(lost->id)) logUndelivered(name);
}

// Drops a client for a failure of its own: the messages, then the socket.
void dropFailed(user_client &c, LogLimiter &limiter) {
    {
        LogLimitScope scope(limiter, c.uid);
        nameUndelivered(c);
        LOG(LOG_ERR, "Communication error to user! Close connection");
    }
    user_cmd_close_socket(&c.fd);
}

// True when the peer of `c` has closed its end or failed: a request of its would be
// answered to nobody. Bytes the peer sent ahead are left for later.
bool peerGone(const user_client &c) {
    char b;
    ssize_t n = recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Carries out the next turn of `c`'s request (see user_cmd_next_turn), its answers going
// through the client's outbox: a whole request, or one server of a LIST. Returns false
// when the client is to be dropped: an answer could not be sent (logged by the handler),
// or the peer of a LIST between its turns has gone.
bool takeTurn(user_client &c) {
    bool sent = true, done = true;
    iface_pkg_outbox_scope answer(c.fd, c.out);
    if (c.request->id != IFACE_PKG_LIST) {
        sent = dispatch(c.fd, c.request.get()) == 0;
    } else if (c.list.next > 0 && peerGone(c)) {
        // No further server is asked for an answer that nobody reads.
        logUndelivered("list");
        sent = false;
    } else {
        int rc = user_cmd_list_turn(c.fd, c.request.get(), &c.list);
        sent = rc >= 0;
        done = rc <= 0;
    }
    Clock::time_point now = Clock::now();
    c.active = now;
    if (done) {
        c.request.reset();
        c.list = {};
    }
    c.since = c.out.empty() || !answer.sent() ? now : answer.firstSent();
    return sent;
}

// The turn among the clients with work waiting that is next by `order`: carried out for
// its client, which is closed when it is to be dropped.
void nextTurn(std::vector<user_client> &clients, user_cmd_turn_order &order,
              LogLimiter &limiter) {
    std::vector<user_cmd_waiting_client> waiting;
    std::vector<user_client *> of;
    for (user_client &c : clients) {
        if (c.fd < 0 || !hasWork(c)) continue;
        waiting.push_back({c.uid, c.serial});
        of.push_back(&c);
    }
    std::ptrdiff_t next = user_cmd_next_turn(waiting, order);
    if (next < 0) return;
    user_client &c = *of[static_cast<size_t>(next)];
    LogLimitScope scope(limiter, c.uid);
    if (!takeTurn(c)) user_cmd_close_socket(&c.fd);
}

// Takes in what `c` has sent until a packet is whole, which then waits for its turn.
// Returns false when the client is to be dropped: it closed or failed (logged here).
bool takeIn(user_client &c, Clock::time_point now) {
    for (;;) {
        size_t had = c.reader.size();
        iface_pkg_ptr pkg;
        iface_pkg_recv_result rc = c.reader.receive(c.fd, MSG_DONTWAIT, &pkg);
        if (rc == IFACE_PKG_PARTIAL) {
            if (c.reader.size() == had) return true; // nothing more there now
            if (had == 0) c.since = now;
            c.active = now;
            continue;
        }
        if (rc == IFACE_PKG_CLOSED) return false; // closed between packets: no message
        if (rc == IFACE_PKG_RECV_FAILED) {
            LOG(LOG_ERR, "Communication error to user! Close connection");
            return false;
        }
        if (verbose_mode)
            LOG(LOG_INFO, "Get pkg %s (%d)", iface_pkg_table[pkg->id].name, pkg->id);
        c.active = now;
        c.request = std::move(pkg);
        return true;
    }
}

// Writes what waits of `c`'s answer as far as its socket takes it. Returns false when the
// client is to be dropped: the write failed (logged here).
bool sendOn(user_client &c, Clock::time_point now) {
    if (c.out.flush(c.fd) != 0) {
        char buf[128];
        LOG(LOG_ERR, "%s", errorText(errno, buf, sizeof buf));
        nameUndelivered(c);
        LOG(LOG_ERR, "Communication error to user! Close connection");
        return false;
    }
    if (c.out.empty()) c.since = c.active = now;
    return true;
}

// Makes room for a new client of `uid` by the client limits (see
// user_cmd_client_to_drop).
void makeRoom(std::vector<user_client> &clients, uint32_t uid, LogLimiter &limiter) {
    std::vector<user_cmd_held_client> held;
    held.reserve(clients.size());
    for (const user_client &c : clients) held.push_back({c.uid, c.active});
    std::ptrdiff_t drop = user_cmd_client_to_drop(held, uid);
    if (drop < 0) return;
    dropFailed(clients[static_cast<size_t>(drop)], limiter);
    clients.erase(clients.begin() + drop);
}

// Accepts the clients waiting at the listening socket (made non-blocking), making room for
// each by the client limits; `serial` numbers them.
void acceptClients(int listen_fd, std::vector<user_client> &clients, uint64_t &serial,
                   LogLimiter &limiter) {
    for (size_t i = 0; i < USER_CMD_CLIENT_MAX; i++) {
        // Not inherited by programs the daemon runs.
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            int err = errno;
            LogLimitScope scope(limiter, LogLimiter::NO_UID);
            char buf[128];
            LOG(LOG_ERR, "Error on accept - %s", errorText(err, buf, sizeof buf));
            return;
        }
        Clock::time_point now = Clock::now();
        user_client client{fd, peerUid(fd), serial++, {}, {}, {}, {}, now, now};
        if (fd >= FD_SETSIZE) {
            // Beyond what the wait can watch: refused like a failed client.
            dropFailed(client, limiter);
            continue;
        }
        makeRoom(clients, client.uid, limiter);
        clients.push_back(std::move(client));
    }
}

// The time until the next client deadline, at most WAIT_MAX_MS; none while a request
// waits for its turn.
timeval waitTimeout(const std::vector<user_client> &clients, Clock::time_point now) {
    auto wait = std::chrono::milliseconds(WAIT_MAX_MS);
    for (const user_client &c : clients) {
        if (hasWork(c)) return timeval{0, 0};
        auto left = std::chrono::ceil<std::chrono::milliseconds>(
            c.since + std::chrono::seconds(CLIENT_TIMEOUT_S) - now);
        wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
    }
    long ms = static_cast<long>(wait.count());
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

// Serves `c` after the wait: writes on its waiting answer, or takes in its bytes until a
// request is whole. Returns false when it is to be closed without a further message.
bool serveReady(user_client &c, bool readable, bool writable, LogLimiter &limiter) {
    LogLimitScope scope(limiter, c.uid);
    Clock::time_point now = Clock::now();
    if (!c.out.empty()) {
        if (writable && !sendOn(c, now)) return false;
        // Its next request is read only once the answer is gone.
        if (!c.out.empty()) return true;
        readable = true; // it may be there already
    }
    if (c.request) return true; // nothing more is read until the request is finished
    // A client at its deadline is read once more first: while another request was served,
    // its packet may have come in whole after the wait ended.
    if (readable || expired(c, now)) return takeIn(c, now);
    return true;
}

// The serving loop: waits on the listening socket and every client together, takes in the
// bytes of each as they come, writes the answers as each client takes them, and between
// these carries out the whole requests, one turn at a time (user_cmd_next_turn), until
// terminate_flag is set or the thread is cancelled. Then closes every client, every
// connection and the listening socket.
void serveClients(int listen_socket) {
    int listen_fd = listen_socket;
    std::vector<user_client> clients;
    clients.reserve(USER_CMD_CLIENT_MAX);
    LogLimiter limiter(CLIENT_LOG_BURST_LINES, CLIENT_LOG_LINES_PER_S);
    user_cmd_turn_order turns;
    uint64_t serial = 0;
    pthread_cleanup_push(user_cmd_close_socket, &listen_fd);
    pthread_cleanup_push(closeAllConnections, nullptr);
    pthread_cleanup_push(closeClients, &clients);
    int fl = fcntl(listen_fd, F_GETFL);
    if (fl < 0 || fcntl(listen_fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        char buf[128];
        LOG(LOG_WARNING, "fcntl() - %s", errorText(errno, buf, sizeof buf));
    }
    while (!terminate_flag) {
        fd_set readable, writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_SET(listen_fd, &readable);
        int top = listen_fd;
        for (const user_client &c : clients) {
            if (!c.out.empty())
                FD_SET(c.fd, &writable);
            else if (!c.request)
                FD_SET(c.fd, &readable);
            else
                continue; // its request waits for its turn: nothing is read meanwhile
            top = std::max(top, c.fd);
        }
        timeval tv = waitTimeout(clients, Clock::now());
        // The wait of the loop, and the cancellation point of the thread (a select(): see
        // utils/cancel.h).
        int ready = select(top + 1, &readable, &writable, nullptr, &tv);
        if (ready < 0) {
            // A signal interrupts the wait as it interrupted the accept.
            int err = errno;
            char buf[128];
            LOG(LOG_ERR, "Error on accept - %s", errorText(err, buf, sizeof buf));
            continue;
        }
        for (user_client &c : clients) {
            if (!serveReady(c, FD_ISSET(c.fd, &readable), FD_ISSET(c.fd, &writable), limiter)) {
                user_cmd_close_socket(&c.fd);
                continue;
            }
            if (expired(c, Clock::now())) dropFailed(c, limiter);
        }
        std::erase_if(clients, [](const user_client &c) { return c.fd < 0; });
        if (FD_ISSET(listen_fd, &readable)) {
            uint64_t first_new = serial;
            acceptClients(listen_fd, clients, serial, limiter);
            // A request sent with the connect, during the last turn, waits for no further
            // turn before it is read.
            for (user_client &c : clients)
                if (c.serial >= first_new && !serveReady(c, true, false, limiter))
                    user_cmd_close_socket(&c.fd);
        }
        nextTurn(clients, turns, limiter);
        std::erase_if(clients, [](const user_client &c) { return c.fd < 0; });
        limiter.report(LogLimiter::nowMs());
    }
    pthread_cleanup_pop(1);
    pthread_cleanup_pop(1);
    pthread_cleanup_pop(1);
}

} // namespace

void *user_cmd_thread(void *arg) {
    serveClients(*static_cast<const int *>(arg));
    pthread_exit(nullptr);
}

std::ptrdiff_t user_cmd_client_to_drop(std::span<const user_cmd_held_client> held,
                                       uint32_t uid) {
    std::map<uint32_t, size_t> counts;
    for (const user_cmd_held_client &c : held) counts[c.uid]++;
    // The longest-idle of the clients that `loses` picks.
    auto idlest = [&](auto loses) {
        std::ptrdiff_t found = -1;
        for (size_t i = 0; i < held.size(); i++)
            if (loses(held[i]) &&
                (found < 0 || held[i].active < held[static_cast<size_t>(found)].active))
                found = static_cast<std::ptrdiff_t>(i);
        return found;
    };
    if (counts[uid] >= USER_CMD_CLIENTS_PER_UID)
        return idlest([&](const user_cmd_held_client &c) { return c.uid == uid; });
    if (held.size() < USER_CMD_CLIENT_MAX) return -1;
    size_t most = 0;
    for (const auto &[u, n] : counts) most = std::max(most, n);
    return idlest([&](const user_cmd_held_client &c) { return counts[c.uid] == most; });
}

std::ptrdiff_t user_cmd_next_turn(std::span<const user_cmd_waiting_client> waiting,
                                  user_cmd_turn_order &order) {
    std::erase_if(order.last_client, [&](const auto &entry) {
        return std::none_of(waiting.begin(), waiting.end(),
                            [&](const user_cmd_waiting_client &w) { return w.uid == entry.first; });
    });
    if (waiting.empty()) return -1;
    // The first of `waiting` after `last` in the order `key` gives, round again when none
    // is: by the smallest key above `last`, else by the smallest key of all.
    auto after = [&](auto key, auto last, auto eligible) {
        std::ptrdiff_t above = -1, lowest = -1;
        for (size_t i = 0; i < waiting.size(); i++) {
            if (!eligible(waiting[i])) continue;
            auto k = key(waiting[i]);
            auto idx = static_cast<std::ptrdiff_t>(i);
            if (lowest < 0 || k < key(waiting[static_cast<size_t>(lowest)])) lowest = idx;
            if (last && k > *last &&
                (above < 0 || k < key(waiting[static_cast<size_t>(above)])))
                above = idx;
        }
        return above >= 0 ? above : lowest;
    };
    auto all = [](const user_cmd_waiting_client &) { return true; };
    auto uidOf = [](const user_cmd_waiting_client &w) { return w.uid; };
    uint32_t uid = waiting[static_cast<size_t>(after(uidOf, order.last_uid, all))].uid;

    std::optional<uint64_t> last_client;
    if (auto it = order.last_client.find(uid); it != order.last_client.end())
        last_client = it->second;
    std::ptrdiff_t next = after([](const user_cmd_waiting_client &w) { return w.serial; },
                                last_client,
                                [&](const user_cmd_waiting_client &w) { return w.uid == uid; });
    order.last_uid = uid;
    order.last_client[uid] = waiting[static_cast<size_t>(next)].serial;
    return next;
}

void user_cmd_close_socket(void *arg) {
    int *fd = static_cast<int *>(arg);
    if (!fd || *fd < 0) return;
    // Runs from a destructor (see closeAllConnections): close() must not act on a
    // cancellation there.
    CancelHold hold;
    close(*fd);
    *fd = -1;
}

int user_cmd_plug(int fd, const iface_pkg *pkg) {
    iface_pkg_plug_req req{};
    // A PLUG whose depth goes past its payload is refused on receipt already; should one
    // get here, its fixed fields are still served in order and its depth refused below.
    bool path_ok = iface_pkg_read_plug(pkg, &req) == 0;
    if (!path_ok && iface_pkg_read_plug_head(pkg, &req) != 0)
        return refuse(fd, "Internal error: Invalid port size");
    // The reset time becomes a port power-reset wait at the server: only what the user
    // commands can send is let through.
    if (!resetTimeValid(req.reset_ms)) return refuse(fd, "Invalid power reset time");
    // Depth 0, or a level 0 within the depth, names no device: its connection could
    // never plug. Refused before anything is asked of the server.
    if (path_ok && (req.depth == 0 || memchr(req.path, 0, req.depth) != nullptr))
        return refuse(fd, "Internal error: Invalid port size");

    // Discovery and the device check: one conversation with the server.
    usbsrv_deadline deadline = conversationDeadline();
    uint16_t port = req.port;
    if (port == 0) {
        usbsrv_scan_entry entry{};
        if (!discoverServer(req.ip, deadline, &entry)) {
            port = USBSRV_DEFAULT_TCP_PORT;
        } else {
            if (!entry.supported)
                return refuse(fd, "Firmware at usb server is not supported! "
                                  "For updates look at " CONTACT_HOMEPAGE);
            port = entry.port;
        }
    }

    std::vector<usbremote_conn_info> snapshot;
    uint16_t count = 0;
    if (usbremote_conn_status(&snapshot, &count) != 0)
        return refuse(fd, "Internal error while get currend status");
    if (!path_ok || req.depth > USB_PORT_PATH_MAX)
        return refuse(fd, "Internal error: Invalid port size");
    for (size_t i = 0; i < snapshot.size() && i < count; i++) {
        const usbremote_conn_info &rec = snapshot[i];
        if (rec.ip == req.ip && portPathMatches(rec.path, req.path, req.depth))
            return refuse(fd, "Usb device is already localy connected");
    }
    snapshot.clear();

    const char *warning = "";
    switch (checkUsbDeviceStatusAtUsbServer(req.ip, port, req.path, req.depth, deadline)) {
    case USB_DEVICE_FREE: break;
    case USB_DEVICE_NO_CONTACT: return refuse(fd, "Could not connect to usb server");
    case USB_DEVICE_NOT_LISTED:
        warning = "Usb device not found at usb server";
        LOG(LOG_WARNING, "%s", warning);
        if (req.flags & IFACE_PKG_FLAG_BLOCK) return refuse(fd, warning);
        break;
    case USB_DEVICE_HELD:
        warning = "Usb device already plugged by other client";
        LOG(LOG_WARNING, "%s", warning);
        if (req.flags & IFACE_PKG_FLAG_BLOCK) return refuse(fd, warning);
        break;
    default: return refuse(fd, "Internal error while connect to usb server");
    }

    switch (usbremote_conn_new(req.ip, port, req.path, req.depth, req.reset_ms)) {
    case CONN_NEW_STARTED: break;
    case CONN_NEW_NO_SLOT: return refuse(fd, "Max connection amount reached");
    case CONN_NEW_NO_THREAD: return refuse(fd, "Could't not init connection");
    }
    return answered(iface_pkg_send_plug_resp(fd, 0, warning), "plug");
}

int user_cmd_unplug(int fd, const iface_pkg *pkg) {
    iface_pkg_plug_req req{};
    if (iface_pkg_read_unplug(pkg, &req) != 0)
        return refuse(fd, "Internal error: Invalid port size");
    switch (usbremote_conn_close(req.ip, req.path, req.depth, 0)) {
    case CONN_CLOSE_DONE: break;
    case CONN_CLOSE_NOT_IN_USE: return refuse(fd, "Thread was not used");
    case CONN_CLOSE_NO_MATCH: return refuse(fd, "Could not unplug device");
    }
    return answered(iface_pkg_send_unplug_resp(fd, 0, ""), "unplug");
}

int user_cmd_scan(int fd, const iface_pkg *pkg) {
    const char *ifname = nullptr;
    if (iface_pkg_read_scan(pkg, &ifname) != 0)
        return refuse(fd, "Could't not scan for devices");
    std::vector<usbsrv_scan_entry> list;
    int n = kv_scan(&list, ifname, 0, true);
    if (n < 0) return refuse(fd, "Could't not scan for devices");
    return answered(
        iface_pkg_send_scan_resp(fd, 0, static_cast<uint16_t>(list.size()), list.data()),
        "scan");
}

int user_cmd_list(int fd, const iface_pkg *pkg) {
    user_cmd_list_state state;
    int rc;
    while ((rc = user_cmd_list_turn(fd, pkg, &state)) > 0) {
    }
    return rc;
}

int user_cmd_list_turn(int fd, const iface_pkg *pkg, user_cmd_list_state *state) {
    std::span<const usbsrv_addr> addrs = iface_pkg_list_addrs(pkg);
    if (state->next < addrs.size()) {
        const usbsrv_addr &addr = addrs[state->next++];
        usbsrv_deadline deadline = conversationDeadline();
        uint16_t port = addr.port;
        if (port == 0) {
            usbsrv_scan_entry entry{};
            port = discoverServer(addr.ip, deadline, &entry) ? entry.port
                                                             : USBSRV_DEFAULT_TCP_PORT;
        }
        std::vector<usb_device_entry> devices;
        int m = kv_list_devices(&devices, addr.ip, port, deadline);
        if (m < 0) {
            char text[LIST_ERROR_TEXT_SIZE], ip_text[IP_TEXT_SIZE];
            snprintf(text, sizeof text,
                     "Could not reach usb server %s:%u! Perhaps the network port is wrong?",
                     ipToString(addr.ip, ip_text), unsigned{port});
            LOG(LOG_ERR, "%s", text);
            if (sendError(fd, IFACE_PKG_FLAG_MORE, text) != 0) return -1;
        } else {
            std::vector<usb_device_entry> &collected = state->collected;
            size_t take = std::min(devices.size(), LIST_ANSWER_LIMIT - collected.size());
            state->left_out += devices.size() - take;
            if (take > 0) {
                try {
                    collected.insert(collected.end(), devices.begin(), devices.begin() + take);
                } catch (const std::bad_alloc &) {
                    char buf[128];
                    LOG(LOG_ERR, "realloc() - %s", errorText(ENOMEM, buf, sizeof buf));
                }
            }
        }
        // The answer goes with the last server's turn.
        if (state->next < addrs.size()) return 1;
    }
    if (state->left_out > 0)
        LOG(LOG_WARNING, "Too many usb devices for one list answer! %zu devices left out",
            state->left_out);
    int sent = iface_pkg_send_list_resp(fd, 0, static_cast<uint16_t>(state->collected.size()),
                                        state->collected.data());
    return answered(sent, "list");
}

int user_cmd_status(int fd, const iface_pkg *) {
    std::vector<usbremote_conn_info> snapshot;
    uint16_t count = 0;
    if (usbremote_conn_status(&snapshot, &count) != 0)
        return refuse(fd, "Could not get information about connection state");
    return answered(iface_pkg_send_status_resp(
                        fd, 0, static_cast<uint16_t>(snapshot.size()), snapshot.data()),
                    "status");
}

int user_cmd_unplug_multi(int fd, const iface_pkg *pkg) {
    iface_pkg_unplug_multi_req req{};
    if (iface_pkg_read_unplug_multi(pkg, &req) != 0)
        return refuse(fd, "Could not unplug device");
    if (!resetTimeValid(req.reset_ms)) return refuse(fd, "Invalid power reset time");
    std::string_view host = iface_field_text(req.host_pattern);
    std::string_view port = iface_field_text(req.port_pattern);

    std::vector<usbremote_conn_info> snapshot;
    uint16_t count = 0;
    if (usbremote_conn_status(&snapshot, &count) != 0)
        return refuse(fd, "Internal error while get currend status");
    // One conversation's time for the resets to each server, however many there are.
    usbremote_reset_deadlines deadlines(SERVER_CONVERSATION_MAX);
    int done = 0, failed = 0;
    for (const usbremote_conn_info &rec : snapshot) {
        char ip_text[IP_TEXT_SIZE];
        if (!hostPatternMatches(host, ipToString(rec.ip, ip_text))) continue;
        char port_text[USB_PORT_TEXT_SIZE];
        portToString(rec.path, USB_PORT_PATH_MAX, port_text, sizeof port_text);
        if (!usbPortPatternMatches(port, port_text)) continue;
        if (rec.state == CONN_STATE_FREE) continue;
        switch (usbremote_conn_close(rec.ip, rec.path, USB_PORT_PATH_MAX, req.reset_ms,
                                     &deadlines)) {
        case CONN_CLOSE_DONE:
            done++;
            if (verbose_mode) LOG(LOG_INFO, "Close connection successfully");
            break;
        case CONN_CLOSE_NOT_IN_USE:
            failed++;
            LOG(LOG_ERR, "Thread was not used");
            break;
        case CONN_CLOSE_NO_MATCH:
            failed++;
            LOG(LOG_ERR, "Could not unplug device");
            break;
        }
    }
    snapshot.clear();

    char text[UNPLUG_RESULT_TEXT_SIZE];
    if (done == 0 && failed == 0)
        snprintf(text, sizeof text, "No connections for unplug found");
    else if (failed == 0)
        snprintf(text, sizeof text, "Unplug %d connections successfully", done);
    else
        snprintf(text, sizeof text,
                 "Unplug %d connections successfully\nUnplug failed for %d connections", done,
                 failed);
    LOG(LOG_INFO, "%s", text);
    return answered(iface_pkg_send_unplug_resp(fd, 0, text), "unplug");
}
