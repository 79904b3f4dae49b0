// The two locks of a connection slot and the field writer, shared by the slot table
// (usbremote_conn.cpp) and the connection thread (usbremote_conn_thread.cpp).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <pthread.h>
#include <semaphore.h>
#include <utility>

#include "daemon/usbremote_conn.h"
#include "utils/cancel.h"

// ---------------------------------------------------------------------------------------
// Slot locks
//
// A slot lock is a semaphore with one token: the command server takes it when it creates
// a connection and the new thread releases it. Its owner is a SlotLock, which holds the
// owner's cancellation off for as long as it owns the lock and releases the lock on every
// way out, a cancellation's unwinding included (see utils/cancel.h).
// ---------------------------------------------------------------------------------------

class SlotLock {
public:
    enum Take {
        wait,        // as long as it takes
        no_wait,     // only when the lock is free
        handed_over, // the hold that the thread's creator passed on with the slot
    };
    // Owns no lock.
    SlotLock() = default;
    // Takes the slot's lock; a take that a signal interrupts is resumed. Owns it unless
    // the take failed (held elsewhere, with no_wait).
    explicit SlotLock(usbremote_conn_slot *slot, Take take = wait) : slot_(slot) {
        if (take == handed_over) return;
        int rc;
        do {
            rc = take == wait ? sem_wait(&slot->lock) : sem_trywait(&slot->lock);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) slot_ = nullptr;
    }
    ~SlotLock() {
        if (slot_) sem_post(&slot_->lock);
    }
    SlotLock(SlotLock &&other) noexcept
        : hold_(std::move(other.hold_)), slot_(std::exchange(other.slot_, nullptr)) {}
    SlotLock(const SlotLock &) = delete;
    SlotLock &operator=(const SlotLock &) = delete;
    SlotLock &operator=(SlotLock &&) = delete;

    explicit operator bool() const { return slot_ != nullptr; }
    usbremote_conn_slot *slot() const { return slot_; }
    // Gives the lock to the thread just started on the slot, which releases it.
    void handOver() { slot_ = nullptr; }

private:
    CancelHold hold_; // first: held off before the take and until after the release
    usbremote_conn_slot *slot_ = nullptr;
};

// Holds the slot's publication lock, which guards what STATUS and close read. Held only
// for copies, never across a wait, so its users never wait for an exchange; it contains
// no cancellation point.
class PubLock {
public:
    explicit PubLock(usbremote_conn_slot *slot) : slot_(slot) { pthread_mutex_lock(&slot_->pub); }
    ~PubLock() { pthread_mutex_unlock(&slot_->pub); }
    PubLock(const PubLock &) = delete;
    PubLock &operator=(const PubLock &) = delete;

private:
    usbremote_conn_slot *slot_;
};

// Copies text into a fixed field, cut to fit and always terminated.
template <size_t N> inline void setText(char (&field)[N], const char *text) {
    size_t n = strnlen(text, N - 1);
    memcpy(field, text, n);
    memset(field + n, 0, N - n);
}
