// Test tool: writes valid vhall datagrams.
//
// "#MRZ" with any number of soundings, extra detections and seabed samples,
// single and dual head, whole or split into partitions; "#SPO", "#SVP",
// "#IIP", "#IOP" and arbitrary types. All values are given in wire units
// (degrees, seconds); the writer lays out bytes on its own, independent of
// the reader.
#pragma once

#include "vhall/dgm_header.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vhall_writer {

// Header of a datagram to write; `length` is computed by the writer.
vhall::dgm_header make_header(const char (&type)[5], std::int64_t time_ns = 0,
                              std::uint32_t version = 0, std::uint32_t system_id = 0,
                              std::uint32_t sounder_id = 0);

struct mrz_tx_sector {
    std::uint8_t tx_sector_number = 0;
    std::uint8_t tx_array_number = 0;
    std::uint8_t tx_subarray = 0;
    float sector_transmit_delay = 0; // s
    float tilt_angle_re_tx = 0;      // deg
    float tx_nominal_source_level_db = 0;
    float tx_focus_range_m = 0;
    float centre_frequency_hz = 0;
    float signal_bandwidth_hz = 0;
    float total_signal_length = 0; // s
    std::uint8_t pulse_shading = 0;
    std::uint8_t signal_waveform = 0;
    // Written only for datagrams of version 1 or more.
    float high_voltage_level_db = 0;
    float sector_tracking_correction_db = 0;
    float effective_signal_length = 0; // s
};

struct mrz_extra_detection_class {
    std::uint16_t num_extra_detections_in_class = 0;
    std::uint8_t alarm_flag = 0;
};

struct mrz_sounding {
    std::uint16_t sounding_index = 0;
    std::uint8_t tx_sector_number = 0;
    std::uint8_t detection_type = 0;
    std::uint8_t detection_method = 1;
    std::uint8_t rejection_info_1 = 0;
    std::uint8_t rejection_info_2 = 0;
    std::uint8_t post_processing_info = 0;
    std::uint8_t detection_class = 0;
    std::uint8_t detection_confidence_level = 0;
    float range_factor = 0;
    float quality_factor = 0;
    float detection_uncertainty_vertical_m = 0;
    float detection_uncertainty_horizontal_m = 0;
    float detection_window_length = 0; // s
    float echo_length = 0;             // s
    std::uint16_t wc_beam_number = 0;
    std::uint16_t wc_range_samples = 0;
    float wc_nominal_beam_angle_across = 0; // deg
    float mean_absorption_coefficient = 0;
    float reflectivity1_db = 0;
    float reflectivity2_db = 0;
    float receiver_sensitivity_applied_db = 0;
    float source_level_applied_db = 0;
    float backscatter_calibration_db = 0;
    float tvg_db = 0;
    float beam_angle_re_rx = 0;      // deg
    float beam_angle_correction = 0; // deg
    float two_way_travel_time = 0;            // s
    float two_way_travel_time_correction = 0; // s
    float delta_latitude = 0;  // deg
    float delta_longitude = 0; // deg
    float z_re_ref_point_m = 0;
    float y_re_ref_point_m = 0;
    float x_re_ref_point_m = 0;
    float beam_incidence_angle_adjusted = 0; // deg
    std::uint16_t realtime_clean_info = 0;
    std::uint16_t si_start_range_samples = 0;
    std::uint16_t si_centre_sample = 0;
    // si_num_samples is samples.size().
    std::vector<std::int16_t> samples;
};

struct mrz_datagram {
    vhall::dgm_header header = make_header("#MRZ");

    // Part lengths and strides written into the datagram. 0 for
    // tx_sector_length means the size read for the version (36 or 48).
    // A common_part_length of 0 writes 0 and lays out the 12 bytes.
    std::uint16_t common_part_length = 12;
    std::uint16_t ping_info_length = 152;
    std::uint16_t tx_sector_length = 0;
    std::uint16_t rx_info_length = 32;
    std::uint16_t extra_detection_class_length = 4;
    std::uint16_t sounding_length = 120;

    // common part
    std::uint16_t ping_counter = 0;
    std::uint8_t fans_per_ping = 1;
    std::uint8_t fan_index = 0;
    std::uint8_t swaths_per_ping = 1;
    std::uint8_t swath_position = 0;
    std::uint8_t tx_transducer_index = 0;
    std::uint8_t rx_transducer_index = 0;
    std::uint8_t num_rx_transducers = 1;
    std::uint8_t algorithm_type = 0;

    // ping info
    float ping_rate_hz = 0;
    std::uint8_t beam_spacing = 0;
    std::uint8_t depth_mode = 0;
    std::uint8_t depth_submode = 0;
    std::uint8_t distance_between_swaths = 0;
    std::uint8_t detection_mode = 0;
    std::uint8_t pulse_form = 0;
    float frequency_mode_hz = 0;
    float frequency_range_low_hz = 0;
    float frequency_range_high_hz = 0;
    float max_total_tx_pulse_length = 0;     // s
    float max_effective_tx_pulse_length = 0; // s
    float max_effective_tx_bandwidth_hz = 0;
    float absorption_coefficient = 0;
    float port_sector_edge = 0;              // deg
    float starboard_sector_edge = 0;         // deg
    float port_mean_coverage_angle = 0;      // deg
    float starboard_mean_coverage_angle = 0; // deg
    std::int16_t port_mean_coverage_m = 0;
    std::int16_t starboard_mean_coverage_m = 0;
    std::uint8_t mode_and_stabilisation = 0;
    std::uint8_t runtime_filter_1 = 0;
    std::uint16_t runtime_filter_2 = 0;
    std::uint32_t pipe_tracking_status = 0;
    float tx_array_size_used = 0; // deg
    float rx_array_size_used = 0; // deg
    float transmit_power_db = 0;
    std::uint16_t sl_ramp_up_time_remaining = 0;
    float yaw_angle = 0;      // deg
    float heading_vessel = 0; // deg
    float sound_speed_at_tx_depth = 0;
    float tx_transducer_depth = 0;
    float z_water_level_re_ref_point = 0;
    float x_offset = 0;
    float y_offset = 0;
    std::uint8_t lat_long_info = 0;
    std::uint8_t position_sensor_status = 0;
    std::uint8_t attitude_sensor_status = 0;
    double latitude = 0;  // deg
    double longitude = 0; // deg
    float ellipsoid_height_re_ref_point = 0;
    float backscatter_correction_offset_db = 0;
    std::uint8_t lamberts_law_applied = 0;
    std::uint8_t ice_window = 0;
    std::uint16_t active_modes = 0;

    std::vector<mrz_tx_sector> tx_sectors;

    // rx info (the counts come from the vectors below)
    std::uint16_t num_valid_soundings = 0;
    float wc_sample_rate = 0;
    float seabed_image_sample_rate = 0;
    float backscatter_normal_db = 0;
    float backscatter_oblique_db = 0;
    std::uint16_t extra_detection_alarm_flag = 0;

    std::vector<mrz_extra_detection_class> extra_detection_classes;
    std::vector<mrz_sounding> soundings;        // num_soundings
    std::vector<mrz_sounding> extra_detections; // num_extra_detections, after the soundings
};

// One whole "#MRZ" (partition 1 of 1).
std::string write_mrz(const mrz_datagram& mrz);

// Where fields lie in a whole "#MRZ" (as write_mrz gives it), found through
// its own size fields, for tests that damage a written datagram: its rx
// info, and the seabed-image sample count of record k (the soundings, then
// the extra detections).
std::size_t mrz_rx_info_offset(const std::string& mrz);
std::size_t mrz_sample_count_offset(const std::string& mrz, std::size_t record);

// Splits a whole "#MRZ"/"#MWC" into partitions of at most
// max_partition_length bytes each: every partition carries the whole
// datagram's header (with its own length), the partition {n, k}, a copy of
// the common part and the next slice of the body after the common part, then
// its own trailing length. At least one partition is written.
std::vector<std::string> split_partitions(const std::string& whole, std::size_t max_partition_length = 64000);
// Splits into exactly `count` partitions of (nearly) equal slices.
std::vector<std::string> split_into(const std::string& whole, std::size_t count);

// Any datagram: header, the body bytes, trailing length.
std::string write_datagram(vhall::dgm_header header, const std::string& body);

// "#SPO": status word at 24 (bit 0 = usable fix), latitude and longitude
// (float64 degrees) at 40 and 48, 68-byte fixed part, then the position text.
struct spo_fields {
    std::uint16_t sensor_system = 0;
    std::uint16_t sensor_status = 1;
    std::uint32_t time_from_sensor_sec = 0;
    std::uint32_t time_from_sensor_nanosec = 0;
    float pos_fix_quality_m = 0;
    double latitude_deg = 0;
    double longitude_deg = 0;
    float speed_over_ground_m_per_sec = 0;
    float course_over_ground_deg = 0;
    float ellipsoid_height_re_ref_point_m = 0;
    std::string text; // the sensor's position sentence
};
std::string write_spo(vhall::dgm_header header, const spo_fields& spo);

// "#SVP": number of samples at 22, samples from 48, 20 bytes each (depth and
// sound speed float32 at +0 and +4).
struct svp_sample {
    float depth_m = 0;
    float sound_velocity_m_per_sec = 0;
    float temp_c = 0;
    float salinity = 0;
};
struct svp_fields {
    char sensor_format[4] = {'S', '0', '0', '0'};
    std::uint32_t time_sec = 0;
    double latitude_deg = 0;
    double longitude_deg = 0;
    std::vector<svp_sample> samples;
};
std::string write_svp(vhall::dgm_header header, const svp_fields& svp);

// "#IIP" / "#IOP": the installation or runtime text at byte 26.
std::string write_iip(vhall::dgm_header header, const std::string& text);
std::string write_iop(vhall::dgm_header header, const std::string& text);

// A plausible synthetic ping of one head: soundings spread across the swath
// with depths, travel times and seabed samples.
struct synthetic_ping {
    std::int64_t time_ns = 1700000000LL * 1000000000LL;
    std::uint16_t ping_counter = 0;
    std::uint8_t fan_index = 0;
    std::uint8_t num_rx_transducers = 1; // 2 for a dual-head sounder
    std::size_t num_soundings = 256;
    std::size_t num_extra_detections = 0;
    std::size_t samples_per_sounding = 8;
    double latitude_deg = 59.9;
    double longitude_deg = 10.7;
    float heading_deg = 45;
    float depth_m = 50;
    std::uint32_t sounder_id = 101;
    std::uint32_t version = 1;
};
mrz_datagram synthetic_mrz(const synthetic_ping& ping);
// Both heads of one dual-head ping (fan index 0 and 1, one ping counter).
std::vector<mrz_datagram> synthetic_dual_head(synthetic_ping ping);

} // namespace vhall_writer
