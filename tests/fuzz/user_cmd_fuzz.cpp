// Arbitrary client bytes through the command server's request handlers, as the server
// serves them: each packet that iface_pkg_get accepts from the stream goes to the handler
// of its id, on a socket pair whose other end is the client. The answers are then read
// back: each request must be answered by exactly one final packet of its answer kind or
// ERROR_RESP (LIST may send ERROR_RESP packets flagged MORE before it).
//
// So that no traffic leaves the machine, every server address a PLUG or LIST names is
// replaced by 127.0.0.1 and a TCP port that is bound but never listened on (connections
// are refused at once), and SCAN, whose handler broadcasts, is only read, not served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "daemon/usbremote_conn.h"
#include "daemon/user_cmd.h"
#include "porthauler_iface.h"
#include "utils.h"

namespace {

uint16_t refusedPort; // network order as a packet carries it: host order (same machine)

bool setUp() {
    log_to_syslog = 0;
    usbremote_conn_init();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return false;
    refusedPort = ntohs(a.sin_port); // the socket stays open, unlistened, for good
    return true;
}

// Points every server the request names at the refusing loopback port.
void confine(iface_pkg *pkt) {
    uint8_t *payload = reinterpret_cast<uint8_t *>(pkt + 1);
    uint32_t loop = htonl(INADDR_LOOPBACK);
    if (pkt->id == IFACE_PKG_PLUG && pkt->len >= 8) {
        memcpy(payload + 2, &loop, 4);
        memcpy(payload + 6, &refusedPort, 2);
    } else if (pkt->id == IFACE_PKG_LIST) {
        for (const usbsrv_addr &a : iface_pkg_list_addrs(pkt)) {
            auto &m = const_cast<usbsrv_addr &>(a);
            m.ip = loop;
            m.port = refusedPort;
        }
    }
}

// The answer kind of a request id; -1 for an id the server drops without answer.
int answerKind(uint16_t id) {
    switch (id) {
    case IFACE_PKG_PLUG: return IFACE_PKG_PLUG_RESP;
    case IFACE_PKG_UNPLUG:
    case IFACE_PKG_UNPLUG_MULTI: return IFACE_PKG_UNPLUG_RESP;
    case IFACE_PKG_LIST: return IFACE_PKG_LIST_RESP;
    case IFACE_PKG_STATUS: return IFACE_PKG_STATUS_RESP;
    default: return -1;
    }
}

int serve(int fd, const iface_pkg *pkt) {
    switch (pkt->id) {
    case IFACE_PKG_PLUG: return user_cmd_plug(fd, pkt);
    case IFACE_PKG_UNPLUG: return user_cmd_unplug(fd, pkt);
    case IFACE_PKG_LIST: return user_cmd_list(fd, pkt);
    case IFACE_PKG_STATUS: return user_cmd_status(fd, pkt);
    case IFACE_PKG_UNPLUG_MULTI: return user_cmd_unplug_multi(fd, pkt);
    default: return 0;
    }
}

// Reads what the handler sent for one request and checks it.
void checkAnswers(int client, int kind) {
    int finals = 0;
    for (int i = 0; i < 300; i++) {
        iface_pkg *ans = nullptr;
        int rc = iface_pkg_get(client, &ans);
        if (rc != 0) break;
        bool more = (iface_pkg_flags(ans) & IFACE_PKG_FLAG_MORE) != 0;
        bool error = ans->id == IFACE_PKG_ERROR_RESP;
        if (!error && ans->id != kind) __builtin_trap();
        if (more && !(error && kind == IFACE_PKG_LIST_RESP)) __builtin_trap();
        if (!more) finals++;
        iface_pkg_free(ans);
    }
    if (finals != (kind < 0 ? 0 : 1)) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = setUp();
    if (!ready || size > 8192) return 0;

    int in[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return 0;
    size_t off = 0;
    while (off < size) {
        ssize_t n = write(in[0], data + off, size - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    close(in[0]);

    // Each packet consumes at least its header, so this ends.
    for (size_t i = 0; i <= size / sizeof(iface_pkg); i++) {
        iface_pkg *pkt = nullptr;
        if (iface_pkg_get(in[1], &pkt) != 0) break;
        if (pkt->id == IFACE_PKG_SCAN) {
            const char *ifname = nullptr;
            iface_pkg_read_scan(pkt, &ifname);
            iface_pkg_free(pkt);
            continue;
        }
        confine(pkt);
        int out[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
            iface_pkg_free(pkt);
            break;
        }
        int rc = serve(out[0], pkt);
        if (rc != 0) __builtin_trap(); // the client end is open: every send must succeed
        shutdown(out[0], SHUT_WR);
        checkAnswers(out[1], answerKind(pkt->id));
        close(out[0]);
        close(out[1]);
        iface_pkg_free(pkt);
    }
    close(in[1]);
    return 0;
}
