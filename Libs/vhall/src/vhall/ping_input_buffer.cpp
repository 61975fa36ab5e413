#include "vhall/ping_input_buffer.h"

#include "vhall/memstream.h"
#include "vhall/ping_dispatcher.h"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <iostream>

namespace vhall2protobuf {

namespace {

bool oversized(const vhall::dgm_multibeam_range_depth& r)
{
    return r.soundings.capacity() > max_kept_soundings || r.seabed_image_samples.capacity() > max_kept_samples ||
           r.tx_sectors.capacity() > max_kept_records_other ||
           r.extra_detection_classes.capacity() > max_kept_records_other;
}

}  // namespace

bool vhall_input_buffer::process(const char* body, std::size_t size, const vhall::dgm_header& header,
                                 ping_record& out)
{
    release_on_exit release{*this};

    morvik::imemstream in(body, size);

    dgm_dispatcher dispatcher;
    dispatcher.set_default_handler([](const vhall::dgm_header& h) {
        std::cout << h.type.str() << " " << "Unhandled datagram" << " " << format_byte_count(static_cast<double>(h.length), 0)
                  << std::endl;
        return false;
    });
    dispatcher.set_handler(vhall::dgm_type_code("#MRZ"),
                           [this, &in](const vhall::dgm_header& h) { return handle_mrz(in, h); });

    if (!dispatcher.dispatch(header))
        return false;
    return complete_ping(out);
}

bool vhall_input_buffer::process_joined(const char* datagram, std::size_t size, ping_record& out)
{
    release_on_exit release{*this};

    if (datagram == nullptr || size < vhall::dgm_header_size || std::memcmp(datagram + 4, "#MRZ", 4) != 0)
        return false;
    parse_joined(datagram, size);
    return complete_ping(out);
}

bool vhall_input_buffer::complete_ping(ping_record& out)
{
    const mrz_ptr& m = latest_mrz_;
    dual_head_ = m->common_part.num_rx_transducers >= 2;
    if (!dual_head_)
        return make_ping(m, nullptr, out);
    return pair_fans(out);
}

bool vhall_input_buffer::handle_mrz(std::istream& in, const vhall::dgm_header& header)
{
    if (!assembler_.add(in, header))
        return false;

    const QByteArray& joined = assembler_.datagram();
    parse_joined(joined.data(), static_cast<std::size_t>(joined.size()));
    return true;
}

void vhall_input_buffer::parse_joined(const char* datagram, std::size_t size)
{
    morvik::imemstream dgm(datagram, size);
    const vhall::dgm_header joined_header = vhall::read_dgm_header(dgm);
    // Parsed into a record nobody holds any more, reusing its storage; a
    // refused datagram leaves that record and latest_mrz_ as they were.
    std::shared_ptr<vhall::dgm_multibeam_range_depth> record = free_record();
    // A ping record holds no seabed-image samples: they are not converted.
    vhall::read_mrz(dgm, joined_header, *record, false);
    latest_mrz_ = std::move(record);
}

std::shared_ptr<vhall::dgm_multibeam_range_depth> vhall_input_buffer::free_record()
{
    // Single-threaded use: a count of 1 means only this list holds the record.
    // One grown by an unusually large ping is not parsed into again:
    // process() lets it go before it returns.
    for (const auto& r : kept_records_)
        if (r.use_count() == 1 && !oversized(*r))
            return r;
    auto r = std::make_shared<vhall::dgm_multibeam_range_depth>();
    if (kept_records_.size() < max_kept_records)
        kept_records_.push_back(r);
    return r;
}

void vhall_input_buffer::release_oversized()
{
    // Single-threaded use: a count of 1 means only this list holds the record.
    kept_records_.erase(std::remove_if(kept_records_.begin(), kept_records_.end(),
                                       [](const auto& r) { return r.use_count() == 1 && oversized(*r); }),
                        kept_records_.end());
    if (scratch_.beams.capacity() > max_kept_beams)
        std::vector<beam_record>().swap(scratch_.beams);
}

void vhall_input_buffer::drop_stale_fans(const vhall::dgm_multibeam_range_depth& current)
{
    const std::uint16_t counter = current.common_part.ping_counter;
    const std::int64_t time_ns = current.header.time_ns;
    const auto stale = [&](const tagFanInfo& f) {
        const vhall::dgm_multibeam_range_depth& p = *f.mrz;
        if (vhall::fans_may_pair(counter, time_ns, p.common_part.ping_counter, p.header.time_ns))
            return false;
        LOG4CPLUS_WARN(log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("PAVR")),
                       "vhall_input_buffer::process - WARNING : Dropped fan "
                           << int(p.common_part.fan_index) << " of ping " << p.common_part.ping_counter
                           << ": its partner did not arrive");
        return true;
    };
    pending_fans_.erase(std::remove_if(pending_fans_.begin(), pending_fans_.end(), stale), pending_fans_.end());
}

bool vhall_input_buffer::pair_fans(ping_record& out)
{
    const mrz_ptr m = latest_mrz_;
    drop_stale_fans(*m);
    const std::uint16_t counter = m->common_part.ping_counter;
    const std::uint8_t partner_index = m->common_part.fan_index == 0 ? 1 : 0;

    auto p = pending_fans_.begin();
    for (; p != pending_fans_.end(); ++p) {
        const vhall::common_part& c = p->mrz->common_part;
        if (c.ping_counter == counter && c.fan_index == partner_index)
            break;
    }

    if (p == pending_fans_.end()) {
        // No partner yet: wait. When the list is full the oldest fan gives
        // way, so that a fan left over from a lost ping cannot pair with a
        // current one once the ping counter has wrapped.
        if (pending_fans_.size() >= max_pending_fans)
            pending_fans_.erase(pending_fans_.begin());
        pending_fans_.emplace_back(m);
        return false;
    }

    mrz_ptr partner = std::move(p->mrz);
    pending_fans_.erase(p);
    // Whichever head arrived first, the head with fan index 0 leads the ping.
    if (partner->common_part.fan_index == 0) {
        fan0_.mrz = std::move(partner);
        fan1_.mrz = m;
    } else {
        fan0_.mrz = m;
        fan1_.mrz = std::move(partner);
    }
    return make_ping(fan0_.mrz, &fan1_.mrz, out);
}

bool vhall_input_buffer::make_ping(const mrz_ptr& first, const mrz_ptr* second, ping_record& out)
{
    try {
        const vhall::dgm_multibeam_range_depth* heads[2] = {first.get(), second ? second->get() : nullptr};
        make_ping_record(heads, second ? 2 : 1, scratch_);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("PAVR")),
                        "vhall_input_buffer::process(): ERROR::exception: " << e.what());
        return false;
    } catch (...) {
        LOG4CPLUS_ERROR(log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("PAVR")),
                        "vhall_input_buffer::process(): ERROR::exception: Unknown exception");
        return false;
    }
    std::swap(out, scratch_);
    return true;
}

}  // namespace vhall2protobuf
