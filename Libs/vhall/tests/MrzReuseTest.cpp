// read_mrz into a record kept from datagram to datagram: the result equals a
// fresh parse whatever the record held before, and a refused datagram leaves
// the record as it was. Also: the soundings that read_mrz decodes in runs
// equal those read one by one.
#include "vhall/memstream.h"
#include "vhall/mrz.h"

#include "vhall_writer/vhall_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

vhall::dgm_multibeam_range_depth fresh(const std::string& dgm)
{
    morvik::imemstream in(dgm.data(), dgm.size());
    const vhall::dgm_header h = vhall::read_dgm_header(in);
    return vhall::read_mrz(in, h);
}

void into(const std::string& dgm, vhall::dgm_multibeam_range_depth& out, bool with_samples = true)
{
    morvik::imemstream in(dgm.data(), dgm.size());
    const vhall::dgm_header h = vhall::read_dgm_header(in);
    vhall::read_mrz(in, h, out, with_samples);
    EXPECT_EQ(in.tellg(), std::streampos(dgm.size()));
}

// Equal bit for bit (a NaN equals the same NaN).
template <typename T>
bool same_bits(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

#define SAME(field) EXPECT_EQ(a.field, b.field) << what << ": " #field
#define SAME_AT(field) \
    ASSERT_TRUE(same_bits(x.field, y.field)) << what << " [" << i << "]: " #field ": " << x.field << " vs " << y.field

void expect_same_soundings(const std::vector<vhall::sounding>& a, const std::vector<vhall::sounding>& b,
                           const std::string& what)
{
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& x = a[i];
        const auto& y = b[i];
        SAME_AT(sounding_index); SAME_AT(tx_sector_number); SAME_AT(detection_type); SAME_AT(detection_method);
        SAME_AT(rejection_info_1); SAME_AT(rejection_info_2); SAME_AT(post_processing_info);
        SAME_AT(detection_class); SAME_AT(detection_confidence_level); SAME_AT(range_factor);
        SAME_AT(quality_factor); SAME_AT(detection_uncertainty_vertical_m);
        SAME_AT(detection_uncertainty_horizontal_m); SAME_AT(detection_window_length); SAME_AT(echo_length);
        SAME_AT(wc_beam_number); SAME_AT(wc_range_samples); SAME_AT(wc_nominal_beam_angle_across);
        SAME_AT(mean_absorption_coefficient); SAME_AT(reflectivity1_db); SAME_AT(reflectivity2_db);
        SAME_AT(receiver_sensitivity_applied_db); SAME_AT(source_level_applied_db);
        SAME_AT(backscatter_calibration_db); SAME_AT(tvg_db); SAME_AT(beam_angle_re_rx);
        SAME_AT(beam_angle_correction); SAME_AT(two_way_travel_time); SAME_AT(two_way_travel_time_correction);
        SAME_AT(delta_latitude); SAME_AT(delta_longitude); SAME_AT(z_re_ref_point_m); SAME_AT(y_re_ref_point_m);
        SAME_AT(x_re_ref_point_m); SAME_AT(beam_incidence_angle_adjusted); SAME_AT(realtime_clean_info);
        SAME_AT(si_start_range_samples); SAME_AT(si_centre_sample); SAME_AT(si_num_samples);
    }
}


// Every field of the two records, the vectors element by element.
void expect_same(const vhall::dgm_multibeam_range_depth& a, const vhall::dgm_multibeam_range_depth& b,
                 const std::string& what)
{
    SAME(header.length); SAME(header.type); SAME(header.version); SAME(header.system_id);
    SAME(header.sounder_id); SAME(header.time_ns);
    SAME(partition.num_partitions); SAME(partition.partition_index);
    SAME(common_part.length); SAME(common_part.ping_counter); SAME(common_part.fan_index);
    SAME(common_part.num_rx_transducers); SAME(common_part.algorithm_type);
    SAME(ping_info.heading_vessel); SAME(ping_info.latitude); SAME(ping_info.longitude);
    SAME(ping_info.tx_sector_count); SAME(ping_info.tx_sector_length); SAME(ping_info.active_modes);
    SAME(rx_info.num_soundings); SAME(rx_info.num_extra_detections); SAME(rx_info.sounding_length);
    SAME(rx_info.num_extra_detection_classes); SAME(rx_info.extra_detection_class_length);
    SAME(extra_detection_classes);
    SAME(seabed_image_samples);
    expect_same_soundings(a.soundings, b.soundings, what);
    ASSERT_EQ(a.tx_sectors.size(), b.tx_sectors.size()) << what;
    for (std::size_t i = 0; i < a.tx_sectors.size(); ++i) {
        const auto& x = a.tx_sectors[i];
        const auto& y = b.tx_sectors[i];
        SAME_AT(tx_sector_number); SAME_AT(tx_array_number); SAME_AT(tx_subarray); SAME_AT(sector_transmit_delay);
        SAME_AT(tilt_angle_re_tx); SAME_AT(tx_nominal_source_level_db); SAME_AT(tx_focus_range_m);
        SAME_AT(centre_frequency_hz); SAME_AT(signal_bandwidth_hz); SAME_AT(total_signal_length);
        SAME_AT(pulse_shading); SAME_AT(signal_waveform); SAME_AT(high_voltage_level_db);
        SAME_AT(sector_tracking_correction_db); SAME_AT(effective_signal_length);
    }
}

#undef SAME
#undef SAME_AT

std::string synthetic(std::uint32_t version, std::size_t soundings, std::size_t extra, std::size_t samples,
                      std::uint16_t counter)
{
    vhall_writer::synthetic_ping p;
    p.version = version;
    p.num_soundings = soundings;
    p.num_extra_detections = extra;
    p.samples_per_sounding = samples;
    p.ping_counter = counter;
    return vhall_writer::write_mrz(vhall_writer::synthetic_mrz(p));
}

// One record parsed into again and again: larger, smaller, with and without
// extra detections, samples and the version-1 sector fields. Nothing of an
// earlier datagram may show in a later one.
TEST(MrzReuse, RecordReusedAcrossDatagramsEqualsAFreshParse)
{
    struct Case {
        const char* what;
        std::uint32_t version;
        std::size_t soundings, extra, samples;
    };
    const Case cases[] = {
        {"large, version 1", 1, 600, 9, 40},
        {"smaller, version 0", 0, 120, 0, 3},
        {"no soundings", 0, 0, 0, 0},
        {"larger again, no samples", 1, 400, 5, 0},
        {"same size as before", 1, 400, 5, 0},
        {"version 0 after 1, with samples", 0, 400, 5, 7},
    };
    vhall::dgm_multibeam_range_depth reused, withoutSamples;
    std::uint16_t counter = 10;
    for (const Case& c : cases) {
        const std::string dgm = synthetic(c.version, c.soundings, c.extra, c.samples, counter++);
        into(dgm, reused);
        expect_same(reused, fresh(dgm), c.what);
        // Read without the samples: the same record, the samples left empty.
        into(dgm, withoutSamples, false);
        vhall::dgm_multibeam_range_depth expected = fresh(dgm);
        expected.seabed_image_samples.clear();
        expect_same(withoutSamples, expected, std::string(c.what) + ", samples not converted");
    }
}

// A datagram that is refused (here: cut short, or a length that differs from
// the bytes held) leaves the record exactly as the previous one left it.
TEST(MrzReuse, RefusedDatagramLeavesTheRecordAsItWas)
{
    const std::string good = synthetic(1, 50, 2, 4, 7);
    const std::string other = synthetic(0, 10, 0, 1, 8);
    vhall::dgm_multibeam_range_depth reused;
    into(good, reused);

    for (std::size_t cut : {other.size() - 1, other.size() / 2, std::size_t(40)}) {
        // The header still claims the whole length: refused before any field changes.
        morvik::imemstream in(other.data(), cut);
        const vhall::dgm_header h = vhall::read_dgm_header(in);
        EXPECT_THROW(vhall::read_mrz(in, h, reused), std::runtime_error) << cut;
        expect_same(reused, fresh(good), "after cut " + std::to_string(cut));
    }
}

// read_mrz decodes the soundings in runs of four, read_sounding one at a
// time: every field agrees bit for bit, in full runs and in the remainder,
// for ordinary and special angle and duration values.
TEST(MrzSoundingRuns, EqualTheSoundingsReadOneByOne)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {0.0f, -0.0f, 180.0f, -90.5f, inf, -inf, std::nanf(""), 1e-42f, 3e38f, 1e30f, -1e19f};
    vhall_writer::mrz_datagram w;
    w.header.version = 1;
    const std::size_t n = 11; // two runs of four and three more
    for (std::size_t i = 0; i < n; ++i) {
        const float f = static_cast<float>(i);
        vhall_writer::mrz_sounding s;
        s.sounding_index = static_cast<std::uint16_t>(1000 + i);
        s.tx_sector_number = static_cast<std::uint8_t>(i);
        s.detection_type = static_cast<std::uint8_t>(i % 3);
        s.detection_method = static_cast<std::uint8_t>(10 + i);
        s.rejection_info_1 = static_cast<std::uint8_t>(20 + i);
        s.rejection_info_2 = static_cast<std::uint8_t>(30 + i);
        s.post_processing_info = static_cast<std::uint8_t>(40 + i);
        s.detection_class = static_cast<std::uint8_t>(50 + i);
        s.detection_confidence_level = static_cast<std::uint8_t>(60 + i);
        s.range_factor = 1.5f + f;
        s.quality_factor = 2.5f + f;
        s.detection_uncertainty_vertical_m = 3.5f + f;
        s.detection_uncertainty_horizontal_m = 4.5f + f;
        s.detection_window_length = i % 4 == 3 ? specials[i] : 0.001f * (f + 1);
        s.echo_length = 0.002f * (f + 1);
        s.wc_beam_number = static_cast<std::uint16_t>(70 + i);
        s.wc_range_samples = static_cast<std::uint16_t>(80 + i);
        s.wc_nominal_beam_angle_across = specials[i];
        s.mean_absorption_coefficient = 5.5f + f;
        s.reflectivity1_db = -6.5f - f;
        s.reflectivity2_db = -7.5f - f;
        s.receiver_sensitivity_applied_db = 8.5f + f;
        s.source_level_applied_db = 9.5f + f;
        s.backscatter_calibration_db = 10.5f + f;
        s.tvg_db = 11.5f + f;
        s.beam_angle_re_rx = -60.0f + 11.0f * f;
        s.beam_angle_correction = specials[(i + 3) % n];
        s.two_way_travel_time = 0.1f * (f + 1);
        s.two_way_travel_time_correction = specials[(i + 5) % n];
        s.delta_latitude = 0.001f * f;
        s.delta_longitude = -0.002f * f;
        s.z_re_ref_point_m = 12.5f + f;
        s.y_re_ref_point_m = -13.5f - f;
        s.x_re_ref_point_m = 14.5f + f;
        s.beam_incidence_angle_adjusted = specials[(i + 7) % n];
        s.realtime_clean_info = static_cast<std::uint16_t>(90 + i);
        s.si_start_range_samples = static_cast<std::uint16_t>(100 + i);
        s.si_centre_sample = static_cast<std::uint16_t>(110 + i);
        s.samples.assign(i % 3, static_cast<std::int16_t>(i));
        w.soundings.push_back(s);
    }
    const std::string dgm = vhall_writer::write_mrz(w);
    const auto m = fresh(dgm);
    ASSERT_EQ(m.soundings.size(), n);

    // The soundings end where the samples begin, before the trailing length.
    const std::size_t stride = m.rx_info.sounding_length;
    const std::size_t first = dgm.size() - 4 - 2 * m.seabed_image_samples.size() - n * stride;
    std::vector<vhall::sounding> one_by_one;
    morvik::imemstream in(dgm.data(), dgm.size());
    for (std::size_t i = 0; i < n; ++i) {
        in.seekg(static_cast<std::streamoff>(first + i * stride));
        one_by_one.push_back(vhall::read_sounding(in));
    }
    expect_same_soundings(m.soundings, one_by_one, "runs against one by one");
}

} // namespace
