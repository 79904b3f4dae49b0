#include "daemon/kernel-monitor.h"

void kmon_event_put(const kmon_event &) {}

kmon_event *kmon_event_get() { return nullptr; }

int kernelMonitorTestMessage(const char *) { return 0; }

size_t kernelMonitorExamine(char *, size_t) { return 0; }

void *kernelMonitorThread(void *) { return nullptr; }
