// Hand encoding of wire bytes for test peers, from the byte tables alone (never through the
// system's own records): little-endian integers, IPv4 address bytes, fixed text fields.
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
};

// The address bytes a.b.c.d as the 32-bit value the system keeps them in (network order).
uint32_t ipv4Value(unsigned a, unsigned b, unsigned c, unsigned d);
