// Host names, dotted IPv4 addresses and network ports given on the command line.
#pragma once

#include <cstdint>
#include <span>

// Size of a buffer for a dotted IPv4 address text: 15 characters and the end of text.
#define IP_TEXT_SIZE 16

// Splits a ":port" suffix off a host argument, looking for the ':' only at positions 7 to
// 15 (where it can follow a dotted IPv4 address). Returns the port 1..65535 with the ':'
// replaced by the end of text; 0 when the argument carries no port; -1 when the port text
// is invalid (reported through error() with EINVAL). On 0 and -1 the text is unchanged.
int splitHostPort(char *host);
// Returns 0 when `name` is a valid host name (a letter first, then letters, digits, '.'
// and '-', at most 253 characters); -1 otherwise, with an ERR message.
int checkHostname(const char *name);
// Resolves a host name to its first IPv4 address, written as dotted text into `out`
// (IP_TEXT_SIZE bytes). Returns 0 on success; 1 when the name is invalid or has no address.
int resolveHostname(const char *name, char *out);
// Returns 1 when `text` has the dotted form of an IPv4 address (digits and exactly three
// dots, each between digits, at most 15 characters; group values are not checked); 0
// otherwise, also for nullptr.
int isIpAddress(const char *text);
// Writes the dotted text of an IPv4 address held in network order into the caller's `buf`
// and returns it; safe in concurrent threads.
const char *ipToString(uint32_t address, std::span<char, IP_TEXT_SIZE> buf);
