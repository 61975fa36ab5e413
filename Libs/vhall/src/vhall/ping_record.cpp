#include "vhall/ping_record.h"

#include "vhall/mrz.h"

namespace vhall2protobuf {

namespace {

constexpr float pi_f = 3.1415927f;
constexpr double pi_d = 3.14159265358979323846;

inline float rad_to_deg(float rad) { return rad * 180.0f / pi_f; }

// Appends the accepted soundings of one head at `out`; returns the end.
beam_record* append_beams(const vhall::dgm_multibeam_range_depth& mrz, beam_record* out)
{
    for (const vhall::sounding& s : mrz.soundings) {
        if (s.detection_type == 2)  // rejected detection
            continue;
        beam_record& b = *out++;
        b.detection_type = s.detection_type;
        b.detection_method = s.detection_method;
        b.detection_class = s.detection_class;
        b.quality_factor = s.quality_factor;
        b.reflectivity1_db = s.reflectivity1_db;
        b.reflectivity2_db = s.reflectivity2_db;
        b.beam_angle_re_rx = s.beam_angle_re_rx;  // radians
        // Nanoseconds despite the name: the clients read it so.
        b.two_way_travel_time_sec = static_cast<float>(s.two_way_travel_time);
        // Still radians here; converted to degrees by deltas_to_degrees.
        b.delta_latitude_deg = s.delta_latitude;
        b.delta_longitude_deg = s.delta_longitude;
        b.z_reRefPoint_m = s.z_re_ref_point_m;
        b.y_reRefPoint_m = s.y_re_ref_point_m;
        b.x_reRefPoint_m = s.x_re_ref_point_m;
    }
    return out;
}

// The two deltas of every beam from radians to degrees. Four beams at a time
// where the compiler has vector types: one vector divide costs as much as a
// scalar one, and each lane does the same IEEE multiply and divide.
void deltas_to_degrees(beam_record* b, std::size_t n)
{
    std::size_t i = 0;
#if defined(__GNUC__)
    typedef float v4sf __attribute__((vector_size(16)));
    for (; i + 4 <= n; i += 4) {
        beam_record* q = b + i;
        v4sf lat = {q[0].delta_latitude_deg, q[1].delta_latitude_deg, q[2].delta_latitude_deg,
                    q[3].delta_latitude_deg};
        v4sf lon = {q[0].delta_longitude_deg, q[1].delta_longitude_deg, q[2].delta_longitude_deg,
                    q[3].delta_longitude_deg};
        lat = lat * 180.0f / pi_f;
        lon = lon * 180.0f / pi_f;
        for (int k = 0; k < 4; ++k) {
            q[k].delta_latitude_deg = lat[k];
            q[k].delta_longitude_deg = lon[k];
        }
    }
#endif
    for (; i < n; ++i) {
        b[i].delta_latitude_deg = rad_to_deg(b[i].delta_latitude_deg);
        b[i].delta_longitude_deg = rad_to_deg(b[i].delta_longitude_deg);
    }
}

}  // namespace

void make_ping_record(const vhall::dgm_multibeam_range_depth* const* mrzs, std::size_t count,
                      ping_record& out)
{
    // The beams of the previous ping are kept (not cleared) so that sizing
    // the list below zero-fills only what it grows by; every field of every
    // beam kept is overwritten.
    std::vector<beam_record> beams = std::move(out.beams);
    out = ping_record{};
    if (count == 0) {
        beams.clear();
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
    if (total > beams.capacity())
        beams.clear();  // nothing to copy over when the storage grows
    else if (beams.capacity() > max_kept_beams && total <= max_kept_beams)
        std::vector<beam_record>().swap(beams);  // left over from an unusually large ping
    beams.resize(total);
    beam_record* end = beams.data();
    for (std::size_t i = 0; i < count; ++i)
        end = append_beams(*mrzs[i], end);
    beams.resize(static_cast<std::size_t>(end - beams.data()));
    deltas_to_degrees(beams.data(), beams.size());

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
