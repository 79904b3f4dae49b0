// The text parsers that read command-line arguments and kernel port names, fed arbitrary
// bytes: host:port splitting, host names, dotted addresses, USB port paths in both
// directions, unplug patterns and kernel port names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    // The first byte steers the sizes; the rest is the text (exactly its length, so reads
    // past the end of text are caught).
    const uint8_t knob = data[0];
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    const char *s = text.data();

    std::vector<char> host(text);
    int port = splitHostPort(host.data());
    if (port > 65535 || port < -1) __builtin_trap();

    checkHostname(s);
    isIpAddress(s);
    checkIpPattern(s);
    checkUsbPortPattern(s);

    uint8_t levels = static_cast<uint8_t>(knob % 8);
    std::vector<uint8_t> path(levels > 0 ? levels : 1, 0xEE);
    int n = stringToPort(path.data(), levels, s);
    if (n > levels) __builtin_trap();
    if (n > 0) {
        char back[4 * 8 + 1];
        portToString(path.data(), levels, back, sizeof back);
        // Every accepted text reads back as a path of the same depth.
        uint8_t again[8];
        if (stringToPort(again, levels, back) != n) __builtin_trap();
    }

    // Raw bytes as a path, into a buffer of knob-chosen size.
    std::vector<char> out(static_cast<size_t>(knob % 24) + 1);
    portToString(data + 1, static_cast<uint8_t>(size - 1 < 255 ? size - 1 : 255), out.data(),
                 static_cast<int>(out.size()));
    if (strlen(out.data()) >= out.size()) __builtin_trap();

    std::vector<char> dev(static_cast<size_t>(knob % 8) + 1, 'k');
    if (usbPortNameToDeviceName(s, dev.data(), dev.size()) == 0 &&
        strlen(dev.data()) >= dev.size())
        __builtin_trap();
    return 0;
}
