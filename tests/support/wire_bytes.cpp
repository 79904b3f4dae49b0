#include "wire_bytes.h"

#include <cstring>

uint32_t ipv4Value(unsigned a, unsigned b, unsigned c, unsigned d) {
    uint8_t bytes[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                        static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
    uint32_t v;
    memcpy(&v, bytes, sizeof v);
    return v;
}
