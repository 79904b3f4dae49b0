// The kernel-log monitor: message recognition, record examination with carried rests, the
// event ring, and the monitor thread against a stand-in kernel log below a test root.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "daemon/kernel-monitor.h"
#include "daemon_fixture.h"
#include "process.h"
#include "sys_paths.h"
#include "utils.h"

namespace {

std::vector<std::string> drainRing() {
    std::vector<std::string> names;
    for (int i = 0; i < 2 * KMON_RING_SIZE; ++i) {
        kmon_event *e = kmon_event_get();
        if (e == nullptr) break;
        EXPECT_EQ(e->type, KMON_EVENT_POWER_CYCLE);
        names.emplace_back(e->name);
    }
    return names;
}

kmon_event eventNamed(const std::string &name) {
    kmon_event e{};
    snprintf(e.name, sizeof e.name, "%s", name.c_str());
    e.type = KMON_EVENT_POWER_CYCLE;
    return e;
}

// ---------------------------------------------------------------------------------------
// Message test
// ---------------------------------------------------------------------------------------

struct MessageCase {
    std::string message;
    const char *port; // expected event name, or nullptr for no event
};

TEST(KernelMonitorMessage, RecognisesPowerCycleRequests) {
    const std::string forty(40, 'p');
    const MessageCase cases[] = {
        {"usb usb3-port2: attempt power cycle", "usb3-port2"},
        {"usb usb3-port2:xattempt power cycle", "usb3-port2"},   // any skipped character
        {"usb usb3-port2::attempt power cycle", "usb3-port2"},
        {"usb usb3-port2:attempt power cycle", nullptr},          // its 'a' is skipped
        {"usb usb3-port2: attempt power cycle, more text", "usb3-port2"},
        {"usb usb3-port2:  attempt power cycle", nullptr},        // starts three after ':'
        {"usb usb3-port2: attempt power cycl", nullptr},
        {"USB usb3-port2: attempt power cycle", nullptr},
        {"Usb usb3-port2: attempt power cycle", nullptr},
        {" usb usb3-port2: attempt power cycle", nullptr},
        {"usb usb3-port2 attempt power cycle", nullptr},          // no ':'
        {"usb usb3-port2:", nullptr},
        {"usb usb3-port2: ", nullptr},
        {"usbusb3-port2: attempt power cycle", nullptr},
        {"usb a:b: attempt power cycle", nullptr},                // name ends at first ':'
        {"usb : attempt power cycle", ""},                        // empty name still an event
        {"usb " + forty + ": attempt power cycle", "ppppppppppppppppppppppppppppppp"},
        {"usb 1-1: new high-speed USB device number 2 using vhci_hcd", nullptr},
        {"usb usb1-port1: unable to enumerate USB device", nullptr},
        {"", nullptr},
    };
    drainRing();
    for (const auto &c : cases) {
        SCOPED_TRACE("message '" + c.message + "'");
        int rc = kernelMonitorTestMessage(c.message.c_str());
        std::vector<std::string> got = drainRing();
        if (c.port == nullptr) {
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(got.empty());
        } else {
            EXPECT_EQ(rc, 1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], c.port);
            EXPECT_LE(got[0].size(), 31u);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Examining the buffer
// ---------------------------------------------------------------------------------------

struct ExamineResult {
    std::vector<std::string> events;
    std::string rest;
};

ExamineResult examine(const std::string &data) {
    std::vector<char> buf(data.begin(), data.end());
    buf.push_back('\x7f'); // the terminator's byte, overwritten by the examination
    size_t rest = kernelMonitorExamine(buf.data(), data.size());
    ExamineResult r;
    r.events = drainRing();
    r.rest.assign(buf.data(), rest);
    return r;
}

const char kRec1[] = "6,538,44448795,-;usb usb1-port1: attempt power cycle\n";
const char kRec2[] = "6,539,44448800,-;usb usb2-port3: attempt power cycle\n";
const char kOther[] = "6,540,44448900,-;usb 1-2: USB disconnect, device number 2\n";
const char kCont[] = " SUBSYSTEM=usb\n DEVICE=+usb:usb9-port9\n";
const char kContSemi[] = " SUBSYSTEM=usb\n DEVICE=+usb:usb9-port9;x\n";

struct ExamineCase {
    const char *what;
    std::string data;
    std::vector<std::string> events;
    std::string rest;
};

TEST(KernelMonitorExamine, RecordsContinuationsAndRests) {
    const std::string r1 = kRec1, r2 = kRec2, other = kOther, cont = kCont, semi = kContSemi;
    const ExamineCase cases[] = {
        {"one record", r1, {"usb1-port1"}, ""},
        {"records back to back", r1 + other + r2, {"usb1-port1", "usb2-port3"}, ""},
        {"continuation lines are carried, not tested", r1 + cont, {"usb1-port1"}, cont},
        {"continuation then next record", cont + r2, {"usb2-port3"}, ""},
        // A ';' inside a continuation line is taken as a separator: the rest of that line
        // is tested (no event) and the record behind it still is.
        {"continuation holding a ';'", semi + r2, {"usb2-port3"}, ""},
        {"continuation that reads like a request",
         " KEY=usb usb9-port9: attempt power cycle\n" + r2, {"usb2-port3"}, ""},
        {"unfinished prefix", "6,541,4444", {}, "6,541,4444"},
        {"separator is the last byte", "6,541,4444,-;", {}, "6,541,4444,-;"},
        {"message without its line end", "6,541,4444,-;usb usb1-po", {}, "6,541,4444,-;usb usb1-po"},
        {"record then an unfinished one", r1 + "6,541,1,-;usb usb2", {"usb1-port1"},
         "6,541,1,-;usb usb2"},
        {"a ';' at the first byte is not a separator", ";usb usb1-port1: attempt power cycle\n",
         {}, ";usb usb1-port1: attempt power cycle\n"},
        {"message holding a 0 byte", std::string("6,1,1,-;usb \0x\n", 15), {},
         std::string("6,1,1,-;usb \0x\n", 15)},
        {"a lone line end", "\n", {}, "\n"},
    };
    drainRing();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ExamineResult r = examine(c.data);
        EXPECT_EQ(r.events, c.events);
        EXPECT_EQ(r.rest, c.rest);
    }
}

TEST(KernelMonitorExamine, RecordSplitAcrossReadsIsCompletedByTheNext) {
    drainRing();
    const std::string whole = std::string(kRec1) + kRec2;
    // Every cut point: the first part's rest, completed by the rest of the data, must give
    // both events exactly once.
    for (size_t cut = 1; cut < whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        ExamineResult first = examine(whole.substr(0, cut));
        ExamineResult second = examine(first.rest + whole.substr(cut));
        std::vector<std::string> all = first.events;
        all.insert(all.end(), second.events.begin(), second.events.end());
        EXPECT_EQ(all, (std::vector<std::string>{"usb1-port1", "usb2-port3"}));
        EXPECT_EQ(second.rest, "");
    }
}

// ---------------------------------------------------------------------------------------
// Event ring
// ---------------------------------------------------------------------------------------

TEST(KernelMonitorRing, EmptyRingGivesNothingAndStaysEmpty) {
    drainRing();
    EXPECT_EQ(kmon_event_get(), nullptr);
    EXPECT_EQ(kmon_event_get(), nullptr);
    kmon_event_put(eventNamed("usb1-port1"));
    kmon_event *e = kmon_event_get();
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "usb1-port1");
    EXPECT_EQ(kmon_event_get(), nullptr);
}

TEST(KernelMonitorRing, FullRingKeepsItsPendingEventsAndDropsTheNew) {
    drainRing();
    // Start from an index in the middle so that the full ring wraps around.
    for (int i = 0; i < 17; ++i) {
        kmon_event_put(eventNamed("warmup"));
        ASSERT_NE(kmon_event_get(), nullptr);
    }
    for (int i = 0; i < KMON_RING_SIZE - 1; ++i) kmon_event_put(eventNamed("p" + std::to_string(i)));
    testing::internal::CaptureStderr();
    kmon_event_put(eventNamed("late1"));
    kmon_event_put(eventNamed("late2"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARN: Kernel event queue full, dropped event for late1"), std::string::npos);

    std::vector<std::string> got = drainRing();
    ASSERT_EQ(got.size(), static_cast<size_t>(KMON_RING_SIZE - 1));
    for (int i = 0; i < KMON_RING_SIZE - 1; ++i) EXPECT_EQ(got[i], "p" + std::to_string(i));
    EXPECT_EQ(kmon_event_get(), nullptr);

    // Still usable afterwards.
    kmon_event_put(eventNamed("after"));
    EXPECT_EQ(drainRing(), std::vector<std::string>{"after"});
}

TEST(KernelMonitorRing, HandedOutEventStaysValidUntilTheNextGet) {
    drainRing();
    kmon_event_put(eventNamed("first"));
    kmon_event_put(eventNamed("second"));
    kmon_event *e = kmon_event_get();
    ASSERT_NE(e, nullptr);
    kmon_event_put(eventNamed("third")); // a put does not touch the handed-out copy
    EXPECT_STREQ(e->name, "first");
    EXPECT_EQ(drainRing(), (std::vector<std::string>{"second", "third"}));
}

// ---------------------------------------------------------------------------------------
// The monitor thread against a stand-in kernel log
// ---------------------------------------------------------------------------------------

// Finds the descriptor this process holds on `path`; -1 when none.
int findOwnDescriptor(const std::string &path) {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int found = -1;
    while (dirent *e = readdir(d)) {
        char target[PATH_MAX];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (path == target) found = atoi(e->d_name);
    }
    closedir(d);
    return found;
}

// Read position of descriptor `fd`; -1 when unknown.
long long descriptorPosition(int fd) {
    std::ifstream f("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    long long pos = -1;
    while (f >> key) {
        if (key == "pos:") {
            f >> pos;
            break;
        }
    }
    return pos;
}

long long fileSize(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Runs the monitor thread in this process with its kernel log below a fresh test root.
class MonitorThread {
public:
    explicit MonitorThread(const TestRoot &root) {
        drainRing();
        terminate_flag = 0;
        setenv("KVP_TEST_ROOT", root.dir().c_str(), 1);
        // The monitor must read the kernel log where the test variant puts it.
        EXPECT_EQ(sysPath(KMSG_PATH), root.path(KMSG_PATH));
        started_ = pthread_create(&thread_, nullptr, kernelMonitorThread, nullptr) == 0;
    }
    ~MonitorThread() { stop(5.0); }
    // Sets terminate_flag and waits up to timeout_s for the thread; true when it ended.
    bool stop(double timeout_s) {
        if (!started_) return true;
        terminate_flag = 1;
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeout_s);
        deadline.tv_nsec += static_cast<long>((timeout_s - static_cast<long>(timeout_s)) * 1e9);
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        if (pthread_timedjoin_np(thread_, nullptr, &deadline) != 0) return false;
        started_ = false;
        terminate_flag = 0;
        return true;
    }
    // True once the thread has ended by itself (within timeout_s).
    bool endsBy(double timeout_s) {
        bool ended = waitFor([&] { return pthread_tryjoin_np(thread_, nullptr) == 0; }, timeout_s);
        if (ended) started_ = false;
        return ended;
    }

private:
    pthread_t thread_{};
    bool started_ = false;
};

// Waits until the ring gives `count` events; returns what it gave.
std::vector<std::string> waitForEvents(size_t count, double timeout_s) {
    std::vector<std::string> got;
    waitFor(
        [&] {
            for (kmon_event *e; got.size() < count && (e = kmon_event_get()) != nullptr;)
                got.emplace_back(e->name);
            return got.size() >= count;
        },
        timeout_s);
    return got;
}

std::string record(int seq, const std::string &message) {
    return "6," + std::to_string(seq) + "," + std::to_string(5000000 + seq) + ",-;" + message +
           "\n";
}

TEST(KernelMonitorThread, FirstReadThenOnlyNewRecords) {
    TestRoot root("kvp-kmon");
    const std::string kmsg = root.path(KMSG_PATH);
    // The first read takes exactly the first KMON_READ_BUFFER_SIZE bytes: one request,
    // then filler up to the boundary. The request behind it is older than the start and
    // must be skipped by the seek to the end.
    std::string before = record(1, "usb usb1-port1: attempt power cycle");
    int seq = 2;
    while (before.size() < KMON_READ_BUFFER_SIZE) {
        size_t left = KMON_READ_BUFFER_SIZE - before.size();
        std::string r = record(seq, "filler");
        if (left < r.size() + 40) {
            // Last filler record sized to end exactly at the boundary.
            std::string head = "6," + std::to_string(seq) + ",1,-;";
            r = head + std::string(left - head.size() - 1, 'f') + "\n";
        }
        before += r;
        ++seq;
    }
    ASSERT_EQ(before.size(), static_cast<size_t>(KMON_READ_BUFFER_SIZE));
    before += record(seq++, "usb usb2-port2: attempt power cycle");
    ASSERT_TRUE(root.writeFile(KMSG_PATH + 1, before));

    MonitorThread monitor(root);
    EXPECT_EQ(waitForEvents(1, 5.0), std::vector<std::string>{"usb1-port1"});

    int fd = -1;
    ASSERT_TRUE(waitFor([&] { return (fd = findOwnDescriptor(kmsg)) >= 0; }, 5.0));
    // A record split across two reads: the first half must have been read before the
    // second half is written.
    ASSERT_TRUE(root.appendFile(KMSG_PATH + 1, "6,900,1,-;usb usb3-po"));
    ASSERT_TRUE(waitFor([&] { return descriptorPosition(fd) == fileSize(kmsg); }, 5.0));
    ASSERT_TRUE(root.appendFile(KMSG_PATH + 1, "rt4: attempt power cycle\n SUBSYSTEM=usb\n"
                                               " DEVICE=+usb:usb3-port4\n"));
    ASSERT_TRUE(root.appendFile(KMSG_PATH + 1,
                                record(901, "usb 3-4: new high-speed USB device") +
                                    record(902, "usb usb5-port1: attempt power cycle")));
    EXPECT_EQ(waitForEvents(2, 5.0), (std::vector<std::string>{"usb3-port4", "usb5-port1"}));
    EXPECT_TRUE(drainRing().empty()); // usb2-port2 from before the start never shows up

    EXPECT_TRUE(monitor.stop(2.5)) << "the monitor did not see terminate_flag in time";
    EXPECT_EQ(findOwnDescriptor(kmsg), -1) << "the kernel log was left open";
}

TEST(KernelMonitorThread, EmptyLogIsPolledUntilRecordsComeAndTerminateEndsIt) {
    TestRoot root("kvp-kmon");
    ASSERT_TRUE(root.writeFile(KMSG_PATH + 1, ""));
    testing::internal::CaptureStderr();
    MonitorThread monitor(root);
    // A second of nothing: the monitor reads on, reporting nothing.
    usleep(1200 * 1000);
    ASSERT_TRUE(root.appendFile(KMSG_PATH + 1, record(1, "usb usb7-port3:-attempt power cycle")));
    EXPECT_EQ(waitForEvents(1, 5.0), std::vector<std::string>{"usb7-port3"});
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(monitor.stop(2.5));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

struct SetupFailureCase {
    const char *what;
    std::function<bool(TestRoot &)> prepare;
    std::string err;
};

TEST(KernelMonitorThread, SetUpFailuresAreReportedAndEndTheThread) {
    // A FIFO with a writer but no data: the first read fails with EAGAIN.
    int fifo_writer = -1;
    const SetupFailureCase cases[] = {
        {"no kernel log", [](TestRoot &) { return true; },
         "ERR: Unable to open /dev/kmsg: No such file or directory\n"
         "WARN: Unable to monitor log for usbevents\n"},
        {"nothing to read at first",
         [&](TestRoot &root) {
             if (!root.makeDir("dev")) return false;
             std::string path = root.path(KMSG_PATH);
             if (mkfifo(path.c_str(), 0600) != 0) return false;
             int rd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
             fifo_writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
             if (rd >= 0) close(rd);
             return fifo_writer >= 0;
         },
         "ERR: Can't read data from /dev/kmsg: Resource temporarily unavailable\n"
         "WARN: Unable to monitor log for usbevents\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TestRoot root("kvp-kmon");
        ASSERT_TRUE(c.prepare(root));
        testing::internal::CaptureStderr();
        {
            MonitorThread monitor(root);
            EXPECT_TRUE(monitor.endsBy(5.0)) << "the thread went on after a set-up failure";
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        if (fifo_writer >= 0) close(fifo_writer);
        fifo_writer = -1;
        EXPECT_EQ(findOwnDescriptor(root.path(KMSG_PATH)), -1);
    }
}

} // namespace
