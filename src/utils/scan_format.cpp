/*
 * Formats the raw fields of a server with snprintf into one static buffer per kind of text, and
 * builds names on the MAC text.
 */
#include "utils/scan_format.h"

#include <cstdio>
#include <cstring>

namespace {
char mac_text[14];
// Fits the longest text, 65535.65535: 11 characters and the end of text.
char fw_text[12];
char part_text[14];
char system_name_text[128];

// Six characters, as many as the digits copied over it, so the name keeps its length.
constexpr char kMacMarker[] = "<kvn1>";
constexpr size_t kMacMarkerLen = sizeof(kMacMarker) - 1;
} // namespace

const char *macToString(const uint8_t *mac) {
    snprintf(mac_text, sizeof(mac_text), "%02x%02x%02x:%02x%02x%02x", mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5]);
    return mac_text;
}

const char *fwVersionToString(uint16_t fw_major, uint16_t fw_minor) {
    // Major 1 with minor 5 gives 1.05, with minor 100 gives 1.100.
    snprintf(fw_text, sizeof(fw_text), fw_minor <= 99 ? "%d.%02d" : "%d.%d", fw_major,
             fw_minor);
    return fw_text;
}

const char *partNumberToString(uint16_t part_number, uint16_t part_variant) {
    if (part_variant != 0)
        snprintf(part_text, sizeof(part_text), "%u#%u", part_number, part_variant);
    else
        snprintf(part_text, sizeof(part_text), "%u", part_number);
    return part_text;
}

const char *systemNameToString(const char *name, const uint8_t *mac) {
    if (!name) {
        system_name_text[0] = '\0';
        return system_name_text;
    }
    snprintf(system_name_text, sizeof(system_name_text), "%s", name);
    // Searching again from the replaced spot ends, since hex digits contain no '<'; mac is read
    // only when a marker is found.
    for (char *at = strstr(system_name_text, kMacMarker); at; at = strstr(at, kMacMarker)) {
        // The last six digits of the MAC text, after its colon.
        memcpy(at, macToString(mac) + 7, kMacMarkerLen);
    }
    return system_name_text;
}
