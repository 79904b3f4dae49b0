#include "utils/process_lookup.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "utils/fd.h"
#include "utils/log.h"
#include "utils/text.h"

namespace {
// Longest command line "pidof NAME EXTRA" the lookup accepts, end of text excluded.
constexpr size_t kPidofLineMax = 1023;

// Runs `pidof name extra` without a shell and reads the first line it prints (at most
// kPidofLineMax characters) into `line`. The child is always waited for. Returns the
// number of characters read; 0 when it printed nothing or could not be started.
size_t readPidofLine(const char *name, const char *extra, char (&line)[kPidofLineMax + 1]) {
    line[0] = '\0';
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    ScopedFd rd(fds[0]);
    ScopedFd wr(fds[1]);
    char *const argv[] = {const_cast<char *>("pidof"), const_cast<char *>(name),
                          const_cast<char *>(extra), nullptr};
    pid_t child = fork();
    if (child < 0) return 0;
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (dup2(wr.get(), STDOUT_FILENO) < 0) _exit(127);
        execvp("pidof", argv);
        _exit(127);
    }
    wr.reset();
    size_t len = 0;
    while (len < kPidofLineMax) {
        ssize_t got = read(rd.get(), line + len, kPidofLineMax - len);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const char *nl = static_cast<const char *>(memchr(line + len, '\n', got));
        if (nl != nullptr) {
            len = static_cast<size_t>(nl - line);
            break;
        }
        len += static_cast<size_t>(got);
    }
    line[len] = '\0';
    // Closing the read end first lets a child still writing end on SIGPIPE.
    rd.reset();
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return len;
}

// True when process `pid` runs this program as the daemon: the first argument of its
// command line is "daemon" and no later one is "kill" or "stop" (a `daemon kill` that is
// stopping the daemon right now must not be taken for the daemon itself). Reads the real
// /proc, like pidof does, so it is not a path the test root replaces.
bool runsAsDaemon(long pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/cmdline", pid);
    ScopedFd file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return false;
    int fd = file.get();
    char cmdline[4096];
    size_t len = 0;
    while (len < sizeof cmdline - 1) {
        ssize_t got = read(fd, cmdline + len, sizeof cmdline - 1 - len);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        len += static_cast<size_t>(got);
    }
    cmdline[len] = '\0';
    // Arguments are separated by NUL bytes; index 0 is the program.
    int index = 0;
    for (size_t pos = 0; pos < len; pos += strlen(cmdline + pos) + 1, ++index) {
        const char *arg = cmdline + pos;
        if (index == 1 && strcmp(arg, "daemon") != 0) return false;
        if (index >= 2 && (strcmp(arg, "kill") == 0 || strcmp(arg, "stop") == 0)) return false;
    }
    return index >= 2;
}
} // namespace

int getPidByName(const char *name, const char *extra, int *pid) {
    // "pidof" and two blanks take 7 characters of the line.
    if (strlen(name) + strlen(extra) + 7 > kPidofLineMax) {
        LOG(LOG_ERR, "Processname %s is too long for getPidByName()", name);
        return -1;
    }
    char line[kPidofLineMax + 1];
    if (readPidofLine(name, extra, line) == 0) {
        LOG(LOG_ERR, "Can't read PID of %s", name);
        return -1;
    }
    const long self = getpid();
    for (const char *p = line; *p != '\0';) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        long value = 0;
        bool digits = false;
        for (; isAsciiDigit(*p); ++p) {
            digits = true;
            if (value <= INT_MAX / 10) value = value * 10 + (*p - '0');
        }
        while (*p != '\0' && *p != ' ') ++p;
        if (!digits || value <= 0 || value > INT_MAX || value == self) continue;
        if (!runsAsDaemon(value)) continue;
        *pid = static_cast<int>(value);
        return 0;
    }
    return -1;
}
