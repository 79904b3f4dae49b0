// Descriptors: the owning type and the whole write on a socket.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "utils/fd.h"

namespace {

// True when the peer of `fd` has gone: the other end of the pair was closed.
bool peerClosed(int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(ScopedFdTest, ClosesOnScopeEndAndResetUnlessReleased) {
    int a[2], b[2], c[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, c), 0);
    {
        ScopedFd none;
        EXPECT_EQ(none.get(), -1);
        ScopedFd fd(a[0]);
        fd.reset(b[0]);
        EXPECT_TRUE(peerClosed(a[1]));
        EXPECT_EQ(fd.get(), b[0]);
        EXPECT_FALSE(peerClosed(b[1]));
        ScopedFd kept(c[0]);
        EXPECT_EQ(kept.release(), c[0]);
        EXPECT_EQ(kept.get(), -1);
    }
    EXPECT_TRUE(peerClosed(b[1]));
    EXPECT_FALSE(peerClosed(c[1]));
    for (int fd : {a[1], b[1], c[0], c[1]}) close(fd);
}

// A thread cancelled while it waits still closes what it owns.
TEST(ScopedFdTest, CancellationClosesTheDescriptor) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pthread_t waiter;
    auto body = [](void *arg) -> void * {
        ScopedFd fd(*static_cast<int *>(arg));
        char byte;
        (void)!read(fd.get(), &byte, 1); // a cancellation point; no data ever comes
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&waiter, nullptr, body, &sv[0]), 0);
    pthread_cancel(waiter);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(waiter, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_TRUE(peerClosed(sv[1]));
    close(sv[1]);
}

// More pieces than one sendmsg takes, empty ones among them, through a socket buffer far
// smaller than the data: every byte arrives once and in order.
TEST(SendAll, ManyPiecesThroughShortWrites) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int size = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv = {10, 0};
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    std::vector<std::vector<uint8_t>> data;
    std::vector<uint8_t> expected;
    for (int i = 0; i < 21; ++i) {
        std::vector<uint8_t> piece(i % 4 == 1 ? 0 : 1000 + 997 * i);
        for (size_t k = 0; k < piece.size(); ++k) piece[k] = uint8_t(i * 31 + k);
        expected.insert(expected.end(), piece.begin(), piece.end());
        data.push_back(std::move(piece));
    }
    std::vector<struct iovec> pieces;
    for (auto &d : data) pieces.push_back({d.data(), d.size()});

    std::vector<uint8_t> got;
    std::thread reader([&] {
        uint8_t buf[1500];
        while (got.size() < expected.size()) {
            ssize_t n = recv(sv[1], buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    size_t sent = 1;
    int rc = sendAll(sv[0], pieces, MSG_NOSIGNAL, &sent);
    reader.join();
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(sent, expected.size());
    EXPECT_TRUE(got == expected);
}

TEST(SendAll, NothingToSendWritesNothing) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]); // a write would fail
    uint8_t byte = 0;
    struct iovec empty[2] = {{&byte, 0}, {&byte, 0}};
    size_t sent = 1;
    EXPECT_EQ(sendAll(sv[0], empty, MSG_NOSIGNAL, &sent), 0);
    EXPECT_EQ(sent, 0u);
    close(sv[0]);
}

// A peer that went away is an error with its errno, not a signal, and nothing counts as
// sent.
TEST(SendAll, PeerGoneFailsWithErrno) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    uint8_t bytes[16] = {};
    struct iovec piece = {bytes, sizeof bytes};
    size_t sent = 1;
    errno = 0;
    EXPECT_EQ(sendAll(sv[0], std::span(&piece, 1), MSG_NOSIGNAL, &sent), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(sent, 0u);
    close(sv[0]);
}

} // namespace
