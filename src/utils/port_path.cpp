#include "utils/port_path.h"

#include <cstdio>
#include <cstring>

#include "utils/log.h"
#include "utils/text.h"

int stringToPort(uint8_t *out, uint8_t max_levels, const char *text) {
    const char *shown = text != nullptr ? text : "";
    if (text == nullptr || text[0] == '\0' || max_levels == 0) {
        LOG(LOG_WARNING, "Invalid port %s for usb device", shown);
        return -1;
    }
    const char *p = text;
    for (int level = 1;; ++level) {
        unsigned value = 0;
        for (int digits = 0; digits < 3 && isAsciiDigit(*p); ++digits, ++p)
            value = value * 10 + static_cast<unsigned>(*p - '0');
        // A level is one byte: a value whose low byte is 0 (0, 256, ...) is refused as a 0,
        // any other value above 255 as an invalid port, never cut to its low byte.
        out[level - 1] = static_cast<uint8_t>(value);
        if (out[level - 1] == 0) {
            LOG(LOG_ERR, "0 is not allowed in usb device port!");
            LOG(LOG_WARNING, "Invalid port %s for usb device", shown);
            return -1;
        }
        if (value > UINT8_MAX) {
            LOG(LOG_WARNING, "Invalid port %s for usb device", shown);
            return -1;
        }
        if (*p == '\0') {
            if (level < max_levels) out[level] = 0;
            return level;
        }
        if (level == max_levels || *p != '.') {
            LOG(LOG_WARNING, "Invalid port %s for usb device", shown);
            return -1;
        }
        ++p;
    }
}

bool portPathMatches(const uint8_t *path, const uint8_t *levels, uint8_t depth) {
    size_t d = depth > USB_PORT_PATH_MAX ? USB_PORT_PATH_MAX : depth;
    if (d > 0 && memcmp(path, levels, d) != 0) return false;
    return d == USB_PORT_PATH_MAX || path[d] == 0;
}

uint8_t pathDepth(const uint8_t *path) {
    uint8_t d = 0;
    while (d < USB_PORT_PATH_MAX && path[d] != 0) d++;
    return d;
}

int portToString(const uint8_t *path, uint8_t max_levels, char *buf, int size) {
    // The whole text is built first and then cut to the buffer, so a short buffer keeps
    // the leading characters of the text as a user would read it.
    char text[4 * 255 + 1];
    size_t len = 0;
    for (int i = 0; i < max_levels && path[i] != 0; ++i)
        len += static_cast<size_t>(snprintf(text + len, sizeof text - len, "%d.", path[i]));
    if (len > 0) --len;
    text[len] = '\0';
    if (size > 0) snprintf(buf, static_cast<size_t>(size), "%s", text);
    return 0;
}

namespace {
// The syntax of an unplug pattern: digit groups of at most `group_max` digits joined by
// single dots (three at most), optionally ended by '*' or '+', at most `text_max` long.
int checkPattern(const char *text, size_t text_max, int group_max) {
    if (text == nullptr || strlen(text) > text_max) return -1;
    char before = '.';
    int group = 0;
    int dots = 0;
    for (const char *p = text; *p != '\0'; before = *p++) {
        if (isAsciiDigit(*p)) {
            if (++group > group_max) return -1;
        } else if (*p == '.') {
            if (before == '.' || ++dots == 4) return -1;
            group = 0;
        } else if (*p == '*' || *p == '+') {
            return p[1] == '\0' ? 1 : -1;
        } else {
            return -1;
        }
    }
    return 0;
}

// Number of ASCII digits at the start of `text`.
size_t digitRun(const char *text) {
    size_t n = 0;
    while (isAsciiDigit(text[n])) ++n;
    return n;
}
} // namespace

int checkIpPattern(const char *text) { return checkPattern(text, 15, 3); }

int checkUsbPortPattern(const char *text) { return checkPattern(text, 19, 4); }

namespace {
// True when the pattern ends in '*' or '+'; *prefix is then its text before the first '*'
// or '+'.
bool isPrefixPattern(std::string_view pattern, std::string_view *prefix) {
    if (pattern.empty() || (pattern.back() != '*' && pattern.back() != '+')) return false;
    *prefix = pattern.substr(0, pattern.find_first_of("*+"));
    return true;
}
} // namespace

bool hostPatternMatches(std::string_view pattern, std::string_view host) {
    std::string_view prefix;
    if (isPrefixPattern(pattern, &prefix)) return host.starts_with(prefix);
    return host == pattern;
}

bool usbPortPatternMatches(std::string_view pattern, std::string_view port) {
    std::string_view prefix;
    if (isPrefixPattern(pattern, &prefix)) return port.starts_with(prefix);
    if (pattern.empty() || !port.starts_with(pattern)) return false;
    return port.size() == pattern.size() || port[pattern.size()] == '.';
}

int usbPortNameToDeviceName(const char *name, char *out, size_t size) {
    size_t len = strlen(name);
    if (len < 10 || len > 12 || strncmp(name, "usb", 3) != 0) return -1;
    const char *bus = name + 3;
    size_t bus_len = digitRun(bus);
    if (bus_len < 1 || bus_len > 2 || strncmp(bus + bus_len, "-port", 5) != 0) return -1;
    const char *port = bus + bus_len + 5;
    size_t port_len = digitRun(port);
    if (port_len < 1 || port_len > 2 || port[port_len] != '\0') return -1;
    if (size < bus_len + port_len + 2) return -1;
    snprintf(out, size, "%.*s-%s", static_cast<int>(bus_len), bus, port);
    return 0;
}
