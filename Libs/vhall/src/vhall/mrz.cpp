#include "vhall/mrz.h"

#include "vhall/le_bytes.h"
#include "vhall/memstream.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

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

// Every field of a sounding but its six angles.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// On a little-endian host the runs of fields that are stored as read and lie
// in memory as on the wire are copied as blocks (the checks below keep the
// two layouts in step); the durations are converted one by one.
#define VHALL_SAME_RUN(first, field, wire_first, wire_field)                                           \
    static_assert(offsetof(sounding, field) - offsetof(sounding, first) == (wire_field) - (wire_first), \
                  "sounding layout differs from the wire in a copied run")
VHALL_SAME_RUN(sounding_index, tx_sector_number, 0, 2);
VHALL_SAME_RUN(sounding_index, detection_confidence_level, 0, 9);
VHALL_SAME_RUN(sounding_index, range_factor, 0, 12);
VHALL_SAME_RUN(sounding_index, detection_uncertainty_horizontal_m, 0, 24);
VHALL_SAME_RUN(wc_beam_number, wc_range_samples, 36, 38);
VHALL_SAME_RUN(mean_absorption_coefficient, reflectivity1_db, 44, 48);
VHALL_SAME_RUN(mean_absorption_coefficient, receiver_sensitivity_applied_db, 44, 56);
VHALL_SAME_RUN(mean_absorption_coefficient, source_level_applied_db, 44, 60);
VHALL_SAME_RUN(mean_absorption_coefficient, backscatter_calibration_db, 44, 64);
VHALL_SAME_RUN(mean_absorption_coefficient, tvg_db, 44, 68);
VHALL_SAME_RUN(z_re_ref_point_m, y_re_ref_point_m, 96, 100);
VHALL_SAME_RUN(z_re_ref_point_m, x_re_ref_point_m, 96, 104);
VHALL_SAME_RUN(realtime_clean_info, si_start_range_samples, 112, 114);
VHALL_SAME_RUN(realtime_clean_info, si_centre_sample, 112, 116);
VHALL_SAME_RUN(realtime_clean_info, si_num_samples, 112, 118);
#undef VHALL_SAME_RUN
static_assert(std::is_trivially_copyable<sounding>::value && std::is_standard_layout<sounding>::value,
              "sounding is filled by byte copies");

inline void copy_run(sounding& s, std::size_t offset, const unsigned char* from, std::size_t n)
{
    std::memcpy(reinterpret_cast<unsigned char*>(&s) + offset, from, n);
}

inline void decode_sounding_plain(const unsigned char* p, sounding& s)
{
    copy_run(s, offsetof(sounding, sounding_index), p, 28);                  // index .. uncertainties
    s.detection_window_length = duration(p + 28);
    s.echo_length = duration(p + 32);
    copy_run(s, offsetof(sounding, wc_beam_number), p + 36, 4);              // wc beam, wc range samples
    copy_run(s, offsetof(sounding, mean_absorption_coefficient), p + 44, 28); // absorption .. tvg
    s.two_way_travel_time = duration(p + 80);
    s.two_way_travel_time_correction = duration(p + 84);
    copy_run(s, offsetof(sounding, z_re_ref_point_m), p + 96, 12);           // z, y, x
    copy_run(s, offsetof(sounding, realtime_clean_info), p + 112, 8);        // clean info .. si samples
}
#else
inline void decode_sounding_plain(const unsigned char* p, sounding& s)
{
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
    s.mean_absorption_coefficient = le::f32(p + 44);
    s.reflectivity1_db = le::f32(p + 48);
    s.reflectivity2_db = le::f32(p + 52);
    s.receiver_sensitivity_applied_db = le::f32(p + 56);
    s.source_level_applied_db = le::f32(p + 60);
    s.backscatter_calibration_db = le::f32(p + 64);
    s.tvg_db = le::f32(p + 68);
    s.two_way_travel_time = duration(p + 80);
    s.two_way_travel_time_correction = duration(p + 84);
    s.z_re_ref_point_m = le::f32(p + 96);
    s.y_re_ref_point_m = le::f32(p + 100);
    s.x_re_ref_point_m = le::f32(p + 104);
    s.realtime_clean_info = le::u16(p + 112);
    s.si_start_range_samples = le::u16(p + 114);
    s.si_centre_sample = le::u16(p + 116);
    s.si_num_samples = le::u16(p + 118);
}
#endif

void decode_sounding(const unsigned char* p, sounding& s)
{
    decode_sounding_plain(p, s);
    s.wc_nominal_beam_angle_across = angle(p + 40);
    s.beam_angle_re_rx = angle(p + 72);
    s.beam_angle_correction = angle(p + 76);
    s.delta_latitude = angle(p + 88);
    s.delta_longitude = angle(p + 92);
    s.beam_incidence_angle_adjusted = angle(p + 108);
}

// Decodes `count` soundings, the first at `p`, one every `stride` bytes. The
// six angles of each run of four soundings are converted as vectors of four:
// a scalar divide per angle is most of the decoding, a vector divide does
// four at the cost of one (the same IEEE multiply and divide in each lane,
// hence the same floats).
void decode_soundings(const unsigned char* p, std::uint64_t stride, sounding* out, std::size_t count)
{
    std::size_t i = 0;
#if defined(__GNUC__)
    typedef float v4sf __attribute__((vector_size(16)));
    const auto convert = [](const unsigned char* const* q, std::size_t offset) {
        v4sf v = {le::f32(q[0] + offset), le::f32(q[1] + offset), le::f32(q[2] + offset), le::f32(q[3] + offset)};
        return v * kPiF / 180.0f;
    };
    for (; i + 4 <= count; i += 4) {
        const unsigned char* q[4] = {p + i * stride, p + (i + 1) * stride, p + (i + 2) * stride,
                                     p + (i + 3) * stride};
        sounding* s = out + i;
        for (int k = 0; k < 4; ++k)
            decode_sounding_plain(q[k], s[k]);
        const v4sf a40 = convert(q, 40), a72 = convert(q, 72), a76 = convert(q, 76);
        const v4sf a88 = convert(q, 88), a92 = convert(q, 92), a108 = convert(q, 108);
        for (int k = 0; k < 4; ++k) {
            s[k].wc_nominal_beam_angle_across = a40[k];
            s[k].beam_angle_re_rx = a72[k];
            s[k].beam_angle_correction = a76[k];
            s[k].delta_latitude = a88[k];
            s[k].delta_longitude = a92[k];
            s[k].beam_incidence_angle_adjusted = a108[k];
        }
    }
#endif
    for (; i < count; ++i)
        decode_sounding(p + i * stride, out[i]);
}

// Seabed-image samples: each int16 as float(sample * 0.1), which is the
// correctly rounded float(v) / 10 for every int16 v (checked over all 65536
// values in the tests). The portable form divides; where the processor has
// fused multiply-add the quotient comes from a multiply by the reciprocal and
// one correction step instead (Markstein: with y = RN(1/10), q = RN(v * y)
// and the exact remainder r = v - 10q, RN(q + r * y) is the correctly rounded
// quotient) - the same floats at a fraction of the cost of a divide.
void convert_samples_div(const unsigned char* in, float* out, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(le::i16(in + 2 * i)) / 10.0f;
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define VHALL_SAMPLES_FMA 1
#define VHALL_SAMPLES_FMA_BODY                                                  \
    {                                                                           \
        const float y = 0.1f; /* RN(1/10) */                                    \
        for (std::size_t i = 0; i < n; ++i) {                                   \
            const float v = static_cast<float>(le::i16(in + 2 * i));            \
            const float q = v * y;                                              \
            const float r = __builtin_fmaf(-q, 10.0f, v);                       \
            out[i] = __builtin_fmaf(r, y, q);                                   \
        }                                                                       \
    }
__attribute__((target("avx512f,avx512vl,avx512bw,avx2,fma"))) void
convert_samples_fma512(const unsigned char* in, float* out, std::size_t n) VHALL_SAMPLES_FMA_BODY
__attribute__((target("avx2,fma"))) void
convert_samples_fma256(const unsigned char* in, float* out, std::size_t n) VHALL_SAMPLES_FMA_BODY
#undef VHALL_SAMPLES_FMA_BODY
#endif

using convert_samples_fn = void (*)(const unsigned char*, float*, std::size_t);

convert_samples_fn pick_convert_samples()
{
#ifdef VHALL_SAMPLES_FMA
    __builtin_cpu_init();
    if (__builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2")) {
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("avx512bw"))
            return convert_samples_fma512;
        return convert_samples_fma256;
    }
#endif
    return convert_samples_div;
}

void convert_samples(const unsigned char* in, float* out, std::size_t n)
{
    static const convert_samples_fn fn = pick_convert_samples();
    fn(in, out, n);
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
// on are at `body` (the header itself is not read). Every part and record
// must end by length - 4. Returns null or the reason. The seabed-image
// samples are what lies between the last sounding and the trailing length:
// counts that run beyond it give the samples that are there (as a read at the
// end of a stream yields what is left), the soundings before them being whole.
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
    // Records closer together than the bytes read from each would overlap,
    // and a stride of 0 would let a few bytes stand for any number of
    // records. A version 1 sector reads its 48 bytes whatever the stride, so
    // sectors laid out 36 bytes apart (the version 0 size) are taken.
    if (tx_count > 0 && tx_stride < mrz_tx_sector_read_v0)
        return "tx sector length below the bytes of a sector";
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
    if (class_count > 0 && class_stride < mrz_extra_detection_class_read)
        return "extra detection class length below the bytes of a class";
    if (class_count > 0 && out.classes + (class_count - 1) * class_stride + mrz_extra_detection_class_read > end)
        return "extra detection classes beyond the datagram";
    out.soundings = out.classes + class_count * class_stride;

    const std::uint64_t records = num_soundings + num_extra;
    if (records > 0 && sounding_stride < mrz_sounding_read)
        return "sounding length below the bytes of a sounding";
    if (records > 0 && out.soundings + (records - 1) * sounding_stride + mrz_sounding_read > end)
        return "soundings beyond the datagram";
    out.samples = out.soundings + records * sounding_stride;
    if (out.samples > end)
        return "soundings beyond the datagram";

    std::uint64_t total = 0;
    const unsigned char* s = at(out.soundings);
    for (std::uint64_t i = 0; i < records; ++i, s += sounding_stride)
        total += le::u16(s + 118);
    out.num_samples = std::min(total, (end - out.samples) / 2);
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
    dgm_multibeam_range_depth mrz;
    read_mrz(in, header, mrz);
    return mrz;
}

void read_mrz(std::istream& in, const dgm_header& header, dgm_multibeam_range_depth& mrz, bool with_samples)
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
        throw refused_datagram("Invalid multibeam datagram: " + reason);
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

    // From here on nothing is refused: every field of `mrz` is overwritten.
    mrz.header = header;
    mrz.partition.num_partitions = le::u16(body);
    mrz.partition.partition_index = le::u16(body + 2);
    mrz.common_part = decode_common_part(at(24));
    const unsigned char* pi = at(layout.ping_info);
    mrz.ping_info = decode_ping_info(pi);

    const bool extended = version >= 1;
    const std::uint64_t tx_stride = mrz.ping_info.tx_sector_length;
    mrz.tx_sectors.clear();
    mrz.tx_sectors.reserve(mrz.ping_info.tx_sector_count);
    const unsigned char* p = at(layout.tx_sectors);
    for (std::uint64_t i = 0; i < mrz.ping_info.tx_sector_count; ++i, p += tx_stride)
        mrz.tx_sectors.push_back(decode_tx_sector(p, extended));

    mrz.rx_info = decode_rx_info(at(layout.rx_info));
    const rx_info& rx = mrz.rx_info;

    mrz.extra_detection_classes.clear();
    mrz.extra_detection_classes.reserve(rx.num_extra_detection_classes);
    p = at(layout.classes);
    for (std::uint64_t i = 0; i < rx.num_extra_detection_classes; ++i, p += rx.extra_detection_class_length)
        mrz.extra_detection_classes.push_back(decode_extra_detection_class(p));

    // The soundings and samples are resized, not cleared: elements kept from
    // a previous datagram are not zero-filled first, since the decoders
    // below overwrite every field of each one.
    // (Storage that must grow is emptied first, so that the old elements
    // are not copied over only to be overwritten.)
    const std::uint64_t records = rx.num_soundings + rx.num_extra_detections;
    if (records > mrz.soundings.capacity())
        mrz.soundings.clear();
    mrz.soundings.resize(records);
    decode_soundings(at(layout.soundings), rx.sounding_length, mrz.soundings.data(), records);

    if (!with_samples) {
        mrz.seabed_image_samples.clear();
    } else {
        if (layout.num_samples > mrz.seabed_image_samples.capacity())
            mrz.seabed_image_samples.clear();
        mrz.seabed_image_samples.resize(layout.num_samples);
        convert_samples(at(layout.samples), mrz.seabed_image_samples.data(), layout.num_samples);
    }

    // Leave the stream after the trailing length (its value is not compared).
    if (membuf)
        membuf->set_position(reinterpret_cast<const char*>(body) + held);
}

} // namespace vhall
