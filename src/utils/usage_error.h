// Command-line usage errors, reported the way the C library's error() reports them.
#pragma once

#include <error.h>

#include <cerrno>

// Reports a command-line error through error() with EINVAL; the process goes on.
#define reportUsageError(...) error(0, EINVAL, __VA_ARGS__)
