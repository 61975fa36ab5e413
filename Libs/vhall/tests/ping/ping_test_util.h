#pragma once
// Helpers of the ping-conversion tests: feeding written datagrams to the
// conversion as the datagram callback does.

#include <cstring>
#include <optional>
#include <string>

#include "vhall/dgm_header.h"
#include "vhall/memstream.h"
#include "vhall/ping_input_buffer.h"
#include "vhall/ping_record.h"

namespace ping_test {

inline vhall::dgm_header header_of(const std::string& dgm)
{
    morvik::imemstream in(dgm.data(), dgm.size());
    return vhall::read_dgm_header(in);
}

// Hands one whole received datagram to the conversion: its header, then the
// bytes after the header.
inline std::optional<vhall2protobuf::ping_record> feed(vhall2protobuf::vhall_input_buffer& buffer,
                                                        const std::string& dgm)
{
    const vhall::dgm_header header = header_of(dgm);
    vhall2protobuf::ping_record out;
    if (!buffer.process(dgm.data() + vhall::dgm_header_size, dgm.size() - vhall::dgm_header_size, header, out))
        return std::nullopt;
    return out;
}

}  // namespace ping_test
