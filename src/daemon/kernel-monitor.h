// Kernel-log monitor: reads the kernel log device, recognises the kernel's request to
// power-cycle a USB port and passes it through a small ring to the supervision loop.
#pragma once

#include <cstddef>
#include <cstdint>

// Entries of the event ring; one is always left empty, so at most 29 events are pending.
#define KMON_RING_SIZE 30
// Read space of the monitor's buffer (one more byte is allocated for a terminator).
#define KMON_READ_BUFFER_SIZE (1024 * 1024)

// The only event type produced: "attempt power cycle" for the named port.
#define KMON_EVENT_POWER_CYCLE 1u

struct kmon_event {
    char name[32];  // kernel port name such as "usb3-port2", NUL-terminated
    uint32_t type;  // KMON_EVENT_POWER_CYCLE
};

// Puts a copy of `event` into the ring. When 29 events are already pending, the new event
// is dropped (with a warning) and the pending ones stay as they are, so the oldest
// requests are served first and the ring never looks empty while it is full.
// Called by the monitor thread only.
void kmon_event_put(const kmon_event &event);

// Takes the oldest pending event out of the ring. Returns a pointer to a process-wide copy
// that stays valid until the next call, or nullptr when no event is pending (the ring is
// then unchanged). Called by the main thread only.
kmon_event *kmon_event_get();

// Tests one kernel log message (the text after the record's ';', without its line end):
// "usb ", a port name up to the first ':', one character of any kind, then
// "attempt power cycle". On a match puts one KMON_EVENT_POWER_CYCLE event whose name is
// the port name cut to 31 characters and returns 1; returns 0 when the message is not
// such a request.
int kernelMonitorTestMessage(const char *message);

// Examines the `fill` bytes at the start of `buf` as kernel log records ("prefix;message\n",
// possibly followed by continuation lines), testing each complete message. `buf` must have
// room for one byte behind the data. An unfinished rest is moved to the start of `buf`.
// Returns the length of that rest (0 when everything was used).
size_t kernelMonitorExamine(char *buf, size_t fill);

// Thread entry of the kernel-log monitor; `arg` is ignored. Reads the kernel log device
// (non-blocking; first record read, then seek to the end) and puts an event for every
// power-cycle request. Ends by itself within about a second of terminate_flag being set,
// or at once when it cannot allocate its buffer, open the device or read it the first time
// (each logged). Always returns nullptr.
void *kernelMonitorThread(void *arg);
