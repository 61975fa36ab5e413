#pragma once
// Turns the received "#MRZ" datagrams into pings: joins partitions, parses
// each complete datagram and pairs the two heads of a dual-head sounder.
// Used on one thread only (the thread that reads the datagram stream).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vhall/dgm_header.h"
#include "vhall/fan_pairing.h"
#include "vhall/mrz.h"
#include "vhall/partition_assembler.h"
#include "vhall/ping_record.h"

namespace vhall2protobuf {

class vhall_input_buffer {
public:
    struct tagFanInfo {
        tagFanInfo() = default;
        explicit tagFanInfo(mrz_ptr m) : mrz(std::move(m)) {}
        tagFanInfo(const tagFanInfo&) = default;
        tagFanInfo& operator=(const tagFanInfo&) = default;
        tagFanInfo(tagFanInfo&&) = default;
        tagFanInfo& operator=(tagFanInfo&&) = default;
        virtual ~tagFanInfo() = default;

        mrz_ptr mrz;
    };

    // Fans of a dual-head sounder that wait for their partner, at most this many.
    static constexpr std::size_t max_pending_fans = 8;

    // The two heads of a ping arrive together. A waiting fan whose ping
    // counter is more than this many pings from the current fan's, or whose
    // time is further than this from the current fan's, has lost its partner
    // and is dropped before the pairing: it never pairs with a later ping
    // whose counter has come round to the same value.
    static constexpr int max_pending_distance = vhall::max_fan_ping_distance;
    static constexpr std::int64_t max_pending_age_ns = vhall::max_fan_age_ns;

    // Parsed records kept for reuse, at most this many: enough for the latest
    // record, a full pending list, the pair and the one being parsed.
    static constexpr std::size_t max_kept_records = max_pending_fans + 4;

    // `body` is the datagram without its 20 header bytes (from the partition
    // up to and including the trailing length); `header` is its parsed header.
    // Returns true when a ping is complete and `out` now holds it; false
    // otherwise, `out` untouched. Errors of the partition joiner and of the
    // "#MRZ" reader pass to the caller, the buffer's state unchanged.
    bool process(const char* body, std::size_t size, const vhall::dgm_header& header, ping_record& out);

    // The same for a whole "#MRZ" datagram, header included, whose
    // partitions the caller has joined already (as a partition assembler
    // joins them): it is parsed as it stands, without this buffer's joiner.
    // Anything but an "#MRZ" is passed over (false).
    bool process_joined(const char* datagram, std::size_t size, ping_record& out);

    bool dual_head() const { return dual_head_; }
    const std::vector<tagFanInfo>& pending_fans() const { return pending_fans_; }
    const tagFanInfo& fan0() const { return fan0_; }
    const tagFanInfo& fan1() const { return fan1_; }
    const mrz_ptr& latest_mrz() const { return latest_mrz_; }

    // The joiner, for its log destination.
    vhall::partition_assembler& assembler() { return assembler_; }

private:
    bool handle_mrz(std::istream& in, const vhall::dgm_header& header);
    // Parses a complete "#MRZ" datagram into latest_mrz_.
    void parse_joined(const char* datagram, std::size_t size);
    // The ping that latest_mrz_ completes, if any.
    bool complete_ping(ping_record& out);
    std::shared_ptr<vhall::dgm_multibeam_range_depth> free_record();
    void release_oversized();
    // Whatever happens in a call, storage that an unusually large ping grew
    // is not kept once nothing holds it any more.
    struct release_on_exit {
        vhall_input_buffer& self;
        ~release_on_exit() { self.release_oversized(); }
    };
    bool pair_fans(ping_record& out);
    void drop_stale_fans(const vhall::dgm_multibeam_range_depth& current);
    bool make_ping(const mrz_ptr& first, const mrz_ptr* second, ping_record& out);

    bool dual_head_ = false;
    std::vector<tagFanInfo> pending_fans_;
    tagFanInfo fan0_;
    tagFanInfo fan1_;
    mrz_ptr latest_mrz_;

    vhall::partition_assembler assembler_;
    // Every record this buffer parsed into and keeps for reuse. A record is
    // parsed into again only when this list is its sole holder: one still
    // held by latest_mrz_, the pending list, the pair or a caller that copied
    // the pointer is never touched. A record that an unusually large ping
    // grew is let go as soon as nothing else holds it.
    std::vector<std::shared_ptr<vhall::dgm_multibeam_range_depth>> kept_records_;
    ping_record scratch_;  // the ping being built; swapped into the caller's record
};

}  // namespace vhall2protobuf
