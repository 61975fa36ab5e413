// In-place accessors for the parts of a received vhall datagram.
//
// Each accessor takes a pointer to the datagram's first byte, reads the
// datagram's own length from its first 4 bytes and returns a read-only
// pointer to the first byte of the part, or null for a null datagram, for a
// part that would start at or beyond the length, or when a length or count the
// accessor has to read lies beyond the length. The accessors trust the length
// field to match the bytes held; check a datagram once with isDgmLengthValid
// (framing) or isMrzValid (whole "#MRZ" layout) before reading the fields of
// its parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class CVhallUtils {
public:
    // The one process-wide instance, created on first use, never destroyed.
    static std::shared_ptr<CVhallUtils> getInstance();

    // Bytes 4 to 7 as a 4-character string; empty for a null pointer or a
    // datagram whose length is below 8.
    static std::string getDgmType(const char* pDatagram);

    // "#MRZ" / "#MWC" parts.
    static const char* getCommonPart(const char* pDatagram); // datagram + 24
    static const char* getPingInfo(const char* pDatagram);   // + common_part.length (12 when 0)
    static const char* getTxSectors(const char* pDatagram);  // ping_info + ping_info.length
    static const char* getRxInfo(const char* pDatagram);     // + tx_sector_count * tx_sector_length
    static const char* getSoundings(const char* pDatagram);  // rx_info + rx_info.length + classes * class length

    // Header time in ns computed in double precision (seconds * 1e9 + ns),
    // truncated; 0 for a null pointer.
    static std::int64_t getDgmTimeNs(const char* pDatagram);

    // True when bytes 4 to 7 of the datagram equal strType and strType is
    // exactly 4 characters long; false for a datagram shorter than 8 bytes.
    static bool isDgmType(const std::string& strDatagram, const std::string& strType);

    // True when iSize >= 4 and the uint32 at iSize - 4 equals the uint32 at 0.
    static bool isDgmLengthValid(const char* pDatagram, std::size_t iSize);

    // True when the datagram held in [pDatagram, pDatagram + iSize) is laid
    // out as a whole "#MRZ": its length equals iSize and its parts and
    // records all end by length - 4 (the type is not examined). After it,
    // every accessor result and every field of the parts lies within the
    // datagram. Seabed-image sample counts may run beyond it (vhall::check_mrz):
    // the samples are only those before the trailing length.
    static bool isMrzValid(const char* pDatagram, std::size_t iSize);
};
