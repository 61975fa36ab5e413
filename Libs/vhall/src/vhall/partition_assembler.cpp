#include "vhall/partition_assembler.h"

#include "vhall/le_bytes.h"
#include "vhall/memstream.h"
#include "vhall/mrz.h"

#include <QtGlobal>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vhall {

namespace {

constexpr std::uint64_t kPartitionCapacity = 64000;
// Upper bound of what one joined datagram reserves up front; a larger one
// still grows as its partitions arrive.
constexpr std::uint64_t kMaxReserve = 16u * 1024u * 1024u;

// Copies n bytes around the caches: storage in no cache is not first read
// from memory line by line only to be written over, and the copy does not
// push out of the caches what is read soon. For storage that is read again
// only much later.
void copy_streaming(char* dst, const char* src, std::size_t n)
{
#if defined(__SSE2__)
    if (n >= 4096) {
        const std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(dst) & 15)) & 15;
        std::memcpy(dst, src, head);
        dst += head;
        src += head;
        n -= head;
        for (; n >= 64; n -= 64, dst += 64, src += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(dst + 48), d);
        }
        // Ordered before anything this thread writes next (the hand-over of the datagram).
        _mm_sfence();
    }
#endif
    std::memcpy(dst, src, n);
}

// Bytes the stream holds from its read position, or 0 when unknown.
std::uint64_t bytes_held(std::istream& in)
{
    if (auto* membuf = dynamic_cast<morvik::imembuf*>(in.rdbuf()))
        return in ? static_cast<std::uint64_t>(membuf->range_end() - membuf->position()) : 0;
    if (!in)
        return 0;
    const auto start = in.tellg();
    if (start == std::istream::pos_type(-1))
        return 0;
    in.seekg(0, std::ios_base::end);
    const auto stop = in.tellg();
    in.seekg(start);
    return (stop == std::istream::pos_type(-1) || stop < start) ? 0 : static_cast<std::uint64_t>(stop - start);
}

std::string type_text(const dgm_type_code& type)
{
    std::string text = type.str();
    for (char& ch : text)
        if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e)
            ch = '?';
    return text;
}

} // namespace

partition_assembler::partition_assembler() = default;

void partition_assembler::log(const std::string& text) const
{
    if (m_log)
        m_log(text);
    else
        qWarning("%s", text.c_str());
}

void partition_assembler::set_log_limit(std::size_t lines, std::chrono::steady_clock::duration window)
{
    m_limit_lines = lines;
    m_limit_window = window;
    m_window_start = {};
    m_window_lines = 0;
}

bool partition_assembler::warning_due()
{
    // A source that floods stray partitions costs a few lines per window, and
    // the text of a warning held back is never built.
    const auto now = std::chrono::steady_clock::now();
    if (now - m_window_start >= m_limit_window) {
        if (m_held_back > 0)
            log("partition_assembler::add - WARNING : " + std::to_string(m_held_back) +
                " further warnings not logged");
        m_held_back = 0;
        m_window_start = now;
        m_window_lines = 0;
    }
    if (m_window_lines < m_limit_lines) {
        ++m_window_lines;
        return true;
    }
    ++m_held_back;
    return false;
}

void partition_assembler::log_abandoned(const join& j)
{
    if (warning_due())
        log("partition_assembler::add - WARNING : Dropped incomplete datagram " + type_text(j.type) + " ping " +
            std::to_string(j.common.ping_counter) + ": " + std::to_string(j.next_index - 1) + " of " +
            std::to_string(j.num_partitions) + " partitions received");
}

bool partition_assembler::add(std::istream& in, const dgm_header& header)
{
    if (!is_partitioned_type(header.type))
        return false;
    if (m_revision < 'I')
        throw std::runtime_error("Multibeam partition assembler does not support revisions prior to rev. I");

    // Everything up to the append below refuses a datagram before any join
    // changes: the datagrams being joined (buffers and expected next
    // indexes) stay as they were, so a bad datagram arriving between two
    // partitions of a good one does not lose it.
    const std::uint64_t length = header.length;
    const std::uint64_t held = bytes_held(in);
    // A datagram is the header, the partition, at least the 12 bytes of the
    // common part, and the trailing length, all within the bytes held.
    if (length < 24 || held != length - dgm_header_size)
        throw std::runtime_error("Invalid multibeam partition: length " + std::to_string(length) +
                                 " differs from the " + std::to_string(held + dgm_header_size) + " bytes held");

    const auto p = in.tellg();
    const partition part = read_partition(in);
    if (part.partition_index == 0)
        throw std::runtime_error("Invalid multibeam partition");

    const std::uint64_t end = length - dgm_trailer_size;
    if (24 + mrz_common_part_read > end)
        throw std::runtime_error("Invalid multibeam partition: common part beyond the datagram");
    const common_part common = read_common_part(in);
    // A common part of length 0 is the 12 bytes read, as for the reader.
    const std::uint64_t c = common.length != 0 ? common.length : mrz_common_part_read;
    if (24 + c > end)
        throw std::runtime_error("Invalid multibeam partition: common part beyond the datagram");
    const std::uint64_t slice = end - 24 - c; // length - c - 28

    // The join of this partition's source: the two heads of one ping share
    // type, partition count and ping counter, and differ in the fan and
    // receiver fields of the common part.
    const auto same_source = [&](const join& j) {
        const common_part& a = j.common;
        return j.next_index != 0 && j.type == header.type && a.length == common.length &&
               a.fans_per_ping == common.fans_per_ping && a.fan_index == common.fan_index &&
               a.swaths_per_ping == common.swaths_per_ping && a.swath_position == common.swath_position &&
               a.tx_transducer_index == common.tx_transducer_index &&
               a.rx_transducer_index == common.rx_transducer_index &&
               a.num_rx_transducers == common.num_rx_transducers && a.algorithm_type == common.algorithm_type;
    };
    int slot = -1;
    for (std::size_t i = 0; i < m_joins.size(); ++i)
        if (same_source(m_joins[i]))
            slot = static_cast<int>(i);

    if (part.partition_index > part.num_partitions || part.partition_index != 1) {
        // Taken only when it continues the datagram in hand of its source,
        // its whole common part that of partition 1; an index above the
        // partition count never does. Anything else is dropped alone.
        const bool above = part.partition_index > part.num_partitions;
        const bool no_first = !above && slot < 0;
        bool unexpected = false;
        if (!above && !no_first) {
            const join& j = m_joins[slot];
            unexpected = part.partition_index != j.next_index || part.num_partitions != j.num_partitions ||
                         c != j.common_length;
            if (!unexpected) {
                // The whole common part, bytes beyond the fields read included.
                in.seekg(static_cast<std::streamoff>(p) + static_cast<std::streamoff>(dgm_partition_size));
                std::string bytes(c, '\0');
                in.read(&bytes[0], static_cast<std::streamsize>(c));
                unexpected = static_cast<std::uint64_t>(in.gcount()) != c ||
                             std::memcmp(bytes.data(), j.buffer.constData() + 24, c) != 0;
            }
        }
        if (above || no_first || unexpected) {
            if (warning_due()) {
                std::string why;
                if (above)
                    why = "index above the partition count";
                else if (no_first)
                    why = "no partition 1 before it";
                else {
                    const join& j = m_joins[slot];
                    why = "partition " + std::to_string(j.next_index) + " of " + std::to_string(j.num_partitions) +
                          " of " + type_text(j.type) + " ping " + std::to_string(j.common.ping_counter) + " expected";
                }
                log("partition_assembler::add - WARNING : Dropped partition " + std::to_string(part.partition_index) +
                    " of " + std::to_string(part.num_partitions) + " of " + type_text(header.type) + " ping " +
                    std::to_string(common.ping_counter) + ": " + why);
            }
            return false;
        }
        if (static_cast<std::uint64_t>(m_joins[slot].buffer.size()) + slice + dgm_trailer_size > max_joined_length) {
            // The datagram in hand can no longer complete.
            m_joins[slot].next_index = 0;
            throw std::runtime_error("Invalid multibeam partition: joined datagram longer than " +
                                     std::to_string(max_joined_length) + " bytes");
        }
    } else {
        if (24 + c + slice + dgm_trailer_size > max_joined_length)
            throw std::runtime_error("Invalid multibeam partition: joined datagram longer than " +
                                     std::to_string(max_joined_length) + " bytes");
        // Storage left over from an unusually large datagram is given back
        // rather than kept for ever; nothing shows those datagrams any more.
        for (join& j : m_joins)
            if (j.next_index == 0 && static_cast<std::uint64_t>(j.buffer.capacity()) > kMaxReserve)
                j.buffer = QByteArray();
        if (slot >= 0) {
            log_abandoned(m_joins[slot]);
        } else {
            // A free join, else the oldest one in hand gives way.
            for (std::size_t i = 0; i < m_joins.size() && slot < 0; ++i)
                if (m_joins[i].next_index == 0)
                    slot = static_cast<int>(i);
            if (slot < 0) {
                slot = 0;
                for (std::size_t i = 1; i < m_joins.size(); ++i)
                    if (m_joins[i].started < m_joins[slot].started)
                        slot = static_cast<int>(i);
                log_abandoned(m_joins[slot]);
            }
        }
        join& j = m_joins[slot];

        std::uint64_t capacity = length;
        if (part.num_partitions != 1)
            capacity = std::min<std::uint64_t>(part.num_partitions * kPartitionCapacity,
                                               24 + c + part.num_partitions * slice + dgm_trailer_size);
        capacity = std::min(capacity, kMaxReserve);
        // Storage that was handed over with a joined datagram belongs to its
        // taker: this datagram starts in storage of its own.
        if (static_cast<std::uint64_t>(j.buffer.capacity()) > kMaxReserve || !j.buffer.isDetached())
            j.buffer = QByteArray();
        j.buffer.reserve(static_cast<int>(capacity)); // never shrinks; marks the storage as reserved
        j.buffer.resize(0);                           // so that this keeps it
        j.buffer.resize(static_cast<int>(24 + c));
        std::memset(j.buffer.data(), 0, dgm_header_size); // written when the datagram completes
        in.seekg(p);
        in.read(j.buffer.data() + dgm_header_size, static_cast<std::streamsize>(dgm_partition_size + c));

        j.type = header.type;
        j.common = common;
        j.common_length = c;
        j.num_partitions = part.num_partitions;
        j.next_index = 1;
        j.started = ++m_started;
    }
    join& j = m_joins[slot];
    m_current = slot;

    // Append the body after this partition's common part, without its trailer.
    if (auto* membuf = dynamic_cast<morvik::imembuf*>(in.rdbuf()); membuf && in) {
        const char* from = membuf->position();
        const int old = j.buffer.size();
        j.buffer.resize(old + static_cast<int>(slice));
        if (m_streaming)
            copy_streaming(j.buffer.data() + old, from, static_cast<std::size_t>(slice));
        else
            std::memcpy(j.buffer.data() + old, from, static_cast<std::size_t>(slice));
        membuf->set_position(from + slice);
    } else {
        const int old = j.buffer.size();
        j.buffer.resize(old + static_cast<int>(slice));
        in.read(j.buffer.data() + old, static_cast<std::streamsize>(slice));
        if (static_cast<std::uint64_t>(in.gcount()) != slice) {
            // The buffer is as it was before this partition, unless this was
            // partition 1, which cleared it.
            j.buffer.resize(old);
            if (part.partition_index == 1)
                j.next_index = 0;
            throw std::runtime_error("Invalid multibeam partition: read failed");
        }
    }

    if (part.partition_index != part.num_partitions) {
        j.next_index = static_cast<std::uint16_t>(part.partition_index + 1);
        return false;
    }

    // Complete: header of the last partition with the joined length,
    // partition {1, 1}, trailing length.
    j.next_index = 0;
    j.buffer.resize(j.buffer.size() + static_cast<int>(dgm_trailer_size));
    dgm_header joined = header;
    joined.length = static_cast<std::uint64_t>(j.buffer.size());
    morvik::omemstream out(j.buffer.data(), static_cast<std::size_t>(j.buffer.size()));
    write_dgm_header(out, joined);
    write_partition(out, partition{1, 1});
    le::put_u32(j.buffer.data() + j.buffer.size() - dgm_trailer_size, static_cast<std::uint32_t>(joined.length));
    return true;
}

QByteArray partition_assembler::take_datagram()
{
    if (m_current < 0)
        return QByteArray();
    join& j = m_joins[m_current];
    if (j.next_index != 0)
        return QByteArray(); // not complete
    QByteArray out;
    out.swap(j.buffer);
    return out;
}

} // namespace vhall
