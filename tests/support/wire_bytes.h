// Hand encoding of wire bytes for test peers, from the byte tables alone (never through the
// system's own records): WireBytes writes little-endian integers, IPv4 address bytes and
// fixed text fields; wire:: lays out the local control packets and their records with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct WireBytes {
    std::vector<uint8_t> b;

    WireBytes &u8(unsigned v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    WireBytes &le16(unsigned v) { return u8(v & 0xff).u8((v >> 8) & 0xff); }
    WireBytes &le32(uint32_t v) { return le16(v & 0xffff).le16(v >> 16); }
    // An IPv4 address as its four bytes in network order.
    WireBytes &ipv4(unsigned a, unsigned b1, unsigned c, unsigned d) {
        return u8(a).u8(b1).u8(c).u8(d);
    }
    WireBytes &zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
    WireBytes &bytes(const std::vector<uint8_t> &v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    // The characters of `s` without a NUL.
    WireBytes &chars(const std::string &s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // `s` in a field of `width` bytes, zero-filled after it (s shorter than width gets its
    // NUL; a text of exactly `width` characters fills the field without one).
    WireBytes &field(const std::string &s, size_t width) {
        size_t n = s.size() < width ? s.size() : width;
        b.insert(b.end(), s.begin(), s.begin() + static_cast<long>(n));
        return zeros(width - n);
    }
    size_t size() const { return b.size(); }
    // The bytes as a string (ready to send or to compare with a wire:: string).
    std::string str() const { return std::string(b.begin(), b.end()); }
};

// The address bytes a.b.c.d as the 32-bit value the system keeps them in (network order).
uint32_t ipv4Value(unsigned a, unsigned b, unsigned c, unsigned d);

// The local control packets (little-endian integers as on the hosts the system runs on,
// IPv4 in network order), written with WireBytes, as strings ready to send or compare.
namespace wire {
std::string u8(uint8_t v);
std::string u16(uint16_t v);
std::string u32(uint32_t v);
// The four bytes of a dotted address, in network order.
std::string ip(const char *dotted);
// A text field of `size` bytes: the text, then zero bytes.
std::string field(const std::string &text, size_t size);
// A packet: id, payload length and payload.
std::string packet(uint16_t id, const std::string &payload);
// A text answer (PLUG_RESP 7, ERROR_RESP 8, UNPLUG_RESP 10): flags, text, NUL.
std::string textAnswer(uint16_t id, const std::string &text, uint16_t flags = 0);
// A counted answer (SCAN_RESP 5, LIST_RESP 6, STATUS_RESP 9): flags, count, records.
std::string countedAnswer(uint16_t id, const std::vector<std::string> &records,
                          uint16_t flags = 0);

// One connection record (197 bytes) of a STATUS_RESP.
struct ConnInfo {
    uint16_t id = 1;
    const char *ip = "0.0.0.0";
    uint16_t port = 0;
    std::string name;
    uint16_t state = 0;
    std::string last_error;
    std::vector<uint8_t> path; // up to 5 levels
    uint8_t speed = 0;
    uint16_t busnum = 0;
    uint16_t devnum = 0;
};
std::string connInfo(const ConnInfo &c);

// One device record (147 bytes) of a LIST_RESP.
struct Device {
    std::vector<uint8_t> path;
    uint8_t busnum = 1;
    uint8_t devnum = 2;
    const char *owner = "0.0.0.0";
    uint32_t speed = 3;
    std::string name;
    const char *server = "0.0.0.0";
};
std::string device(const Device &d);

// One discovery record (74 bytes) of a SCAN_RESP.
struct Server {
    std::vector<uint8_t> mac = {0, 0, 0, 0, 0, 0};
    const char *ip = "0.0.0.0";
    uint16_t port = 32032;
    uint32_t part_number = 512;
    uint32_t part_variant = 0;
    uint16_t fw_major = 1;
    uint16_t fw_minor = 0;
    uint8_t supported = 1;
    std::string name;
};
std::string server(const Server &s);
} // namespace wire
