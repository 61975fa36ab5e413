/*
 * Finds the parts of a datagram in place by chaining offsets. Each accessor locates the part
 * before its own, adds that part's length field, plus a count times a stride for the tx sectors
 * and the extra-detection classes, and returns a pointer into the same buffer. The value u32 reads
 * at byte 0 is taken as the datagram length; every field offset is checked against it before the
 * field is read, and a chain stops with null at the first part that would start at or past it.
 * Offsets are summed in 64 bits, so the 16-bit products cannot wrap.
 */
#include "VHUtils/CVhallUtils.h"

#include "vhall/le_bytes.h"
#include "vhall/mrz.h"

namespace {

using vhall::le::u16;
using vhall::le::u32;

// The common part starts 24 bytes in, so every chain of offsets begins here.
constexpr std::uint64_t kCommonPartOffset = 24;

// The part at `offset` when it starts before the datagram's length, else null.
inline const char* partAt(const char* pDatagram, std::uint64_t iLength, std::uint64_t iOffset)
{
    // The comparison is strict, so a part that would start exactly at the length counts as absent
    // and a returned pointer always lies before the length.
    return iOffset < iLength ? pDatagram + iOffset : nullptr;
}

} // namespace

std::shared_ptr<CVhallUtils> CVhallUtils::getInstance()
{
    // Created once, thread-safely, and never destroyed.
    static std::shared_ptr<CVhallUtils>* pInstance = new std::shared_ptr<CVhallUtils>(new CVhallUtils());
    return *pInstance;
}

std::string CVhallUtils::getDgmType(const char* pDatagram)
{
    // A length below 8 leaves no bytes 4 to 7 to read, so for example a length of 7 gives an empty
    // string.
    if (!pDatagram || u32(pDatagram) < 8)
        return std::string();
    return std::string(pDatagram + 4, 4);
}

const char* CVhallUtils::getCommonPart(const char* pDatagram)
{
    if (!pDatagram)
        return nullptr;
    return partAt(pDatagram, u32(pDatagram), kCommonPartOffset);
}

const char* CVhallUtils::getPingInfo(const char* pDatagram)
{
    if (!pDatagram)
        return nullptr;
    const std::uint64_t iLength = u32(pDatagram);
    // The common part's own length is read from its first two bytes, so both must lie inside the
    // datagram; a length of 25 would hold only one of them.
    if (kCommonPartOffset + 2 > iLength)
        return nullptr;
    const std::uint64_t iCommon = u16(pDatagram + kCommonPartOffset);
    // A common part of length 0 is the 12 bytes of its fields, as for the reader.
    return partAt(pDatagram, iLength, kCommonPartOffset + (iCommon != 0 ? iCommon : vhall::mrz_common_part_read));
}

const char* CVhallUtils::getTxSectors(const char* pDatagram)
{
    const char* pPingInfo = getPingInfo(pDatagram);
    if (!pPingInfo)
        return nullptr;
    const std::uint64_t iLength = u32(pDatagram);
    const std::uint64_t iPingInfo = static_cast<std::uint64_t>(pPingInfo - pDatagram);
    if (iPingInfo + 2 > iLength)
        return nullptr;
    return partAt(pDatagram, iLength, iPingInfo + u16(pPingInfo));
}

const char* CVhallUtils::getRxInfo(const char* pDatagram)
{
    const char* pPingInfo = getPingInfo(pDatagram);
    if (!pPingInfo)
        return nullptr;
    const std::uint64_t iLength = u32(pDatagram);
    const std::uint64_t iPingInfo = static_cast<std::uint64_t>(pPingInfo - pDatagram);
    // The sector count and stride are read at ping info + 92 and + 94, so 96 bytes of ping info
    // must be present. With 3 sectors of 52 bytes after a 160-byte ping info at 40, rx info lands
    // at 40 + 160 + 156 = 356.
    if (iPingInfo + 96 > iLength)
        return nullptr;
    const std::uint64_t iSectors = static_cast<std::uint64_t>(u16(pPingInfo + 92)) * u16(pPingInfo + 94);
    return partAt(pDatagram, iLength, iPingInfo + u16(pPingInfo) + iSectors);
}

const char* CVhallUtils::getSoundings(const char* pDatagram)
{
    const char* pRxInfo = getRxInfo(pDatagram);
    if (!pRxInfo)
        return nullptr;
    const std::uint64_t iLength = u32(pDatagram);
    const std::uint64_t iRxInfo = static_cast<std::uint64_t>(pRxInfo - pDatagram);
    // The class count and width are read at rx info + 28 and + 30, so at least mrz_rx_info_read
    // bytes of rx info must be inside the datagram.
    if (iRxInfo + vhall::mrz_rx_info_read > iLength)
        return nullptr;
    // The extra-detection classes are stepped over at the width the datagram gives.
    const std::uint64_t iClasses = static_cast<std::uint64_t>(u16(pRxInfo + 28)) * u16(pRxInfo + 30);
    // From rx info at 356 with length 36 and two classes of 8 bytes, the soundings start at 356 +
    // 36 + 16 = 408.
    return partAt(pDatagram, iLength, iRxInfo + u16(pRxInfo) + iClasses);
}

std::int64_t CVhallUtils::getDgmTimeNs(const char* pDatagram)
{
    if (!pDatagram)
        return 0;
    const double dSeconds = static_cast<double>(u32(pDatagram + 12));
    const double dNanoseconds = static_cast<double>(u32(pDatagram + 16));
    // Near 1.6e18 doubles are 256 apart, so 1600000000 s and 123 ns yields exactly
    // 1600000000000000000; only small times keep every nanosecond.
    return static_cast<std::int64_t>(dSeconds * 1e9 + dNanoseconds);
}

bool CVhallUtils::isDgmType(const std::string& strDatagram, const std::string& strType)
{
    // The size check on the type rejects "#MR" and "#MRZZ", and the size check on the datagram
    // keeps compare from starting past the end.
    return strType.size() == 4 && strDatagram.size() >= 8 && strDatagram.compare(4, 4, strType) == 0;
}

bool CVhallUtils::isDgmLengthValid(const char* pDatagram, std::size_t iSize)
{
    // Compares the last four bytes of the held buffer with the length field at the start.
    return pDatagram && iSize >= 4 && u32(pDatagram + iSize - 4) == u32(pDatagram);
}

bool CVhallUtils::isMrzValid(const char* pDatagram, std::size_t iSize)
{
    // A null result from vhall::check_mrz counts as a pass; any other result means the layout
    // failed.
    return vhall::check_mrz(pDatagram, iSize) == nullptr;
}
