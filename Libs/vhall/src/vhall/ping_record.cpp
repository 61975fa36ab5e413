#include "vhall/ping_record.h"

#include "vhall/mrz.h"

namespace vhall2protobuf {

namespace {

constexpr float pi_f = 3.1415927f;
constexpr double pi_d = 3.14159265358979323846;

inline float rad_to_deg(float rad) { return rad * 180.0f / pi_f; }

void append_beams(const vhall::dgm_multibeam_range_depth& mrz, std::vector<beam_record>& beams)
{
    for (const vhall::sounding& s : mrz.soundings) {
        if (s.detection_type == 2)  // rejected detection
            continue;
        beam_record& b = beams.emplace_back();
        b.detection_type = s.detection_type;
        b.detection_method = s.detection_method;
        b.detection_class = s.detection_class;
        b.quality_factor = s.quality_factor;
        b.reflectivity1_db = s.reflectivity1_db;
        b.reflectivity2_db = s.reflectivity2_db;
        b.beam_angle_re_rx = s.beam_angle_re_rx;  // radians
        // Nanoseconds despite the name: the clients read it so.
        b.two_way_travel_time_sec = static_cast<float>(s.two_way_travel_time);
        b.delta_latitude_deg = rad_to_deg(s.delta_latitude);
        b.delta_longitude_deg = rad_to_deg(s.delta_longitude);
        b.z_reRefPoint_m = s.z_re_ref_point_m;
        b.y_reRefPoint_m = s.y_re_ref_point_m;
        b.x_reRefPoint_m = s.x_re_ref_point_m;
    }
}

}  // namespace

void make_ping_record(const vhall::dgm_multibeam_range_depth* const* mrzs, std::size_t count,
                      ping_record& out)
{
    std::vector<beam_record> beams = std::move(out.beams);
    beams.clear();
    out = ping_record{};
    if (count == 0) {
        out.beams = std::move(beams);
        return;
    }

    const vhall::dgm_multibeam_range_depth& first = *mrzs[0];
    const vhall::ping_info& pi = first.ping_info;
    out.time_ns = first.header.time_ns;
    out.ping_cnt = first.common_part.ping_counter;
    out.num_head = static_cast<std::uint32_t>(count);
    out.heading_vessel_deg = rad_to_deg(pi.heading_vessel);
    out.sound_speed_at_txdepth_m_per_sec = pi.sound_speed_at_tx_depth;
    out.tx_transducer_depth_m = pi.tx_transducer_depth;
    out.z_water_level_ref_point_m = pi.z_water_level_re_ref_point;
    out.lat_long_info = pi.lat_long_info;
    out.latitude_deg = pi.latitude * 180.0 / pi_d;
    out.longitude_deg = pi.longitude * 180.0 / pi_d;
    out.ellipsoid_height_ref_point_m = pi.ellipsoid_height_re_ref_point;

    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
        total += mrzs[i]->soundings.size();
    beams.reserve(total);
    for (std::size_t i = 0; i < count; ++i)
        append_beams(*mrzs[i], beams);

    out.beams = std::move(beams);
    out.num_beams = static_cast<std::uint32_t>(out.beams.size());
}

ping_record make_ping_record(const std::vector<mrz_ptr>& mrzs)
{
    std::vector<const vhall::dgm_multibeam_range_depth*> raw;
    raw.reserve(mrzs.size());
    for (const mrz_ptr& m : mrzs)
        raw.push_back(m.get());
    ping_record out;
    make_ping_record(raw.data(), raw.size(), out);
    return out;
}

}  // namespace vhall2protobuf
