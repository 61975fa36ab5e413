// Little-endian loads and stores on raw bytes (any host byte order, any alignment).
#pragma once

#include <cstdint>
#include <cstring>

namespace vhall {
namespace le {

// Each loader reads its bytes one at a time, so the pointer needs no alignment and the result does
// not depend on the host byte order.
inline std::uint8_t u8(const void* p) { return *static_cast<const unsigned char*>(p); }
inline std::uint16_t u16(const void* p)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    // The bytes are promoted to int before the shift, so bytes 0x34 0x12 give 0x1234.
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline std::uint32_t u32(const void* p)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    // Each byte is widened to uint32 before shifting, so b[3] << 24 cannot shift into the sign bit
    // of an int.
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
inline std::uint64_t u64(const void* p)
{
    const unsigned char* b = static_cast<const unsigned char*>(p);
    // The low word comes first, matching put_f64, which stores the low 32 bits first.
    return static_cast<std::uint64_t>(u32(b)) | (static_cast<std::uint64_t>(u32(b + 4)) << 32);
}
// The bytes FF FF read as 65535 unsigned, and the cast turns that into -1.
inline std::int16_t i16(const void* p) { return static_cast<std::int16_t>(u16(p)); }
inline float f32(const void* p)
{
    const std::uint32_t v = u32(p);
    float f;
    // memcpy reinterprets the integer's bits as an IEEE float without breaking aliasing rules.
    std::memcpy(&f, &v, sizeof f);
    return f;
}
inline double f64(const void* p)
{
    const std::uint64_t v = u64(p);
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

inline void put_u16(void* p, std::uint16_t v)
{
    unsigned char* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
}
inline void put_u32(void* p, std::uint32_t v)
{
    unsigned char* b = static_cast<unsigned char*>(p);
    b[0] = static_cast<unsigned char>(v);
    b[1] = static_cast<unsigned char>(v >> 8);
    b[2] = static_cast<unsigned char>(v >> 16);
    b[3] = static_cast<unsigned char>(v >> 24);
}
inline void put_f32(void* p, float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    put_u32(p, bits);
}
inline void put_f64(void* p, double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // The double's bits are split into a low and a high 32-bit word, each stored little-endian.
    put_u32(p, static_cast<std::uint32_t>(bits));
    put_u32(static_cast<unsigned char*>(p) + 4, static_cast<std::uint32_t>(bits >> 32));
}

} // namespace le
} // namespace vhall
