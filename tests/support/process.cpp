/*
 * Starts programs with fork and execv in two ways. runProgram() collects output through pipes
 * until both end or the time runs out, then reaps the child and returns one result.
 * BackgroundProcess sends output to two files below /tmp, so it can be read while the child runs,
 * and reaps later through wait() or stop(). Both prepare the arguments with buildArgv() before the
 * fork and end the child's side in execChild().
 */
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The returned pointers refer to the strings in `store`, which must stay unchanged until execv.
// All strings are added before an address is taken, because growth of the vector moves them. argv0
// changes only the name the program sees, not the file that is run.
std::vector<char *> buildArgv(const std::string &path, const std::vector<std::string> &args,
                              const ProcOptions &opts, std::vector<std::string> &store) {
    store.clear();
    store.push_back(opts.argv0.empty() ? path : opts.argv0);
    for (const auto &a : args) store.push_back(a);
    std::vector<char *> argv;
    for (auto &s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    return argv;
}

[[noreturn]] void execChild(const std::string &path, std::vector<char *> &argv,
                            const ProcOptions &opts) {
    // Removal comes before setting, so a name in both lists ends up set.
    for (const auto &name : opts.unset_env) unsetenv(name.c_str());
    for (const auto &[k, v] : opts.env) setenv(k.c_str(), v.c_str(), 1);
    // Standard input is the null device by now; its copies are inherited (no CLOEXEC).
    for (int i = 0; i < opts.inherited_fds; i++)
        if (dup(0) < 0) _exit(126);
    execv(path.c_str(), argv.data());
    _exit(127);
}

// Exit status 3 gives 3; death by SIGTERM (15) gives 143.
int decodeStatus(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// A file that cannot be opened gives an empty string, as when out() is called before the child has
// created its file.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

ProcResult runProgram(const std::string &path, const std::vector<std::string> &args,
                      const ProcOptions &opts) {
    ProcResult r;
    std::vector<std::string> store;
    auto argv = buildArgv(path, args, opts, store);
    int outp[2], errp[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the copies that dup2
    // makes at 1 and 2 do not have the flag and stay open.
    if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        execChild(path, argv, opts);
    }
    // While the parent held a write end, read() could not report the end of the output.
    close(outp[1]);
    close(errp[1]);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(opts.timeout_s);
    pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    int open_fds = 2;
    // Serves both pipes together, since a child blocked on a full pipe would not go on if only the
    // other were read. The loop waits for the end of output, not for the exit, so a grandchild
    // that still holds a pipe keeps it going until the timeout.
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so less than 1 ms counts as timed out.
        // Output read so far stays in the result.
        if (left.count() <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up is also answered with a read: data left in the pipe comes out first, and
            // only then does read() return 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                // poll() ignores negative descriptors, so the other pipe keeps its index and i
                // still tells out from err.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A timeout gives -1 and not the 137 that decoding the SIGKILL would give.
    r.status = r.timed_out ? -1 : decodeStatus(wstatus);
    return r;
}

BackgroundProcess::BackgroundProcess(const std::string &path,
                                     const std::vector<std::string> &args,
                                     const ProcOptions &opts) {
    char tmpl[] = "/tmp/kvp-bgproc-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    out_path_ = std::string(tmpl) + ".out";
    err_path_ = std::string(tmpl) + ".err";
    unlink(tmpl);
    std::vector<std::string> store;
    auto argv = buildArgv(path, args, opts, store);
    pid_ = fork();
    if (pid_ == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        int o = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(devnull, 0);
        dup2(o, 1);
        dup2(e, 2);
        execChild(path, argv, opts);
    }
}

BackgroundProcess::~BackgroundProcess() {
    // An ended child that was already reaped is not signalled, as its pid may belong to another
    // process by now.
    if (pid_ > 0 && status_ < 0) stop(SIGKILL, 5.0);
    unlink(out_path_.c_str());
    unlink(err_path_.c_str());
}

int BackgroundProcess::wait(double timeout_s) {
    if (pid_ <= 0) return -1;
    if (status_ >= 0) return status_;
    waitFor(
        [&] {
            // Each check reaps without blocking and stores the status; after a timeout status_ is
            // still negative, and wait() can be called again.
            int ws = 0;
            pid_t r = waitpid(pid_, &ws, WNOHANG);
            if (r == pid_) status_ = decodeStatus(ws);
            return status_ >= 0;
        },
        timeout_s);
    return status_;
}

int BackgroundProcess::stop(int sig, double timeout_s) {
    if (pid_ <= 0) return -1;
    if (status_ >= 0) return status_;
    // The signal is sent once with no escalation: a child that ignores it keeps running and the
    // result is negative.
    kill(pid_, sig);
    return wait(timeout_s);
}

// Going through wait() means that finding the child ended also reaps it and keeps its status for
// later calls.
bool BackgroundProcess::running() { return wait(0) < 0; }

std::string BackgroundProcess::out() const { return slurp(out_path_); }
std::string BackgroundProcess::err() const { return slurp(err_path_); }
