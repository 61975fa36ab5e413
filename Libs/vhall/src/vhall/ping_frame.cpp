#include "vhall/ping_frame.h"

#include <zq-ping-message.pb.h>
#include <google/protobuf/stubs/common.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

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

// Storage of frames let go of, for the next ones: a few, as many as are
// written while the server still holds the last ones.
struct ping_frame_writer::spare_frames {
    static constexpr std::size_t kMax = 8;
    std::mutex mutex;
    std::vector<std::unique_ptr<std::string>> frames;

    std::unique_ptr<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (frames.empty())
            return std::make_unique<std::string>();
        std::unique_ptr<std::string> frame = std::move(frames.back());
        frames.pop_back();
        return frame;
    }
    void give(std::unique_ptr<std::string> frame)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (frames.size() < kMax)
            frames.push_back(std::move(frame));
    }
};

ping_frame_writer::ping_frame_writer() : m_spares(std::make_shared<spare_frames>())
{
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

ping_frame_writer::~ping_frame_writer() = default;

namespace {

// The wire format of the message, written directly: what its generated
// serializer writes for the same values, byte for byte (fields in number
// order; a number field only when its bits are not all zero; the timestamp
// always, as fill_ping_message sets it).

constexpr std::uint8_t tag(int field, int wire_type)
{
    return static_cast<std::uint8_t>(field << 3 | wire_type);  // every field number is below 16
}
constexpr int kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5;

inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v)
{
    while (v >= 0x80) {
        *p++ = static_cast<std::uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(v);
    return p;
}

inline std::size_t varint_size(std::uint64_t v)
{
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

inline std::uint8_t* put_uint32(std::uint8_t* p, int field, std::uint32_t v)
{
    if (v == 0)
        return p;
    *p++ = tag(field, kVarint);
    return put_varint(p, v);
}

inline std::uint8_t* put_float(std::uint8_t* p, int field, float v)
{
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    if (bits == 0)
        return p;
    *p++ = tag(field, kFixed32);
    put_u32le(reinterpret_cast<char*>(p), bits);
    return p + 4;
}

inline std::uint8_t* put_double(std::uint8_t* p, int field, double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    if (bits == 0)
        return p;
    *p++ = tag(field, kFixed64);
    put_u32le(reinterpret_cast<char*>(p), static_cast<std::uint32_t>(bits));
    put_u32le(reinterpret_cast<char*>(p) + 4, static_cast<std::uint32_t>(bits >> 32));
    return p + 8;
}

// Most bytes a message can take besides its beams, and one beam with its tag
// and length (three small numbers and ten floats: its length is one byte).
constexpr std::size_t kMaxHead = (2 + 2 * 11) + 3 * 6 + 4 * 5 + 6 + 2 * 9 + 5;
constexpr std::size_t kMaxBeam = 2 + 3 * 3 + 10 * 5;
static_assert(kMaxBeam - 2 < 0x80, "a beam's length is one byte");

std::uint8_t* put_beam(std::uint8_t* p, const beam_record& b)
{
    *p++ = tag(13, kLength);
    std::uint8_t* length = p++;
    std::uint8_t* const start = p;
    p = put_uint32(p, 1, b.detection_type);
    p = put_uint32(p, 2, b.detection_method);
    p = put_uint32(p, 3, b.detection_class);
    p = put_float(p, 4, b.quality_factor);
    p = put_float(p, 5, b.reflectivity1_db);
    p = put_float(p, 6, b.reflectivity2_db);
    p = put_float(p, 7, b.beam_angle_re_rx);
    p = put_float(p, 8, b.two_way_travel_time_sec);
    p = put_float(p, 9, b.delta_latitude_deg);
    p = put_float(p, 10, b.delta_longitude_deg);
    p = put_float(p, 11, b.z_reRefPoint_m);
    p = put_float(p, 12, b.y_reRefPoint_m);
    p = put_float(p, 13, b.x_reRefPoint_m);
    *length = static_cast<std::uint8_t>(p - start);
    return p;
}

// The message into `out`, which holds at least kMaxHead + kMaxBeam per beam; its end.
std::uint8_t* put_message(std::uint8_t* p, const ping_record& record)
{
    // int64 seconds and int32 nanos; a negative value takes ten bytes.
    const std::int64_t seconds = record.time_ns / 1000000000;
    const std::int32_t nanos = static_cast<std::int32_t>(record.time_ns % 1000000000);
    const std::uint64_t s = static_cast<std::uint64_t>(seconds);
    const std::uint64_t n = static_cast<std::uint64_t>(static_cast<std::int64_t>(nanos));
    const std::size_t timestamp = (s != 0 ? 1 + varint_size(s) : 0) + (n != 0 ? 1 + varint_size(n) : 0);
    *p++ = tag(1, kLength);
    p = put_varint(p, timestamp);
    if (s != 0) {
        *p++ = tag(1, kVarint);
        p = put_varint(p, s);
    }
    if (n != 0) {
        *p++ = tag(2, kVarint);
        p = put_varint(p, n);
    }
    p = put_uint32(p, 2, record.ping_cnt);
    p = put_uint32(p, 3, record.num_beams);
    p = put_uint32(p, 4, record.num_head);
    p = put_float(p, 5, record.heading_vessel_deg);
    p = put_float(p, 6, record.sound_speed_at_txdepth_m_per_sec);
    p = put_float(p, 7, record.tx_transducer_depth_m);
    p = put_float(p, 8, record.z_water_level_ref_point_m);
    p = put_uint32(p, 9, record.lat_long_info);
    p = put_double(p, 10, record.latitude_deg);
    p = put_double(p, 11, record.longitude_deg);
    p = put_float(p, 12, record.ellipsoid_height_ref_point_m);
    for (const beam_record& b : record.beams)
        p = put_beam(p, b);
    return p;
}

// The frame of `record` into `frame`, whatever it held: sized to the bound
// (only bytes beyond its old size are cleared), encoded, cut to its length.
void encode_frame(const ping_record& record, std::string& frame)
{
    const std::size_t bound = 4 + kMaxHead + kMaxBeam * record.beams.size();
    if (bound - 4 > UINT32_MAX)
        throw std::length_error("ping_frame_writer::write(): ping message too large for one frame");
    frame.resize(bound);
    auto* const begin = reinterpret_cast<std::uint8_t*>(&frame[0]);
    const std::uint8_t* const end = put_message(begin + 4, record);
    const std::size_t n = static_cast<std::size_t>(end - begin) - 4;
    put_u32le(&frame[0], static_cast<std::uint32_t>(n));
    frame.resize(4 + n);
}

}  // namespace

std::string ping_frame_writer::write(const ping_record& record)
{
    // A string of its own for each frame: the server takes it as it is.
    std::string frame;
    encode_frame(record, frame);
    return frame;
}

std::shared_ptr<const std::string> ping_frame_writer::write_shared(const ping_record& record)
{
    std::unique_ptr<std::string> frame = m_spares->take();
    encode_frame(record, *frame);
    std::shared_ptr<spare_frames> spares = m_spares;
    return std::shared_ptr<const std::string>(frame.release(), [spares](const std::string* done) {
        std::unique_ptr<std::string> own(const_cast<std::string*>(done));
        try {
            spares->give(std::move(own));
        } catch (...) {
            // no room for it: it goes
        }
    });
}

}  // namespace vhall2protobuf
