/*
 * Converts between the 20-byte little-endian datagram header and the 4-byte partition on a stream
 * and their parsed structs, using the le byte helpers. Each reader zeroes its buffer before
 * reading, so a short stream yields zero fields and leaves the stream's failbit set. Each writer
 * truncates every field to its wire width before storing it. is_partitioned_type tells a caller
 * whether a partition follows the header.
 */
#include "vhall/dgm_header.h"

#include "vhall/le_bytes.h"

namespace vhall {

dgm_type_code dgm_type_code::from(std::string_view text)
{
    dgm_type_code code;
    // Stops at the shorter of 4 and the text, so "#M" gives '#', 'M', 0, 0.
    for (std::size_t i = 0; i < code.chars.size() && i < text.size(); ++i)
        code.chars[i] = text[i];
    return code;
}

dgm_header read_dgm_header(std::istream& in)
{
    unsigned char b[dgm_header_size] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);

    dgm_header h;
    h.length = le::u32(b);
    h.type = dgm_type_code(static_cast<char>(b[4]), static_cast<char>(b[5]), static_cast<char>(b[6]),
                           static_cast<char>(b[7]));
    h.version = b[8];
    h.system_id = b[9];
    h.sounder_id = le::u16(b + 10);
    // Example: wire seconds 2 and nanoseconds 5 give 2000000005.
    h.time_ns = static_cast<std::int64_t>(le::u32(b + 12)) * 1000000000LL + static_cast<std::int64_t>(le::u32(b + 16));
    return h;
}

void write_dgm_header(std::ostream& out, const dgm_header& header)
{
    unsigned char b[dgm_header_size];
    le::put_u32(b, static_cast<std::uint32_t>(header.length));
    std::memcpy(b + 4, header.type.chars.data(), 4);
    b[8] = static_cast<unsigned char>(header.version);
    b[9] = static_cast<unsigned char>(header.system_id);
    le::put_u16(b + 10, static_cast<std::uint16_t>(header.sounder_id));
    // For time_ns = -1 the seconds are 0 and the remainder is -1, which the cast writes as
    // 4294967295.
    le::put_u32(b + 12, static_cast<std::uint32_t>(header.time_ns / 1000000000LL));
    le::put_u32(b + 16, static_cast<std::uint32_t>(header.time_ns % 1000000000LL));
    out.write(reinterpret_cast<const char*>(b), sizeof b);
}

bool is_partitioned_type(const dgm_type_code& type)
{
    return type == dgm_type_code("#MRZ") || type == dgm_type_code("#MWC");
}

partition read_partition(std::istream& in)
{
    unsigned char b[dgm_partition_size] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    partition p;
    p.num_partitions = le::u16(b);
    p.partition_index = le::u16(b + 2);
    return p;
}

void write_partition(std::ostream& out, const partition& part)
{
    unsigned char b[dgm_partition_size];
    le::put_u16(b, part.num_partitions);
    le::put_u16(b + 2, part.partition_index);
    out.write(reinterpret_cast<const char*>(b), sizeof b);
}

} // namespace vhall
