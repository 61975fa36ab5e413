// The multibeam ranges-and-depths datagram "#MRZ": its parts and the parser.
//
// After the header and the partition the parts follow back to back; each
// part's position comes from the lengths and counts before it:
//   common_part, ping_info, tx sectors, rx_info, extra-detection classes,
//   soundings (main soundings, then extra detections), seabed-image samples
//   (int16, si_num_samples per sounding), trailing length.
//
// Units in memory: "angle" fields are radians (degrees * 3.1415927f / 180, in
// single precision); "duration" fields are signed 64-bit nanoseconds
// (seconds * 1e9 in single precision, truncated toward zero).
#pragma once

#include "vhall/dgm_header.h"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vhall {

constexpr std::size_t mrz_common_part_read = 12;
constexpr std::size_t mrz_ping_info_read = 152;
constexpr std::size_t mrz_tx_sector_read_v0 = 36;
constexpr std::size_t mrz_tx_sector_read_v1 = 48;
constexpr std::size_t mrz_rx_info_read = 32;
constexpr std::size_t mrz_extra_detection_class_read = 4;
constexpr std::size_t mrz_sounding_read = 120;

struct common_part {
    std::uint64_t length = 0; // bytes of the part on the wire; 0 means the 12 bytes read
    std::uint16_t ping_counter = 0;
    std::uint8_t fans_per_ping = 0;
    std::uint8_t fan_index = 0;
    std::uint8_t swaths_per_ping = 0;
    std::uint8_t swath_position = 0;
    std::uint8_t tx_transducer_index = 0;
    std::uint8_t rx_transducer_index = 0;
    std::uint8_t num_rx_transducers = 0;
    std::uint8_t algorithm_type = 0;
};

struct ping_info {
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
    std::int64_t max_total_tx_pulse_length = 0;     // ns
    std::int64_t max_effective_tx_pulse_length = 0; // ns
    float max_effective_tx_bandwidth_hz = 0;
    float absorption_coefficient = 0; // dB/km
    float port_sector_edge = 0;              // rad
    float starboard_sector_edge = 0;         // rad
    float port_mean_coverage_angle = 0;      // rad
    float starboard_mean_coverage_angle = 0; // rad
    float port_mean_coverage_m = 0;
    float starboard_mean_coverage_m = 0;
    std::uint8_t mode_and_stabilisation = 0;
    std::uint8_t runtime_filter_1 = 0;
    std::uint16_t runtime_filter_2 = 0;
    std::uint32_t pipe_tracking_status = 0;
    float tx_array_size_used = 0; // rad
    float rx_array_size_used = 0; // rad
    float transmit_power_db = 0;
    std::uint16_t sl_ramp_up_time_remaining = 0;
    float yaw_angle = 0; // rad
    std::uint64_t tx_sector_count = 0;
    std::uint64_t tx_sector_length = 0;
    float heading_vessel = 0; // rad
    float sound_speed_at_tx_depth = 0;    // m/s
    float tx_transducer_depth = 0;        // m
    float z_water_level_re_ref_point = 0; // m
    float x_offset = 0;
    float y_offset = 0;
    std::uint8_t lat_long_info = 0;
    std::uint8_t position_sensor_status = 0;
    std::uint8_t attitude_sensor_status = 0;
    double latitude = 0;  // rad
    double longitude = 0; // rad
    float ellipsoid_height_re_ref_point = 0; // m
    float backscatter_correction_offset_db = 0;
    std::uint8_t lamberts_law_applied = 0;
    std::uint8_t ice_window = 0;
    std::uint16_t active_modes = 0;
};

struct tx_sector {
    std::uint8_t tx_sector_number = 0;
    std::uint8_t tx_array_number = 0;
    std::uint8_t tx_subarray = 0;
    std::int64_t sector_transmit_delay = 0; // ns
    float tilt_angle_re_tx = 0;             // rad
    float tx_nominal_source_level_db = 0;
    float tx_focus_range_m = 0;
    float centre_frequency_hz = 0;
    float signal_bandwidth_hz = 0;
    std::int64_t total_signal_length = 0; // ns
    std::uint8_t pulse_shading = 0;
    std::uint8_t signal_waveform = 0;
    // Only in datagrams of version 1 or more, else 0.
    float high_voltage_level_db = 0;
    float sector_tracking_correction_db = 0;
    std::int64_t effective_signal_length = 0; // ns
};

struct rx_info {
    std::uint64_t num_soundings = 0;
    std::uint64_t num_valid_soundings = 0;
    std::uint64_t sounding_length = 0;
    float wc_sample_rate = 0;
    float seabed_image_sample_rate = 0;
    float backscatter_normal_db = 0;
    float backscatter_oblique_db = 0;
    std::uint16_t extra_detection_alarm_flag = 0;
    std::uint64_t num_extra_detections = 0;
    std::uint64_t num_extra_detection_classes = 0;
    std::uint64_t extra_detection_class_length = 0;
};

struct sounding {
    std::uint16_t sounding_index = 0;
    std::uint8_t tx_sector_number = 0;
    std::uint8_t detection_type = 0;
    std::uint8_t detection_method = 0;
    std::uint8_t rejection_info_1 = 0;
    std::uint8_t rejection_info_2 = 0;
    std::uint8_t post_processing_info = 0;
    std::uint8_t detection_class = 0;
    std::uint8_t detection_confidence_level = 0;
    float range_factor = 0;
    float quality_factor = 0;
    float detection_uncertainty_vertical_m = 0;
    float detection_uncertainty_horizontal_m = 0;
    std::int64_t detection_window_length = 0; // ns
    std::int64_t echo_length = 0;             // ns
    std::uint16_t wc_beam_number = 0;
    std::uint16_t wc_range_samples = 0;
    float wc_nominal_beam_angle_across = 0; // rad
    float mean_absorption_coefficient = 0;  // dB/km
    float reflectivity1_db = 0;
    float reflectivity2_db = 0;
    float receiver_sensitivity_applied_db = 0;
    float source_level_applied_db = 0;
    float backscatter_calibration_db = 0;
    float tvg_db = 0;
    float beam_angle_re_rx = 0;      // rad
    float beam_angle_correction = 0; // rad
    std::int64_t two_way_travel_time = 0;            // ns
    std::int64_t two_way_travel_time_correction = 0; // ns
    float delta_latitude = 0;  // rad
    float delta_longitude = 0; // rad
    float z_re_ref_point_m = 0;
    float y_re_ref_point_m = 0;
    float x_re_ref_point_m = 0;
    float beam_incidence_angle_adjusted = 0; // rad
    std::uint16_t realtime_clean_info = 0;
    std::uint16_t si_start_range_samples = 0;
    std::uint16_t si_centre_sample = 0;
    std::uint16_t si_num_samples = 0;
};

// One parsed "#MRZ".
struct dgm_multibeam_range_depth {
    dgm_header header;
    vhall::partition partition;
    vhall::common_part common_part;
    vhall::ping_info ping_info;
    std::vector<tx_sector> tx_sectors;
    vhall::rx_info rx_info;
    // Per class: num_extra_detections_in_class in bits 0-15, alarm_flag in bits 16-23.
    std::vector<std::uint32_t> extra_detection_classes;
    std::vector<sounding> soundings; // main soundings, then extra detections
    std::vector<float> seabed_image_samples; // sample * 0.1, in sounding order
};

// Part readers: each reads its fixed fields from the stream position.
// read_common_part and read_ping_info leave the stream at the next part;
// read_tx_sector and read_sounding leave it after the bytes read (the caller
// moves on by the stride the datagram gives). A short stream fails as a read
// at end of file does.
vhall::common_part read_common_part(std::istream& in);
vhall::ping_info read_ping_info(std::istream& in);
tx_sector read_tx_sector(std::istream& in, std::int32_t version);
sounding read_sounding(std::istream& in);

// Checks the layout of one complete "#MRZ" held in [data, data + size): the
// length field is at least 24 and equals size, every part and every record
// ends by length - 4, and no record overlaps the next (a tx sector,
// extra-detection class or sounding stride below the bytes read from one
// record is refused). Returns null when the datagram fits, else a short
// reason text. Reads nothing outside the range. Seabed-image sample counts
// that run beyond the datagram do not make it unfit: its soundings are whole,
// and it is read with the samples it holds (read_mrz).
const char* check_mrz(const char* data, std::size_t size);

// What read_mrz raises for a datagram it refuses; what() gives the reason.
// Whoever reads a datagram so decides for every output of it: a refused
// "#MRZ" (one whose soundings cannot be read) goes nowhere; one whose
// seabed-image sample counts alone run beyond it is not refused.
class refused_datagram : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses one complete "#MRZ". `in` is positioned right after the 20 header
// bytes and holds the rest of the datagram; `header` is its header. The
// datagram is checked first against the bytes the stream holds (as
// check_mrz); a datagram that does not fit raises refused_datagram with the
// reason and the stream is left where it was. On success the stream is left
// after the trailing length. The seabed-image samples are those the datagram
// holds before its trailing length, at most as many as its soundings count:
// when the counts run beyond the datagram, fewer (as a read at the end of a
// stream yields what is left).
dgm_multibeam_range_depth read_mrz(std::istream& in, const dgm_header& header);

// Same, into an existing record, reusing the storage of its vectors: a steady
// stream of datagrams of similar size then allocates nothing and writes each
// value once. Every field and vector of `out` is replaced (nothing of the
// previous datagram remains); when the datagram is refused, `out` is left as
// it was. Without `with_samples` the seabed-image samples are checked as
// always but not converted: `out.seabed_image_samples` is left empty (for
// readers that never look at them, such as the ping frames).
void read_mrz(std::istream& in, const dgm_header& header, dgm_multibeam_range_depth& out,
              bool with_samples = true);

} // namespace vhall
