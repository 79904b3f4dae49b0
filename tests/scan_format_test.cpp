// The texts the scan command prints for the fields of a discovered server.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "utils/scan_format.h"

// The minor number is padded to two digits but not cut to them: 5 gives "1.05" and 100 stays
// "1.100". The last case has both numbers at their maximum.
TEST(ScanFormat, FirmwareVersions) {
    struct Case {
        uint16_t major, minor;
        const char *text;
    } cases[] = {{1, 5, "1.05"}, {1, 99, "1.99"}, {1, 100, "1.100"}, {0, 0, "0.00"},
                 {65535, 65535, "65535.65535"}};
    for (const Case &c : cases) EXPECT_STREQ(fwVersionToString(c.major, c.minor), c.text);
}

// A variant of 0 leaves out the # and what follows it. 70000 is 65536 + 4464, so the cast keeps
// 4464.
TEST(ScanFormat, PartNumbers) {
    EXPECT_STREQ(partNumberToString(512, 0), "512");
    EXPECT_STREQ(partNumberToString(512, 2), "512#2");
    EXPECT_STREQ(partNumberToString(uint16_t(70000), 0), "4464"); // the low 16 bits
    EXPECT_STREQ(partNumberToString(65535, 65535), "65535#65535");
}

TEST(ScanFormat, Mac) {
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0xab, 0xcd, 0xef};
    EXPECT_STREQ(macToString(mac), "020000:abcdef");
}

// At most 127 characters come back: 121 letters and the 6 MAC digits just fit, while after 122 the
// marker loses its bracket and stays plain text.
TEST(ScanFormat, SystemNameMarkers) {
    const uint8_t mac[6] = {0x02, 0x00, 0x00, 0xab, 0xcd, 0xef};
    struct Case {
        std::string name, text;
    } cases[] = {
        {"Box-<kvn1>", "Box-abcdef"},
        {"<kvn1>/<kvn1>", "abcdef/abcdef"},
        {"Plain name", "Plain name"},
        {"<kvn<kvn1>1>", "<kvnabcdef1>"}, // a replacement never forms a new marker
        {std::string(121, 'a') + "<kvn1>", std::string(121, 'a') + "abcdef"}, // 127 chars
        {std::string(122, 'a') + "<kvn1>", std::string(122, 'a') + "<kvn1"}, // cut marker
    };
    for (const Case &c : cases) EXPECT_EQ(systemNameToString(c.name.c_str(), mac), c.text);
    EXPECT_STREQ(systemNameToString(nullptr, mac), "");
}

// mac_text is not assigned again, so its new text shows that both functions write one shared
// buffer. A name without a marker leaves that buffer alone.
TEST(ScanFormat, SystemNameOverwritesTheMacText) {
    const uint8_t first[6] = {1, 1, 1, 1, 1, 1};
    const uint8_t second[6] = {2, 2, 2, 2, 2, 2};
    const char *mac_text = macToString(first);
    systemNameToString("x<kvn1>", second);
    EXPECT_STREQ(mac_text, "020202:020202");
    systemNameToString("no marker", first);
    EXPECT_STREQ(mac_text, "020202:020202");
}
