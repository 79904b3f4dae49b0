// Finding USB servers by their discovery datagram, and the models and firmware that are
// supported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "utils/deadline.h"

struct usbsrv_scan_entry;

// UDP port on which USB servers answer the discovery request.
constexpr uint16_t USBSRV_DISCOVERY_PORT = 8513;
// Added to the low 32 bits of a reply's model field before the division by 10.
constexpr uint32_t USBSRV_PART_NUMBER_OFFSET = 0;
// Smallest datagram that holds every field of a discovery reply.
constexpr size_t USBSRV_DISCOVERY_REPLY_MIN = 266;
// Most replies a broadcast discovery accepts.
constexpr int USBSRV_SCAN_MAX_SERVERS = 200;

// One supported server model and the oldest firmware it needs; model 0 ends the table.
struct usbsrv_model_row {
    uint32_t model;
    uint16_t fw_major;
    uint16_t fw_minor;
};
extern const usbsrv_model_row usbsrv_model_table[];

// Results of checkFirmwareSupport.
enum usbsrv_fw_support : int {
    USBSRV_FW_SUPPORTED = 0,
    USBSRV_FW_MODEL_UNKNOWN = 1, // the model is not listed
    USBSRV_FW_TOO_OLD = 2,       // the model's first row demands newer firmware
    USBSRV_FW_NO_MODEL = -1,     // model 0
};

// Looks model up in usbsrv_model_table.
usbsrv_fw_support checkFirmwareSupport(uint32_t model, uint16_t fw_major, uint16_t fw_minor);

// Decodes one discovery datagram into *entry (ip and supported left 0). Returns 0 when
// it is an accepted reply (long enough, the reply marker, a listed model whatever its
// firmware), -1 when it is to be ignored.
int kv_scan_parse_reply(const uint8_t *data, size_t len, usbsrv_scan_entry *entry);

// Finds USB servers: asks `target` (network order), or every host by broadcast when
// target is 0, on interface ifname (null or empty: none), and probes each accepted
// reply's server for its protocol version. quiet is passed to the probe's connect and
// silences the failed-probe warning. Waiting and probing end at `until`, if not earlier.
// Returns the number of servers found with *list holding them (empty when none), or -1
// (logged) with *list untouched.
int kv_scan(std::vector<usbsrv_scan_entry> *list, const char *ifname, uint32_t target,
            bool quiet, usbsrv_deadline until = USBSRV_NO_DEADLINE);
