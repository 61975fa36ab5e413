/*
 * Turns plain structs into little-endian vhall datagram bytes, laid out without the library's
 * reader. Each writer starts with header_bytes, which leaves a zero length at offset 0. It then
 * appends the fixed parts and records, fitting each part to the length the struct declares. It
 * ends with finish, which adds the trailing length and patches it into the head. write_mrz gives
 * one whole datagram, which split_partitions or split_into then cut into partitions, and the
 * offset helpers walk its size fields; synthetic_mrz and synthetic_dual_head fill an mrz_datagram
 * from a flat-seabed model of a ping.
 */
#include "vhall_writer/vhall_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vhall_writer {

namespace {

// Little-endian byte builder, written independently of the library's reader.
class bytes {
public:
    // The output buffer; the offsets given to fit and put_u32_at are indices into it.
    std::string data;

    void u8(std::uint8_t v) { data.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v)
    {
        u8(static_cast<std::uint8_t>(v));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
    void u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u64(std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    // Copies the float's bit pattern and writes it as a little-endian u32, so floats share the
    // byte order of the integer fields.
    void f32(float v)
    {
        std::uint32_t u;
        std::memcpy(&u, &v, 4);
        u32(u);
    }
    void f64(double v)
    {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        u64(u);
    }
    void pad(std::size_t n) { data.append(n, '\0'); }
    void text(const std::string& s) { data += s; }
    std::size_t size() const { return data.size(); }
    // Pads or cuts the bytes written since `start` to `length`.
    void fit(std::size_t start, std::size_t length)
    {
        // Works on the bytes written since start: fewer than length get zeros appended, more are
        // cut back, so a declared part length shorter than the layout drops trailing fields; equal
        // sizes change nothing.
        if (data.size() - start < length)
            pad(length - (data.size() - start));
        else
            data.resize(start + length);
    }
};

// Overwrites four bytes in place, so the string must already reach offset + 4.
void put_u32_at(std::string& s, std::size_t offset, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[offset + i] = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u16_at(std::string& s, std::size_t offset, std::uint16_t v)
{
    s[offset] = static_cast<char>(static_cast<std::uint8_t>(v));
    s[offset + 1] = static_cast<char>(static_cast<std::uint8_t>(v >> 8));
}

// No bounds check; common_part_size checks the size before calling it.
std::uint16_t get_u16_at(const std::string& s, std::size_t offset)
{
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[offset]) |
                                      (static_cast<std::uint8_t>(s[offset + 1]) << 8));
}

// Header with a placeholder length; the length is set by finish().
void header_bytes(bytes& b, const vhall::dgm_header& h)
{
    // Header layout: length 0-3, type 4-7, version 8, system id 9, sounder id 10-11, seconds
    // 12-15, nanoseconds 16-19, 20 bytes in all; version and system id are cut to one byte, the
    // sounder id to two.
    b.u32(0);
    for (char ch : h.type.chars)
        b.u8(static_cast<std::uint8_t>(ch));
    b.u8(static_cast<std::uint8_t>(h.version));
    b.u8(static_cast<std::uint8_t>(h.system_id));
    b.u16(static_cast<std::uint16_t>(h.sounder_id));
    // Splits the wire time into whole seconds and the rest: 1700000000123456789 ns gives
    // 1700000000 s and 123456789 ns.
    b.u32(static_cast<std::uint32_t>(h.time_ns / 1000000000LL));
    b.u32(static_cast<std::uint32_t>(h.time_ns % 1000000000LL));
}

// Appends the trailing length and writes it at offset 0 too.
std::string finish(bytes& b)
{
    // The length counts the trailing field itself: a 20-byte header with no body gives 24, written
    // both at offset 0 and at the end.
    const std::uint32_t length = static_cast<std::uint32_t>(b.size() + 4);
    b.u32(length);
    put_u32_at(b.data, 0, length);
    return std::move(b.data);
}

// Lays out 120 bytes of fields, then stride (the datagram's sounding_length) pads or cuts them so
// each record takes exactly stride bytes.
void sounding_bytes(bytes& b, const mrz_sounding& s, std::size_t stride)
{
    const std::size_t start = b.size();
    b.u16(s.sounding_index);
    b.u8(s.tx_sector_number);
    b.u8(s.detection_type);
    b.u8(s.detection_method);
    b.u8(s.rejection_info_1);
    b.u8(s.rejection_info_2);
    b.u8(s.post_processing_info);
    b.u8(s.detection_class);
    b.u8(s.detection_confidence_level);
    b.pad(2);
    b.f32(s.range_factor);
    b.f32(s.quality_factor);
    b.f32(s.detection_uncertainty_vertical_m);
    b.f32(s.detection_uncertainty_horizontal_m);
    b.f32(s.detection_window_length);
    b.f32(s.echo_length);
    b.u16(s.wc_beam_number);
    b.u16(s.wc_range_samples);
    b.f32(s.wc_nominal_beam_angle_across);
    b.f32(s.mean_absorption_coefficient);
    b.f32(s.reflectivity1_db);
    b.f32(s.reflectivity2_db);
    b.f32(s.receiver_sensitivity_applied_db);
    b.f32(s.source_level_applied_db);
    b.f32(s.backscatter_calibration_db);
    b.f32(s.tvg_db);
    b.f32(s.beam_angle_re_rx);
    b.f32(s.beam_angle_correction);
    b.f32(s.two_way_travel_time);
    b.f32(s.two_way_travel_time_correction);
    b.f32(s.delta_latitude);
    b.f32(s.delta_longitude);
    b.f32(s.z_re_ref_point_m);
    b.f32(s.y_re_ref_point_m);
    b.f32(s.x_re_ref_point_m);
    b.f32(s.beam_incidence_angle_adjusted);
    b.u16(s.realtime_clean_info);
    b.u16(s.si_start_range_samples);
    b.u16(s.si_centre_sample);
    // The sample count lands at offset 118 of the record, where mrz_sample_count_offset looks; the
    // samples themselves follow all records.
    b.u16(static_cast<std::uint16_t>(s.samples.size()));
    b.fit(start, stride);
}

} // namespace

vhall::dgm_header make_header(const char (&type)[5], std::int64_t time_ns, std::uint32_t version,
                              std::uint32_t system_id, std::uint32_t sounder_id)
{
    vhall::dgm_header h;
    h.type = vhall::dgm_type_code(type);
    h.time_ns = time_ns;
    h.version = version;
    h.system_id = system_id;
    h.sounder_id = sounder_id;
    return h;
}

std::string write_mrz(const mrz_datagram& m)
{
    bytes b;
    header_bytes(b, m.header);
    // With the partition fields at 20 and 22 the common part starts at 24, the offset the split
    // and offset functions assume.
    b.u16(1); // num_partitions
    b.u16(1); // partition_index

    std::size_t start = b.size();
    b.u16(m.common_part_length);
    b.u16(m.ping_counter);
    b.u8(m.fans_per_ping);
    b.u8(m.fan_index);
    b.u8(m.swaths_per_ping);
    b.u8(m.swath_position);
    b.u8(m.tx_transducer_index);
    b.u8(m.rx_transducer_index);
    b.u8(m.num_rx_transducers);
    b.u8(m.algorithm_type);
    // A common_part_length of 0 is written as 0 yet 12 bytes are still laid out, matching
    // common_part_size, which reads 0 as 12.
    b.fit(start, m.common_part_length != 0 ? m.common_part_length : 12);

    // Compared as signed, so only versions 1 and up get the three extra tx-sector floats and the
    // 48-byte default stride.
    const bool extended = static_cast<std::int32_t>(m.header.version) >= 1;
    // This resolved stride, not a raw 0, is what the ping info records, so a reader always finds a
    // non-zero stride.
    const std::uint16_t tx_stride = m.tx_sector_length != 0 ? m.tx_sector_length : (extended ? 48 : 36);

    // With the default 152 bytes the tx-sector count falls at +92 and the stride at +94, the
    // offsets mrz_rx_info_offset reads.
    start = b.size();
    b.u16(m.ping_info_length);
    b.pad(2);
    b.f32(m.ping_rate_hz);
    b.u8(m.beam_spacing);
    b.u8(m.depth_mode);
    b.u8(m.depth_submode);
    b.u8(m.distance_between_swaths);
    b.u8(m.detection_mode);
    b.u8(m.pulse_form);
    b.pad(2);
    b.f32(m.frequency_mode_hz);
    b.f32(m.frequency_range_low_hz);
    b.f32(m.frequency_range_high_hz);
    b.f32(m.max_total_tx_pulse_length);
    b.f32(m.max_effective_tx_pulse_length);
    b.f32(m.max_effective_tx_bandwidth_hz);
    b.f32(m.absorption_coefficient);
    b.f32(m.port_sector_edge);
    b.f32(m.starboard_sector_edge);
    b.f32(m.port_mean_coverage_angle);
    b.f32(m.starboard_mean_coverage_angle);
    b.i16(m.port_mean_coverage_m);
    b.i16(m.starboard_mean_coverage_m);
    b.u8(m.mode_and_stabilisation);
    b.u8(m.runtime_filter_1);
    b.u16(m.runtime_filter_2);
    b.u32(m.pipe_tracking_status);
    b.f32(m.tx_array_size_used);
    b.f32(m.rx_array_size_used);
    b.f32(m.transmit_power_db);
    b.u16(m.sl_ramp_up_time_remaining);
    b.pad(2);
    b.f32(m.yaw_angle);
    b.u16(static_cast<std::uint16_t>(m.tx_sectors.size()));
    b.u16(tx_stride);
    b.f32(m.heading_vessel);
    b.f32(m.sound_speed_at_tx_depth);
    b.f32(m.tx_transducer_depth);
    b.f32(m.z_water_level_re_ref_point);
    b.f32(m.x_offset);
    b.f32(m.y_offset);
    b.u8(m.lat_long_info);
    b.u8(m.position_sensor_status);
    b.u8(m.attitude_sensor_status);
    b.pad(1);
    b.f64(m.latitude);
    b.f64(m.longitude);
    b.f32(m.ellipsoid_height_re_ref_point);
    b.f32(m.backscatter_correction_offset_db);
    b.u8(m.lamberts_law_applied);
    b.u8(m.ice_window);
    b.u16(m.active_modes);
    b.fit(start, m.ping_info_length);

    for (const mrz_tx_sector& t : m.tx_sectors) {
        start = b.size();
        b.u8(t.tx_sector_number);
        b.u8(t.tx_array_number);
        b.u8(t.tx_subarray);
        b.pad(1);
        b.f32(t.sector_transmit_delay);
        b.f32(t.tilt_angle_re_tx);
        b.f32(t.tx_nominal_source_level_db);
        b.f32(t.tx_focus_range_m);
        b.f32(t.centre_frequency_hz);
        b.f32(t.signal_bandwidth_hz);
        b.f32(t.total_signal_length);
        b.u8(t.pulse_shading);
        b.u8(t.signal_waveform);
        b.pad(2);
        if (extended) {
            b.f32(t.high_voltage_level_db);
            b.f32(t.sector_tracking_correction_db);
            b.f32(t.effective_signal_length);
        }
        // Each sector is fitted to the stride: version 0 with a stride of 48 gets zeros where the
        // extended floats would be, and a stride under 48 cuts them off.
        b.fit(start, tx_stride);
    }

    // Rx info: sounding_length at +6, class count at +28 and class length at +30, as
    // mrz_sample_count_offset reads them; the counts come from the vector sizes,
    // num_valid_soundings as given.
    start = b.size();
    b.u16(m.rx_info_length);
    b.u16(static_cast<std::uint16_t>(m.soundings.size()));
    b.u16(m.num_valid_soundings);
    b.u16(m.sounding_length);
    b.f32(m.wc_sample_rate);
    b.f32(m.seabed_image_sample_rate);
    b.f32(m.backscatter_normal_db);
    b.f32(m.backscatter_oblique_db);
    b.u16(m.extra_detection_alarm_flag);
    b.u16(static_cast<std::uint16_t>(m.extra_detections.size()));
    b.u16(static_cast<std::uint16_t>(m.extra_detection_classes.size()));
    b.u16(m.extra_detection_class_length);
    b.fit(start, m.rx_info_length);

    for (const mrz_extra_detection_class& c : m.extra_detection_classes) {
        start = b.size();
        b.u16(c.num_extra_detections_in_class);
        b.pad(1);
        b.u8(c.alarm_flag);
        b.fit(start, m.extra_detection_class_length);
    }

    // Wire order: every sounding record, then every extra-detection record, then the samples of
    // the soundings and last those of the extra detections, each an int16 in record order.
    for (const mrz_sounding& s : m.soundings)
        sounding_bytes(b, s, m.sounding_length);
    for (const mrz_sounding& s : m.extra_detections)
        sounding_bytes(b, s, m.sounding_length);
    for (const mrz_sounding& s : m.soundings)
        for (std::int16_t v : s.samples)
            b.i16(v);
    for (const mrz_sounding& s : m.extra_detections)
        for (std::int16_t v : s.samples)
            b.i16(v);
    return finish(b);
}

namespace {

// Reads through at(), so an offset past the end throws std::out_of_range instead of reading beyond
// the string.
std::size_t field16(const std::string& d, std::size_t at)
{
    return std::size_t(std::uint8_t(d.at(at))) | std::size_t(std::uint8_t(d.at(at + 1))) << 8;
}

} // namespace

std::size_t mrz_rx_info_offset(const std::string& d)
{
    // The ping info follows the header and the partition; the tx sectors follow it.
    const std::size_t ping_info = 24 + field16(d, 24);
    // Adds the ping info length and the tx-sector count times the stride: with the defaults the
    // ping info is at 24 + 12 = 36, and three 48-byte sectors put the rx info at 36 + 152 + 144 =
    // 332.
    return ping_info + field16(d, ping_info) + field16(d, ping_info + 92) * field16(d, ping_info + 94);
}

std::size_t mrz_sample_count_offset(const std::string& d, std::size_t record)
{
    // The extra-detection classes follow the rx info; the records follow them.
    const std::size_t rx_info = mrz_rx_info_offset(d);
    const std::size_t records = rx_info + field16(d, rx_info) + field16(d, rx_info + 28) * field16(d, rx_info + 30);
    // Records follow the extra-detection classes at the stride in rx info +6; with the defaults,
    // no classes and rx info at 332, record 2 gives 332 + 32 + 240 + 118 = 722.
    return records + record * field16(d, rx_info + 6) + 118;
}

namespace {

// Size of the common part of a whole partitioned datagram (12 when its field is 0).
std::size_t common_part_size(const std::string& whole)
{
    // 40 bytes is the smallest datagram holding the 24-byte header with partition fields, a
    // 12-byte common part and the trailing length.
    if (whole.size() < 40)
        throw std::invalid_argument("vhall_writer: not a partitioned datagram");
    const std::uint16_t field = get_u16_at(whole, 24);
    const std::size_t c = field != 0 ? field : 12;
    // Both the common part and the trailing length must fit, so the body sizes the callers
    // subtract out cannot go below zero.
    if (24 + c + 4 > whole.size())
        throw std::invalid_argument("vhall_writer: common part beyond the datagram");
    return c;
}

// One partition per slice: the whole datagram's header with the partition's
// own length, the partition {n, k}, a copy of the common part, the slice, the
// trailing length.
std::vector<std::string> make_partitions(const std::string& whole, std::size_t c, const std::vector<std::size_t>& slices)
{
    // The count and index are written as u16, so more than 65535 partitions cannot be numbered.
    if (slices.size() > 65535)
        throw std::invalid_argument("vhall_writer: too many partitions");
    std::vector<std::string> parts;
    std::size_t offset = 24 + c;
    for (std::size_t k = 0; k < slices.size(); ++k) {
        std::string p;
        p.reserve(24 + c + slices[k] + 4);
        // Copies header bytes 0-19 (type, version, ids, time) and zero-fills the length and
        // partition fields, patched once the partition's size is known.
        p.append(whole, 0, 20);
        p.append(4, '\0');
        p.append(whole, 24, c);
        // offset walks the whole datagram's body after its common part; the callers' slices end
        // before its trailing length, so that trailer is never copied.
        p.append(whole, offset, slices[k]);
        p.append(4, '\0');
        const std::uint32_t length = static_cast<std::uint32_t>(p.size());
        put_u32_at(p, 0, length);
        // n is the total and k is 1-based: the third of five partitions gets {5, 3}.
        put_u16_at(p, 20, static_cast<std::uint16_t>(slices.size()));
        put_u16_at(p, 22, static_cast<std::uint16_t>(k + 1));
        put_u32_at(p, p.size() - 4, length);
        parts.push_back(std::move(p));
        offset += slices[k];
    }
    return parts;
}

} // namespace

std::vector<std::string> split_into(const std::string& whole, std::size_t count)
{
    const std::size_t c = common_part_size(whole);
    // The bytes between the common part and the trailing length, shared out among the partitions.
    const std::size_t body = whole.size() - 24 - c - 4;
    // A count of 0 is treated as 1, giving the whole body in one partition.
    count = std::max<std::size_t>(count, 1);
    std::vector<std::size_t> slices;
    for (std::size_t k = 0; k < count; ++k)
        slices.push_back(body / count + (k < body % count ? 1 : 0));
    return make_partitions(whole, c, slices);
}

std::vector<std::string> split_partitions(const std::string& whole, std::size_t max_partition_length)
{
    const std::size_t c = common_part_size(whole);
    const std::size_t overhead = 24 + c + 4;
    // Every partition repeats the header, the common part and the trailing length, so a maximum
    // not above that overhead leaves no room for body bytes.
    if (max_partition_length <= overhead)
        throw std::invalid_argument("vhall_writer: partitions too small for the common part");
    std::size_t body = whole.size() - overhead;
    // With a 12-byte common part the overhead is 40, so the default 64000 leaves 63960 body bytes
    // per partition; a body of 100000 becomes 63960 and 36040.
    const std::size_t per_partition = max_partition_length - overhead;
    // Every partition but the last is filled to the maximum.
    std::vector<std::size_t> slices;
    // The do-while gives at least one partition, with an empty slice when the body is empty.
    do {
        slices.push_back(std::min(body, per_partition));
        body -= slices.back();
    } while (body > 0);
    return make_partitions(whole, c, slices);
}

// No partition fields or part lengths are added: the body follows the 20-byte header as given.
std::string write_datagram(vhall::dgm_header header, const std::string& body)
{
    bytes b;
    header_bytes(b, header);
    b.text(body);
    return finish(b);
}

std::string write_spo(vhall::dgm_header header, const spo_fields& spo)
{
    // The type is forced whatever the passed header holds; the other header fields are kept.
    header.type = vhall::dgm_type_code("#SPO");
    bytes b;
    header_bytes(b, header);
    // This layout makes the 68-byte fixed part: status at 24, latitude at 40, longitude at 48,
    // ellipsoid height at 64, then the text with no terminator.
    b.u16(8); // bytes of the sensor common part
    b.u16(spo.sensor_system);
    b.u16(spo.sensor_status);
    b.pad(2);
    b.u32(spo.time_from_sensor_sec);
    b.u32(spo.time_from_sensor_nanosec);
    b.f32(spo.pos_fix_quality_m);
    b.f64(spo.latitude_deg);
    b.f64(spo.longitude_deg);
    b.f32(spo.speed_over_ground_m_per_sec);
    b.f32(spo.course_over_ground_deg);
    b.f32(spo.ellipsoid_height_re_ref_point_m);
    b.text(spo.text);
    return finish(b);
}

std::string write_svp(vhall::dgm_header header, const svp_fields& svp)
{
    header.type = vhall::dgm_type_code("#SVP");
    bytes b;
    header_bytes(b, header);
    // Fixed part from 20 to 48: sizes, sensor format at 24, time at 28, latitude and longitude at
    // 32 and 40; samples follow at 48, 20 bytes each with a zero word at +8.
    b.u16(28); // bytes of the fixed part
    b.u16(static_cast<std::uint16_t>(svp.samples.size()));
    for (char ch : svp.sensor_format)
        b.u8(static_cast<std::uint8_t>(ch));
    b.u32(svp.time_sec);
    b.f64(svp.latitude_deg);
    b.f64(svp.longitude_deg);
    for (const svp_sample& s : svp.samples) {
        b.f32(s.depth_m);
        b.f32(s.sound_velocity_m_per_sec);
        b.u32(0);
        b.f32(s.temp_c);
        b.f32(s.salinity);
    }
    return finish(b);
}

namespace {

std::string write_text_datagram(vhall::dgm_header header, const char (&type)[5], const std::string& text)
{
    header.type = vhall::dgm_type_code(type);
    bytes b;
    header_bytes(b, header);
    // Text starts at byte 26 with no length of its own; its extent comes from the datagram length.
    b.u16(6); // bytes of the fixed part
    b.u16(0); // info
    b.u16(0); // status
    b.text(text);
    return finish(b);
}

} // namespace

std::string write_iip(vhall::dgm_header header, const std::string& text)
{
    return write_text_datagram(header, "#IIP", text);
}

std::string write_iop(vhall::dgm_header header, const std::string& text)
{
    return write_text_datagram(header, "#IOP", text);
}

mrz_datagram synthetic_mrz(const synthetic_ping& ping)
{
    mrz_datagram m;
    // The system id is fixed at 40; version, sounder id and time come from the ping.
    m.header = make_header("#MRZ", ping.time_ns, ping.version, 40, ping.sounder_id);
    m.ping_counter = ping.ping_counter;
    // fans_per_ping follows num_rx_transducers, so a dual-head ping reports two fans.
    m.fans_per_ping = ping.num_rx_transducers;
    m.fan_index = ping.fan_index;
    m.rx_transducer_index = ping.fan_index;
    m.num_rx_transducers = ping.num_rx_transducers;
    m.ping_rate_hz = 2.0f;
    m.frequency_mode_hz = 300000.0f;
    m.max_total_tx_pulse_length = 0.0002f;
    m.absorption_coefficient = 60.0f;
    m.port_sector_edge = -65.0f;
    m.starboard_sector_edge = 65.0f;
    m.port_mean_coverage_angle = 65.0f;
    m.starboard_mean_coverage_angle = 65.0f;
    m.heading_vessel = ping.heading_deg;
    m.sound_speed_at_tx_depth = 1500.0f;
    m.tx_transducer_depth = 4.5f;
    m.z_water_level_re_ref_point = -1.2f;
    m.lat_long_info = 1;
    m.latitude = ping.latitude_deg;
    m.longitude = ping.longitude_deg;
    m.ellipsoid_height_re_ref_point = 42.0f;

    // Three tx sectors tilted -1, 0 and 1 degrees at 290, 300 and 310 kHz.
    for (std::uint8_t k = 0; k < 3; ++k) {
        mrz_tx_sector t;
        t.tx_sector_number = k;
        t.tilt_angle_re_tx = -1.0f + k;
        t.centre_frequency_hz = 290000.0f + 10000.0f * k;
        t.total_signal_length = 0.0002f;
        t.effective_signal_length = 0.0001f;
        m.tx_sectors.push_back(t);
    }

    m.wc_sample_rate = 20000.0f;
    m.seabed_image_sample_rate = 40000.0f;
    // One class holds every extra detection; with none the class count written is 0.
    if (ping.num_extra_detections > 0)
        m.extra_detection_classes.push_back({static_cast<std::uint16_t>(ping.num_extra_detections), 0});

    const std::size_t n = ping.num_soundings;
    const double c = 1500.0;
    auto make = [&](std::size_t i, std::size_t count, bool extra) {
        mrz_sounding s;
        s.sounding_index = static_cast<std::uint16_t>(i);
        // Maps indices to thirds of the swath: with 256 soundings, index 100 gives 300 / 256 =
        // sector 1.
        s.tx_sector_number = static_cast<std::uint8_t>(count ? (i * 3) / count : 0);
        s.detection_type = extra ? 1 : 0;
        s.detection_method = 1;
        s.detection_class = extra ? 1 : 0;
        s.quality_factor = 0.1f + 0.001f * static_cast<float>(i % 100);
        // Beam angles run evenly from -65 to +65 degrees; a lone sounding gets 0.5, straight down.
        const double frac = count > 1 ? static_cast<double>(i) / static_cast<double>(count - 1) : 0.5;
        const double angle = -65.0 + 130.0 * frac; // degrees across the swath
        const double rad = angle * 3.14159265358979323846 / 180.0;
        // Extra detections sit 5 m above the seabed and, below, get no seabed samples.
        const double depth = ping.depth_m + (extra ? -5.0 : 0.0);
        const double across = depth * std::tan(rad);
        // Flat seabed at depth: at 0 degrees and 50 m the two-way time is 100 / 1500 ≈ 0.0667 s;
        // at 60 degrees the range doubles to 100 m.
        const double range = depth / std::cos(rad);
        s.beam_angle_re_rx = static_cast<float>(angle);
        s.two_way_travel_time = static_cast<float>(2.0 * range / c);
        s.z_re_ref_point_m = static_cast<float>(depth);
        s.y_re_ref_point_m = static_cast<float>(across);
        s.x_re_ref_point_m = 0.1f;
        s.delta_latitude = static_cast<float>(across * 1e-5 * std::sin(ping.heading_deg * 3.14159265358979323846 / 180.0 + 1.5707963));
        s.delta_longitude = static_cast<float>(across * 1e-5 * std::cos(ping.heading_deg * 3.14159265358979323846 / 180.0 + 1.5707963));
        s.reflectivity1_db = -20.0f - static_cast<float>(std::fabs(angle)) * 0.2f;
        s.reflectivity2_db = s.reflectivity1_db + 1.0f;
        s.mean_absorption_coefficient = 60.0f;
        s.detection_window_length = 0.001f;
        s.echo_length = 0.0005f;
        const std::size_t ns = extra ? 0 : ping.samples_per_sounding;
        s.si_centre_sample = static_cast<std::uint16_t>(ns / 2);
        for (std::size_t k = 0; k < ns; ++k)
            s.samples.push_back(static_cast<std::int16_t>(-300 + static_cast<int>((i * 7 + k * 13) % 200)));
        return s;
    };
    for (std::size_t i = 0; i < n; ++i)
        m.soundings.push_back(make(i, n, false));
    for (std::size_t i = 0; i < ping.num_extra_detections; ++i)
        m.extra_detections.push_back(make(i, ping.num_extra_detections, true));
    // Only the regular soundings count as valid; extra detections are left out.
    m.num_valid_soundings = static_cast<std::uint16_t>(n);
    return m;
}

std::vector<mrz_datagram> synthetic_dual_head(synthetic_ping ping)
{
    // ping is a copy, so setting the transducer count and fan index leaves the caller's value as
    // it was; both heads share its time and ping counter.
    ping.num_rx_transducers = 2;
    std::vector<mrz_datagram> heads;
    for (std::uint8_t fan = 0; fan < 2; ++fan) {
        ping.fan_index = fan;
        mrz_datagram m = synthetic_mrz(ping);
        m.rx_transducer_index = fan;
        // The second head looks to starboard: shift its soundings across.
        for (mrz_sounding& s : m.soundings)
            s.y_re_ref_point_m += fan == 0 ? -2.0f : 2.0f;
        heads.push_back(std::move(m));
    }
    return heads;
}

} // namespace vhall_writer
