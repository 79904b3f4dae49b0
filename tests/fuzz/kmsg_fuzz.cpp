// Arbitrary kernel log bytes through the kernel-log monitor's examination, read as the
// monitor reads them: the stream arrives in pieces whose sizes the input chooses, each
// examined together with the unfinished rest of the previous one. Every piece lives in a
// buffer of exactly its size plus the one byte the examination may use, so a read or
// write outside it is caught. The events produced are drained and checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "daemon/kernel-monitor.h"

namespace {

volatile unsigned sink;

// Takes every pending event; each must carry a terminated name of at most 31 characters
// and the one event type there is. The ring holds at most 29.
void drainEvents() {
    for (int i = 0; i < KMON_RING_SIZE + 1; i++) {
        kmon_event *e = kmon_event_get();
        if (e == nullptr) return;
        size_t n = strnlen(e->name, sizeof e->name);
        if (n >= sizeof e->name || e->type != KMON_EVENT_POWER_CYCLE) __builtin_trap();
        sink = sink + static_cast<unsigned>(n);
    }
    __builtin_trap(); // more events pending than the ring can hold
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    // First byte: the piece size (1 to 256 bytes; 0 means one piece for everything).
    size_t piece = data[0];
    const char *stream = reinterpret_cast<const char *>(data + 1);
    size_t left = size - 1;
    if (piece == 0) piece = left > 0 ? left : 1;

    std::vector<char> carry;
    while (left > 0) {
        size_t n = piece < left ? piece : left;
        size_t fill = carry.size() + n;
        char *buf = static_cast<char *>(malloc(fill + 1));
        if (buf == nullptr) return 0;
        if (!carry.empty()) memcpy(buf, carry.data(), carry.size());
        memcpy(buf + carry.size(), stream, n);
        size_t rest = kernelMonitorExamine(buf, fill);
        if (rest > fill) __builtin_trap();
        carry.assign(buf, buf + rest);
        free(buf);
        stream += n;
        left -= n;
        drainEvents();
    }

    // The whole input as one message, as the examination hands messages on.
    char *msg = static_cast<char *>(malloc(size));
    if (msg == nullptr) return 0;
    memcpy(msg, data + 1, size - 1);
    msg[size - 1] = '\0';
    int rc = kernelMonitorTestMessage(msg);
    if (rc != 0 && rc != 1) __builtin_trap();
    free(msg);
    drainEvents();
    return 0;
}
