// Cancellation: where the daemon's threads may be cancelled, the scopes that hold it off
// and open it, and the rule for the waits it is acted on in.
//
// Threads use deferred cancellation, which glibc acts on by unwinding the stack: the
// destructors and cleanup handlers on the way run, and a catch (...) must rethrow.
//
// Where a cancellation is acted on:
// - A connection thread (cancelled by usbremote_conn_close and usbremote_conn_close_all)
//   runs with cancellation held off. It opens it only for its waits, with CancelOpen:
//   the connects, the exchanges with the server (the plug exchange included, which holds
//   the slot lock: the lock's owner releases it on the way out), the working tick, the
//   wait for a bus change and the pause; and between its steps, at cancellationWindow().
//   The attach always runs to its end.
// - The command server thread (cancelled at daemon stop) runs with it enabled: it acts in
//   the select() of its loop and in the exchanges and discoveries that a request makes,
//   the power resets of an unplug among them. Never in the join of a connection thread
//   (a close, close-all): a thread whose join was cut short is never joined.
//
// Held off, with CancelHold, wherever acting on one would do harm:
// - in a destructor or cleanup handler that calls a cancellation point (close, fclose, a
//   join): these run during an unwinding or on an ordinary return, where a cancellation
//   acted on would end the process, since destructors do not throw;
// - while a log line is written: a cancelled writer would leave half a line;
// - for as long as a slot lock is owned (the slot lock's owner holds it off itself), so
//   that the owner's change of the slot is made whole.
//
// Waits: a wait that a thread may be cancelled in uses select() or clock_nanosleep(),
// never poll(), nanosleep() or sem_timedwait(). A thread unwound out of those loses its
// later locking to the thread checker of the test builds, which follows it out of
// clock_nanosleep, select, recv and connect. poll() serves only a descriptor beyond
// FD_SETSIZE, which select() cannot take (waitReady in utils/fd).
#pragma once

#include <pthread.h>

#include <utility>

// Holds cancellation off for its lifetime and then restores the state it found. Holds
// nest; one moved from restores nothing (a move stays within its thread).
class CancelHold {
public:
    CancelHold() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
    ~CancelHold() {
        if (old_ != kNone) pthread_setcancelstate(old_, nullptr);
    }
    CancelHold(CancelHold &&other) noexcept : old_(std::exchange(other.old_, kNone)) {}
    CancelHold(const CancelHold &) = delete;
    CancelHold &operator=(const CancelHold &) = delete;
    CancelHold &operator=(CancelHold &&) = delete;

private:
    static constexpr int kNone = -1;
    int old_ = kNone;
};

// Enables cancellation for its lifetime, around a wait that a cancellation may cut short,
// and then restores the state it found: a thread that runs held off is cancelled inside
// the wait instead of failing it. Whatever the thread holds across it must be released
// by a destructor or its cleanup handler.
class CancelOpen {
public:
    CancelOpen() { pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &old_); }
    ~CancelOpen() { pthread_setcancelstate(old_, nullptr); }
    CancelOpen(const CancelOpen &) = delete;
    CancelOpen &operator=(const CancelOpen &) = delete;

private:
    int old_ = PTHREAD_CANCEL_DISABLE;
};

// A cancellation point between two steps of a thread that runs held off: acts on a
// pending cancellation, else returns with the state as it was.
inline void cancellationWindow() {
    CancelOpen open;
    pthread_testcancel();
}
