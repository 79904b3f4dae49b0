// Host names, dotted IPv4 addresses and network ports given on the command line.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "utils/host_port.h"

namespace {

// The line error() writes for a usage error: invocation name, text, EINVAL's description.
std::string usageErrorLine(const std::string &text) {
    // The function under test runs inside the test process, so error() puts the test binary's own
    // invocation name first, and the expected line must be built from it at run time.
    return std::string(program_invocation_name) + ": " + text + ": Invalid argument\n";
}

// The return value has three ranges: the port itself, 0 when no ':' was taken as separator, and -1
// after a reported usage error. The argument is shortened to the host only on success; a refused
// port leaves the full "host:port" text in place.
TEST(SplitHostPort, Cases) {
    const std::string host20 = "abcdefghijklmnopqrst";
    struct Case {
        std::string text;
        int result;
        std::string host;   // the argument afterwards
        std::string report; // usage error text, "" for none
    };
    // The separator counts only at positions 7 to 15, so "srv:80" (position 3) comes back whole
    // with 0. Port texts over six characters are reported as out of range before their digits are
    // looked at: "123456x" gives the range message, while the shorter "12345x" gives the digit
    // message. Leading zeros are accepted within six characters, as in "065535".
    const Case cases[] = {
        {"192.168.1.10:32032", 32032, "192.168.1.10", ""},
        {"10.0.0.1", 0, "10.0.0.1", ""},
        {"10.0.0.1:1", 1, "10.0.0.1", ""},
        {"10.0.0.1:65535", 65535, "10.0.0.1", ""},
        {"10.0.0.1:065535", 65535, "10.0.0.1", ""},
        {"255.255.255.255:80", 80, "255.255.255.255", ""},
        {"srv:80", 0, "srv:80", ""},
        {"1.2.3.4", 0, "1.2.3.4", ""},
        {"", 0, "", ""},
        {"abcdefg:80", 80, "abcdefg", ""},             // a name of 7 characters is split too
        {"ab:defghij:80", 80, "ab:defghij", ""},       // a ':' before position 7 is not looked at
        {host20 + ":80", 0, host20 + ":80", ""},       // ':' at position 20
        {"abcdefghijklmnop:80", 0, "abcdefghijklmnop:80", ""}, // ':' at 16
        {"abcdefghijklmno:80", 80, "abcdefghijklmno", ""},     // ':' at 15
        {"10.0.0.1:", -1, "10.0.0.1:", "value '' for network port is out of range [1-65535]"},
        {"10.0.0.1:0", -1, "10.0.0.1:0", "value '0' for network port is out of range [1-65535]"},
        {"10.0.0.1:65536", -1, "10.0.0.1:65536",
         "value '65536' for network port is out of range [1-65535]"},
        {"10.0.0.1:123456", -1, "10.0.0.1:123456",
         "value '123456' for network port is out of range [1-65535]"},
        {"10.0.0.1:1234567", -1, "10.0.0.1:1234567",
         "value '1234567' for network port is out of range [1-65535]"},
        {"10.0.0.1:123456x", -1, "10.0.0.1:123456x",
         "value '123456x' for network port is out of range [1-65535]"},
        {"10.0.0.1:8o", -1, "10.0.0.1:8o",
         "only digits are allowed for network port! Invalid character 'o' found in '8o'"},
        {"10.0.0.1:12345x", -1, "10.0.0.1:12345x",
         "only digits are allowed for network port! Invalid character 'x' found in '12345x'"},
        {"10.0.0.1:-1", -1, "10.0.0.1:-1",
         "only digits are allowed for network port! Invalid character '-' found in '-1'"},
    };
    for (const Case &c : cases) {
        // splitHostPort() changes its argument, so each case needs a writable copy with its own
        // terminator.
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        int result = 0;
        std::string err = stderrOf([&] { result = splitHostPort(buf.data()); });
        EXPECT_EQ(result, c.result) << c.text;
        EXPECT_EQ(std::string(buf.data()), c.host) << c.text;
        EXPECT_EQ(err, c.report.empty() ? "" : usageErrorLine(c.report)) << c.text;
    }
}

// Only the first character, the character set and the length are checked, so "a..--." passes while
// dotted addresses fail on their leading digit.
TEST(CheckHostname, Cases) {
    const std::string l253(253, 'h');
    const std::string l254(254, 'h');
    struct Case {
        std::string name;
        int result;
        std::string message; // ERR text, "" for none
    };
    // The length limit takes effect during the character scan, so the earlier problem wins. In the
    // 253 letters plus "_", index 253 is already over the limit and the length is reported. The
    // 252 letters plus "_x" are also 254 characters long, but the '_' at index 252 is met first
    // and is reported instead.
    const Case cases[] = {
        {"localhost", 0, ""},
        {"a", 0, ""},
        {"Srv-1.example.org", 0, ""},
        {"a..--.", 0, ""},
        {l253, 0, ""},
        {l254, -1, "To much characters for hostname '" + l254 + "'! Only 253 characters are allowed"},
        {l253 + "_", -1,
         "To much characters for hostname '" + l253 + "_'! Only 253 characters are allowed"},
        {l253.substr(1) + "_x", -1, "Invalid character '_' in hostname '" + l253.substr(1) + "_x'"},
        {"my_host", -1, "Invalid character '_' in hostname 'my_host'"},
        {"host:80", -1, "Invalid character ':' in hostname 'host:80'"},
        {"1host", -1, "First character of hostname '1host' must be [a-zA-Z]!"},
        {"192.168.1.1", -1, "First character of hostname '192.168.1.1' must be [a-zA-Z]!"},
        {"-host", -1, "First character of hostname '-host' must be [a-zA-Z]!"},
        {"", -1, "First character of hostname '' must be [a-zA-Z]!"},
    };
    for (const Case &c : cases) {
        int result = 0;
        std::string err = stderrOf([&] { result = checkHostname(c.name.c_str()); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(err, c.message.empty() ? "" : "ERR: " + c.message + "\n") << c.name;
    }
}

// Failure is 1 here, not the -1 of checkHostname(), and the caller's buffer must stay untouched. A
// dotted address is refused as well, so callers have to recognise it before asking for a lookup.
TEST(ResolveHostname, InvalidNamesAreRefusedBeforeAnyLookup) {
    for (const char *name : {"1.2.3.4", "my_host", "", "srv:80"}) {
        char out[IP_TEXT_SIZE] = "unchanged";
        int result = 0;
        std::string err = stderrOf([&] { result = resolveHostname(name, out); });
        EXPECT_EQ(result, 1) << name;
        EXPECT_STREQ(out, "unchanged") << name;
        EXPECT_NE(err.find("ERR: "), std::string::npos) << name;
    }
}

// Only a name the hosts file answers, so no query leaves the machine.
TEST(ResolveHostname, LocalhostFromHostsFile) {
    // A hosts file that can't be opened leaves listed false, which skips the test instead of
    // failing it.
    FILE *hosts = fopen("/etc/hosts", "r");
    bool listed = false;
    if (hosts != nullptr) {
        char line[512];
        while (fgets(line, sizeof line, hosts) != nullptr)
            if (strncmp(line, "127.0.0.1", 9) == 0 && strstr(line, "localhost") != nullptr)
                listed = true;
        fclose(hosts);
    }
    // GTEST_SKIP() returns from the test at once, so it has to come after the file is closed.
    if (!listed) GTEST_SKIP() << "/etc/hosts does not list localhost as 127.0.0.1";
    char out[IP_TEXT_SIZE] = {};
    EXPECT_EQ(resolveHostname("localhost", out), 0);
    EXPECT_STREQ(out, "127.0.0.1");
}

TEST(IsIpAddress, Cases) {
    struct Case {
        const char *text;
        int result;
    };
    const Case cases[] = {
        {"1.2.3.4", 1},          {"192.168.1.10", 1}, {"255.255.255.255", 1},
        {"999.1.1.1", 1},        {"01.2.3.4", 1},     {"1234.5.6.7", 1},
        {"1.2.3", 0},            {"1.2.3.4.", 0},     {"1..2.3", 0},
        {"1.2.3.4.5", 0},        {".1.2.3", 0},       {"a.b.c.d", 0},
        {"1.2.3.4a", 0},         {"1.2.3.4 ", 0},     {"", 0},
        {"1111.2222.3333.4", 0}, // 16 characters
        {"host", 0},             {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isIpAddress(c.text), c.result) << (c.text != nullptr ? c.text : "(none)");
}

// The four bytes in their order in memory, which for network order is the reading order.
TEST(IpToString, MemoryOrder) {
    struct Case {
        uint8_t bytes[4];
        const char *text;
    } cases[] = {{{192, 168, 1, 10}, "192.168.1.10"},
                 {{255, 255, 255, 255}, "255.255.255.255"},
                 {{0, 0, 0, 0}, "0.0.0.0"}};
    for (const Case &c : cases) {
        uint32_t address;
        // Copying the bytes keeps their memory order on any host, where a number written as a
        // literal would depend on the machine's byte order.
        memcpy(&address, c.bytes, 4);
        char text[IP_TEXT_SIZE];
        // This compares pointers, not text: the return value must be the caller's own buffer.
        EXPECT_EQ(ipToString(address, text), text);
        EXPECT_STREQ(text, c.text);
    }
    char text[IP_TEXT_SIZE];
    EXPECT_STREQ(ipToString(inet_addr("10.1.2.3"), text), "10.1.2.3");
}

// Each text lives in its caller's buffer: a later call, or another thread's, leaves it as
// it was (connection threads and the command server format addresses at the same time).
TEST(IpToString, EachCallerKeepsItsText) {
    char first[IP_TEXT_SIZE], second[IP_TEXT_SIZE];
    const char *kept = ipToString(inet_addr("192.168.1.10"), first);
    ipToString(inet_addr("255.255.255.255"), second);
    EXPECT_STREQ(kept, "192.168.1.10");

    const char *texts[] = {"10.0.0.1", "172.16.254.3", "192.168.100.200", "1.2.3.4"};
    // The threads only count mismatches; the one expectation is checked after they have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // The expected text is captured by value because the loop variable changes while the threads
    // run. wrong is captured by reference and must outlive them.
    for (const char *expected : texts)
        threads.emplace_back([expected, &wrong] {
            const uint32_t address = inet_addr(expected);
            for (int i = 0; i < 20000; ++i) {
                char text[IP_TEXT_SIZE];
                const char *got = ipToString(address, text);
                if (strcmp(got, expected) != 0) wrong++;
            }
        });
    // Joining first makes the count final, and destroying a thread that is still joinable would
    // end the process.
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
