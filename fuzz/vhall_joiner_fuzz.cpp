// Arbitrary bytes as a sequence of datagrams for the partition joiner: each
// item is a 2-byte little-endian size and that many bytes. Every joined
// datagram must carry its own length and trailer, and parse or be refused.
#include "FuzzSupport.h"

#include "VHUtils/CVhallUtils.h"
#include "vhall/dgm_header.h"
#include "vhall/memstream.h"
#include "vhall/mrz.h"
#include "vhall/partition_assembler.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    vhall::partition_assembler assembler;
    assembler.set_log([](const std::string&) {});

    for (const std::vector<char>& dgm : fuzz::framedItems(data, size)) {
        morvik::imemstream in(dgm.data(), dgm.size());
        const vhall::dgm_header h = vhall::read_dgm_header(in);
        bool complete = false;
        try {
            complete = assembler.add(in, h);
        } catch (const std::runtime_error&) {
            continue;
        }
        if (!complete)
            continue;

        const QByteArray& joined = assembler.datagram();
        check(joined.size() >= 28);
        check(CVhallUtils::isDgmLengthValid(joined.data(), joined.size()));
        std::uint32_t length;
        std::memcpy(&length, joined.data(), 4);
        check(length == static_cast<std::uint32_t>(joined.size()));
        check(joined[20] == 1 && joined[21] == 0 && joined[22] == 1 && joined[23] == 0);

        morvik::imemstream jin(joined.data(), joined.size());
        const vhall::dgm_header jh = vhall::read_dgm_header(jin);
        bool parsed = true;
        try {
            vhall::read_mrz(jin, jh);
        } catch (const std::runtime_error&) {
            parsed = false;
        }
        check(parsed == CVhallUtils::isMrzValid(joined.data(), joined.size()));
    }
    return 0;
}
