// Arbitrary bytes as a sequence of datagrams for the ping conversion: each
// item is a 2-byte little-endian size and that many bytes. Each item goes
// through a vhall_input_buffer and a ping_frame_writer, which reuse their
// storage from datagram to datagram, and through a plain model of the
// conversion that allocates everything afresh (its own joiner, a fresh parse
// per datagram, a fresh message per frame). Both must raise the same errors
// and emit the same frames, byte for byte:
// - a buffer and writer made for this input (the comparison reproduces from
//   the input alone);
// - one buffer and writer that live across all inputs, beside a model that
//   lives as long, so that storage kept from earlier inputs is read into.
// Storage kept for reuse stays within what a normal ping needs.
#include "FuzzSupport.h"

#include "vhall/dgm_header.h"
#include "vhall/memstream.h"
#include "vhall/mrz.h"
#include "vhall/partition_assembler.h"
#include "vhall/ping_frame.h"
#include "vhall/ping_input_buffer.h"
#include "vhall/ping_record.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using fuzz::check;

using vhall2protobuf::mrz_ptr;

// The conversion as plainly as it can be written, nothing reused.
class model {
public:
    model() { assembler_.set_log([](const std::string&) {}); }

    // The frame of the ping this datagram completes, if any; raises what the
    // conversion raises.
    std::optional<std::string> process(const std::vector<char>& dgm)
    {
        morvik::imemstream in(dgm.data(), dgm.size());
        const vhall::dgm_header header = vhall::read_dgm_header(in);
        if (header.type != vhall::dgm_type_code("#MRZ"))
            return std::nullopt;
        if (!assembler_.add(in, header))
            return std::nullopt;
        const QByteArray& joined = assembler_.datagram();
        morvik::imemstream jin(joined.data(), joined.size());
        const vhall::dgm_header jh = vhall::read_dgm_header(jin);
        const mrz_ptr m = std::make_shared<const vhall::dgm_multibeam_range_depth>(vhall::read_mrz(jin, jh));

        if (m->common_part.num_rx_transducers < 2)
            return frame({m});
        // Waiting fans far from this one in counter or time lost their partner.
        using buffer = vhall2protobuf::vhall_input_buffer;
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      [&](const mrz_ptr& f) {
                                          const int distance = std::int16_t(std::uint16_t(
                                              m->common_part.ping_counter - f->common_part.ping_counter));
                                          const std::int64_t age = m->header.time_ns - f->header.time_ns;
                                          return distance > buffer::max_pending_distance ||
                                                 distance < -buffer::max_pending_distance ||
                                                 age > buffer::max_pending_age_ns || age < -buffer::max_pending_age_ns;
                                      }),
                       pending_.end());
        const std::uint8_t partner = m->common_part.fan_index == 0 ? 1 : 0;
        const auto p = std::find_if(pending_.begin(), pending_.end(), [&](const mrz_ptr& f) {
            return f->common_part.ping_counter == m->common_part.ping_counter && f->common_part.fan_index == partner;
        });
        if (p == pending_.end()) {
            if (pending_.size() >= vhall2protobuf::vhall_input_buffer::max_pending_fans)
                pending_.erase(pending_.begin());
            pending_.push_back(m);
            return std::nullopt;
        }
        const mrz_ptr other = *p;
        pending_.erase(p);
        return other->common_part.fan_index == 0 ? frame({other, m}) : frame({m, other});
    }

private:
    static std::string frame(const std::vector<mrz_ptr>& heads)
    {
        std::ostringstream out;
        vhall2protobuf::write_ping_frame(out, vhall2protobuf::make_ping_record(heads));
        return out.str();
    }

    vhall::partition_assembler assembler_;
    std::vector<mrz_ptr> pending_;
};

// The conversion as the datagram callback drives it.
struct converter {
    converter() { buffer.assembler().set_log([](const std::string&) {}); }

    std::optional<std::string> process(const std::vector<char>& dgm)
    {
        morvik::imemstream in(dgm.data(), dgm.size());
        const vhall::dgm_header header = vhall::read_dgm_header(in);
        const std::size_t body = std::min(dgm.size(), vhall::dgm_header_size);
        if (!buffer.process(dgm.data() + body, dgm.size() - body, header, out))
            return std::nullopt;
        return writer.write(out);
    }

    // What the conversion keeps for reuse stays within a normal ping's size
    // (or the size of what it holds right now).
    void check_kept() const
    {
        check(buffer.pending_fans().size() <= vhall2protobuf::vhall_input_buffer::max_pending_fans);
        check(out.beams.capacity() <= std::max(vhall2protobuf::max_kept_beams, out.beams.size()));
        if (const mrz_ptr& m = buffer.latest_mrz())
            check(m->soundings.capacity() <= std::max(vhall2protobuf::max_kept_soundings, m->soundings.size()));
    }

    vhall2protobuf::vhall_input_buffer buffer;
    vhall2protobuf::ping_frame_writer writer;
    vhall2protobuf::ping_record out;  // kept from ping to ping, as the callback does
};

// Feeds one datagram to both; they must agree.
void compare(converter& c, model& m, const std::vector<char>& dgm)
{
    std::optional<std::string> got, expected;
    bool got_error = false, expected_error = false;
    try {
        got = c.process(dgm);
    } catch (const std::runtime_error&) {
        got_error = true;
    }
    try {
        expected = m.process(dgm);
    } catch (const std::runtime_error&) {
        expected_error = true;
    }
    check(got_error == expected_error);
    check(got.has_value() == expected.has_value());
    if (got)
        check(*got == *expected);
    c.check_kept();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The unhandled-datagram lines of other types go nowhere.
    std::cout.rdbuf(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static converter long_lived;
    static model long_lived_model;
    converter fresh;
    model fresh_model;

    for (const std::vector<char>& dgm : fuzz::framedItems(data, size)) {
        compare(fresh, fresh_model, dgm);
        compare(long_lived, long_lived_model, dgm);
    }
    return 0;
}
