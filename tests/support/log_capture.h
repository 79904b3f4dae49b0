// Captures what the process writes on standard error (where the logger writes) for the
// lifetime of the object, so in-process tests can assert on log messages.
#pragma once

#include <gtest/gtest.h>

#include <string>

class LogCapture {
public:
    // Redirects descriptor 2 into a fresh temporary file.
    LogCapture();
    // Puts the previous standard error back and removes the file.
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything written on standard error since the capture began.
    std::string text() const;
    // Number of times `needle` occurs in text().
    size_t count(const std::string &needle) const;
    // Polls until `needle` occurs at least `n` times or timeout_s passes; true when it did.
    bool waitFor(const std::string &needle, size_t n, double timeout_s) const;

private:
    int saved_ = -1;
    std::string path_;
};

// Runs `fn` with standard error captured; returns what it wrote there.
template <typename F> std::string stderrOf(F fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// Runs `fn` with standard output captured; returns what it wrote there.
template <typename F> std::string stdoutOf(F fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
}
