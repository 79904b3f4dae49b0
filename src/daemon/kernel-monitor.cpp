/*
 * Carries power-cycle requests from the kernel log to the daemon's main loop. The monitor thread
 * reads log data into one buffer, kernelMonitorExamine cuts it into messages, and each match is
 * copied into a mutex-guarded ring that kmon_event_get empties one event per call. An unfinished
 * record stays at the front of the buffer, and the next read appends to it.
 */
#include "daemon/kernel-monitor.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <unistd.h>

#include "sys_paths.h"
#include "utils.h"

namespace {

kmon_event kmon_event_ring[KMON_RING_SIZE];
// Equal indexes mean an empty ring. With read index 0 and write index 29, (29 + 1) % 30 is 0, so
// the ring counts as full.
uint8_t kmon_event_rd = 0;
uint8_t kmon_event_wr = 0;
pthread_mutex_t kmon_event_mutex = PTHREAD_MUTEX_INITIALIZER;
kmon_event kmon_event_current;

const char kPowerCycleText[] = "attempt power cycle";

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};

} // namespace

void kmon_event_put(const kmon_event &event) {
    pthread_mutex_lock(&kmon_event_mutex);
    uint8_t next = static_cast<uint8_t>((kmon_event_wr + 1) % KMON_RING_SIZE);
    // A full ring keeps what it holds: advancing the write index onto the read index
    // would make all 29 pending events look absent.
    bool full = next == kmon_event_rd;
    if (!full) {
        kmon_event_ring[kmon_event_wr] = event;
        kmon_event_wr = next;
    }
    pthread_mutex_unlock(&kmon_event_mutex);
    if (full) LOG(LOG_WARNING, "Kernel event queue full, dropped event for %s", event.name);
}

kmon_event *kmon_event_get() {
    kmon_event *result = nullptr;
    pthread_mutex_lock(&kmon_event_mutex);
    if (kmon_event_rd != kmon_event_wr) {
        // Copied out under the mutex because a later put may overwrite the slot once the read
        // index has moved on.
        kmon_event_current = kmon_event_ring[kmon_event_rd];
        kmon_event_rd = static_cast<uint8_t>((kmon_event_rd + 1) % KMON_RING_SIZE);
        result = &kmon_event_current;
    }
    pthread_mutex_unlock(&kmon_event_mutex);
    return result;
}

int kernelMonitorTestMessage(const char *message) {
    if (strncmp(message, "usb ", 4) != 0) return 0;
    const char *name = message + 4;
    const char *colon = strchr(name, ':');
    // The message may end right after the colon, so both characters are checked before colon + 2
    // is used. In "usb usb3-port2: attempt power cycle" the name is the 10 characters before the
    // colon, and colon + 2 steps over the space.
    if (colon == nullptr || colon[1] == '\0' || colon[2] == '\0') return 0;
    if (strncmp(colon + 2, kPowerCycleText, sizeof kPowerCycleText - 1) != 0) return 0;

    kmon_event event{};
    size_t len = static_cast<size_t>(colon - name);
    if (len > sizeof event.name - 1) len = sizeof event.name - 1;
    memcpy(event.name, name, len);
    event.name[len] = '\0';
    event.type = KMON_EVENT_POWER_CYCLE;
    kmon_event_put(event);
    return 1;
}

size_t kernelMonitorExamine(char *buf, size_t fill) {
    buf[fill] = '\0';
    size_t p = 0;
    for (;;) {
        // Keeps fill - p - 1 from wrapping around, for instance when fill is 0.
        if (p + 1 >= fill) break;
        const char *semi = static_cast<const char *>(memchr(buf + p + 1, ';', fill - p - 1));
        if (semi == nullptr) break;
        size_t msg = static_cast<size_t>(semi - buf) + 1;
        if (msg >= fill) break;
        size_t end = msg;
        while (end < fill && buf[end] != '\n' && buf[end] != '\0') ++end;
        if (end >= fill || buf[end] == '\0') break;
        buf[end] = '\0';
        kernelMonitorTestMessage(buf + msg);
        // The search for the next ';' resumes behind this line end and so runs across continuation
        // lines.
        p = end;
    }
    while (p < fill && buf[p] == '\0') ++p;
    if (p >= fill) return 0;
    // With the 14 bytes "6,1,5,-;ab", a line feed and "6,2", p is 11 here and the last 3 bytes are
    // kept.
    size_t rest = fill - p;
    memmove(buf, buf + p, rest);
    return rest;
}

void *kernelMonitorThread(void *) {
    std::unique_ptr<char, FreeDeleter> buffer(
        static_cast<char *>(malloc(KMON_READ_BUFFER_SIZE + 1)));
    if (!buffer) {
        LOG(LOG_ERR, "Unable to alloc memory");
        LOG(LOG_WARNING, "Unable to monitor log for usbevents");
        return nullptr;
    }
    char *buf = buffer.get();

    std::string path = sysPath(KMSG_PATH);
    ScopedFd kmsg(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    int fd = kmsg.get();
    if (fd < 0) {
        LOG(LOG_ERR, "Unable to open /dev/kmsg: %s", errorText(errno).c_str());
        LOG(LOG_WARNING, "Unable to monitor log for usbevents");
        return nullptr;
    }

    // The first read delivers the oldest record the kernel still holds; everything else
    // from before the start is skipped by the seek.
    ssize_t n;
    // EPIPE means records were overwritten before they could be read; the next read goes on with
    // the oldest one left.
    do {
        n = read(fd, buf, KMON_READ_BUFFER_SIZE);
    } while (n < 0 && errno == EPIPE);
    if (n < 0) {
        LOG(LOG_ERR, "Can't read data from /dev/kmsg: %s", errorText(errno).c_str());
        LOG(LOG_WARNING, "Unable to monitor log for usbevents");
        return nullptr;
    }
    lseek(fd, 0, SEEK_END);

    size_t fill = static_cast<size_t>(n);
    size_t carry = 0;
    while (!terminate_flag) {
        // After a failed or empty read fill is 0 and the carried rest must stay as it is:
        // examining 0 bytes would return 0 and lose it.
        if (fill > 0) carry = kernelMonitorExamine(buf, fill);
        // A rest that fills the whole buffer can never be completed; without this the
        // monitor would read nothing from then on.
        if (carry >= KMON_READ_BUFFER_SIZE) carry = 0;
        do {
            n = read(fd, buf + carry, KMON_READ_BUFFER_SIZE - carry);
        } while (n < 0 && errno == EPIPE);
        if (n <= 0) {
            sleep(1);
            fill = 0;
        } else {
            fill = carry + static_cast<size_t>(n);
        }
    }
    return nullptr;
}
