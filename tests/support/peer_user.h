// Local peers of another user: work done in a child process that runs as that uid, so
// that a Unix socket server sees the uid as its peer (SO_PEERCRED holds the credentials of
// the connect). Needs root; every helper reports when it cannot run.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// The uid of user nobody.
constexpr uid_t NOBODY_UID = 65534;

// True when this process may run work as another user (it runs as root).
bool canActAsOtherUser();

// Lets other users reach the Unix socket at `path`: each directory above it that a test
// made below /tmp gets search permission for all.
void openPathToOtherUsers(const std::string &path);

// Connects `count` stream sockets to the Unix socket at `path` as `uid`, `gap_us` apart,
// and hands them to the caller, who closes them. Fewer (or none) when connects failed.
std::vector<int> connectAsUser(const std::string &path, uid_t uid, int count, int gap_us = 0);

// A child process running `work` as `uid` (its exit status is the result), started at once
// and killed (by its PID) when the object goes away before it ended.
class ProcessAsUser {
public:
    ProcessAsUser(uid_t uid, const std::function<int()> &work);
    ~ProcessAsUser();
    ProcessAsUser(const ProcessAsUser &) = delete;
    ProcessAsUser &operator=(const ProcessAsUser &) = delete;
    bool started() const { return pid_ > 0; }
    // Waits up to timeout_s for the child to end; its exit status, or -1.
    int wait(double timeout_s);

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Connects to the Unix socket at `path`, sends one byte (a header cut short) and closes,
// again and again for `seconds` (at most 2000000 times). Returns 0, or 1 when a connect
// failed. For the work of a ProcessAsUser.
int failInALoop(const std::string &path, double seconds);

// A connected stream socket to the Unix socket at `path`, connected without waiting on a
// full listen backlog: retried every 5 ms for up to `timeout_s`. Blocking once connected;
// -1 when it could not connect in time.
int connectUnixSocket(const std::string &path, double timeout_s);
