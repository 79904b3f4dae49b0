#include "daemon/usbremote_conn.h"

#include <chrono>
#include <cstring>
#include <new>
#include <pthread.h>

#include "daemon/usbremote_conn_lock.h"
#include "daemon/usbserver_iface.h"
#include "daemon/vhci_connector.h"
#include "utils.h"
#include "utils/cancel.h"

usbremote_conn_slot usbremote_conn_slots[MAX_REMOTE_CONNECTIONS];

namespace {

// The two-pass search: the lock of the first slot in slot order for which test(slot)
// holds; no lock when none does. `candidate` is asked first, without the lock, from the
// slot's atomic fields: a slot it rules out is passed over without touching its lock,
// which a connection thread holds for its whole plug exchange. Pass 1 never waits for a
// lock; pass 2, made only when pass 1 met a candidate's busy lock, waits.
template <typename Candidate, typename Test>
SlotLock slotSearch(Candidate candidate, Test test) {
    bool busy = false;
    for (auto &slot : usbremote_conn_slots) {
        if (!candidate(slot)) continue;
        SlotLock lock(&slot, SlotLock::no_wait);
        if (!lock) {
            busy = true;
            continue;
        }
        if (test(slot)) return lock;
    }
    if (!busy) return SlotLock();
    for (auto &slot : usbremote_conn_slots) {
        if (!candidate(slot)) continue;
        SlotLock lock(&slot);
        if (lock && test(slot)) return lock;
    }
    return SlotLock();
}

} // namespace

// ---------------------------------------------------------------------------------------
// Connection slots
// ---------------------------------------------------------------------------------------

int usbremote_conn_init() {
    for (int i = 0; i < MAX_REMOTE_CONNECTIONS; i++) {
        usbremote_conn_slot &slot = usbremote_conn_slots[i];
        memset(&slot.info, 0, sizeof(slot.info));
        slot.thread = pthread_t{};
        slot.vhci_port = 0;
        slot.vhci_claim = 0;
        slot.vhci_devid = 0;
        slot.vhci_sockfd = 0;
        slot.in_use = 0;
        slot.reset_wait_ms = 0;
        slot.reset_requested = 0;
        sem_init(&slot.lock, 0, 1);
        pthread_mutex_init(&slot.pub, nullptr);
        slot.info.id = static_cast<uint16_t>(i + 1);
    }
    return 0;
}

usbremote_conn_new_result usbremote_conn_new(uint32_t ip, uint16_t port, const uint8_t *path,
                                             uint8_t depth, uint32_t reset_wait_ms) {
    auto free = [](const usbremote_conn_slot &s) { return s.in_use == 0; };
    SlotLock lock = slotSearch(free, free);
    if (!lock) {
        LOG(LOG_ERR,
            "No more free thread for connection! Only %d connections to remote "
            "usbdevicesare allowed!",
            MAX_REMOTE_CONNECTIONS);
        return CONN_NEW_NO_SLOT;
    }
    usbremote_conn_slot *slot = lock.slot();
    {
        PubLock pub(slot);
        usbremote_conn_info &info = slot->info;
        info.ip = ip;
        info.port = port;
        memset(info.name, 0, sizeof(info.name));
        memset(info.last_error, 0, sizeof(info.last_error));
        memset(info.path, 0, sizeof(info.path));
        info.speed = USB_SPEED_UNKNOWN;
        info.busnum = 0;
        info.devnum = 0;
        if (depth > USB_PORT_PATH_MAX) depth = USB_PORT_PATH_MAX;
        if (depth) memcpy(info.path, path, depth);
        info.state = CONN_STATE_INITIALIZING;
    }
    slot->reset_requested = 0;
    slot->reset_wait_ms = reset_wait_ms;

    if (pthread_create(&slot->thread, nullptr, usbremote_conn_thread, slot) != 0) {
        LOG(LOG_ERR, "Error while create thread for connection");
        return CONN_NEW_NO_THREAD;
    }
    // In use from now on for close and close-all, which read only the published fields;
    // the thread marks it so too once it has taken the slot over.
    {
        PubLock pub(slot);
        slot->in_use = 1;
    }
    lock.handOver();
    return CONN_NEW_STARTED;
}

int usbremote_conn_status(std::vector<usbremote_conn_info> *list, uint16_t *count) {
    std::vector<usbremote_conn_info> records;
    try {
        records.resize(MAX_REMOTE_CONNECTIONS);
    } catch (const std::bad_alloc &) {
        LOG(LOG_ERR, "malloc() - %s", errorText(ENOMEM).c_str());
        return -1;
    }
    for (int i = 0; i < MAX_REMOTE_CONNECTIONS; i++) {
        usbremote_conn_slot &slot = usbremote_conn_slots[i];
        usbremote_conn_info &rec = records[i];
        memset(&rec, 0, sizeof(rec));
        rec.id = slot.info.id;
        // The published record: never waits for an exchange, which holds the slot lock.
        PubLock pub(&slot);
        if (slot.in_use) rec = slot.info;
    }
    *list = std::move(records);
    *count = MAX_REMOTE_CONNECTIONS;
    return 0;
}

// The closer reads the published fields only, so it never waits for the slot lock that
// the plug exchange holds.
usbremote_conn_close_result usbremote_conn_close(uint32_t ip, const uint8_t *path,
                                                 uint8_t depth, uint32_t reset_wait_ms,
                                                 usbremote_reset_deadlines *deadlines) {
    usbremote_conn_slot *found = nullptr;
    uint16_t port = 0;
    uint16_t state = 0;
    uint8_t root_port = 0; // the path's first level: the server port to power-cycle
    bool in_use = false;
    for (auto &slot : usbremote_conn_slots) {
        bool other_path = false;
        {
            PubLock pub(&slot);
            if (slot.info.ip == ip) {
                if (portPathMatches(slot.info.path, path, depth)) {
                    found = &slot;
                    in_use = slot.in_use != 0;
                    port = slot.info.port;
                    state = slot.info.state;
                    root_port = slot.info.path[0];
                } else {
                    other_path = true;
                }
            }
        }
        if (found) break;
        if (other_path && verbose_mode) LOG(LOG_INFO, "port not match");
    }
    if (!found) return CONN_CLOSE_NO_MATCH;
    if (!in_use) return CONN_CLOSE_NOT_IN_USE;

    {
        // The thread's cleanup marks the slot free before the thread has ended: a caller
        // cancelled in the join (the daemon stopping) would leave it unjoined, and
        // close-all would pass over it.
        CancelHold hold;
        if (verbose_mode) LOG(LOG_INFO, "Cancel thread");
        pthread_cancel(found->thread);
        if (verbose_mode) LOG(LOG_INFO, "Wait for exit thread");
        pthread_join(found->thread, nullptr);
    }

    if (reset_wait_ms == 0 || state <= CONN_STATE_GET_REMOTE_DEVICE) return CONN_CLOSE_DONE;
    // The caller may be cancelled in this conversation, and so the daemon's stop stays
    // prompt: the connection is closed already, the reset connection closes on the way out.
    usbsrv_deadline deadline = deadlines ? deadlines->of(ip, port) : USBSRV_NO_DEADLINE;
    ScopedFd fd(std::chrono::steady_clock::now() < deadline
                    ? usbsrv_iface_connect(ip, port, false, deadline)
                    : -1);
    if (fd.get() < 0) {
        LOG(LOG_ERR, "Connect to usb server failed");
        return CONN_CLOSE_DONE;
    }
    if (usbsrv_iface_port_power_reset(fd.get(), root_port, reset_wait_ms, deadline) !=
        USBSRV_ACKED)
        LOG(LOG_ERR, "Failed to do port reset for port %d", root_port);
    return CONN_CLOSE_DONE;
}

usbsrv_deadline usbremote_reset_deadlines::of(uint32_t ip, uint16_t port) {
    for (int i = 0; i < count_; i++)
        if (servers_[i].ip == ip && servers_[i].port == port) return servers_[i].end;
    usbsrv_deadline end = std::chrono::steady_clock::now() + span_;
    if (count_ < MAX_REMOTE_CONNECTIONS) servers_[count_++] = {ip, port, end};
    return end;
}

void usbremote_conn_close_all(void *) {
    // Every thread is told first and waited for afterwards, so that they end together,
    // also those in a plug exchange: the published in_use is read without the slot lock.
    bool told[MAX_REMOTE_CONNECTIONS];
    for (int i = 0; i < MAX_REMOTE_CONNECTIONS; i++) {
        usbremote_conn_slot &slot = usbremote_conn_slots[i];
        {
            PubLock pub(&slot);
            told[i] = slot.in_use != 0;
        }
        if (told[i]) pthread_cancel(slot.thread);
    }
    for (int i = 0; i < MAX_REMOTE_CONNECTIONS; i++)
        if (told[i]) pthread_join(usbremote_conn_slots[i].thread, nullptr);
}

int usbremote_conn_notify_thread_by_vhciport(int32_t vhci_port, uint32_t cmd) {
    // The port number alone is not enough: the kernel may have freed the port by itself and
    // given it to another device before the connection noticed.
    auto on_port = [vhci_port](const usbremote_conn_slot &s) {
        return s.in_use != 0 && vhci_port >= 0 && s.vhci_port == vhci_port;
    };
    SlotLock lock = slotSearch(on_port, [&](const usbremote_conn_slot &s) {
        return on_port(s) && vhci_conn_port_holds(static_cast<uint16_t>(vhci_port),
                                                  s.vhci_claim, s.vhci_devid, s.vhci_sockfd);
    });
    if (!lock) return 1;
    if (cmd == USBREMOTE_NOTIFY_PORT_POWER_RESET)
        lock.slot()->reset_requested = 1;
    else
        LOG(LOG_ERR, "Undefined notify cmd %d", cmd);
    return 0;
}
