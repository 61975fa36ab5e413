#include "vhall/ping_frame.h"

#include <zq-ping-message.pb.h>
#include <google/protobuf/stubs/common.h>

#include <cstdint>
#include <stdexcept>

namespace vhall2protobuf {

namespace pb = ZqPingMessage::Serialization;

namespace {

void put_u32le(char* p, std::uint32_t v)
{
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>((v >> 8) & 0xff);
    p[2] = static_cast<char>((v >> 16) & 0xff);
    p[3] = static_cast<char>((v >> 24) & 0xff);
}

}  // namespace

void fill_ping_message(const ping_record& record, pb::Zq_ping_message& msg)
{
    auto* ts = msg.mutable_timestamp();  // always present, even for time 0
    ts->set_seconds(record.time_ns / 1000000000);
    ts->set_nanos(static_cast<std::int32_t>(record.time_ns % 1000000000));
    msg.set_ping_cnt(record.ping_cnt);
    msg.set_num_beams(record.num_beams);
    msg.set_num_head(record.num_head);
    msg.set_heading_vessel_deg(record.heading_vessel_deg);
    msg.set_sound_speed_at_txdepth_m_per_sec(record.sound_speed_at_txdepth_m_per_sec);
    msg.set_tx_transducer_depth_m(record.tx_transducer_depth_m);
    msg.set_z_water_level_ref_point_m(record.z_water_level_ref_point_m);
    msg.set_lat_long_info(record.lat_long_info);
    msg.set_latitude_deg(record.latitude_deg);
    msg.set_longitude_deg(record.longitude_deg);
    msg.set_ellipsoid_height_ref_point_m(record.ellipsoid_height_ref_point_m);

    // The beam objects of the previous ping are reused: every field of each
    // one is overwritten, and those left over are cleared and kept.
    auto* beams = msg.mutable_zq_beam_data();
    const int n = static_cast<int>(record.beams.size());
    while (beams->size() > n)
        beams->RemoveLast();
    beams->Reserve(n);
    for (int i = 0; i < n; ++i) {
        const beam_record& b = record.beams[static_cast<std::size_t>(i)];
        pb::Zq_beam_data* d = i < beams->size() ? beams->Mutable(i) : beams->Add();
        d->set_detection_type(b.detection_type);
        d->set_detection_method(b.detection_method);
        d->set_detection_class(b.detection_class);
        d->set_quality_factor(b.quality_factor);
        d->set_reflectivity1_db(b.reflectivity1_db);
        d->set_reflectivity2_db(b.reflectivity2_db);
        d->set_beam_angle_re_rx(b.beam_angle_re_rx);
        d->set_two_way_travel_time_sec(b.two_way_travel_time_sec);
        d->set_delta_latitude_deg(b.delta_latitude_deg);
        d->set_delta_longitude_deg(b.delta_longitude_deg);
        d->set_z_rerefpoint_m(b.z_reRefPoint_m);
        d->set_y_rerefpoint_m(b.y_reRefPoint_m);
        d->set_x_rerefpoint_m(b.x_reRefPoint_m);
    }
}

void write_ping_frame(std::ostream& out, const ping_record& record)
{
    const auto p = out.tellp();
    out.write("\0\0\0\0", 4);
    GOOGLE_PROTOBUF_VERIFY_VERSION;

    pb::Zq_ping_message msg;
    fill_ping_message(record, msg);
    if (!msg.SerializeToOstream(&out))
        throw std::runtime_error("write_ping_frame(): failed to serialize the ping message");

    const auto q = out.tellp();
    char count[4];
    put_u32le(count, static_cast<std::uint32_t>(q - p - 4));
    out.seekp(p);
    out.write(count, 4);
    out.seekp(q);
}

ping_frame_writer::ping_frame_writer() : msg_(std::make_unique<pb::Zq_ping_message>())
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

ping_frame_writer::~ping_frame_writer() = default;

const std::string& ping_frame_writer::write(const ping_record& record)
{
    // The beam objects of the message are kept for the next ping (cleared,
    // not freed), the frame's storage too: neither is kept beyond what a
    // normal ping needs.
    if (msg_->zq_beam_data_size() > static_cast<int>(max_kept_beams))
        msg_ = std::make_unique<pb::Zq_ping_message>();
    fill_ping_message(record, *msg_);
    const std::size_t n = msg_->ByteSizeLong();
    if (n > UINT32_MAX)
        throw std::length_error("ping_frame_writer::write(): ping message too large for one frame");
    if (frame_.capacity() > max_kept_frame_bytes && 4 + n <= max_kept_frame_bytes)
        std::string().swap(frame_);
    frame_.resize(4 + n);
    put_u32le(&frame_[0], static_cast<std::uint32_t>(n));
    msg_->SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(&frame_[4]));
    if (record.beams.size() > max_kept_beams)
        msg_ = std::make_unique<pb::Zq_ping_message>();
    return frame_;
}

}  // namespace vhall2protobuf
