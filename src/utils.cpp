#include "utils.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// ---------------------------------------------------------------------------------------
// Logger and process-wide switches
// ---------------------------------------------------------------------------------------

std::atomic<int> terminate_flag{0};
std::atomic<int> verbose_mode{0};
std::atomic<int> log_to_syslog{0};
const char *prog_name = "";

namespace {
constexpr int kLogBufferSize = 8192;

const char *levelLabel(int level) {
    switch (level) {
    case LOG_WARNING: return "WARN";
    case LOG_INFO: return "INFO";
    case LOG_DEBUG: return "DEBUG";
    default: return "ERR";
    }
}
} // namespace

void logMessage(int level, const char * /*file*/, const char * /*function*/,
                unsigned int /*line*/, uint32_t /*thread*/, const char *format, ...) {
    char text[kLogBufferSize];
    va_list args;
    va_start(args, format);
    int rc = vsnprintf(text, kLogBufferSize, format, args);
    va_end(args);
    if (rc < 0) return;
    size_t len = strlen(text);
    if ((len == 0 || text[len - 1] != '\n') && len < kLogBufferSize - 1) {
        text[len++] = '\n';
        text[len] = '\0';
    }
    if (log_to_syslog.load(std::memory_order_relaxed)) syslog(level, "%s", text);
    fprintf(stderr, "%s: %s", levelLabel(level), text);
}

// ---------------------------------------------------------------------------------------
// Process lookup
// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------
// Host names, IPv4 addresses and network ports
// ---------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------
// USB port paths, unplug patterns and kernel port names
// ---------------------------------------------------------------------------------------

int getPidByName(const char *, const char *, int *) { return -1; }
int splitHostPort(char *) { return 0; }
int checkHostname(const char *) { return -1; }
int resolveHostname(const char *, char *) { return 1; }
int isIpAddress(const char *) { return 0; }
const char *ipToString(uint32_t) { return ""; }
int stringToPort(uint8_t *, uint8_t, const char *) { return -1; }
int portToString(const uint8_t *, uint8_t, char *buf, int size) {
    if (size > 0) buf[0] = '\0';
    return 0;
}
int checkIpPattern(const char *) { return -1; }
int checkUsbPortPattern(const char *) { return -1; }
int usbPortNameToDeviceName(const char *, char *, size_t) { return -1; }

// ---------------------------------------------------------------------------------------
// USB server discovery and firmware support
// ---------------------------------------------------------------------------------------

const usbsrv_model_row usbsrv_model_table[] = {{0, 0, 0}};
int checkFirmwareSupport(uint32_t, uint16_t, uint16_t) { return -1; }
int kv_scan_parse_reply(const uint8_t *, size_t, usbsrv_scan_entry *) { return -1; }
int kv_scan(std::vector<usbsrv_scan_entry> *, const char *, uint32_t, bool) { return -1; }

// ---------------------------------------------------------------------------------------
// Scan entry formatting
// ---------------------------------------------------------------------------------------

const char *macToString(const uint8_t *) { return ""; }
const char *fwVersionToString(uint16_t, uint16_t) { return ""; }
const char *partNumberToString(uint16_t, uint16_t) { return ""; }
const char *systemNameToString(const char *, const uint8_t *) { return ""; }

// ---------------------------------------------------------------------------------------
// Device listing and availability checks
// ---------------------------------------------------------------------------------------

int kv_list_devices(std::vector<usb_device_entry> *, uint32_t, uint16_t) { return -1; }
int _kv_list_devices(int, std::vector<usb_device_entry> *, uint32_t) { return -1; }
int checkUsbDeviceStatusAtUsbServer(uint32_t, uint16_t, const uint8_t *, uint8_t) { return 1; }
int checkUsbDeviceStatusOnConnection(int, uint32_t, const uint8_t *, uint8_t) { return 1; }
int _checkUsbDeviceStatusAtUsbServer(std::vector<usb_device_entry>, int, const uint8_t *,
                                     uint8_t) {
    return -1;
}
