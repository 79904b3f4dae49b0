// Runs a program as a child process and collects its exit status and output, bounded in time.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct ProcResult {
    int status = -1;     // exit status (0..255), or 128 + signal number, or -1 on timeout
    bool timed_out = false;
    std::string out;     // standard output
    std::string err;     // standard error
};

struct ProcOptions {
    std::string argv0;                                    // argv[0]; default: the path
    std::vector<std::pair<std::string, std::string>> env; // set in the child's environment
    std::vector<std::string> unset_env;                   // removed from the child's environment
    double timeout_s = 30.0;                              // child is killed after this
    int inherited_fds = 0; // more descriptors (on the null device) the child starts with
};

// Runs `path` with `args` (argv[1]...) and waits for it.
ProcResult runProgram(const std::string &path, const std::vector<std::string> &args,
                      const ProcOptions &opts = {});

// A child left running in the background; its output goes to files. Killed (by PID) and
// reaped when the object goes away.
class BackgroundProcess {
public:
    BackgroundProcess(const std::string &path, const std::vector<std::string> &args,
                      const ProcOptions &opts = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess &) = delete;
    BackgroundProcess &operator=(const BackgroundProcess &) = delete;

    int pid() const { return pid_; }
    // Sends `sig` and waits up to timeout_s for the exit; returns the exit status as in
    // ProcResult::status, or -1 if it did not end in time.
    int stop(int sig, double timeout_s = 10.0);
    // Waits up to timeout_s for the process to end by itself; same result as stop().
    int wait(double timeout_s);
    bool running();
    std::string out() const; // what it wrote so far on standard output
    std::string err() const; // what it wrote so far on standard error

private:
    int pid_ = -1;
    int status_ = -1;
    std::string out_path_, err_path_;
};

// Polls `cond` every 10 ms until it returns true or timeout_s passes; returns its last value.
template <typename F> bool waitFor(F cond, double timeout_s);

#include <chrono>
#include <thread>

// Seconds since `t0`.
inline double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

template <typename F> bool waitFor(F cond, double timeout_s) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}
