// The vhall datagram framing: 20-byte header, type code, partition.
//
// A datagram is `length` bytes of little-endian data: the header, the body and
// a trailing uint32 that repeats `length`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace vhall {

constexpr std::size_t dgm_header_size = 20;   // bytes of the header on the wire
constexpr std::size_t dgm_partition_size = 4; // bytes of the partition on the wire
constexpr std::size_t dgm_trailer_size = 4;   // bytes of the trailing length

// The 4-character datagram type such as "#MRZ": 4 bytes, no terminator,
// compared as 4 bytes; ordered lexicographically as a map key.
struct dgm_type_code {
    std::array<char, 4> chars{};

    constexpr dgm_type_code() = default;
    constexpr dgm_type_code(char a, char b, char c, char d) : chars{{a, b, c, d}} {}
    // From a 4-character literal: dgm_type_code("#MRZ").
    constexpr dgm_type_code(const char (&text)[5]) : chars{{text[0], text[1], text[2], text[3]}} {}
    // The first 4 characters of `text`, padded with zero bytes when shorter.
    static dgm_type_code from(std::string_view text);

    std::string str() const { return std::string(chars.data(), chars.size()); }

    friend bool operator==(const dgm_type_code& a, const dgm_type_code& b) { return a.chars == b.chars; }
    friend bool operator!=(const dgm_type_code& a, const dgm_type_code& b) { return a.chars != b.chars; }
    friend bool operator<(const dgm_type_code& a, const dgm_type_code& b) { return a.chars < b.chars; }
};

// The parsed header.
struct dgm_header {
    std::uint64_t length = 0;     // whole datagram, header and trailing length included (uint32 on the wire)
    dgm_type_code type;
    std::uint32_t version = 0;    // uint8 on the wire
    std::uint32_t system_id = 0;  // uint8 on the wire
    std::uint32_t sounder_id = 0; // uint16 on the wire
    std::int64_t time_ns = 0;     // wire seconds * 1e9 + wire nanoseconds
};

// Reads the 20 header bytes. A short stream fails as a read at end of file
// does (fields not read are 0, the stream's failbit is set).
dgm_header read_dgm_header(std::istream& in);

// Writes 20 bytes: low 32 bits of length, type, low 8 bits of version and
// system_id, low 16 bits of sounder_id, time_ns / 1e9 and time_ns % 1e9
// (truncating division, the remainder keeps the sign of time_ns), each 32 bits.
void write_dgm_header(std::ostream& out, const dgm_header& header);

// True for "#MRZ" and "#MWC" only.
bool is_partitioned_type(const dgm_type_code& type);

// The 4-byte partition at offset 20 of "#MRZ" and "#MWC".
struct partition {
    std::uint16_t num_partitions = 1;
    std::uint16_t partition_index = 1; // 1-based
};

partition read_partition(std::istream& in);
void write_partition(std::ostream& out, const partition& part);

} // namespace vhall
