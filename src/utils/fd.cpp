/*
 * Closes owned descriptors, writes scattered buffers whole to a socket and waits for a descriptor
 * with a time limit. sendAll keeps its place as a piece index and a byte offset, so a short write
 * can be resumed in the middle of a piece. waitReady turns an absolute deadline into the relative
 * time-out its system call takes, so callers can repeat it with the same deadline.
 */
#include "utils/fd.h"

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "utils/cancel.h"

void ScopedFd::reset(int fd) {
    int old = fd_;
    fd_ = fd;
    if (old < 0) return;
    // close() is a cancellation point, and this runs from the destructor.
    CancelHold hold;
    close(old);
}

int sendAll(int fd, std::span<const struct iovec> pieces, int flags, size_t *sent) {
    // Pieces handed to one sendmsg; more are sent by the following calls.
    constexpr size_t kWindow = 8;
    size_t done = 0;
    size_t first = 0;  // the first piece not yet written whole
    size_t offset = 0; // bytes of pieces[first] already written
    if (sent != nullptr) *sent = 0;
    for (;;) {
        // Steps over finished and empty pieces. The window then starts with at least one byte to
        // send, so a result of 0 cannot come from empty input.
        while (first < pieces.size() && offset == pieces[first].iov_len) {
            ++first;
            offset = 0;
        }
        if (first == pieces.size()) return 0;
        struct iovec window[kWindow];
        size_t count = 0;
        for (size_t i = first; i < pieces.size() && count < kWindow; ++i, ++count)
            window[count] = pieces[i];
        // The trimming is done on the copy; the caller's pieces stay as they are.
        window[0].iov_base = static_cast<uint8_t *>(window[0].iov_base) + offset;
        window[0].iov_len -= offset;
        struct msghdr msg = {};
        msg.msg_iov = window;
        msg.msg_iovlen = count;
        ssize_t n = sendmsg(fd, &msg, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
        if (sent != nullptr) *sent = done;
        // With pieces of 4 and 10 bytes and n = 6, the first is used up and offset becomes 2 in
        // the second. Stopping at left == 0 keeps `first` from being read past the last piece.
        for (size_t left = static_cast<size_t>(n); left > 0;) {
            size_t rest = pieces[first].iov_len - offset;
            if (left < rest) {
                offset += left;
                break;
            }
            left -= rest;
            ++first;
            offset = 0;
        }
    }
}

int setRecvTimeout(int fd, time_t seconds) {
    struct timeval tv = {seconds, 0};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

int waitReady(int fd, bool write, std::chrono::steady_clock::time_point deadline) {
    // Rounded up, so that a rest below one microsecond does not become a zero time-out. A deadline
    // already past gives 0: one check without waiting.
    auto left = std::chrono::ceil<std::chrono::microseconds>(deadline -
                                                              std::chrono::steady_clock::now());
    int64_t us = std::max<int64_t>(left.count(), 0);
    // FD_SET on such a descriptor would write outside the fd_set. poll takes milliseconds, so 1
    // microsecond is rounded up to 1 ms and long waits are capped to fit an int.
    if (fd >= FD_SETSIZE) {
        struct pollfd p = {fd, short(write ? POLLOUT : POLLIN), 0};
        return poll(&p, 1, int(std::min<int64_t>((us + 999) / 1000, INT32_MAX)));
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval tv = {time_t(us / 1000000), suseconds_t(us % 1000000)};
    return select(fd + 1, write ? nullptr : &set, write ? &set : nullptr, nullptr, &tv);
}
