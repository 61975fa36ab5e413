#pragma once
// One converted multibeam ping: the values of a Zq_ping_message before they
// are framed for the ping stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vhall {
struct dgm_multibeam_range_depth;
}

namespace vhall2protobuf {

// One accepted sounding. Units as the clients read them: beam_angle_re_rx in
// radians, two_way_travel_time_sec in nanoseconds, the deltas in degrees.
struct beam_record {
    std::uint8_t detection_type = 0;
    std::uint8_t detection_method = 0;
    std::uint8_t detection_class = 0;
    float quality_factor = 0.0f;
    float reflectivity1_db = 0.0f;
    float reflectivity2_db = 0.0f;
    float beam_angle_re_rx = 0.0f;
    float two_way_travel_time_sec = 0.0f;
    float delta_latitude_deg = 0.0f;
    float delta_longitude_deg = 0.0f;
    float z_reRefPoint_m = 0.0f;
    float y_reRefPoint_m = 0.0f;
    float x_reRefPoint_m = 0.0f;
};

struct ping_record {
    std::int64_t time_ns = 0;
    std::uint32_t ping_cnt = 0;
    std::uint32_t num_beams = 0;  // number of entries in beams
    std::uint32_t num_head = 0;
    float heading_vessel_deg = 0.0f;
    float sound_speed_at_txdepth_m_per_sec = 0.0f;
    float tx_transducer_depth_m = 0.0f;
    float z_water_level_ref_point_m = 0.0f;
    std::uint8_t lat_long_info = 0;
    double latitude_deg = 0.0;
    double longitude_deg = 0.0;
    float ellipsoid_height_ref_point_m = 0.0f;
    std::vector<beam_record> beams;
};

using mrz_ptr = std::shared_ptr<const vhall::dgm_multibeam_range_depth>;

// Storage reused from ping to ping (parsed records, beam lists, the ping
// message and its frame) is kept only up to a size well above a normal
// ping's; what an unusually large ping grew beyond it is released, so that a
// burst of large pings cannot hold memory for ever.
constexpr std::size_t max_kept_soundings = 4096;            // per parsed "#MRZ"
constexpr std::size_t max_kept_samples = std::size_t(1) << 20;  // seabed-image samples per parsed "#MRZ"
constexpr std::size_t max_kept_records_other = 256;         // tx sectors, extra-detection classes
constexpr std::size_t max_kept_beams = 2 * max_kept_soundings;  // per ping, both heads

// Builds the ping of one or two heads (the head with fan index 0 first).
// Time, ping counter and navigation come from the first head; every head
// contributes its soundings whose detection type is not 2, in datagram order.
ping_record make_ping_record(const std::vector<mrz_ptr>& mrzs);

// Same, into an existing record whose beam storage is reused.
void make_ping_record(const vhall::dgm_multibeam_range_depth* const* mrzs, std::size_t count,
                      ping_record& out);

}  // namespace vhall2protobuf
