/*
 * With KVP_TEST_PATHS the root is read on every call, and an empty one counts as unset.
 */
#include "sys_paths.h"

#ifdef KVP_TEST_PATHS
#include <cstdlib>

std::string sysPath(const char *path) {
    const char *root = std::getenv("KVP_TEST_ROOT");
    if (root == nullptr || *root == '\0') return path;
    return std::string(root) + path;
}
#else
std::string sysPath(const char *path) { return path; }
#endif
