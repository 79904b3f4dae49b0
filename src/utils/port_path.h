// USB port paths, the unplug patterns matched against connections, and kernel port
// names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Deepest position of a device behind a USB server: its root port and four hub levels.
#define USB_PORT_PATH_MAX 5
// Size of a buffer that holds the text of every port path: five "255" levels and the dots
// (19 characters) and the end of text.
#define USB_PORT_TEXT_SIZE 20

// Position of a device behind a USB server: one byte per level (root port first, then hub
// ports), each 1..255, ended by a 0 byte when it has fewer than USB_PORT_PATH_MAX levels.
typedef uint8_t usb_port_path[USB_PORT_PATH_MAX];

// True when `path`, a whole usb_port_path, names the device at `levels`: its first `depth`
// bytes equal those levels and, when depth is below USB_PORT_PATH_MAX, it ends there (a
// device behind a hub at that port, or beside it on the same hub, is another device). A
// depth above USB_PORT_PATH_MAX counts as USB_PORT_PATH_MAX; depth 0 matches an empty path.
bool portPathMatches(const uint8_t *path, const uint8_t *levels, uint8_t depth);
// The number of levels of `path`, a whole usb_port_path: the bytes before its first 0
// byte, at most USB_PORT_PATH_MAX.
uint8_t pathDepth(const uint8_t *path);

// Parses a port path text such as "2" or "1.2.3" (up to three digits per level, levels
// joined by '.') into `out`, which has room for `max_levels` bytes. Returns the number of
// levels (1..max_levels), with a 0 byte after the last one when fewer than max_levels;
// -1 when the text is invalid, a level above 255 included (WARN logged; ERR as well for a
// level whose low byte is 0, such as 0 or 256).
int stringToPort(uint8_t *out, uint8_t max_levels, const char *text);
// Writes the text of a port path (its levels up to the first 0 byte or max_levels, joined
// by '.') into `buf`, cut to size - 1 characters and always ended. Returns 0.
int portToString(const uint8_t *path, uint8_t max_levels, char *buf, int size);
// Checks an unplug host pattern: up to 15 characters of digit groups (at most 3 digits)
// separated by single dots (at most three), optionally ended by '*' or '+'. Returns 0 for
// a plain text, 1 when it ends with '*' or '+', -1 when invalid or nullptr.
int checkIpPattern(const char *text);
// As checkIpPattern for an unplug USB port pattern: up to 19 characters, at most 4 digits
// per group.
int checkUsbPortPattern(const char *text);
// Match an unplug pattern against the text of a connection's server address or USB port.
// A pattern that ends in '*' or '+' is a prefix: it is cut at its first '*' or '+' and
// matches every text that begins with the rest ("*" matches all). Any other pattern
// matches whole components only: a host text equal to it; a USB port text equal to it or
// going on with '.' after it (a device behind a hub at that port), so "1" matches 1 and
// 1.2 but not 10. An empty plain pattern matches no USB port.
bool hostPatternMatches(std::string_view pattern, std::string_view host);
bool usbPortPatternMatches(std::string_view pattern, std::string_view port);
// Maps a kernel root-hub port name "usbB-portP" (B and P one or two digits) to the name of
// the device attached to it, "B-P", written into `out` of `size` bytes. Returns 0 when
// written; -1 when the name has another form or the buffer is too small (nothing written).
int usbPortNameToDeviceName(const char *name, char *out, size_t size);
