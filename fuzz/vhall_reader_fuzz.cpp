// Arbitrary bytes as one datagram: header reader, "#MRZ" parser, layout check
// and the in-place accessors must stay within the bytes and agree.
#include "VHUtils/CVhallUtils.h"
#include "vhall/DatagramType.h"
#include "vhall/dgm_header.h"
#include "vhall/memstream.h"
#include "vhall/mrz.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

bool parse(std::istream& in, vhall::dgm_multibeam_range_depth& out)
{
    const vhall::dgm_header h = vhall::read_dgm_header(in);
    try {
        out = vhall::read_mrz(in, h);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An exact-size heap copy, so that any read beyond it is caught.
    std::vector<char> bytes(data, data + size);

    // The bytes as received.
    {
        vhall::dgm_multibeam_range_depth m;
        morvik::imemstream in(bytes.data(), bytes.size());
        const bool ok = parse(in, m);
        check(ok == (vhall::check_mrz(bytes.data(), bytes.size()) == nullptr));
        std::istringstream copy(std::string(bytes.begin(), bytes.end()));
        vhall::dgm_multibeam_range_depth m2;
        check(parse(copy, m2) == ok);
        if (ok) {
            check(m2.soundings.size() == m.soundings.size());
            check(m2.seabed_image_samples.size() == m.seabed_image_samples.size());
        }
        (void)DatagramType(QByteArray(bytes.data(), static_cast<int>(bytes.size())));
        (void)CVhallUtils::isDgmLengthValid(bytes.data(), bytes.size());
        (void)CVhallUtils::isDgmType(std::string(bytes.begin(), bytes.end()), "#MRZ");
    }

    // The accessors trust the length field to match the bytes held: set it so.
    if (size < vhall::dgm_header_size)
        return 0;
    const std::uint32_t length = static_cast<std::uint32_t>(size);
    std::memcpy(bytes.data(), &length, 4);
    const char* d = bytes.data();
    const char* end = d + size;
    for (const char* part : {CVhallUtils::getCommonPart(d), CVhallUtils::getPingInfo(d), CVhallUtils::getTxSectors(d),
                             CVhallUtils::getRxInfo(d), CVhallUtils::getSoundings(d)})
        check(part == nullptr || (part >= d + 24 && part < end));
    (void)CVhallUtils::getDgmType(d);
    (void)CVhallUtils::getDgmTimeNs(d);

    vhall::dgm_multibeam_range_depth m;
    morvik::imemstream in(d, size);
    const bool ok = parse(in, m);
    check(ok == CVhallUtils::isMrzValid(d, size));
    if (ok) {
        // A valid datagram: every field of every part lies within it, as the
        // depth computation reads them in place.
        const char* ping_info = CVhallUtils::getPingInfo(d);
        const char* rx_info = CVhallUtils::getRxInfo(d);
        const char* soundings = CVhallUtils::getSoundings(d);
        check(ping_info && ping_info + 152 <= end - 4);
        check(rx_info && rx_info + 32 <= end - 4);
        std::uint16_t num, extra, stride;
        std::memcpy(&num, rx_info + 2, 2);
        std::memcpy(&extra, rx_info + 26, 2);
        std::memcpy(&stride, rx_info + 6, 2);
        check(m.soundings.size() == std::size_t(num) + extra);
        if (num + extra > 0) {
            check(soundings != nullptr);
            const char* last = soundings + std::size_t(num + extra - 1) * stride;
            check(last + 120 <= end - 4);
            std::uint16_t samples;
            std::memcpy(&samples, last + 118, 2);
            check(samples == m.soundings.back().si_num_samples);
        }
    }
    return 0;
}
