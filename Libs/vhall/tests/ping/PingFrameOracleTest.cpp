// Ping frames checked by an independent oracle: python's protobuf, with the
// classes generated from the same schema, decodes the frames written here and
// compares them field by field with the values written into the datagrams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "ping_test_util.h"
#include "vhall/ping_frame.h"
#include "vhall_writer/vhall_writer.h"

namespace {

using vhall_writer::mrz_datagram;
using vhall_writer::mrz_sounding;

// Formats with "%.17g": 17 significant digits are enough for any double to be read back as the
// same value, and floats promoted to double keep their exact value, so the oracle can compare
// without tolerance; the longest such text fits easily in 40 characters.
std::string num(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The wire values of one head, as the oracle wants them.
std::string head_json(const mrz_datagram& m)
{
    // The key names are the ones the oracle script reads; the uint8_t fields are cast to int so
    // they print as numbers and not as characters.
    std::ostringstream j;
    j << "{\"time_ns\":" << m.header.time_ns << ",\"ping_counter\":" << m.ping_counter
      << ",\"heading_deg\":" << num(m.heading_vessel) << ",\"sound_speed\":" << num(m.sound_speed_at_tx_depth)
      << ",\"tx_depth\":" << num(m.tx_transducer_depth) << ",\"water_level\":" << num(m.z_water_level_re_ref_point)
      << ",\"lat_long_info\":" << int(m.lat_long_info) << ",\"lat_deg\":" << num(m.latitude)
      << ",\"lon_deg\":" << num(m.longitude) << ",\"ell_height\":" << num(m.ellipsoid_height_re_ref_point)
      << ",\"soundings\":[";
    const char* sep = "";
    // Regular soundings and extra detections go into one "soundings" array, regular ones first;
    // sep is empty before the first element and a comma after it.
    for (const auto* list : {&m.soundings, &m.extra_detections}) {
        for (const mrz_sounding& s : *list) {
            j << sep << "{\"type\":" << int(s.detection_type) << ",\"method\":" << int(s.detection_method)
              << ",\"class\":" << int(s.detection_class) << ",\"quality\":" << num(s.quality_factor)
              << ",\"refl1\":" << num(s.reflectivity1_db) << ",\"refl2\":" << num(s.reflectivity2_db)
              << ",\"angle_deg\":" << num(s.beam_angle_re_rx) << ",\"tt_s\":" << num(s.two_way_travel_time)
              << ",\"dlat_deg\":" << num(s.delta_latitude) << ",\"dlon_deg\":" << num(s.delta_longitude)
              << ",\"z\":" << num(s.z_re_ref_point_m) << ",\"y\":" << num(s.y_re_ref_point_m)
              << ",\"x\":" << num(s.x_re_ref_point_m) << "}";
            sep = ",";
        }
    }
    j << "]}";
    return j.str();
}

mrz_sounding varied_sounding(int i)
{
    mrz_sounding s;
    // Type 2 comes both from i % 5 == 4 and from i % 3 == 2: i = 4 and i = 5 both give 2, while i
    // = 3 gives 0.
    s.detection_type = static_cast<std::uint8_t>(i % 5 == 4 ? 2 : i % 3);  // some rejected, some 0
    s.detection_method = static_cast<std::uint8_t>(i % 4);
    s.detection_class = static_cast<std::uint8_t>(i % 2);
    s.quality_factor = 0.01f * static_cast<float>(i % 50);
    s.reflectivity1_db = -30.0f + 0.37f * static_cast<float>(i);
    // Every sixth beam has a zero reflectivity2_db and every seventh a zero x. Proto3 leaves zero
    // scalars off the wire, so these check that the decoded default 0 matches.
    s.reflectivity2_db = i % 6 == 0 ? 0.0f : -29.0f + 0.11f * static_cast<float>(i);
    s.beam_angle_re_rx = -65.0f + 0.4321f * static_cast<float>(i);
    s.two_way_travel_time = 0.0123f + 0.000377f * static_cast<float>(i);
    // Negative for i below 20, so both signs occur.
    s.delta_latitude = 1e-5f * static_cast<float>(i - 20);
    s.delta_longitude = -3.3e-5f * static_cast<float>(i);
    s.z_re_ref_point_m = 48.0f + 0.013f * static_cast<float>(i);
    s.y_re_ref_point_m = -70.0f + 1.7f * static_cast<float>(i);
    s.x_re_ref_point_m = i % 7 == 0 ? 0.0f : 0.3f * static_cast<float>(i);
    return s;
}

// The values are offset by fan so the two heads of a ping differ: heading +10, latitude −1 and
// sounding index +1000 per fan. Extra detections always start at index 500, whatever the fan.
mrz_datagram varied_head(std::int64_t time_ns, std::uint16_t counter, std::uint8_t fan, std::uint8_t num_rx,
                         int soundings, int extra)
{
    mrz_datagram m;
    m.header = vhall_writer::make_header("#MRZ", time_ns, 1, 0, 101);
    m.ping_counter = counter;
    m.fan_index = fan;
    m.num_rx_transducers = num_rx;
    m.fans_per_ping = num_rx;
    m.heading_vessel = 123.456f + 10.0f * fan;
    m.sound_speed_at_tx_depth = 1487.3f;
    m.tx_transducer_depth = 3.77f;
    m.z_water_level_re_ref_point = -0.42f;
    m.lat_long_info = 2;
    m.latitude = 63.4305149 - fan;
    m.longitude = -10.3950528;
    m.ellipsoid_height_re_ref_point = 39.81f;
    for (int i = 0; i < soundings; ++i)
        m.soundings.push_back(varied_sounding(i + 1000 * fan));
    for (int i = 0; i < extra; ++i)
        m.extra_detections.push_back(varied_sounding(500 + i));
    return m;
}

// Writes the frames and the expected JSON into gtest's temp dir, overwriting them on each call,
// then runs the oracle script. It returns the script's exit status, or −1 if popen fails or the
// child did not exit normally.
int run_oracle(const std::string& frames, const std::string& expected, std::string& output)
{
    const std::string dir = testing::TempDir();
    const std::string frames_path = dir + "ping_frames.bin";
    const std::string expected_path = dir + "ping_frames_expected.json";
    // Each temporary ofstream is destroyed at the end of its statement, which flushes and closes
    // the file before python reads it.
    std::ofstream(frames_path, std::ios::binary) << frames;
    std::ofstream(expected_path) << expected;

    // PAVR_PYTHON3 picks the interpreter; an unset or empty value falls back to /usr/bin/python3.
    const char* python = std::getenv("PAVR_PYTHON3");
    const std::string cmd = std::string(python && *python ? python : "/usr/bin/python3") + " " +
                            PING_ORACLE_SCRIPT + " " + PING_PYTHON_CLASSES_DIR + " " + frames_path + " " +
                            expected_path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char chunk[512];
    output.clear();
    // Reads in pieces of at most 511 characters and appends them, so lines of any length are kept
    // whole.
    while (std::fgets(chunk, sizeof chunk, p))
        output += chunk;
    const int status = pclose(p);
    // A child killed by a signal gives −1, which cannot be mistaken for the 1 the oracle returns
    // on a mismatch.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PingFrameOracle, FramesDecodeToTheWrittenValues)
{
    vhall2protobuf::vhall_input_buffer buffer;
    std::ostringstream frames;
    std::vector<std::string> pings;  // expected pings, as JSON

    // Only complete pings are framed; a fan still waiting for its partner gives nullopt and writes
    // nothing.
    auto feed = [&](const std::string& dgm) {
        if (const auto ping = ping_test::feed(buffer, dgm))
            vhall2protobuf::write_ping_frame(frames, *ping);
    };

    // Single head with rejected detections and extra detections.
    const mrz_datagram single = varied_head(1700000123LL * 1000000000LL + 987654321, 4242, 0, 1, 40, 6);
    // A timestamp with 987654321 ns checks the seconds and the nanoseconds together.
    feed(vhall_writer::write_mrz(single));
    pings.push_back("{\"heads\":[" + head_json(single) + "]}");

    // Dual head, the head with fan index 1 first: fan 0 leads all the same.
    const mrz_datagram fan0 = varied_head(1700000124LL * 1000000000LL, 4243, 0, 2, 30, 2);
    const mrz_datagram fan1 = varied_head(1700000124LL * 1000000000LL + 77, 4243, 1, 2, 25, 0);
    // Fed as fan 1 then fan 0, yet the expected JSON lists fan 0 first.
    feed(vhall_writer::write_mrz(fan1));
    feed(vhall_writer::write_mrz(fan0));
    pings.push_back("{\"heads\":[" + head_json(fan0) + "," + head_json(fan1) + "]}");

    // Dual head in order, each head split into partitions.
    const mrz_datagram p0 = varied_head(1700000125LL * 1000000000LL + 5, 4244, 0, 2, 200, 3);
    const mrz_datagram p1 = varied_head(1700000125LL * 1000000000LL + 6, 4244, 1, 2, 180, 0);
    // Each head's datagram is cut into 4 parts by split_into and fed one part at a time.
    for (const auto* m : {&p0, &p1})
        for (const std::string& part : vhall_writer::split_into(vhall_writer::write_mrz(*m), 4))
            feed(part);
    pings.push_back("{\"heads\":[" + head_json(p0) + "," + head_json(p1) + "]}");

    // Time 0, lat_long_info 0, beams of detection type 0 with zero values:
    // only non-zero fields may be encoded, the timestamp all the same.
    mrz_datagram zero;
    // A default-constructed datagram with time 0; its two soundings differ only in
    // detection_method and x.
    zero.header = vhall_writer::make_header("#MRZ", 0);
    zero.soundings.resize(2);
    zero.soundings[0].detection_method = 0;
    zero.soundings[1].detection_method = 1;
    zero.soundings[1].x_re_ref_point_m = 2.5f;
    feed(vhall_writer::write_mrz(zero));
    pings.push_back("{\"heads\":[" + head_json(zero) + "]}");

    // Every detection rejected: no beam at all.
    mrz_datagram empty = varied_head(1700000126LL * 1000000000LL, 4245, 0, 1, 0, 0);
    // The datagram is built with no soundings, then given three default soundings, all of type 2.
    empty.soundings.resize(3);
    for (auto& s : empty.soundings)
        s.detection_type = 2;
    feed(vhall_writer::write_mrz(empty));
    pings.push_back("{\"heads\":[" + head_json(empty) + "]}");

    // The order of the expected pings is the order in which they complete, which matches the order
    // of the frames.
    std::string expected = "[";
    for (std::size_t i = 0; i < pings.size(); ++i)
        expected += (i ? "," : "") + pings[i];
    expected += "]";

    const std::string bytes = frames.str();
    std::string output;
    EXPECT_EQ(run_oracle(bytes, expected, output), 0) << output;

    // The zero-time ping carries its timestamp as an empty field 1; the ping
    // without beams has no field 13 at all.
    const std::string zero_frame = [&] {
        std::ostringstream one;
        // A fresh buffer, so this frame holds the zero-time ping alone.
        vhall2protobuf::vhall_input_buffer b;
        vhall2protobuf::write_ping_frame(one, *ping_test::feed(b, vhall_writer::write_mrz(zero)));
        return one.str();
    }();
    ASSERT_GE(zero_frame.size(), 6u);
    // After the first four bytes, 0x0a is the protobuf key of field 1 with wire type
    // length-delimited, and 0x00 is a zero length.
    EXPECT_EQ(zero_frame.substr(4, 2), std::string("\x0a\x00", 2));

    // The oracle is not blind: a frame of another ping fails it.
    std::string wrong = expected;
    // 19 is the length of "\"ping_counter\":4242" (15 + 4). Only the first ping's expected counter
    // changes, so the oracle must exit 1 and name ping_cnt.
    wrong.replace(wrong.find("\"ping_counter\":4242"), 19, "\"ping_counter\":4241");
    EXPECT_EQ(run_oracle(bytes, wrong, output), 1) << output;
    EXPECT_NE(output.find("ping_cnt"), std::string::npos) << output;
}

}  // namespace
