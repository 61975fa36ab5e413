// Joins partitioned "#MRZ" / "#MWC" datagrams into one datagram.
#pragma once

#include "vhall/dgm_header.h"
#include "vhall/mrz.h"

#include <QByteArray>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace vhall {

// Longest joined datagram: the largest datagram the processing chain takes in
// (its datagram buffer of 30 MiB). Real pings are a few MB at most.
constexpr std::uint64_t max_joined_length = 30u * 1048576u;

class partition_assembler {
public:
    using log_callback = std::function<void(const std::string&)>;

    partition_assembler();

    // `in` is positioned right after the header of one received "#MRZ" or
    // "#MWC" (at its partition) and holds the rest of that datagram; `header`
    // is its header. Returns true when the buffer now holds a complete joined
    // datagram (partition {1, 1}, own length and trailer), false otherwise.
    //
    // A type other than "#MRZ"/"#MWC" returns false and changes nothing.
    // Datagrams of different sources (the two heads of a dual-head sounder,
    // the swaths of a multi-swath ping, "#MRZ" and "#MWC") are joined apart,
    // up to max_joins at a time: a source is the type and every field of the
    // common part but the ping counter. Partition k (k > 1) is taken only
    // when it continues the datagram being joined for its source: same type,
    // partition count and whole common part (ping counter included), and
    // partitions 1..k-1 taken. Any other partition (a stray one of another
    // ping, a repeat, one out of order, an index above the partition count)
    // is dropped alone with a warning: the datagrams being joined go on with
    // their next partitions. A partition 1 starts a new datagram of its
    // source; an incomplete one of the same source in hand is then dropped
    // with a warning, as is the oldest incomplete one when max_joins sources
    // are being joined already. Warnings are rate-limited.
    //
    // Raises std::runtime_error with "Invalid multibeam partition" for a
    // partition index of 0, and with a reason text for a datagram whose
    // length or common part does not fit the bytes held. A datagram refused
    // so changes nothing: the datagram being joined goes on with its next
    // partition. A partition that would make the joined datagram longer than
    // max_joined_length is refused the same way; when it continues the
    // datagram being joined, that datagram is dropped with it.
    bool add(std::istream& in, const dgm_header& header);

    // The bytes of the buffer last added to: the joined datagram after a
    // completion (kept at least until the next call of add), else the partly
    // joined one. Empty before the first partition is taken, and after the
    // joined datagram was taken.
    const QByteArray& datagram() const { return m_current < 0 ? m_empty : m_joins[m_current].buffer; }

    // After a completion: hands the joined datagram over without a copy (an
    // empty array when add did not just complete one). The assembler keeps
    // nothing of it; the next datagram of its source is joined in storage of
    // its own. Without taking, the storage is reused datagram after datagram.
    QByteArray take_datagram();

    // Sources joined at the same time: two heads of two swaths each.
    static constexpr std::size_t max_joins = 4;

    // Whether the partitions' bytes are copied around the caches: for joined
    // datagrams that nobody reads soon (while their reader is a backlog
    // behind, the storage they go into is in no cache). Off by default.
    void set_streaming_copy(bool on) { m_streaming = on; }

    // Where the log lines go; by default the Qt warning channel.
    void set_log(log_callback log) { m_log = std::move(log); }

    // At most `lines` warnings per `window`; the number of those held back is
    // logged with the first warning of a later window (10 per 10 s by default).
    void set_log_limit(std::size_t lines, std::chrono::steady_clock::duration window);

    // Oldest supported revision of the format.
    char revision() const { return m_revision; }

private:
    void log(const std::string& text) const;
    // Whether a warning may be logged now (the rate limit); logs the count
    // held back when a new window opens.
    bool warning_due();

    // One datagram being joined (or the last one joined) of one source.
    struct join {
        QByteArray buffer;
        dgm_type_code type;
        common_part common;           // of partition 1; the source and the messages
        std::uint64_t common_length = 0; // bytes of the common part copied to the buffer
        // Sequence of the datagram being joined; next_index 0 when none.
        std::uint16_t next_index = 0;
        std::uint16_t num_partitions = 0;
        std::uint64_t started = 0; // order of its partition 1
    };

    void log_abandoned(const join& j);

    std::array<join, max_joins> m_joins;
    int m_current = -1; // the join datagram() shows
    std::uint64_t m_started = 0;
    QByteArray m_empty;
    char m_revision = 'I';
    bool m_streaming = false;
    log_callback m_log;

    // Rate limit of the warnings.
    std::size_t m_limit_lines = 10;
    std::chrono::steady_clock::duration m_limit_window = std::chrono::seconds(10);
    std::chrono::steady_clock::time_point m_window_start{};
    std::size_t m_window_lines = 0;
    std::size_t m_held_back = 0;
};

} // namespace vhall
