// Arbitrary bytes as one datagram: header reader, "#MRZ" parser, layout check
// and the in-place accessors must stay within the bytes and agree.
#include "FuzzSupport.h"

#include "VHUtils/CVhallUtils.h"
#include "vhall/DatagramType.h"
#include "vhall/dgm_header.h"
#include "vhall/memstream.h"
#include "vhall/mrz.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace {

bool parse(std::istream& in, vhall::dgm_multibeam_range_depth& out)
{
    const vhall::dgm_header h = vhall::read_dgm_header(in);
    try {
        out = vhall::read_mrz(in, h);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

using fuzz::check;

// Field by field, bit for bit (a NaN equals the same NaN).
template <typename T>
bool bits(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}
#define SAME(x) bits(a.x, b.x)

bool same(const vhall::sounding& a, const vhall::sounding& b)
{
    return SAME(sounding_index) && SAME(tx_sector_number) && SAME(detection_type) && SAME(detection_method) &&
           SAME(rejection_info_1) && SAME(rejection_info_2) && SAME(post_processing_info) && SAME(detection_class) &&
           SAME(detection_confidence_level) && SAME(range_factor) && SAME(quality_factor) &&
           SAME(detection_uncertainty_vertical_m) && SAME(detection_uncertainty_horizontal_m) &&
           SAME(detection_window_length) && SAME(echo_length) && SAME(wc_beam_number) && SAME(wc_range_samples) &&
           SAME(wc_nominal_beam_angle_across) && SAME(mean_absorption_coefficient) && SAME(reflectivity1_db) &&
           SAME(reflectivity2_db) && SAME(receiver_sensitivity_applied_db) && SAME(source_level_applied_db) &&
           SAME(backscatter_calibration_db) && SAME(tvg_db) && SAME(beam_angle_re_rx) && SAME(beam_angle_correction) &&
           SAME(two_way_travel_time) && SAME(two_way_travel_time_correction) && SAME(delta_latitude) &&
           SAME(delta_longitude) && SAME(z_re_ref_point_m) && SAME(y_re_ref_point_m) && SAME(x_re_ref_point_m) &&
           SAME(beam_incidence_angle_adjusted) && SAME(realtime_clean_info) && SAME(si_start_range_samples) &&
           SAME(si_centre_sample) && SAME(si_num_samples);
}

bool same(const vhall::tx_sector& a, const vhall::tx_sector& b)
{
    return SAME(tx_sector_number) && SAME(tx_array_number) && SAME(tx_subarray) && SAME(sector_transmit_delay) &&
           SAME(tilt_angle_re_tx) && SAME(tx_nominal_source_level_db) && SAME(tx_focus_range_m) &&
           SAME(centre_frequency_hz) && SAME(signal_bandwidth_hz) && SAME(total_signal_length) &&
           SAME(pulse_shading) && SAME(signal_waveform) && SAME(high_voltage_level_db) &&
           SAME(sector_tracking_correction_db) && SAME(effective_signal_length);
}

template <typename T>
bool same_list(const std::vector<T>& a, const std::vector<T>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if constexpr (std::is_arithmetic_v<T>) {
            if (!bits(a[i], b[i]))
                return false;
        } else if (!same(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

// The parts of a record that the conversion and the tests read: the header,
// partition, common part, the ping info's positioning and navigation fields,
// rx info counts and every vector.
bool same(const vhall::dgm_multibeam_range_depth& a, const vhall::dgm_multibeam_range_depth& b)
{
    return SAME(header.length) && SAME(header.version) && SAME(header.time_ns) && a.header.type == b.header.type &&
           SAME(partition.num_partitions) && SAME(partition.partition_index) && SAME(common_part.length) &&
           SAME(common_part.ping_counter) && SAME(common_part.fan_index) && SAME(common_part.num_rx_transducers) &&
           SAME(ping_info.tx_sector_count) && SAME(ping_info.tx_sector_length) && SAME(ping_info.heading_vessel) &&
           SAME(ping_info.sound_speed_at_tx_depth) && SAME(ping_info.latitude) && SAME(ping_info.longitude) &&
           SAME(ping_info.active_modes) && SAME(rx_info.num_soundings) && SAME(rx_info.num_extra_detections) &&
           SAME(rx_info.sounding_length) && SAME(rx_info.extra_detection_class_length) &&
           same_list(a.tx_sectors, b.tx_sectors) && same_list(a.extra_detection_classes, b.extra_detection_classes) &&
           same_list(a.soundings, b.soundings) && same_list(a.seabed_image_samples, b.seabed_image_samples);
}
#undef SAME

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An exact-size heap copy, so that any read beyond it is caught.
    std::vector<char> bytes(data, data + size);

    // The bytes as received.
    {
        vhall::dgm_multibeam_range_depth m;
        morvik::imemstream in(bytes.data(), bytes.size());
        const bool ok = parse(in, m);
        check(ok == (vhall::check_mrz(bytes.data(), bytes.size()) == nullptr));
        std::istringstream copy(std::string(bytes.begin(), bytes.end()));
        vhall::dgm_multibeam_range_depth m2;
        check(parse(copy, m2) == ok);
        if (ok) {
            check(m2.soundings.size() == m.soundings.size());
            check(m2.seabed_image_samples.size() == m.seabed_image_samples.size());
        }

        // Read into one record kept across all inputs, as the conversion does:
        // a datagram taken gives the record a fresh parse gives, one refused
        // leaves the record as it was.
        static vhall::dgm_multibeam_range_depth kept;
        const vhall::dgm_multibeam_range_depth before = kept;
        morvik::imemstream again(bytes.data(), bytes.size());
        const vhall::dgm_header h = vhall::read_dgm_header(again);
        try {
            vhall::read_mrz(again, h, kept);
            check(ok && same(kept, m));
        } catch (const std::runtime_error&) {
            check(!ok && same(kept, before));
        }

        (void)DatagramType(QByteArray(bytes.data(), static_cast<int>(bytes.size())));
        (void)CVhallUtils::isDgmLengthValid(bytes.data(), bytes.size());
        (void)CVhallUtils::isDgmType(std::string(bytes.begin(), bytes.end()), "#MRZ");
    }

    // The accessors trust the length field to match the bytes held: set it so.
    if (size < vhall::dgm_header_size)
        return 0;
    const std::uint32_t length = static_cast<std::uint32_t>(size);
    std::memcpy(bytes.data(), &length, 4);
    const char* d = bytes.data();
    const char* end = d + size;
    for (const char* part : {CVhallUtils::getCommonPart(d), CVhallUtils::getPingInfo(d), CVhallUtils::getTxSectors(d),
                             CVhallUtils::getRxInfo(d), CVhallUtils::getSoundings(d)})
        check(part == nullptr || (part >= d + 24 && part < end));
    (void)CVhallUtils::getDgmType(d);
    (void)CVhallUtils::getDgmTimeNs(d);

    vhall::dgm_multibeam_range_depth m;
    morvik::imemstream in(d, size);
    const bool ok = parse(in, m);
    check(ok == CVhallUtils::isMrzValid(d, size));
    if (ok) {
        // A valid datagram: every field of every part lies within it, as the
        // depth computation reads them in place.
        const char* ping_info = CVhallUtils::getPingInfo(d);
        const char* rx_info = CVhallUtils::getRxInfo(d);
        const char* soundings = CVhallUtils::getSoundings(d);
        check(ping_info && ping_info + 152 <= end - 4);
        check(rx_info && rx_info + 32 <= end - 4);
        std::uint16_t num, extra, stride;
        std::memcpy(&num, rx_info + 2, 2);
        std::memcpy(&extra, rx_info + 26, 2);
        std::memcpy(&stride, rx_info + 6, 2);
        check(m.soundings.size() == std::size_t(num) + extra);
        if (num + extra > 0) {
            check(soundings != nullptr);
            const char* last = soundings + std::size_t(num + extra - 1) * stride;
            check(last + 120 <= end - 4);
            std::uint16_t samples;
            std::memcpy(&samples, last + 118, 2);
            check(samples == m.soundings.back().si_num_samples);
        }
    }
    return 0;
}
