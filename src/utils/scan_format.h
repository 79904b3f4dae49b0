// The texts the scan command prints for the fields of a discovered server.
#pragma once

#include <cstdint>

// The formatters return static buffers that their next call overwrites; they are not
// for concurrent use. systemNameToString also overwrites macToString's text when it
// expands a marker.

// "xxxxxx:xxxxxx" of the six MAC bytes, lower-case hex.
const char *macToString(const uint8_t *mac);
// "major.minor" with the minor in two digits when it is at most 99.
const char *fwVersionToString(uint16_t fw_major, uint16_t fw_minor);
// "number#variant", or "number" when the variant is 0.
const char *partNumberToString(uint16_t part_number, uint16_t part_variant);
// The name cut to 127 characters with every "<kvn1>" replaced by the last six hex digits
// of the MAC text; the empty text for a null name.
const char *systemNameToString(const char *name, const uint8_t *mac);
