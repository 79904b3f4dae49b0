// getPidByName against real processes named like the program, and against a stand-in pidof
// that shows what the lookup hands over and how it reads the answer.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "process.h"
#include "utils.h"

namespace fs = std::filesystem;

namespace {

// This test program doubles as the process to be found: started with KVP_LOOKUP_SLEEPER
// set, it only sleeps (at most 60 s) before its tests would run, and is ended by its parent.
[[maybe_unused]] const int kSleeperHook = [] {
    if (const char *secs = getenv("KVP_LOOKUP_SLEEPER")) {
        int left = atoi(secs);
        if (left < 1 || left > 60) left = 60;
        while (left > 0) left = static_cast<int>(sleep(static_cast<unsigned>(left)));
        _exit(0);
    }
    return 0;
}();

std::string readFile(const fs::path &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// argv of a running process, from /proc/PID/cmdline.
std::vector<std::string> cmdlineOf(int pid) {
    std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (size_t pos = 0; pos < raw.size();) {
        size_t end = raw.find('\0', pos);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(pos, end - pos));
        pos = end + 1;
    }
    return args;
}

class ProcessLookup : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvp-lookup-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Long like the real program name, and unique to this test process.
        name_ = "kv-usb-porthauler-lk" + std::to_string(getpid());
        fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir_ / name_);
        old_path_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
    }

    void TearDown() override {
        children_.clear(); // killed by PID and reaped
        setenv("PATH", old_path_.c_str(), 1);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts a sleeping process that runs under the program name with `args`; returns its
    // id once it has replaced its image, or -1.
    int startNamed(const std::vector<std::string> &args) {
        ProcOptions opts;
        opts.argv0 = (dir_ / name_).string();
        opts.env = {{"KVP_LOOKUP_SLEEPER", "30"}};
        children_.push_back(
            std::make_unique<BackgroundProcess>((dir_ / name_).string(), args, opts));
        int pid = children_.back()->pid();
        bool started = waitFor(
            [&] {
                auto argv = cmdlineOf(pid);
                return !argv.empty() && argv[0] == opts.argv0;
            },
            10.0);
        return started ? pid : -1;
    }

    // Puts a stand-in pidof first in PATH. It records its arguments (count first, one per
    // line) in args.txt and prints `output`.
    void useStandInPidof(const std::string &output) {
        fs::path bin = dir_ / "bin";
        fs::create_directories(bin);
        std::ofstream(dir_ / "answer.txt") << output;
        std::ofstream script(bin / "pidof");
        script << "#!/bin/sh\n"
               << "printf '%s\\n' \"$#\" \"$@\" > '" << (dir_ / "args.txt").string() << "'\n"
               << "cat '" << (dir_ / "answer.txt").string() << "'\n";
        script.close();
        fs::permissions(bin / "pidof", fs::perms::owner_all);
        setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    }

    std::string standInArgs() { return readFile(dir_ / "args.txt"); }

    // Runs getPidByName and returns its result; `pid` starts at -7 so an unchanged value shows.
    int lookup(const std::string &name, const std::string &extra, int &pid, std::string &err) {
        pid = -7;
        int result = 0;
        testing::internal::CaptureStderr();
        result = getPidByName(name.c_str(), extra.c_str(), &pid);
        err = testing::internal::GetCapturedStderr();
        return result;
    }

    fs::path dir_;
    std::string name_;
    std::string old_path_;
    std::vector<std::unique_ptr<BackgroundProcess>> children_;
};

TEST_F(ProcessLookup, FindsTheRunningDaemon) {
    int child = startNamed({"daemon", "-f"});
    ASSERT_GT(child, 0);
    int pid;
    std::string err;
    EXPECT_EQ(lookup(name_, "daemon", pid, err), 0);
    EXPECT_EQ(pid, child);
    EXPECT_EQ(err, "");
}

// A `daemon kill` or `daemon stop` that is stopping the daemon, and the user commands, run
// under the same program name but are not the daemon.
TEST_F(ProcessLookup, AcceptsOnlyADaemonThatIsNotStopping) {
    struct Case {
        std::vector<std::string> args;
        bool accepted;
    };
    const Case cases[] = {
        {{"daemon"}, true},
        {{"daemon", "-f", "-v"}, true},
        {{"daemon", "-f", "killer"}, true},
        {{"daemon", "kill"}, false},
        {{"daemon", "stop"}, false},
        {{"daemon", "-v", "kill"}, false},
        {{"daemon", "-f", "-v", "stop"}, false},
        {{"status"}, false},
        {{"plug", "-b", "10.0.0.1", "2"}, false},
        {{"-f", "daemon"}, false},
        {{}, false},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const auto &a : c.args) shown += " " + a;
        int child = startNamed(c.args);
        ASSERT_GT(child, 0) << shown;
        int pid;
        std::string err;
        int result = lookup(name_, name_ + "-none", pid, err);
        EXPECT_EQ(result, c.accepted ? 0 : -1) << shown;
        EXPECT_EQ(pid, c.accepted ? child : -7) << shown;
        EXPECT_EQ(err, "") << shown;
        children_.clear();
    }
}

TEST_F(ProcessLookup, PrefersTheDaemonOverAKillInEitherOrder) {
    for (bool kill_first : {true, false}) {
        int killer = kill_first ? startNamed({"daemon", "kill"}) : 0;
        int daemon = startNamed({"daemon", "-f"});
        if (!kill_first) killer = startNamed({"daemon", "kill"});
        ASSERT_GT(killer, 0);
        ASSERT_GT(daemon, 0);
        int pid;
        std::string err;
        EXPECT_EQ(lookup(name_, "daemon", pid, err), 0) << "kill first: " << kill_first;
        EXPECT_EQ(pid, daemon) << "kill first: " << kill_first;
        children_.clear();
    }
}

TEST_F(ProcessLookup, NoProcessUnderEitherName) {
    int pid;
    std::string err;
    EXPECT_EQ(lookup(name_, name_ + "-none", pid, err), -1);
    EXPECT_EQ(pid, -7);
    EXPECT_EQ(err, "ERR: Can't read PID of " + name_ + "\n");
}

TEST_F(ProcessLookup, PidofMissingFromPath) {
    fs::create_directories(dir_ / "empty");
    setenv("PATH", (dir_ / "empty").c_str(), 1);
    int pid;
    std::string err;
    EXPECT_EQ(lookup(name_, "daemon", pid, err), -1);
    EXPECT_EQ(pid, -7);
    EXPECT_EQ(err, "ERR: Can't read PID of " + name_ + "\n");
}

TEST_F(ProcessLookup, NamesReachPidofAsTwoUninterpretedArguments) {
    useStandInPidof("");
    const std::string odd = "a b;touch '" + (dir_ / "hit").string() + "' $(id) *";
    int pid;
    std::string err;
    EXPECT_EQ(lookup(odd, "daemon", pid, err), -1);
    EXPECT_EQ(standInArgs(), "2\n" + odd + "\ndaemon\n");
    EXPECT_FALSE(fs::exists(dir_ / "hit"));
    EXPECT_EQ(err, "ERR: Can't read PID of " + odd + "\n");
}

TEST_F(ProcessLookup, TheCallerIsSkipped) {
    const std::string self = std::to_string(getpid());
    int child = startNamed({"daemon"});
    ASSERT_GT(child, 0);
    struct Case {
        std::string answer;
        int result;
        int pid;
    };
    const Case cases[] = {
        {self + "\n", -1, -7},
        {self + " " + std::to_string(child) + "\n", 0, child},
        {"  " + self + "   " + std::to_string(child) + "x 1\n", 0, child},
        {self, -1, -7}, // no line end at all
        {"\n" + std::to_string(child) + "\n", -1, -7}, // only the first line counts
    };
    for (const Case &c : cases) {
        useStandInPidof(c.answer);
        int pid;
        std::string err;
        EXPECT_EQ(lookup(name_, "daemon", pid, err), c.result) << c.answer;
        EXPECT_EQ(pid, c.pid) << c.answer;
        // An empty first line reads as nothing read.
        EXPECT_EQ(err, c.answer[0] == '\n' ? "ERR: Can't read PID of " + name_ + "\n" : "")
            << c.answer;
    }
}

TEST_F(ProcessLookup, LengthLimitOfTheCommandLine) {
    useStandInPidof("");
    const std::string extra = "daemon";
    int pid;
    std::string err;
    // "pidof", the two names and two blanks: 1024 characters are too many.
    const std::string too_long(1017 - extra.size(), 'n');
    EXPECT_EQ(lookup(too_long, extra, pid, err), -1);
    EXPECT_EQ(err, "ERR: Processname " + too_long + " is too long for getPidByName()\n");
    EXPECT_FALSE(fs::exists(dir_ / "args.txt")) << "pidof must not be started";

    const std::string longest(1016 - extra.size(), 'n');
    EXPECT_EQ(lookup(longest, extra, pid, err), -1);
    EXPECT_EQ(err, "ERR: Can't read PID of " + longest + "\n");
    EXPECT_EQ(standInArgs(), "2\n" + longest + "\n" + extra + "\n");
}

} // namespace
