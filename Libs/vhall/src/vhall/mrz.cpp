#include "vhall/mrz.h"

#include "vhall/le_bytes.h"
#include "vhall/memstream.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace vhall {

namespace {

constexpr float kPiF = 3.1415927f;
constexpr double kPi = 3.14159265358979323846;

// Degrees on the wire to radians, single precision, multiplied first.
inline float angle(const unsigned char* p)
{
    return le::f32(p) * kPiF / 180.0f;
}

// Seconds on the wire to nanoseconds: value * 1e9 in single precision,
// truncated toward zero. A value outside the int64 range (or NaN) gives
// INT64_MIN, as the hardware conversion does.
inline std::int64_t to_ns(float v)
{
    if (!(v >= -9223372036854775808.0f && v < 9223372036854775808.0f))
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}
inline std::int64_t duration(const unsigned char* p)
{
    return to_ns(le::f32(p) * 1000000000.0f);
}

inline double radians(const unsigned char* p)
{
    return le::f64(p) * kPi / 180.0;
}

common_part decode_common_part(const unsigned char* p)
{
    common_part c;
    c.length = le::u16(p);
    c.ping_counter = le::u16(p + 2);
    c.fans_per_ping = p[4];
    c.fan_index = p[5];
    c.swaths_per_ping = p[6];
    c.swath_position = p[7];
    c.tx_transducer_index = p[8];
    c.rx_transducer_index = p[9];
    c.num_rx_transducers = p[10];
    c.algorithm_type = p[11];
    return c;
}

ping_info decode_ping_info(const unsigned char* p)
{
    ping_info i;
    i.ping_rate_hz = le::f32(p + 4);
    i.beam_spacing = p[8];
    i.depth_mode = p[9];
    i.depth_submode = p[10];
    i.distance_between_swaths = p[11];
    i.detection_mode = p[12];
    i.pulse_form = p[13];
    i.frequency_mode_hz = le::f32(p + 16);
    i.frequency_range_low_hz = le::f32(p + 20);
    i.frequency_range_high_hz = le::f32(p + 24);
    i.max_total_tx_pulse_length = duration(p + 28);
    i.max_effective_tx_pulse_length = duration(p + 32);
    i.max_effective_tx_bandwidth_hz = le::f32(p + 36);
    i.absorption_coefficient = le::f32(p + 40);
    i.port_sector_edge = angle(p + 44);
    i.starboard_sector_edge = angle(p + 48);
    i.port_mean_coverage_angle = angle(p + 52);
    i.starboard_mean_coverage_angle = angle(p + 56);
    i.port_mean_coverage_m = static_cast<float>(le::i16(p + 60));
    i.starboard_mean_coverage_m = static_cast<float>(le::i16(p + 62));
    i.mode_and_stabilisation = p[64];
    i.runtime_filter_1 = p[65];
    i.runtime_filter_2 = le::u16(p + 66);
    i.pipe_tracking_status = le::u32(p + 68);
    i.tx_array_size_used = angle(p + 72);
    i.rx_array_size_used = angle(p + 76);
    i.transmit_power_db = le::f32(p + 80);
    i.sl_ramp_up_time_remaining = le::u16(p + 84);
    i.yaw_angle = angle(p + 88);
    i.tx_sector_count = le::u16(p + 92);
    i.tx_sector_length = le::u16(p + 94);
    i.heading_vessel = angle(p + 96);
    i.sound_speed_at_tx_depth = le::f32(p + 100);
    i.tx_transducer_depth = le::f32(p + 104);
    i.z_water_level_re_ref_point = le::f32(p + 108);
    i.x_offset = le::f32(p + 112);
    i.y_offset = le::f32(p + 116);
    i.lat_long_info = p[120];
    i.position_sensor_status = p[121];
    i.attitude_sensor_status = p[122];
    i.latitude = radians(p + 124);
    i.longitude = radians(p + 132);
    i.ellipsoid_height_re_ref_point = le::f32(p + 140);
    i.backscatter_correction_offset_db = le::f32(p + 144);
    i.lamberts_law_applied = p[148];
    i.ice_window = p[149];
    i.active_modes = le::u16(p + 150);
    return i;
}

tx_sector decode_tx_sector(const unsigned char* p, bool extended)
{
    tx_sector t;
    t.tx_sector_number = p[0];
    t.tx_array_number = p[1];
    t.tx_subarray = p[2];
    t.sector_transmit_delay = duration(p + 4);
    t.tilt_angle_re_tx = angle(p + 8);
    t.tx_nominal_source_level_db = le::f32(p + 12);
    t.tx_focus_range_m = le::f32(p + 16);
    t.centre_frequency_hz = le::f32(p + 20);
    t.signal_bandwidth_hz = le::f32(p + 24);
    t.total_signal_length = duration(p + 28);
    t.pulse_shading = p[32];
    t.signal_waveform = p[33];
    if (extended) {
        t.high_voltage_level_db = le::f32(p + 36);
        t.sector_tracking_correction_db = le::f32(p + 40);
        t.effective_signal_length = duration(p + 44);
    }
    return t;
}

// rx_info fields; the part length is returned separately (it is not kept).
rx_info decode_rx_info(const unsigned char* p)
{
    rx_info r;
    r.num_soundings = le::u16(p + 2);
    r.num_valid_soundings = le::u16(p + 4);
    r.sounding_length = le::u16(p + 6);
    r.wc_sample_rate = le::f32(p + 8);
    r.seabed_image_sample_rate = le::f32(p + 12);
    r.backscatter_normal_db = le::f32(p + 16);
    r.backscatter_oblique_db = le::f32(p + 20);
    r.extra_detection_alarm_flag = le::u16(p + 24);
    r.num_extra_detections = le::u16(p + 26);
    r.num_extra_detection_classes = le::u16(p + 28);
    r.extra_detection_class_length = le::u16(p + 30);
    return r;
}

inline std::uint32_t decode_extra_detection_class(const unsigned char* p)
{
    return static_cast<std::uint32_t>(le::u16(p)) | (static_cast<std::uint32_t>(p[3]) << 16);
}

void decode_sounding(const unsigned char* p, sounding& s)
{
    // The 9 angles and 4 durations converted together, so that the compiler
    // can use vector multiplies and divides (same IEEE operations, same results).
    s.sounding_index = le::u16(p);
    s.tx_sector_number = p[2];
    s.detection_type = p[3];
    s.detection_method = p[4];
    s.rejection_info_1 = p[5];
    s.rejection_info_2 = p[6];
    s.post_processing_info = p[7];
    s.detection_class = p[8];
    s.detection_confidence_level = p[9];
    s.range_factor = le::f32(p + 12);
    s.quality_factor = le::f32(p + 16);
    s.detection_uncertainty_vertical_m = le::f32(p + 20);
    s.detection_uncertainty_horizontal_m = le::f32(p + 24);
    s.detection_window_length = duration(p + 28);
    s.echo_length = duration(p + 32);
    s.wc_beam_number = le::u16(p + 36);
    s.wc_range_samples = le::u16(p + 38);
    s.wc_nominal_beam_angle_across = angle(p + 40);
    s.mean_absorption_coefficient = le::f32(p + 44);
    s.reflectivity1_db = le::f32(p + 48);
    s.reflectivity2_db = le::f32(p + 52);
    s.receiver_sensitivity_applied_db = le::f32(p + 56);
    s.source_level_applied_db = le::f32(p + 60);
    s.backscatter_calibration_db = le::f32(p + 64);
    s.tvg_db = le::f32(p + 68);
    s.beam_angle_re_rx = angle(p + 72);
    s.beam_angle_correction = angle(p + 76);
    s.two_way_travel_time = duration(p + 80);
    s.two_way_travel_time_correction = duration(p + 84);
    s.delta_latitude = angle(p + 88);
    s.delta_longitude = angle(p + 92);
    s.z_re_ref_point_m = le::f32(p + 96);
    s.y_re_ref_point_m = le::f32(p + 100);
    s.x_re_ref_point_m = le::f32(p + 104);
    s.beam_incidence_angle_adjusted = angle(p + 108);
    s.realtime_clean_info = le::u16(p + 112);
    s.si_start_range_samples = le::u16(p + 114);
    s.si_centre_sample = le::u16(p + 116);
    s.si_num_samples = le::u16(p + 118);
}

// Seabed-image samples: each int16 as float(sample * 0.1). float(v) / 10 in
// single precision gives the same float for every int16 v (checked over all
// 65536 values in the tests) and vectorises well; the hot loop is cloned for
// wider vector units where the compiler supports it.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void convert_samples(const unsigned char* in, float* out, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(le::i16(in + 2 * i)) / 10.0f;
}

// Offsets (from the datagram's first byte) of the parts of one "#MRZ".
struct mrz_layout {
    std::uint64_t ping_info = 0;
    std::uint64_t tx_sectors = 0;
    std::uint64_t rx_info = 0;
    std::uint64_t classes = 0;
    std::uint64_t soundings = 0;
    std::uint64_t samples = 0;
    std::uint64_t num_samples = 0;
};

// Walks the parts of a datagram of `length` bytes whose bytes from offset 20
// on are at `body` (the header itself is not read). Every part, record and
// the samples must end by length - 4. Returns null or the reason.
const char* walk_mrz(const unsigned char* body, std::uint64_t length, std::int32_t version, mrz_layout& out)
{
    if (length < 24)
        return "length below 24";
    const std::uint64_t end = length - 4; // the trailing length starts here
    auto at = [body](std::uint64_t offset) { return body + (offset - dgm_header_size); };

    if (24 > end)
        return "partition beyond the datagram";
    if (24 + mrz_common_part_read > end)
        return "common part beyond the datagram";
    const std::uint64_t c = le::u16(at(24));
    out.ping_info = 24 + (c != 0 ? c : mrz_common_part_read);

    if (out.ping_info + mrz_ping_info_read > end)
        return "ping info beyond the datagram";
    const unsigned char* pi = at(out.ping_info);
    const std::uint64_t tx_count = le::u16(pi + 92);
    const std::uint64_t tx_stride = le::u16(pi + 94);
    out.tx_sectors = out.ping_info + le::u16(pi);
    const std::uint64_t tx_read = version >= 1 ? mrz_tx_sector_read_v1 : mrz_tx_sector_read_v0;
    if (tx_count > 0 && out.tx_sectors + (tx_count - 1) * tx_stride + tx_read > end)
        return "tx sectors beyond the datagram";
    out.rx_info = out.tx_sectors + tx_count * tx_stride;

    if (out.rx_info + mrz_rx_info_read > end)
        return "rx info beyond the datagram";
    const unsigned char* ri = at(out.rx_info);
    const std::uint64_t num_soundings = le::u16(ri + 2);
    const std::uint64_t sounding_stride = le::u16(ri + 6);
    const std::uint64_t num_extra = le::u16(ri + 26);
    const std::uint64_t class_count = le::u16(ri + 28);
    const std::uint64_t class_stride = le::u16(ri + 30);
    out.classes = out.rx_info + le::u16(ri);
    if (class_count > 0 && out.classes + (class_count - 1) * class_stride + mrz_extra_detection_class_read > end)
        return "extra detection classes beyond the datagram";
    out.soundings = out.classes + class_count * class_stride;

    const std::uint64_t records = num_soundings + num_extra;
    if (records > 0 && out.soundings + (records - 1) * sounding_stride + mrz_sounding_read > end)
        return "soundings beyond the datagram";
    out.samples = out.soundings + records * sounding_stride;
    if (out.samples > end)
        return "soundings beyond the datagram";

    std::uint64_t total = 0;
    const unsigned char* s = at(out.soundings);
    for (std::uint64_t i = 0; i < records; ++i, s += sounding_stride)
        total += le::u16(s + 118);
    if (total > (end - out.samples) / 2)
        return "seabed image samples beyond the datagram";
    out.num_samples = total;
    return nullptr;
}

// Reads `n` bytes from the stream position into a zeroed buffer; a short
// stream leaves the rest zero.
template <std::size_t N>
void read_fixed(std::istream& in, unsigned char (&buffer)[N])
{
    std::memset(buffer, 0, N);
    in.read(reinterpret_cast<char*>(buffer), N);
}

void seek_to(std::istream& in, std::istream::pos_type start, std::uint64_t offset)
{
    if (start == std::istream::pos_type(-1))
        return;
    in.clear(in.rdstate() & ~std::ios_base::eofbit);
    in.seekg(start + std::istream::off_type(offset));
}

} // namespace

common_part read_common_part(std::istream& in)
{
    const auto start = in.tellg();
    unsigned char b[mrz_common_part_read];
    read_fixed(in, b);
    common_part c = decode_common_part(b);
    if (c.length != 0 && in)
        seek_to(in, start, c.length);
    return c;
}

ping_info read_ping_info(std::istream& in)
{
    const auto start = in.tellg();
    unsigned char b[mrz_ping_info_read];
    read_fixed(in, b);
    const ping_info i = decode_ping_info(b);
    if (in)
        seek_to(in, start, le::u16(b));
    return i;
}

tx_sector read_tx_sector(std::istream& in, std::int32_t version)
{
    unsigned char b[mrz_tx_sector_read_v1];
    std::memset(b, 0, sizeof b);
    in.read(reinterpret_cast<char*>(b), version >= 1 ? mrz_tx_sector_read_v1 : mrz_tx_sector_read_v0);
    return decode_tx_sector(b, version >= 1);
}

sounding read_sounding(std::istream& in)
{
    unsigned char b[mrz_sounding_read];
    read_fixed(in, b);
    sounding s;
    decode_sounding(b, s);
    return s;
}

const char* check_mrz(const char* data, std::size_t size)
{
    if (!data || size < 4)
        return "datagram shorter than its length field";
    const std::uint64_t length = le::u32(data);
    if (length < 24)
        return "length below 24";
    if (length != size)
        return "length differs from the bytes held";
    mrz_layout layout;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    return walk_mrz(bytes + dgm_header_size, length, static_cast<std::int32_t>(bytes[8]), layout);
}

dgm_multibeam_range_depth read_mrz(std::istream& in, const dgm_header& header)
{
    // The rest of the datagram as a byte range: in place for a memory stream,
    // else read into a local copy.
    const unsigned char* body = nullptr;
    std::uint64_t held = 0;
    std::vector<char> copy;
    std::istream::pos_type start(-1);
    morvik::imembuf* membuf = dynamic_cast<morvik::imembuf*>(in.rdbuf());
    if (membuf) {
        if (in.good() || in.eof()) {
            body = reinterpret_cast<const unsigned char*>(membuf->position());
            held = static_cast<std::uint64_t>(membuf->range_end() - membuf->position());
        }
    } else if (in) {
        start = in.tellg();
        if (start != std::istream::pos_type(-1)) {
            in.seekg(0, std::ios_base::end);
            const auto stop = in.tellg();
            in.seekg(start);
            if (stop != std::istream::pos_type(-1) && stop >= start)
                held = static_cast<std::uint64_t>(stop - start);
        }
    }
    // Refuses the datagram, leaving the stream where it was.
    auto refuse = [&](const std::string& reason) {
        if (start != std::istream::pos_type(-1)) {
            in.clear();
            in.seekg(start);
        }
        throw std::runtime_error("Invalid multibeam datagram: " + reason);
    };

    if (header.length < 24)
        refuse("length below 24");
    if (held != header.length - dgm_header_size)
        refuse("length " + std::to_string(header.length) + " differs from the " +
               std::to_string(held + dgm_header_size) + " bytes held");
    if (!membuf) {
        copy.resize(held);
        in.read(copy.data(), static_cast<std::streamsize>(held));
        if (static_cast<std::uint64_t>(in.gcount()) != held)
            refuse("read failed");
        body = reinterpret_cast<const unsigned char*>(copy.data());
    }

    const std::int32_t version = static_cast<std::int32_t>(header.version);
    mrz_layout layout;
    if (const char* reason = walk_mrz(body, header.length, version, layout))
        refuse(reason);

    auto at = [body](std::uint64_t offset) { return body + (offset - dgm_header_size); };

    dgm_multibeam_range_depth mrz;
    mrz.header = header;
    mrz.partition.num_partitions = le::u16(body);
    mrz.partition.partition_index = le::u16(body + 2);
    mrz.common_part = decode_common_part(at(24));
    const unsigned char* pi = at(layout.ping_info);
    mrz.ping_info = decode_ping_info(pi);

    const bool extended = version >= 1;
    const std::uint64_t tx_stride = mrz.ping_info.tx_sector_length;
    mrz.tx_sectors.reserve(mrz.ping_info.tx_sector_count);
    const unsigned char* p = at(layout.tx_sectors);
    for (std::uint64_t i = 0; i < mrz.ping_info.tx_sector_count; ++i, p += tx_stride)
        mrz.tx_sectors.push_back(decode_tx_sector(p, extended));

    mrz.rx_info = decode_rx_info(at(layout.rx_info));
    const rx_info& rx = mrz.rx_info;

    mrz.extra_detection_classes.reserve(rx.num_extra_detection_classes);
    p = at(layout.classes);
    for (std::uint64_t i = 0; i < rx.num_extra_detection_classes; ++i, p += rx.extra_detection_class_length)
        mrz.extra_detection_classes.push_back(decode_extra_detection_class(p));

    const std::uint64_t records = rx.num_soundings + rx.num_extra_detections;
    mrz.soundings.resize(records);
    p = at(layout.soundings);
    for (std::uint64_t i = 0; i < records; ++i, p += rx.sounding_length)
        decode_sounding(p, mrz.soundings[i]);

    mrz.seabed_image_samples.resize(layout.num_samples);
    convert_samples(at(layout.samples), mrz.seabed_image_samples.data(), layout.num_samples);

    // Leave the stream after the trailing length (its value is not compared).
    if (membuf)
        membuf->set_position(reinterpret_cast<const char*>(body) + held);
    return mrz;
}

} // namespace vhall
