// USB port paths, unplug patterns and kernel port names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log_capture.h"
#include "utils/port_path.h"

namespace {

constexpr char kInvalidPortPrefix[] = "WARN: Invalid port ";
constexpr char kZeroLevel[] = "ERR: 0 is not allowed in usb device port!\n";

TEST(StringToPort, Cases) {
    struct Case {
        const char *text;
        uint8_t max;
        int result;
        std::vector<uint8_t> bytes; // expected leading bytes of out (0xEE: untouched)
        bool zero_error;            // ERR about a 0 level before the WARN
    };
    const Case cases[] = {
        {"2", 5, 1, {2, 0, 0xEE}, false},
        {"1.2.3", 5, 3, {1, 2, 3, 0, 0xEE}, false},
        {"1.2.3.4.5", 5, 5, {1, 2, 3, 4, 5, 0xEE}, false}, // full: no terminator
        {"01.002", 5, 2, {1, 2, 0}, false},
        {"255.255.255.255.255", 5, 5, {255, 255, 255, 255, 255}, false},
        {"300", 5, -1, {}, false}, // a level above 255 is refused, never cut to 44
        {"1.999", 5, -1, {}, false},
        {"2.300.1", 5, -1, {}, false},
        {"255.1", 5, 2, {255, 1, 0}, false},
        {"1.2", 2, 2, {1, 2, 0xEE}, false},
        {"7", 1, 1, {7, 0xEE}, false},
        {"1.2.3.4.5.6", 5, -1, {}, false},
        {"1.2", 1, -1, {}, false},
        {"1a", 5, -1, {}, false},
        {"1234", 5, -1, {}, false}, // three digits, then not a '.'
        {"1.2 ", 5, -1, {}, false},
        {"", 5, -1, {}, false},
        {"2", 0, -1, {}, false},
        {"0", 5, -1, {}, true},
        {"1.0", 5, -1, {}, true},
        {"256", 5, -1, {}, true},
        {"1.512", 5, -1, {}, true},
        {"1..2", 5, -1, {}, true}, // an empty level counts as 0
        {"1.2.", 5, -1, {}, true},
        {".1", 5, -1, {}, true},
        {"a", 5, -1, {}, true},
    };
    for (const Case &c : cases) {
        uint8_t out[8];
        memset(out, 0xEE, sizeof out);
        int result = 0;
        std::string err = stderrOf([&] { result = stringToPort(out, c.max, c.text); });
        EXPECT_EQ(result, c.result) << c.text;
        if (c.result > 0) {
            EXPECT_EQ(err, "") << c.text;
            for (size_t i = 0; i < c.bytes.size(); ++i)
                EXPECT_EQ(out[i], c.bytes[i]) << c.text << " byte " << i;
        } else {
            std::string warn = std::string(kInvalidPortPrefix) + c.text + " for usb device\n";
            EXPECT_EQ(err, (c.zero_error ? std::string(kZeroLevel) : "") + warn) << c.text;
        }
    }
}

TEST(StringToPort, NoTextIsInvalid) {
    uint8_t out[5];
    std::string err = stderrOf([&] { EXPECT_EQ(stringToPort(out, 5, nullptr), -1); });
    EXPECT_EQ(err.rfind(kInvalidPortPrefix, 0), 0u);
}

TEST(PortToString, Cases) {
    struct Case {
        std::vector<uint8_t> path;
        uint8_t max;
        int size;
        const char *text;
    };
    const Case cases[] = {
        {{1, 2, 3, 0, 9}, 5, 20, "1.2.3"},
        {{2, 0}, 5, 20, "2"},
        {{255, 255, 255, 255, 255}, 5, 20, "255.255.255.255.255"},
        {{255, 255, 255, 255, 255}, 5, 19, "255.255.255.255.25"},
        {{0, 1, 2}, 5, 20, ""},
        {{1, 2, 3}, 0, 20, ""},
        {{1, 2, 3, 4, 5}, 2, 20, "1.2"},
        {{10, 20, 0}, 5, 4, "10."}, // cut from the full text 10.20
        {{10, 20, 0}, 5, 3, "10"},
        {{10, 20, 0}, 5, 1, ""},
    };
    for (const Case &c : cases) {
        char buf[32];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(portToString(c.path.data(), c.max, buf, c.size), 0);
        EXPECT_STREQ(buf, c.text) << "size " << c.size;
        EXPECT_EQ(buf[c.size], 'x') << "wrote past the buffer of " << c.size;
    }
    char untouched = 'x';
    EXPECT_EQ(portToString(cases[0].path.data(), 5, &untouched, 0), 0);
    EXPECT_EQ(untouched, 'x');
}

TEST(PortPath, TextRoundTrip) {
    for (const char *text : {"1", "2.3", "1.2.3.4.5", "9.99.199.255.1"}) {
        usb_port_path path;
        ASSERT_GT(stringToPort(path, USB_PORT_PATH_MAX, text), 0) << text;
        char buf[USB_PORT_TEXT_SIZE];
        portToString(path, USB_PORT_PATH_MAX, buf, sizeof buf);
        EXPECT_STREQ(buf, text);
    }
    static_assert(sizeof(usb_port_path) == 5);
}

TEST(PortPath, MatchesTheLevelsAndEndsThere) {
    struct Case {
        std::vector<uint8_t> path; // the whole path, up to five bytes (shorter: zero-filled)
        std::vector<uint8_t> levels;
        uint8_t depth;
        bool matches;
    };
    const Case cases[] = {
        {{2}, {2}, 1, true},
        {{1, 2, 3}, {1, 2, 3}, 3, true},
        {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, 5, true}, // full depth: no terminator to look at
        {{1, 2, 3, 4, 6}, {1, 2, 3, 4, 5}, 5, false},
        {{1, 2, 3, 4, 5}, {1, 2, 3, 4}, 4, false},   // a longer path
        {{1, 2}, {1}, 1, false},                     // behind a hub at that port
        {{1, 3}, {1, 2}, 2, false},                  // a sibling behind the same hub
        {{1}, {1, 2}, 2, false},                     // the hub itself
        {{2}, {1}, 1, false},
        {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6}, 6, true}, // a depth over 5 counts as 5
        {{}, {}, 0, true},                              // no levels: only an empty path
        {{1}, {}, 0, false},
    };
    for (const Case &c : cases) {
        // Exactly five bytes on the heap, so that a look past the path is caught under ASan.
        auto path = std::make_unique<uint8_t[]>(USB_PORT_PATH_MAX);
        std::copy(c.path.begin(), c.path.end(), path.get());
        std::vector<uint8_t> levels = c.levels;
        levels.resize(8, 0xEE); // bytes past depth must not count
        EXPECT_EQ(portPathMatches(path.get(), levels.data(), c.depth), c.matches)
            << "path of " << c.path.size() << " levels, depth " << int(c.depth);
    }
}

// The levels before the first 0 byte; a full path has none and is read no further.
TEST(PortPath, DepthCountsTheLevelsBeforeTheEnd) {
    const std::vector<uint8_t> cases[] = {{}, {7}, {1, 2, 3}, {1, 2, 3, 4}, {9, 9, 9, 9, 9}};
    for (const auto &levels : cases) {
        auto path = std::make_unique<uint8_t[]>(USB_PORT_PATH_MAX); // ASan sees a read past it
        std::copy(levels.begin(), levels.end(), path.get());
        EXPECT_EQ(pathDepth(path.get()), levels.size());
    }
    const uint8_t gap[USB_PORT_PATH_MAX] = {1, 0, 3, 0, 0}; // levels after the end do not count
    EXPECT_EQ(pathDepth(gap), 1);
}

TEST(UnplugPatterns, HostPattern) {
    struct Case {
        const char *text;
        int result;
    };
    const Case cases[] = {
        {"", 0},           {"1.2.", 0},        {"192.168.1.10", 0}, {"1", 0},
        {"192.168.1.*", 1}, {"*", 1},          {"+", 1},            {"10.0.0.+", 1},
        {"255.255.255.25*", 1},                 // 15 characters
        {".1", -1},        {"1..2", -1},       {"1.2.3.4.5", -1},   {"1.2.3.4.", -1},
        {"1234", -1},      {"1*2", -1},        {"**", -1},          {"1.a", -1},
        {"192.168.100.100*", -1},               // 16 characters
        {nullptr, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(checkIpPattern(c.text), c.result) << (c.text != nullptr ? c.text : "(none)");
}

TEST(UnplugPatterns, UsbPortPattern) {
    struct Case {
        const char *text;
        int result;
    };
    const Case cases[] = {
        {"2", 0},
        {"1.2.3+", 1},
        {"1234.5", 0},
        {"1.2.3.4", 0},
        {"255.255.255.255*", 1},
        {"1234.1234.1234.123", 0}, // 18 characters
        {"1234.1234.1234.1234", 0}, // 19 characters
        {"1234.1234.1234.1234*", -1}, // 20 characters
        {"12345", -1},
        {"1.2.3.4.5", -1}, // a fourth dot
        {"1.*.2", -1},
        {nullptr, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(checkUsbPortPattern(c.text), c.result)
            << (c.text != nullptr ? c.text : "(none)");
}

// One case of a pattern matcher: the pattern, the text it is matched on, and the outcome.
struct MatchCase {
    const char *pattern;
    const char *text;
    bool matches;
};

template <size_t N>
void expectMatches(bool (*matcher)(std::string_view, std::string_view),
                   const MatchCase (&cases)[N]) {
    for (const MatchCase &c : cases)
        EXPECT_EQ(matcher(c.pattern, c.text), c.matches) << "'" << c.pattern << "' on " << c.text;
}

TEST(UnplugPatterns, HostMatching) {
    const MatchCase cases[] = {
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.12", false}, // a plain pattern is the whole address
        {"10.0.0", "10.0.0.1", false},
        {"10.0.0.1*", "10.0.0.12", true},
        {"10.0.0.1+", "10.0.0.1", true},
        {"10.0.0.*", "10.0.0.200", true},
        {"10.0.0.*", "10.0.1.1", false},
        {"*", "192.168.1.1", true},
        {"+", "192.168.1.1", true},
        {"1*.2*", "1.9.9.9", true}, // cut at the first '*'
        {"1*2", "1*2", true},       // not ending in '*' or '+': a plain text
        {"1*2", "1.2.3.4", false},
        {"", "10.0.0.1", false},
    };
    expectMatches(hostPatternMatches, cases);
}

TEST(UnplugPatterns, UsbPortMatching) {
    const MatchCase cases[] = {
        {"1", "1", true},
        {"1", "1.2", true},         // behind a hub at port 1
        {"1", "1.2.3.4.5", true},
        {"1", "10", false},         // another root port
        {"1", "2.1", false},
        {"1.2", "1.2.3", true},
        {"1.2", "1.23", false},
        {"1.2", "1", false},
        {"1.2.3.4.5", "1.2.3.4.5", true},
        {"1*", "10", true},         // a prefix of the text, not of the levels
        {"1+", "1.3", true},
        {"1.*", "1", false},
        {"1.*", "1.2", true},
        {"*", "3", true},
        {"+", "255.255.255.255.255", true},
        {"", "1", false},
    };
    expectMatches(usbPortPatternMatches, cases);
}

TEST(UsbPortNameToDeviceName, Cases) {
    struct Case {
        const char *name;
        size_t size;
        int result;
        const char *device; // expected text, or what stays in the buffer
    };
    const Case cases[] = {
        {"usb3-port2", 6, 0, "3-2"},
        {"usb12-port10", 6, 0, "12-10"},
        {"usb01-port02", 6, 0, "01-02"},
        {"usb3-port2", 4, 0, "3-2"},
        {"usb3-port2", 3, -1, "keep"},
        {"usb12-port10", 5, -1, "keep"},
        {"usb123-port1", 6, -1, "keep"},
        {"usb1-port123", 6, -1, "keep"},
        {"usb1-port2x", 6, -1, "keep"},
        {"1-1-port2", 6, -1, "keep"},
        {"usb-port2", 6, -1, "keep"},
        {"usb1-port", 6, -1, "keep"},
        {"usb1-prt22", 6, -1, "keep"},
        {"USB1-port2", 6, -1, "keep"},
        {"usb1-port2 ", 6, -1, "keep"},
        {"", 6, -1, "keep"},
    };
    for (const Case &c : cases) {
        char out[16] = "keep";
        EXPECT_EQ(usbPortNameToDeviceName(c.name, out, c.size), c.result) << c.name;
        EXPECT_STREQ(out, c.device) << c.name;
    }
}

} // namespace
