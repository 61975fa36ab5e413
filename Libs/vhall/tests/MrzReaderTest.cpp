/*
 * Tests the #MRZ multibeam range and depth reader: read_dgm_header followed by read_mrz, the
 * per-part readers, and check_mrz, which returns null for a layout that fits its bytes and
 * otherwise a reason text. Datagrams come from handLaidMrz, a fixture placed byte by byte, or from
 * vhall_writer's write_mrz and synthetic_mrz. They are read in place through morvik::imemstream or
 * from a copying std::istringstream. The expectations pin the reader's unit conversions: degrees
 * to radians, seconds to integer nanoseconds, and seabed samples scaled by 0.1. They also pin how
 * it advances by the datagram's own lengths and strides. A layout that does not fit is refused
 * with refused_datagram, leaving the stream just after the header and a kept record untouched.
 */
#include "vhall/memstream.h"
#include "vhall/mrz.h"

#include "test_bytes.h"
#include "vhall_writer/vhall_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using vhall_test::Bytes;

// Angles are compared with EXPECT_EQ against rad(...), so this float expression has to round
// exactly as the reader's conversion does; 180 degrees gives 3.1415927f.
constexpr float kPiF = 3.1415927f;
float rad(float deg) { return deg * kPiF / 180.0f; }

// One "#MRZ" laid out by hand, every part longer than the fields read (the
// surplus filled with 0xEE) so that a reader that does not move on by the
// datagram's lengths and strides reads garbage.
//   24 common part (16)   40 ping info (160)   200 two tx sectors (stride 52)
//  304 rx info (36)      340 one extra-detection class (stride 8)
//  348 one sounding + one extra detection (stride 124)   596 three samples
//  602 trailing length; length 606.
constexpr std::uint32_t kFixtureLength = 606;

// The 0xEE fills go in first, and none of the field writes below touch those offsets, so a reader
// that takes a field from surplus bytes gets values that fail the expectations.
std::string handLaidMrz()
{
    Bytes b(kFixtureLength);
    // Bytes 36..39 of the 16-byte common part lie past the 12 bytes the reader takes from it.
    for (std::size_t o : {36, 37, 38, 39}) b.put<std::uint8_t>(o, 0xEE);
    // Ping info fields end at 191; bytes 192..199 complete its 160 bytes.
    for (std::size_t o = 192; o < 200; ++o) b.put<std::uint8_t>(o, 0xEE);
    // Each tx sector is read as 48 bytes of its 52-byte stride, leaving 248..251 and 300..303 as
    // gaps.
    for (std::size_t o = 248; o < 252; ++o) b.put<std::uint8_t>(o, 0xEE);
    for (std::size_t o = 300; o < 304; ++o) b.put<std::uint8_t>(o, 0xEE);
    // Rx info fields end at 335 of its 36 bytes from 304.
    for (std::size_t o = 336; o < 340; ++o) b.put<std::uint8_t>(o, 0xEE);
    // The one extra-detection class is read as 4 of its 8 bytes.
    for (std::size_t o = 344; o < 348; ++o) b.put<std::uint8_t>(o, 0xEE);
    // Each sounding record is read as 120 of its 124 bytes, so 468..471 and 592..595 close the two
    // records.
    for (std::size_t o = 468; o < 472; ++o) b.put<std::uint8_t>(o, 0xEE);
    for (std::size_t o = 592; o < 596; ++o) b.put<std::uint8_t>(o, 0xEE);

    // header, partition
    b.put<std::uint32_t>(0, kFixtureLength).text(4, "#MRZ").put<std::uint8_t>(8, 1).put<std::uint8_t>(9, 40)
        .put<std::uint16_t>(10, 101).put<std::uint32_t>(12, 1600000000u).put<std::uint32_t>(16, 123u)
        .put<std::uint16_t>(20, 1).put<std::uint16_t>(22, 1);
    // common part
    b.put<std::uint16_t>(24, 16).put<std::uint16_t>(26, 777).put<std::uint8_t>(28, 2).put<std::uint8_t>(29, 1)
        .put<std::uint8_t>(30, 1).put<std::uint8_t>(31, 0).put<std::uint8_t>(32, 0).put<std::uint8_t>(33, 1)
        .put<std::uint8_t>(34, 2).put<std::uint8_t>(35, 3);
    // ping info at 40
    const std::size_t p = 40;
    b.put<std::uint16_t>(p + 0, 160).put<float>(p + 4, 2.5f);
    for (int i = 0; i < 6; ++i) b.put<std::uint8_t>(p + 8 + i, std::uint8_t(i + 1));
    // Angles are written in degrees and durations in seconds, and the expectations read them back
    // as radians and integer nanoseconds, for example 0.5 at p+28 becomes 500000000. p+92 and p+94
    // give two tx sectors at stride 52. p+124 and p+132 are doubles for latitude and longitude,
    // and p+60 and p+62 are int16 coverages read back as floats.
    b.put<float>(p + 16, 300000.0f).put<float>(p + 20, 280000.0f).put<float>(p + 24, 320000.0f)
        .put<float>(p + 28, 0.5f).put<float>(p + 32, 0.25f).put<float>(p + 36, 12000.0f).put<float>(p + 40, 61.5f)
        .put<float>(p + 44, -65.0f).put<float>(p + 48, 65.0f).put<float>(p + 52, 60.0f).put<float>(p + 56, 62.0f)
        .put<std::int16_t>(p + 60, -5).put<std::int16_t>(p + 62, 1234).put<std::uint8_t>(p + 64, 9)
        .put<std::uint8_t>(p + 65, 10).put<std::uint16_t>(p + 66, 0x1112).put<std::uint32_t>(p + 68, 0xA0B0C0D0u)
        .put<float>(p + 72, 1.5f).put<float>(p + 76, 0.75f).put<float>(p + 80, -3.0f).put<std::uint16_t>(p + 84, 13)
        .put<float>(p + 88, -2.0f).put<std::uint16_t>(p + 92, 2).put<std::uint16_t>(p + 94, 52)
        .put<float>(p + 96, 180.0f).put<float>(p + 100, 1500.5f).put<float>(p + 104, 4.5f)
        .put<float>(p + 108, -1.25f).put<float>(p + 112, 0.5f).put<float>(p + 116, -0.5f)
        .put<std::uint8_t>(p + 120, 1).put<std::uint8_t>(p + 121, 2).put<std::uint8_t>(p + 122, 3)
        .put<double>(p + 124, 59.5).put<double>(p + 132, -10.25).put<float>(p + 140, 42.5f)
        .put<float>(p + 144, 1.75f).put<std::uint8_t>(p + 148, 1).put<std::uint8_t>(p + 149, 0)
        .put<std::uint16_t>(p + 150, 0x0102);
    // tx sectors at 200 and 252 (48 bytes read each, version 1)
    for (int k = 0; k < 2; ++k) {
        // Sectors start 52 bytes apart; tilt and centre frequency (300000 + k) differ per sector
        // so the tests can tell them apart.
        const std::size_t t = 200 + 52 * k;
        b.put<std::uint8_t>(t, std::uint8_t(k)).put<std::uint8_t>(t + 1, 1).put<std::uint8_t>(t + 2, 2)
            .put<float>(t + 4, 0.001f).put<float>(t + 8, k == 0 ? -1.5f : 2.0f).put<float>(t + 12, 210.0f)
            .put<float>(t + 16, 100.0f).put<float>(t + 20, 300000.0f + k).put<float>(t + 24, 20000.0f)
            .put<float>(t + 28, 0.0002f).put<std::uint8_t>(t + 32, 7).put<std::uint8_t>(t + 33, 8)
            .put<float>(t + 36, 3.5f).put<float>(t + 40, -0.5f).put<float>(t + 44, 0.0001f);
    }
    // rx info at 304
    b.put<std::uint16_t>(304, 36).put<std::uint16_t>(306, 1).put<std::uint16_t>(308, 1).put<std::uint16_t>(310, 124)
        .put<float>(312, 20000.0f).put<float>(316, 40000.0f).put<float>(320, -20.5f).put<float>(324, -30.5f)
        .put<std::uint16_t>(328, 3).put<std::uint16_t>(330, 1).put<std::uint16_t>(332, 1).put<std::uint16_t>(334, 8);
    // extra-detection class at 340
    b.put<std::uint16_t>(340, 1).put<std::uint8_t>(342, 0xEE).put<std::uint8_t>(343, 5);
    // sounding at 348, extra detection at 472
    for (int k = 0; k < 2; ++k) {
        // s is 348 for the sounding, then 472 for the extra detection. s + 118 is the seabed
        // sample count: 2 for the sounding and 1 for the extra detection, matching the three
        // samples at 596. s + 80 is the two-way travel time in seconds.
        const std::size_t s = 348 + 124 * k;
        b.put<std::uint16_t>(s, std::uint16_t(k)).put<std::uint8_t>(s + 2, 1).put<std::uint8_t>(s + 3, std::uint8_t(k))
            .put<std::uint8_t>(s + 4, 1).put<std::uint8_t>(s + 5, 4).put<std::uint8_t>(s + 6, 5)
            .put<std::uint8_t>(s + 7, 6).put<std::uint8_t>(s + 8, std::uint8_t(k)).put<std::uint8_t>(s + 9, 9)
            .put<float>(s + 12, 1.0f).put<float>(s + 16, 0.25f).put<float>(s + 20, 0.1f).put<float>(s + 24, 0.2f)
            .put<float>(s + 28, 0.002f).put<float>(s + 32, 0.001f).put<std::uint16_t>(s + 36, 33)
            .put<std::uint16_t>(s + 38, 400).put<float>(s + 40, -30.0f).put<float>(s + 44, 55.0f)
            .put<float>(s + 48, -21.0f).put<float>(s + 52, -22.0f).put<float>(s + 56, 1.0f).put<float>(s + 60, 2.0f)
            .put<float>(s + 64, 3.0f).put<float>(s + 68, 4.0f).put<float>(s + 72, 45.0f).put<float>(s + 76, 0.5f)
            .put<float>(s + 80, k == 0 ? 0.5f : 0.123456f).put<float>(s + 84, 0.0f).put<float>(s + 88, 0.001f)
            .put<float>(s + 92, -0.002f).put<float>(s + 96, 50.25f).put<float>(s + 100, -12.5f)
            .put<float>(s + 104, 0.5f).put<float>(s + 108, 30.0f).put<std::uint16_t>(s + 112, 3)
            .put<std::uint16_t>(s + 114, 100).put<std::uint16_t>(s + 116, 1)
            .put<std::uint16_t>(s + 118, k == 0 ? 2 : 1);
    }
    // Read back as 10.0f, -25.0f and 0.7f, each int16 value times 0.1.
    b.put<std::int16_t>(596, 100).put<std::int16_t>(598, -250).put<std::int16_t>(600, 7);
    // The trailing length repeats the datagram length in its last four bytes.
    b.put<std::uint32_t>(602, kFixtureLength);
    return b.str();
}

// Reads the header and then the #MRZ body from an in-place stream; used for reference records and
// for writer output.
vhall::dgm_multibeam_range_depth parse(const std::string& dgm)
{
    morvik::imemstream in(dgm.data(), dgm.size());
    const vhall::dgm_header h = vhall::read_dgm_header(in);
    return vhall::read_mrz(in, h);
}

TEST(MrzReader, HandLaidDatagramFieldByField)
{
    const std::string dgm = handLaidMrz();
    morvik::imemstream in(dgm.data(), dgm.size());
    const vhall::dgm_header h = vhall::read_dgm_header(in);
    const vhall::dgm_multibeam_range_depth m = vhall::read_mrz(in, h);
    EXPECT_EQ(in.tellg(), std::streamoff(kFixtureLength)); // after the trailing length

    // 1600000000 s and 123 ns combine into one nanosecond count.
    EXPECT_EQ(m.header.time_ns, 1600000000000000123LL);
    EXPECT_EQ(m.partition.num_partitions, 1);
    EXPECT_EQ(m.common_part.length, 16u);
    EXPECT_EQ(m.common_part.ping_counter, 777);
    EXPECT_EQ(m.common_part.fan_index, 1);
    EXPECT_EQ(m.common_part.num_rx_transducers, 2);
    EXPECT_EQ(m.common_part.algorithm_type, 3);

    const vhall::ping_info& pi = m.ping_info;
    EXPECT_EQ(pi.ping_rate_hz, 2.5f);
    EXPECT_EQ(pi.pulse_form, 6);
    EXPECT_EQ(pi.frequency_range_high_hz, 320000.0f);
    // 0.5 s and 0.25 s come back as integer nanoseconds.
    EXPECT_EQ(pi.max_total_tx_pulse_length, 500000000);
    EXPECT_EQ(pi.max_effective_tx_pulse_length, 250000000);
    EXPECT_EQ(pi.port_sector_edge, rad(-65.0f));
    EXPECT_EQ(pi.starboard_mean_coverage_angle, rad(62.0f));
    // The int16 coverages -5 and 1234 come back as floats.
    EXPECT_EQ(pi.port_mean_coverage_m, -5.0f);
    EXPECT_EQ(pi.starboard_mean_coverage_m, 1234.0f);
    EXPECT_EQ(pi.runtime_filter_2, 0x1112);
    EXPECT_EQ(pi.pipe_tracking_status, 0xA0B0C0D0u);
    EXPECT_EQ(pi.tx_array_size_used, rad(1.5f));
    EXPECT_EQ(pi.sl_ramp_up_time_remaining, 13);
    EXPECT_EQ(pi.yaw_angle, rad(-2.0f));
    EXPECT_EQ(pi.tx_sector_count, 2u);
    EXPECT_EQ(pi.tx_sector_length, 52u);
    EXPECT_EQ(pi.heading_vessel, 3.1415927f); // 180 degrees, single precision
    EXPECT_EQ(pi.sound_speed_at_tx_depth, 1500.5f);
    EXPECT_EQ(pi.z_water_level_re_ref_point, -1.25f);
    EXPECT_EQ(pi.attitude_sensor_status, 3);
    // Latitude and longitude stay double and use a double-precision pi, not rad.
    EXPECT_EQ(pi.latitude, 59.5 * 3.14159265358979323846 / 180.0);
    EXPECT_EQ(pi.longitude, -10.25 * 3.14159265358979323846 / 180.0);
    EXPECT_EQ(pi.ellipsoid_height_re_ref_point, 42.5f);
    EXPECT_EQ(pi.active_modes, 0x0102);

    ASSERT_EQ(m.tx_sectors.size(), 2u);
    EXPECT_EQ(m.tx_sectors[1].tx_sector_number, 1);
    EXPECT_EQ(m.tx_sectors[0].tilt_angle_re_tx, rad(-1.5f));
    EXPECT_EQ(m.tx_sectors[1].tilt_angle_re_tx, rad(2.0f));
    EXPECT_EQ(m.tx_sectors[1].centre_frequency_hz, 300001.0f);
    // 0.001 s of transmit delay gives 1000000 ns; effective_signal_length is the float product
    // 0.0001f * 1e9f truncated, so the expectation repeats that expression.
    EXPECT_EQ(m.tx_sectors[0].sector_transmit_delay, 1000000);
    EXPECT_EQ(m.tx_sectors[1].signal_waveform, 8);
    EXPECT_EQ(m.tx_sectors[1].high_voltage_level_db, 3.5f);
    EXPECT_EQ(m.tx_sectors[1].sector_tracking_correction_db, -0.5f);
    EXPECT_EQ(m.tx_sectors[1].effective_signal_length, static_cast<std::int64_t>(0.0001f * 1000000000.0f));

    EXPECT_EQ(m.rx_info.num_soundings, 1u);
    EXPECT_EQ(m.rx_info.sounding_length, 124u);
    EXPECT_EQ(m.rx_info.backscatter_oblique_db, -30.5f);
    EXPECT_EQ(m.rx_info.extra_detection_alarm_flag, 3);
    EXPECT_EQ(m.rx_info.num_extra_detections, 1u);
    EXPECT_EQ(m.rx_info.extra_detection_class_length, 8u);
    // Byte 342 holds 0xEE yet is absent from the expected value, so only the count and the alarm
    // byte are taken.
    ASSERT_EQ(m.extra_detection_classes.size(), 1u);
    EXPECT_EQ(m.extra_detection_classes[0], 0x00050001u); // count low 16 bits, alarm in bits 16-23

    ASSERT_EQ(m.soundings.size(), 2u); // the sounding, then the extra detection
    const vhall::sounding& s = m.soundings[0];
    EXPECT_EQ(s.detection_method, 1);
    EXPECT_EQ(s.post_processing_info, 6);
    EXPECT_EQ(s.detection_confidence_level, 9);
    EXPECT_EQ(s.quality_factor, 0.25f);
    // 0.002 s of detection window gives 2000000 ns.
    EXPECT_EQ(s.detection_window_length, 2000000);
    EXPECT_EQ(s.wc_range_samples, 400);
    EXPECT_EQ(s.wc_nominal_beam_angle_across, rad(-30.0f));
    EXPECT_EQ(s.tvg_db, 4.0f);
    EXPECT_EQ(s.beam_angle_re_rx, rad(45.0f));
    EXPECT_EQ(s.two_way_travel_time, 500000000);
    EXPECT_EQ(s.delta_longitude, rad(-0.002f));
    EXPECT_EQ(s.z_re_ref_point_m, 50.25f);
    EXPECT_EQ(s.y_re_ref_point_m, -12.5f);
    EXPECT_EQ(s.beam_incidence_angle_adjusted, rad(30.0f));
    EXPECT_EQ(s.si_centre_sample, 1);
    EXPECT_EQ(s.si_num_samples, 2);
    EXPECT_EQ(m.soundings[1].sounding_index, 1);
    EXPECT_EQ(m.soundings[1].detection_type, 1);
    // 0.123456f seconds is expected to come out as exactly 123456000 ns.
    EXPECT_EQ(m.soundings[1].two_way_travel_time, 123456000);

    // Samples of all records are concatenated in record order: 100 and -250 from the sounding,
    // then 7 from the extra detection.
    EXPECT_EQ(m.seabed_image_samples, (std::vector<float>{10.0f, -25.0f, 0.7f}));
}

TEST(MrzReader, OtherStreamsGiveTheSameRecord)
{
    const std::string dgm = handLaidMrz();
    // An istringstream copies the bytes, so read_mrz is expected to give equal fields from a
    // generic istream.
    std::istringstream in(dgm);
    const vhall::dgm_header h = vhall::read_dgm_header(in);
    const vhall::dgm_multibeam_range_depth m = vhall::read_mrz(in, h);
    const vhall::dgm_multibeam_range_depth ref = parse(dgm);
    EXPECT_EQ(m.seabed_image_samples, ref.seabed_image_samples);
    EXPECT_EQ(m.soundings.size(), ref.soundings.size());
    EXPECT_EQ(m.soundings[1].two_way_travel_time, ref.soundings[1].two_way_travel_time);
    EXPECT_EQ(m.ping_info.heading_vessel, ref.ping_info.heading_vessel);
}

TEST(MrzReader, PartReadersMoveOnByTheDatagramLengths)
{
    const std::string dgm = handLaidMrz();
    morvik::imemstream in(dgm.data(), dgm.size());
    in.seekg(24);
    // read_common_part takes 12 bytes but leaves the stream at 24 plus the part's length field.
    const vhall::common_part c = vhall::read_common_part(in);
    EXPECT_EQ(c.ping_counter, 777);
    EXPECT_EQ(in.tellg(), 40); // 24 + 16
    vhall::read_ping_info(in);
    EXPECT_EQ(in.tellg(), 200); // 40 + 160
    const vhall::tx_sector t = vhall::read_tx_sector(in, 0);
    EXPECT_EQ(in.tellg(), 236); // 36 bytes for version 0, extra fields 0
    // Version 0 has no high-voltage or effective-length fields, so they stay zero although bytes
    // 236..247 hold sector 0's version 1 values.
    EXPECT_EQ(t.high_voltage_level_db, 0.0f);
    EXPECT_EQ(t.effective_signal_length, 0);
    in.seekg(348);
    // read_sounding takes 120 bytes, 348 to 468, without the 4-byte surplus of the 124 stride.
    EXPECT_EQ(vhall::read_sounding(in).si_num_samples, 2);
    EXPECT_EQ(in.tellg(), 468);
}

TEST(MrzReader, CommonPartOfLengthZeroIsTheTwelveBytesRead)
{
    vhall_writer::mrz_datagram w;
    // A common part length of 0 is still read as twelve bytes, so the stream ends at 36 rather
    // than 24 and the fields after it line up.
    w.common_part_length = 0;
    w.ping_counter = 42;
    w.heading_vessel = 90.0f;
    w.soundings.resize(2);
    w.soundings[1].samples = {1, 2, 3};
    const std::string dgm = vhall_writer::write_mrz(w);
    // check_mrz returns null for a layout it accepts.
    EXPECT_EQ(vhall::check_mrz(dgm.data(), dgm.size()), nullptr);
    const auto m = parse(dgm);
    EXPECT_EQ(m.common_part.length, 0u);
    EXPECT_EQ(m.common_part.ping_counter, 42);
    EXPECT_EQ(m.ping_info.heading_vessel, rad(90.0f));
    EXPECT_EQ(m.seabed_image_samples.size(), 3u);

    morvik::imemstream in(dgm.data(), dgm.size());
    in.seekg(24);
    vhall::read_common_part(in);
    EXPECT_EQ(in.tellg(), 36);
}

TEST(MrzReader, Version1ReadsFortyEightBytesWhateverTheStride)
{
    // tx_sector_length 36 in a version 1 datagram: each sector reads 48
    // bytes, the next one starts 36 bytes on.
    vhall_writer::mrz_datagram w;
    w.header.version = 1;
    w.tx_sector_length = 36;
    w.tx_sectors.resize(2);
    w.tx_sectors[0].tx_sector_number = 5;
    w.tx_sectors[1].tx_sector_number = 6;
    w.tx_sectors[1].tx_array_number = 1;
    w.soundings.resize(1);
    const auto m = parse(vhall_writer::write_mrz(w));
    ASSERT_EQ(m.tx_sectors.size(), 2u);
    EXPECT_EQ(m.tx_sectors[1].tx_sector_number, 6);
    // Bytes 36..39 of sector 0 are the first bytes of sector 1.
    float expected;
    // Sector 1's first bytes are number 6, array number 1 and two zero bytes; memcpy reads them in
    // host order as the expected float.
    const unsigned char first[4] = {6, 1, 0, 0};
    std::memcpy(&expected, first, 4);
    EXPECT_EQ(m.tx_sectors[0].high_voltage_level_db, expected);
}

// Writer and reader agree on every kind of content.
TEST(MrzReader, WriterRoundTrip)
{
    // Both versions run, because version 1 adds sector fields that version 0 leaves at zero.
    for (std::uint32_t version : {0u, 1u}) {
        vhall_writer::synthetic_ping p;
        p.version = version;
        p.num_soundings = 300;
        p.num_extra_detections = 7;
        p.samples_per_sounding = 5;
        // 65535 is the largest 16-bit ping counter.
        p.ping_counter = 65535;
        const vhall_writer::mrz_datagram w = vhall_writer::synthetic_mrz(p);
        const std::string dgm = vhall_writer::write_mrz(w);
        ASSERT_EQ(vhall::check_mrz(dgm.data(), dgm.size()), nullptr);
        const auto m = parse(dgm);
        EXPECT_EQ(m.header.time_ns, p.time_ns);
        EXPECT_EQ(m.header.version, version);
        EXPECT_EQ(m.common_part.ping_counter, 65535);
        EXPECT_EQ(m.ping_info.latitude, p.latitude_deg * 3.14159265358979323846 / 180.0);
        ASSERT_EQ(m.tx_sectors.size(), w.tx_sectors.size());
        EXPECT_EQ(m.tx_sectors[2].effective_signal_length,
                  version >= 1 ? static_cast<std::int64_t>(0.0001f * 1e9f) : 0);
        ASSERT_EQ(m.rx_info.num_soundings, 300u);
        // 300 soundings followed by 7 extra detections.
        ASSERT_EQ(m.soundings.size(), 307u);
        ASSERT_EQ(m.extra_detection_classes.size(), 1u);
        // One class counting all 7 extra detections, with its alarm bits zero.
        EXPECT_EQ(m.extra_detection_classes[0], 7u);
        std::vector<float> samples;
        for (std::size_t i = 0; i < m.soundings.size(); ++i) {
            // Records past index 299 come from the writer's extra detections, in order.
            const auto& ws = i < 300 ? w.soundings[i] : w.extra_detections[i - 300];
            const auto& s = m.soundings[i];
            ASSERT_EQ(s.sounding_index, ws.sounding_index);
            ASSERT_EQ(s.detection_type, ws.detection_type);
            ASSERT_EQ(s.z_re_ref_point_m, ws.z_re_ref_point_m);
            ASSERT_EQ(s.y_re_ref_point_m, ws.y_re_ref_point_m);
            ASSERT_EQ(s.beam_angle_re_rx, rad(ws.beam_angle_re_rx));
            ASSERT_EQ(s.two_way_travel_time, static_cast<std::int64_t>(ws.two_way_travel_time * 1e9f));
            ASSERT_EQ(s.si_num_samples, ws.samples.size());
            for (std::int16_t v : ws.samples)
                samples.push_back(static_cast<float>(v * 0.1));
        }
        EXPECT_EQ(m.seabed_image_samples, samples);
    }
}

// Every possible sample value is stored as float(sample * 0.1).
TEST(MrzReader, SeabedSamplesOfEveryValue)
{
    vhall_writer::mrz_datagram w;
    w.soundings.resize(2);
    // Negatives go to sounding 0 and the rest to sounding 1, so the concatenated samples run
    // upward from -32768 and index v + 32768 holds v.
    for (int v = -32768; v <= 32767; ++v)
        w.soundings[v < 0 ? 0 : 1].samples.push_back(static_cast<std::int16_t>(v));
    const auto m = parse(vhall_writer::write_mrz(w));
    ASSERT_EQ(m.seabed_image_samples.size(), 65536u);
    for (int v = -32768; v <= 32767; ++v)
        ASSERT_EQ(m.seabed_image_samples[std::size_t(v + 32768)], static_cast<float>(v * 0.1)) << v;
}

TEST(MrzReader, DurationsOutsideTheIntegerRangeDoNotOverflow)
{
    vhall_writer::mrz_datagram w;
    w.soundings.resize(3);
    // A huge finite value, negative infinity and NaN all lie outside int64 nanoseconds; each is
    // expected back as the int64 minimum.
    w.soundings[0].two_way_travel_time = 1e30f;
    w.soundings[1].two_way_travel_time = -std::numeric_limits<float>::infinity();
    w.soundings[2].two_way_travel_time = std::numeric_limits<float>::quiet_NaN();
    const auto m = parse(vhall_writer::write_mrz(w));
    for (const auto& s : m.soundings)
        EXPECT_EQ(s.two_way_travel_time, std::numeric_limits<std::int64_t>::min());
}

// A datagram whose lengths or counts do not fit the bytes held is refused
// with a reason; the stream stays where it was.
TEST(MrzReader, RejectsLayoutsThatDoNotFit)
{
    // Each case patches one 16-bit fixture field to value, and reason is a text expected inside
    // the refusal. The minima follow from the refused values: 36 bytes per sector, 4 per class and
    // 120 per sounding.
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint16_t value;
        const char* reason;
    } const cases[] = {
        {"common part length", 24, 600, "ping info beyond"},
        {"ping info length", 40 + 0, 0xFFFF, "tx sectors beyond"},
        {"tx sector count", 40 + 92, 0xFFFF, "tx sectors beyond"},
        {"tx sector length", 40 + 94, 0xFFFF, "tx sectors beyond"},
        {"rx info length", 304, 0xFFFF, "extra detection classes beyond"},
        {"num soundings", 306, 0xFFFF, "soundings beyond"},
        {"sounding length", 310, 0xFFFF, "soundings beyond"},
        {"num extra detections", 330, 3, "soundings beyond"},
        {"num classes", 332, 0xFFFF, "extra detection classes beyond"},
        {"class length", 334, 0xFFFF, "soundings beyond"},
        // Records closer together than the bytes read from each would overlap.
        {"tx sector length 35", 40 + 94, 35, "tx sector length below the bytes of a sector"},
        {"tx sector length 0", 40 + 94, 0, "tx sector length below the bytes of a sector"},
        {"class length 3", 334, 3, "extra detection class length below the bytes of a class"},
        {"sounding length 119", 310, 119, "sounding length below the bytes of a sounding"},
        {"sounding length 0", 310, 0, "sounding length below the bytes of a sounding"},
    };
    // Worked case: 3 extra detections put four 124-byte records from 348, ending at 844, far past
    // the 606 bytes held.
    for (const Case& c : cases) {
        std::string dgm = handLaidMrz();
        // Low byte first, as the fixture stores its fields.
        dgm[c.offset] = static_cast<char>(c.value & 0xFF);
        dgm[c.offset + 1] = static_cast<char>(c.value >> 8);
        const char* reason = vhall::check_mrz(dgm.data(), dgm.size());
        ASSERT_NE(reason, nullptr) << c.what;
        EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << c.what << ": " << reason;

        morvik::imemstream in(dgm.data(), dgm.size());
        const vhall::dgm_header h = vhall::read_dgm_header(in);
        try {
            vhall::read_mrz(in, h);
            ADD_FAILURE() << c.what << " accepted";
        } catch (const vhall::refused_datagram& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        // The in-place stream is expected to stay at 20, just after the header, not part way into
        // the body.
        EXPECT_EQ(in.tellg(), 20) << c.what;

        std::istringstream other(dgm);
        const vhall::dgm_header oh = vhall::read_dgm_header(other);
        EXPECT_THROW(vhall::read_mrz(other, oh), vhall::refused_datagram) << c.what;
        EXPECT_EQ(other.tellg(), 20) << c.what;

        // Checked the same when the samples are not converted.
        morvik::imemstream again(dgm.data(), dgm.size());
        const vhall::dgm_header ah = vhall::read_dgm_header(again);
        vhall::dgm_multibeam_range_depth record;
        EXPECT_THROW(vhall::read_mrz(again, ah, record, false), vhall::refused_datagram) << c.what;
        EXPECT_EQ(again.tellg(), 20) << c.what;
    }
}

// Stride 0 would let a 344-byte datagram stand for 131070 soundings: refused,
// and a kept record read into is left as it was.
TEST(MrzReader, OverlappingSoundingsCannotMultiplyADatagram)
{
    vhall_writer::mrz_datagram w;
    w.soundings.resize(1);
    std::string dgm = vhall_writer::write_mrz(w);
    ASSERT_EQ(dgm.size(), 344u);
    // 24 bytes of header and partition, a 12-byte common part and the writer's 152-byte ping info
    // put rx info at 188.
    const std::size_t rx = 24 + 12 + 152; // no tx sectors
    // rx+2 is the sounding count and rx+26 the extra detection count, both set to 65535. rx+6, the
    // sounding stride, becomes 0, so 131070 records would all sit on the one 120-byte sounding.
    for (std::size_t offset : {rx + 2, rx + 26})
        dgm[offset] = char(0xFF), dgm[offset + 1] = char(0xFF);
    dgm[rx + 6] = dgm[rx + 7] = 0;
    EXPECT_STREQ(vhall::check_mrz(dgm.data(), dgm.size()), "sounding length below the bytes of a sounding");

    // kept starts as a one-sounding record; capacity of at most 1 afterwards shows the refusal
    // comes before anything is reserved for 131070 records.
    vhall::dgm_multibeam_range_depth kept = parse(vhall_writer::write_mrz(w));
    morvik::imemstream in(dgm.data(), dgm.size());
    const vhall::dgm_header h = vhall::read_dgm_header(in);
    EXPECT_THROW(vhall::read_mrz(in, h, kept), vhall::refused_datagram);
    EXPECT_EQ(kept.soundings.size(), 1u);
    EXPECT_LE(kept.soundings.capacity(), 1u);
}

TEST(MrzReader, RejectsLengthsThatDifferFromTheBytesHeld)
{
    const std::string dgm = handLaidMrz();
    // 0 and 23 are below a header plus partition, 605 and 607 are one off, and 0xFFFFFFFF is far
    // beyond the 606 bytes; only the header's length field changes.
    for (std::uint64_t length : {std::uint64_t(0), std::uint64_t(23), std::uint64_t(kFixtureLength - 1),
                                 std::uint64_t(kFixtureLength + 1), std::uint64_t(0xFFFFFFFFu)}) {
        morvik::imemstream in(dgm.data(), dgm.size());
        vhall::dgm_header h = vhall::read_dgm_header(in);
        h.length = length;
        EXPECT_THROW(vhall::read_mrz(in, h), vhall::refused_datagram) << length;
    }
    // With 3 bytes, not even the four-byte length field fits.
    EXPECT_STREQ(vhall::check_mrz(dgm.data(), 3), "datagram shorter than its length field");
    // 605 bytes held against a length field of 606.
    EXPECT_STREQ(vhall::check_mrz(dgm.data(), dgm.size() - 1), "length differs from the bytes held");
}

// Every truncation of a valid datagram, with its length field set to the
// bytes kept, is read without reading outside them (ASan watches): refused
// where it cuts into the soundings or a part before them; where it cuts only
// the seabed image, read with the whole samples left before the 4 bytes that
// take the trailing length's place.
TEST(MrzReader, EveryTruncationIsReadInBoundsAndRefusedWhereItCutsTheSoundings)
{
    const std::string full = handLaidMrz();
    const vhall::dgm_multibeam_range_depth whole = parse(full);
    constexpr std::size_t samples_at = 596;
    // n runs from 20, a bare header, to 605, one byte short of the whole datagram.
    for (std::size_t n = 20; n < full.size(); ++n) {
        std::vector<char> held(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
        const std::uint32_t length = static_cast<std::uint32_t>(n);
        // The length field is overwritten with n in host byte order so the header agrees with the
        // bytes held.
        std::memcpy(held.data(), &length, 4);
        morvik::imemstream in(held.data(), held.size());
        const vhall::dgm_header h = vhall::read_dgm_header(in);
        // The last four bytes stand for the trailing length, so the records must end by n - 4. The
        // extra detection ends at 596, so n = 599 still cuts it and is refused, while n = 600 is
        // read.
        if (n < samples_at + 4) {
            EXPECT_NE(vhall::check_mrz(held.data(), held.size()), nullptr) << n;
            EXPECT_THROW(vhall::read_mrz(in, h), vhall::refused_datagram) << n;
            continue;
        }
        EXPECT_EQ(vhall::check_mrz(held.data(), held.size()), nullptr) << n;
        const vhall::dgm_multibeam_range_depth m = vhall::read_mrz(in, h);
        // The reader consumes exactly the n bytes held.
        EXPECT_EQ(in.tellg(), std::streamoff(n)) << n;
        ASSERT_EQ(m.soundings.size(), 2u) << n;
        EXPECT_EQ(m.soundings[1].x_re_ref_point_m, whole.soundings[1].x_re_ref_point_m) << n;
        // (n - 4 - 596) / 2 whole samples fit: n = 600 keeps none, n = 603 keeps one (10.0f), n =
        // 605 keeps two.
        const std::vector<float> left(whole.seabed_image_samples.begin(),
                                      whole.seabed_image_samples.begin() + (n - 4 - samples_at) / 2);
        EXPECT_EQ(m.seabed_image_samples, left) << n;
    }
}

// A datagram whose soundings are whole but whose seabed-image sample counts
// run beyond it is not refused: it is read with the samples it holds (as a
// read at the end of a stream yields what is left), every other field as
// with the true counts; the layout check agrees.
TEST(MrzReader, SeabedImageCountedBeyondTheDatagramIsReadWithTheSamplesItHolds)
{
    const std::string fixture = handLaidMrz();
    // Reference read with the correct counts, against which every other field is compared.
    const vhall::dgm_multibeam_range_depth true_counts = parse(fixture);
    ASSERT_EQ(true_counts.seabed_image_samples, (std::vector<float>{10.0f, -25.0f, 0.7f}));

    // A sounding without samples whose count says 5.
    vhall_writer::mrz_datagram w;
    w.soundings.resize(2);
    w.soundings[1].x_re_ref_point_m = 3.5f;
    const std::string none = vhall_writer::write_mrz(w);
    const vhall::dgm_multibeam_range_depth none_true = parse(none);
    // The second sounding's sample count in writer output: 24 header and partition, 12 common
    // part, 152 ping info, 32 rx info, one 120-byte sounding, then 118 into the next, giving 458.
    const std::size_t second_count = 24 + 12 + 152 + 32 + 120 + 118;

    // counts lists offsets and values patched over sample counts, and samples is what the read
    // should yield, namely the samples actually present. For example, sounding 0 at 3 plus 1 asks
    // for 4 while 3 are held, and those 3 are returned.
    struct Case {
        const char* what;
        const std::string* dgm;
        const vhall::dgm_multibeam_range_depth* true_counts;
        std::vector<std::pair<std::size_t, std::uint16_t>> counts; // offset, value
        std::vector<float> samples;
    } const cases[] = {
        {"a sounding's count one too many", &fixture, &true_counts, {{348 + 118, 3}}, {10.0f, -25.0f, 0.7f}},
        {"the last record's count at its largest", &fixture, &true_counts, {{472 + 118, 0xFFFF}},
         {10.0f, -25.0f, 0.7f}},
        {"every count at its largest", &fixture, &true_counts, {{348 + 118, 0xFFFF}, {472 + 118, 0xFFFF}},
         {10.0f, -25.0f, 0.7f}},
        {"samples counted where none are", &none, &none_true, {{second_count, 5}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string dgm = *c.dgm;
        for (const auto& [offset, value] : c.counts) {
            dgm[offset] = static_cast<char>(value & 0xFF);
            dgm[offset + 1] = static_cast<char>(value >> 8);
        }
        // Sample counts beyond the datagram do not make check_mrz refuse.
        EXPECT_EQ(vhall::check_mrz(dgm.data(), dgm.size()), nullptr);

        // Compares every field except the patched counts against the true reading; patched
        // si_num_samples stay as written, and samples are empty when conversion is off.
        const auto expect_read = [&](const vhall::dgm_multibeam_range_depth& m, bool with_samples) {
            const vhall::dgm_multibeam_range_depth& t = *c.true_counts;
            EXPECT_EQ(m.header.length, t.header.length);
            EXPECT_EQ(m.common_part.ping_counter, t.common_part.ping_counter);
            EXPECT_EQ(m.rx_info.num_soundings, t.rx_info.num_soundings);
            EXPECT_EQ(m.rx_info.num_extra_detections, t.rx_info.num_extra_detections);
            ASSERT_EQ(m.soundings.size(), t.soundings.size());
            for (std::size_t i = 0; i < m.soundings.size(); ++i) {
                EXPECT_EQ(m.soundings[i].sounding_index, t.soundings[i].sounding_index) << i;
                EXPECT_EQ(m.soundings[i].detection_type, t.soundings[i].detection_type) << i;
                EXPECT_EQ(m.soundings[i].two_way_travel_time, t.soundings[i].two_way_travel_time) << i;
                EXPECT_EQ(m.soundings[i].beam_angle_re_rx, t.soundings[i].beam_angle_re_rx) << i;
                EXPECT_EQ(m.soundings[i].z_re_ref_point_m, t.soundings[i].z_re_ref_point_m) << i;
                EXPECT_EQ(m.soundings[i].x_re_ref_point_m, t.soundings[i].x_re_ref_point_m) << i;
                EXPECT_EQ(m.soundings[i].si_centre_sample, t.soundings[i].si_centre_sample) << i;
            }
            for (const auto& [offset, value] : c.counts) {
                // 458 is record 1 of the writer datagram; 466 and 590 are records 0 and 1 of the
                // fixture at stride 124.
                const std::size_t i = offset == second_count ? 1 : (offset - 348) / 124;
                EXPECT_EQ(m.soundings[i].si_num_samples, value) << i;
            }
            EXPECT_EQ(m.seabed_image_samples, with_samples ? c.samples : std::vector<float>{});
        };

        // In place, from a stream that copies, and into a record kept from a
        // datagram with more samples (with and without the samples).
        morvik::imemstream in(dgm.data(), dgm.size());
        const vhall::dgm_header h = vhall::read_dgm_header(in);
        expect_read(vhall::read_mrz(in, h), true);
        // The stream still ends at the datagram's end, past the trailing length, despite the short
        // sample run.
        EXPECT_EQ(in.tellg(), std::streamoff(dgm.size()));

        std::istringstream copy(dgm);
        const vhall::dgm_header ch = vhall::read_dgm_header(copy);
        expect_read(vhall::read_mrz(copy, ch), true);
        EXPECT_EQ(copy.tellg(), std::streamoff(dgm.size()));

        // kept first holds 50 samples from another datagram. After the read it must hold only the
        // samples present, or none with with_samples false, so no stale samples remain.
        for (bool with_samples : {true, false}) {
            vhall_writer::mrz_datagram more;
            more.soundings.resize(1);
            more.soundings[0].samples.assign(50, 9);
            vhall::dgm_multibeam_range_depth kept = parse(vhall_writer::write_mrz(more));
            morvik::imemstream again(dgm.data(), dgm.size());
            const vhall::dgm_header ah = vhall::read_dgm_header(again);
            vhall::read_mrz(again, ah, kept, with_samples);
            expect_read(kept, with_samples);
        }
    }
}

} // namespace
