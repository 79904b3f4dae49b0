/*
 * Points descriptor 2 of the whole process at a temporary file and reads that file back by its
 * path, so output through stderr and direct writes to the descriptor are both seen. text() is the
 * base: count() searches its result and waitFor() polls count(). The destructor restores the
 * descriptor that the constructor saved.
 */
#include "log_capture.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

LogCapture::LogCapture() {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvp-log-XXXXXX";
    int fd = mkstemp(templ.data());
    if (fd < 0) return;
    path_ = templ;
    // Text still buffered from before goes to the old destination, not into the capture.
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
}

LogCapture::~LogCapture() {
    fflush(stderr);
    if (saved_ >= 0) {
        dup2(saved_, 2);
        close(saved_);
    }
    if (!path_.empty()) unlink(path_.c_str());
}

std::string LogCapture::text() const {
    fflush(stderr);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t LogCapture::count(const std::string &needle) const {
    std::string t = text();
    size_t n = 0;
    // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1))
        n++;
    return n;
}

bool LogCapture::waitFor(const std::string &needle, size_t n, double timeout_s) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        if (count(needle) >= n) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
