// The exit statuses of the commands. A command's start handler returns one of them and
// main returns it unchanged; the system keeps its low eight bits.
#pragma once

#include <cerrno>

// Done as asked, also after -h.
constexpr int EXIT_STATUS_OK = 0;
// A run-time failure of a command, or a failed daemon start-up; seen as 255.
constexpr int EXIT_STATUS_FAILURE = -1;
// A command-line usage error, reported with EINVAL, whose number it is.
constexpr int EXIT_STATUS_USAGE = 22;
static_assert(EXIT_STATUS_USAGE == EINVAL);
// daemon: the lock file is held by another daemon or may not be opened.
constexpr int EXIT_STATUS_LOCKED = 11;
// daemon kill or stop: no running daemon found.
constexpr int EXIT_STATUS_NO_DAEMON = 14;
// daemon kill or stop: the daemon did not end in time.
constexpr int EXIT_STATUS_STOP_TIMEOUT = 62;
