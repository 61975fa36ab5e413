// Joins partitioned "#MRZ" / "#MWC" datagrams into one datagram.
#pragma once

#include "vhall/dgm_header.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace vhall {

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
    // Partition k is taken only when partitions 1..k-1 of the same datagram
    // (same type, partition count and ping counter) came just before it;
    // otherwise (an index above the partition count included) it is dropped
    // with a log line and joining starts afresh at the next partition 1.
    //
    // Raises std::runtime_error with "Invalid multibeam partition" for a
    // partition index of 0, and with a reason text for a datagram whose
    // length or common part does not fit the bytes held. A datagram refused
    // so changes nothing: the datagram being joined goes on with its next
    // partition.
    bool add(std::istream& in, const dgm_header& header);

    // The bytes of the buffer: the joined datagram after a completion (kept
    // until the next partition 1), else the partly joined one.
    const std::vector<char>& datagram() const { return m_buffer; }

    // Where the log lines go; by default the Qt warning channel.
    void set_log(log_callback log) { m_log = std::move(log); }

    // Oldest supported revision of the format.
    char revision() const { return m_revision; }

private:
    void log(const std::string& text) const;

    std::vector<char> m_buffer;
    char m_revision = 'I';
    // Sequence of the datagram being joined; m_next_index 0 when none.
    std::uint16_t m_next_index = 0;
    std::uint16_t m_num_partitions = 0;
    std::uint16_t m_ping_counter = 0;
    dgm_type_code m_type;
    log_callback m_log;
};

} // namespace vhall
