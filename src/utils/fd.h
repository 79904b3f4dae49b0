// Descriptors: the owning type, the whole write on a socket and the receive time-out.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <span>

// Owns a descriptor (-1: none): closes it when it goes away, also when a cancellation
// unwinds the stack, unless release() handed it on first. For descriptors that live in a
// function or an object; one that a thread's context holds for its cleanup handler stays
// with that handler.
class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ~ScopedFd() { reset(); }
    ScopedFd(const ScopedFd &) = delete;
    ScopedFd &operator=(const ScopedFd &) = delete;
    int get() const { return fd_; }
    // Gives up ownership; returns the descriptor.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and takes `fd` instead.
    void reset(int fd = -1);

private:
    int fd_;
};

// Sends every byte of `pieces`, in order, on the socket fd with sendmsg and `flags`
// (MSG_NOSIGNAL where a peer that went away must not end the process). A signal or a
// full socket buffer may cut a write short; the next write goes on from where it
// stopped, so the peer never sees a stream left in mid-packet. Returns 0 when all went
// out; -1 with errno set (EIO for a write that took nothing). *sent, when given, holds
// the number of bytes written either way. Logs nothing: each caller words its failure.
int sendAll(int fd, std::span<const struct iovec> pieces, int flags, size_t *sent = nullptr);

// Sets the receive time-out of the socket fd to `seconds` whole seconds (0: none).
// Returns setsockopt's result.
int setRecvTimeout(int fd, time_t seconds);

// Waits until fd is readable (writable with `write`) or `deadline` has passed. Returns 1
// ready, 0 time is up, -1 the wait failed (errno set). A cancellable wait: select(), and
// poll() only for a descriptor beyond FD_SETSIZE (see utils/cancel.h).
int waitReady(int fd, bool write, std::chrono::steady_clock::time_point deadline);
