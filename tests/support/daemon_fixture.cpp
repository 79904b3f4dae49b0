/*
 * Runs the program under test as a foreground daemon in a temporary directory tree that takes the
 * place of the system's own files. The tree is laid out first, an optional hook may then change
 * it, and only after that is the process started and polled until it is ready. Commands get the
 * same environment as the daemon, which is how they find the same tree. A separate helper reruns
 * the current test in a new PID namespace and reports its result as the caller's own.
 */
#include "daemon_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <ftw.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sys_paths.h"

namespace {

int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    // A nonzero value would end the walk, so an entry that cannot be removed does not keep the
    // others from being tried.
    return 0;
}

bool writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // write may take only part of the text, so the loop goes on from done. A result of 0
        // counts as failure, since repeating it might never end.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string parentOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string findInPath(const char *name) {
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // For "/usr/bin:/bin", start goes from 0 to 9 and then to 14, which is past the length of 13
    // and ends the search. The first executable match wins, and an empty result means none was
    // found.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

} // namespace

// ---------------------------------------------------------------------------------------
// TestRoot
// ---------------------------------------------------------------------------------------

TestRoot::TestRoot(const char *tag) {
    std::string tmpl = std::string("/tmp/") + tag + "-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, zero-terminated
    // buffer. If it fails, dir_ stays empty and the destructor removes nothing.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) dir_ = buf.data();
}

TestRoot::~TestRoot() {
    // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    if (!dir_.empty()) nftw(dir_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool TestRoot::makeDir(const std::string &rel) const {
    std::string full = dir_;
    size_t start = 0;
    while (start < rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        // Empty parts, as in "a//b", are skipped, and directories that exist are accepted. An
        // empty path succeeds without creating anything, which writeFile needs for files directly
        // below the root.
        if (end > start) {
            full += "/" + rel.substr(start, end - start);
            if (mkdir(full.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
        start = end + 1;
    }
    return true;
}

bool TestRoot::writeFile(const std::string &rel, const std::string &text, int mode) const {
    if (!makeDir(parentOf(rel))) return false;
    std::string final_path = dir_ + "/" + rel;
    // The text goes to a neighbouring file that is then renamed over the target, so a reader sees
    // either the old content or the new, never a part. On failure the target is left as it was.
    std::string tmp = final_path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = writeAll(fd, text);
    ok = (close(fd) == 0) && ok;
    // The mode given to open is reduced by the umask, so chmod sets it exactly.
    ok = ok && chmod(tmp.c_str(), static_cast<mode_t>(mode)) == 0;
    if (!ok || rename(tmp.c_str(), final_path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool TestRoot::appendFile(const std::string &rel, const std::string &text) const {
    std::string full = dir_ + "/" + rel;
    // Appends in place instead of replacing the file, so a process that already has it open sees
    // the added text. The parent directory must exist.
    int fd = open(full.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = writeAll(fd, text);
    return (close(fd) == 0) && ok;
}

// ---------------------------------------------------------------------------------------
// TestDaemon
// ---------------------------------------------------------------------------------------

TestDaemon::TestDaemon(const DaemonOptions &opts) : opts_(opts), root_("kvp-daemon") {
    layout();
    // The hook runs after the layout, so it can replace what was laid out, and before the start,
    // so the daemon sees the result from its first read.
    if (opts_.prepare) opts_.prepare(root_);
    if (opts_.start) start();
}

TestDaemon::~TestDaemon() { stop(5.0); }

void TestDaemon::layout() {
    root_.makeDir("var/run");
    root_.makeDir("tmp");
    root_.writeFile("dev/kmsg", "");
    tools_ = std::make_unique<VhciModuleTools>(root_.dir() + "/bin", opts_.modinfo_status,
                                               opts_.modprobe_status);
    if (opts_.vhci) vhci_ = std::make_unique<VhciStandin>(root_.dir(), opts_.vhci_options);
}

bool TestDaemon::appendKmsg(const std::string &message) {
    ++kmsg_seq_;
    // Follows the record layout of /dev/kmsg: priority, sequence number, time in microseconds and
    // flags, then the message. The first message "x" becomes "6,1,1000001,-;x".
    std::string record = "6," + std::to_string(kmsg_seq_) + "," +
                         std::to_string(1000000 + kmsg_seq_) + ",-;" + message + "\n";
    // The + 1 drops the leading slash, because appendFile takes paths relative to the root.
    return root_.appendFile(KMSG_PATH + 1, record);
}

std::vector<std::pair<std::string, std::string>> TestDaemon::env() const {
    const char *path = getenv("PATH");
    // The root's bin directory comes first, so the module tools placed there are found before the
    // system's.
    std::string p = root_.dir() + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin");
    return {{"KVP_TEST_ROOT", root_.dir()}, {"PATH", p}};
}

ProcResult TestDaemon::run(const std::vector<std::string> &args, double timeout_s) const {
    ProcOptions o;
    o.env = env();
    o.timeout_s = timeout_s;
    return runProgram(KVP_TEST_BIN, args, o);
}

bool TestDaemon::start() {
    // A second call starts no other process: it only tells whether the first one is still up.
    if (proc_) return started();
    std::vector<std::string> args = {"daemon", "-f"};
    if (opts_.verbose) args.push_back("-v");
    for (const auto &a : opts_.extra_args) args.push_back(a);
    ProcOptions o;
    o.env = env();
    for (const auto &e : opts_.env) o.env.push_back(e);
    o.inherited_fds = opts_.inherited_fds;
    proc_ = std::make_unique<BackgroundProcess>(KVP_TEST_BIN, args, o);
    if (proc_->pid() <= 0) return false;
    std::string sock = socketPath();
    started_ = waitFor(
        [&] {
            // A daemon that has exited ends the wait at once instead of using up the timeout. The
            // check after the loop then turns that into a failed start.
            if (!proc_->running()) return true;
            if (!opts_.wait_for_socket)
                return proc_->err().find("Daemon started successfully") != std::string::npos;
            struct stat st;
            return stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        },
        opts_.start_timeout_s);
    started_ = started_ && proc_->running();
    return started_;
}

bool TestDaemon::started() { return started_ && proc_ && proc_->running(); }

int TestDaemon::pid() const { return proc_ ? proc_->pid() : -1; }

int TestDaemon::stop(double timeout_s) {
    if (!proc_ || proc_->pid() <= 0) return -1;
    int status = proc_->stop(SIGTERM, timeout_s);
    // A negative status means the process did not end in time, so it is killed. The destructor
    // comes through here too, so a daemon that ignores SIGTERM does not outlive its test.
    if (status < 0) status = proc_->stop(SIGKILL, 5.0);
    return status;
}

int TestDaemon::wait(double timeout_s) { return proc_ ? proc_->wait(timeout_s) : -1; }

std::string TestDaemon::socketPath() const { return root_.path(IFACE_SOCKET_PATH); }
std::string TestDaemon::lockPath() const { return root_.path(DAEMON_LOCK_FILE); }
std::string TestDaemon::kmsgPath() const { return root_.path(KMSG_PATH); }

std::string TestDaemon::out() const { return proc_ ? proc_->out() : std::string(); }
std::string TestDaemon::err() const { return proc_ ? proc_->err() : std::string(); }

bool TestDaemon::waitForErr(const std::string &text, double timeout_s) const {
    // Searches everything written so far, so text printed before the call matches as well.
    return waitFor([&] { return err().find(text) != std::string::npos; }, timeout_s);
}

// ---------------------------------------------------------------------------------------
// Private PID namespace
// ---------------------------------------------------------------------------------------

bool reexecInPrivatePidNamespace() {
    // The marker is set only for the inner run. There the result is false and the caller goes on
    // with the test body; on true the outcome is already recorded and the caller should return.
    const char *marker = getenv("KVP_IN_PRIVATE_PIDNS");
    if (marker != nullptr && strcmp(marker, "1") == 0) return false;

    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." +
                         info->name();
    char self[4096];
    // readlink does not terminate its result, so one byte is kept free for the zero added below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string unshare = findInPath("unshare");
    if (n <= 0 || unshare.empty()) {
        // GTEST_SKIP contains a return without a value, which this bool function cannot use
        // directly, hence the lambda.
        []() { GTEST_SKIP() << "no unshare tool to make a private PID namespace"; }();
        return true;
    }
    self[n] = '\0';
    ProcOptions o;
    o.env = {{"KVP_IN_PRIVATE_PIDNS", "1"}};
    o.timeout_s = 120.0;
    // A new PID namespace applies only to children, so --fork is needed for the test to run inside
    // it. --mount-proc gives that namespace a matching /proc.
    ProcResult r = runProgram(unshare, {"--pid", "--fork", "--mount-proc", self, filter}, o);
    // Without this banner the test program never started, so the machine does not allow the
    // namespace and the test is skipped, not failed.
    if (r.out.find("[==========]") == std::string::npos) {
        []() { GTEST_SKIP() << "cannot make a private PID namespace"; }();
        std::cout << r.err;
        return true;
    }
    if (r.out.find("[  SKIPPED ]") != std::string::npos && r.status == 0) {
        std::cout << r.out;
        []() { GTEST_SKIP() << "skipped inside the private PID namespace"; }();
        return true;
    }
    EXPECT_EQ(r.status, 0) << "inside the private PID namespace:\n" << r.out << r.err;
    // Exit status 0 is not proof enough, because a filter that matches no test also gives 0. The
    // OK line shows that this very test ran and passed.
    EXPECT_NE(r.out.find("[       OK ] " + std::string(info->test_suite_name()) + "." +
                         info->name()),
              std::string::npos)
        << "the test did not run inside the private PID namespace:\n" << r.out << r.err;
    return true;
}
