/*
 * Checks and converts the host part of a command line argument: an optional port suffix, a host
 * name or a dotted address. The checks work on plain ASCII characters and look at the form only;
 * resolveHostname is the one function that asks the resolver, after checkHostname has accepted the
 * name, and it writes its result through ipToString.
 */
#include "utils/host_port.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cerrno>
#include <cstring>

#include "utils/log.h"
#include "utils/text.h"
#include "utils/usage_error.h"

namespace {
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
} // namespace

int splitHostPort(char *host) {
    // The ':' can only follow a dotted IPv4 address, which has 7 to 15 characters.
    size_t host_len = strlen(host);
    size_t colon = 7;
    for (; colon <= 15; ++colon) {
        if (colon >= host_len) return 0;
        if (host[colon] == ':') break;
    }
    if (colon > 15) return 0;
    const char *port = host + colon + 1;
    // Six characters are looked at here and below, which keeps the value under one million; longer
    // text is turned down by its length.
    for (size_t i = 0; i < 6 && port[i] != '\0'; ++i) {
        if (!isAsciiDigit(port[i])) {
            reportUsageError("only digits are allowed for network port! Invalid character '%c' "
                             "found in '%s'",
                             port[i], port);
            return -1;
        }
    }
    long value = 0;
    size_t len = strlen(port);
    for (size_t i = 0; i < len && i < 6; ++i) value = value * 10 + (port[i] - '0');
    // An empty port gives the value 0 and fails here, while leading zeros pass within six
    // characters: "000080" is port 80.
    if (len >= 7 || value < 1 || value > 65535) {
        reportUsageError("value '%s' for network port is out of range [1-65535]", port);
        return -1;
    }
    host[colon] = '\0';
    return static_cast<int>(value);
}

int checkHostname(const char *name) {
    // Also turns down an empty name, whose first character is the end of text.
    if (!isAsciiLetter(name[0])) {
        LOG(LOG_ERR, "First character of hostname '%s' must be [a-zA-Z]!", name);
        return -1;
    }
    for (size_t i = 0; name[i] != '\0'; ++i) {
        // Index 253 is reached only when a 254th character exists.
        if (i == 253) {
            LOG(LOG_ERR, "To much characters for hostname '%s'! Only 253 characters are allowed",
                name);
            return -1;
        }
        char c = name[i];
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '.' && c != '-') {
            LOG(LOG_ERR, "Invalid character '%c' in hostname '%s'", c, name);
            return -1;
        }
    }
    return 0;
}

int resolveHostname(const char *name, char *out) {
    if (checkHostname(name) != 0) return 1;
    const hostent *host = gethostbyname(name);
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4 ||
        host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr)
        return 1;
    // Copied out at once, as the resolver's result lies in storage that a later lookup may
    // overwrite.
    uint32_t address;
    memcpy(&address, host->h_addr_list[0], sizeof address);
    ipToString(address, std::span<char, IP_TEXT_SIZE>(out, IP_TEXT_SIZE));
    return 0;
}

int isIpAddress(const char *text) {
    if (text == nullptr || !isAsciiDigit(text[0]) || strlen(text) > 15) return 0;
    int dots = 0;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        if (isAsciiDigit(text[i])) continue;
        if (text[i] != '.') return 0;
        // text[0] is a digit, so i > 0 here.
        if (!isAsciiDigit(text[i - 1]) || !isAsciiDigit(text[i + 1])) return 0;
        ++dots;
    }
    return dots == 3 ? 1 : 0;
}

const char *ipToString(uint32_t address, std::span<char, IP_TEXT_SIZE> buf) {
    // Network order keeps the first group at the lowest address, so reading the bytes in memory
    // order gives the right text on any host.
    uint8_t bytes[4];
    memcpy(bytes, &address, sizeof bytes);
    snprintf(buf.data(), buf.size(), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf.data();
}
