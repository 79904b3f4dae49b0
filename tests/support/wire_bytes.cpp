/*
 * Builds the byte strings that test peers send or compare, by joining small encoders. The integer,
 * address and text helpers each fill a temporary WireBytes and return its bytes; the record
 * builders join those pieces in wire order, and the answer builders wrap finished records or text
 * through packet().
 */
#include "wire_bytes.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

uint32_t ipv4Value(unsigned a, unsigned b, unsigned c, unsigned d) {
    uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                        static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
    uint32_t v;
    memcpy(&v, bytes, sizeof v);
    return v;
}

namespace wire {

std::string u8(uint8_t v) { return WireBytes().u8(v).str(); }
std::string u16(uint16_t v) { return WireBytes().le16(v).str(); }
std::string u32(uint32_t v) { return WireBytes().le32(v).str(); }

std::string ip(const char *dotted) {
    unsigned a, b, c, d;
    if (sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) throw std::runtime_error("bad address");
    return WireBytes().ipv4(a, b, c, d).str();
}

std::string field(const std::string &text, size_t size) {
    return WireBytes().field(text, size).str();
}

std::string packet(uint16_t id, const std::string &payload) {
    // The length counts the payload alone, without the four header bytes, and is taken modulo
    // 65536.
    return u16(id) + u16(static_cast<uint16_t>(payload.size())) + payload;
}

std::string textAnswer(uint16_t id, const std::string &text, uint16_t flags) {
    // The NUL counts too: text "ok" gives length 2 + 2 + 1 = 5.
    return packet(id, u16(flags) + text + std::string(1, '\0'));
}

std::string countedAnswer(uint16_t id, const std::vector<std::string> &records, uint16_t flags) {
    std::string payload = u16(flags) + u16(static_cast<uint16_t>(records.size()));
    for (const auto &r : records) payload += r;
    return packet(id, payload);
}

namespace {
std::string pathField(const std::vector<uint8_t> &levels) {
    std::string f(levels.begin(), levels.end());
    // Pads or cuts to five bytes: levels {1, 2} become 1 2 0 0 0.
    f.resize(5, '\0');
    return f;
}
} // namespace

std::string connInfo(const ConnInfo &c) {
    return u16(c.id) + ip(c.ip) + u16(c.port) + field(c.name, 49) + u16(c.state) +
           field(c.last_error, 128) + pathField(c.path) + u8(c.speed) + u16(c.busnum) +
           u16(c.devnum);
}

std::string device(const Device &d) {
    // Bus and device numbers take one byte here but two in connInfo().
    return pathField(d.path) + u8(d.busnum) + u8(d.devnum) + ip(d.owner) + u32(d.speed) +
           field(d.name, 128) + ip(d.server);
}

std::string server(const Server &s) {
    // Copied without padding, so mac must hold exactly six bytes to keep the record at 74.
    std::string mac(s.mac.begin(), s.mac.end());
    return mac + ip(s.ip) + u16(s.port) + u32(s.part_number) + u32(s.part_variant) +
           u16(s.fw_major) + u16(s.fw_minor) + u8(s.supported) + field(s.name, 48) + u8(0);
}

} // namespace wire
