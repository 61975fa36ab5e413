#pragma once
// Helpers of the depth-tail tests: a main object whose relay to the
// subscribers is captured, pings and fixes from the datagram writer, the tail
// decoder, the cs2cs oracle, little-endian file readers and the points of an
// index file.

#include "../chain/ChainTestSupport.h"
#include "../depths/TestProjection.h"

#include "vuzoZER_RT/depthtail/DepthTail.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"

#include <vhall/le_bytes.h>
#include <vhall_writer/vhall_writer.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace depthtail_test {

using chain_test::kSecond;
constexpr int64_t kMillisecond = 1000000LL;

// Every test takes its own stretch of time: the times of the last tail and
// of the last edge sample are process-wide.
inline int64_t nextBaseTime() {
  static int64_t next = 1700000000LL;
  next += 1000;
  return next * kSecond;
}

// The main object with the subscribers' side captured.
class RelayMain : public CPAVR_Main {
 public:
  RelayMain() : CPAVR_Main(QStringLiteral("PAVR_ZQ60_101")) { mrzDirect = true; }
  // The tasks relay to this object: they end before it goes.
  ~RelayMain() override {
    if (depthTail != nullptr) depthTail->waitForTasks();
  }

  void datagramSubscrArrived(QString type, QByteArray bytes) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_relayed.emplace_back(type, bytes);
  }
  std::vector<std::pair<QString, QByteArray>> relayed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_relayed;
  }
  // The relayed tails' bytes (after the tasks are done).
  std::vector<QByteArray> tails() {
    if (depthTail != nullptr) depthTail->waitForTasks();
    std::vector<QByteArray> out;
    for (const auto& r : relayed()) {
      if (r.first == QLatin1String("$VTQEL_30")) out.push_back(r.second);
    }
    return out;
  }
  void feed(const std::string& dgm) { handleDatagram(dgm.data(), static_cast<int>(dgm.size())); }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<QString, QByteArray>> m_relayed;
};

// One sounding of a test ping.
struct Snd {
  uint8_t type = 0;
  uint8_t method = 1;
  float z = 20.0f;
  float dlat = 0.0f;
  float dlon = 0.0f;
};

inline vhall_writer::mrz_datagram pingOf(int64_t timeNs, int counter, double lat, double lon,
                                         const std::vector<Snd>& soundings, const std::vector<Snd>& extras = {}) {
  vhall_writer::mrz_datagram m;
  m.header = vhall_writer::make_header("#MRZ", timeNs, 1, 7, 2040);
  m.ping_counter = static_cast<uint16_t>(counter);
  m.latitude = lat;
  m.longitude = lon;
  m.ellipsoid_height_re_ref_point = 40.0f;
  int index = 0;
  auto add = [&](const Snd& s, std::vector<vhall_writer::mrz_sounding>& to) {
    vhall_writer::mrz_sounding d;
    d.sounding_index = static_cast<uint16_t>(index);
    d.detection_type = s.type;
    d.detection_method = s.method;
    d.z_re_ref_point_m = s.z;
    d.y_re_ref_point_m = -50.0f + index;
    d.two_way_travel_time = 0.05f;
    d.delta_latitude = s.dlat;
    d.delta_longitude = s.dlon;
    to.push_back(d);
    ++index;
  };
  for (const Snd& s : soundings) add(s, m.soundings);
  for (const Snd& s : extras) add(s, m.extra_detections);
  m.num_valid_soundings = static_cast<uint16_t>(soundings.size());
  return m;
}
inline std::string ping(int64_t timeNs, int counter, double lat, double lon, const std::vector<Snd>& soundings,
                        const std::vector<Snd>& extras = {}) {
  return vhall_writer::write_mrz(pingOf(timeNs, counter, lat, lon, soundings, extras));
}
// n good soundings of depth z, spread across.
inline std::vector<Snd> goodSoundings(int n, float z) {
  std::vector<Snd> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    out[static_cast<size_t>(i)].z = z;
    out[static_cast<size_t>(i)].dlon = 1e-5f * static_cast<float>(i - n / 2);
  }
  return out;
}

inline std::string fix(int64_t timeNs, double lat, double lon, float speedMs, float courseDeg, bool usable = true) {
  vhall_writer::spo_fields f;
  f.sensor_status = usable ? 1 : 2;
  f.latitude_deg = lat;
  f.longitude_deg = lon;
  f.speed_over_ground_m_per_sec = speedMs;
  f.course_over_ground_deg = courseDeg;
  f.text = "$GPGGA";
  return vhall_writer::write_spo(chain_test::header("#SPO", timeNs), f);
}

// A decoded depth tail.
struct Tail {
  int n = -1;  // -1: not a tail
  std::vector<std::array<int32_t, 7>> records;
};
inline Tail decodeTail(const QByteArray& bytes) {
  Tail t;
  const std::string s(bytes.constData(), static_cast<size_t>(bytes.size()));
  static const std::regex head(R"(^\$VTQEL,30,60,101,0,(\d+),)");
  std::smatch m;
  if (!std::regex_search(s, m, head)) return t;
  const int n = std::stoi(m[1].str());
  const size_t at = static_cast<size_t>(m.length(0));
  if (s.size() != at + 28u * static_cast<size_t>(n) + 4u) return t;
  if (s.compare(s.size() - 4, 4, std::string("\x2C\x0A\x0D\x00", 4)) != 0) return t;
  for (int i = 0; i < n; ++i) {
    std::array<int32_t, 7> r{};
    for (int k = 0; k < 7; ++k) {
      r[static_cast<size_t>(k)] = static_cast<int32_t>(vhall::le::u32(s.data() + at + 28 * i + 4 * k));
    }
    t.records.push_back(r);
  }
  t.n = n;
  return t;
}

// The int32 values of a file.
inline std::vector<int32_t> int32sOf(const std::string& bytes) {
  std::vector<int32_t> out;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) out.push_back(static_cast<int32_t>(vhall::le::u32(bytes.data() + i)));
  return out;
}

// The coordinates of the first feature of a GeoJSON index file.
inline QJsonArray indexPoints(const std::string& path) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(readText(path)))
      .object()
      .value("features")[0]
      .toObject()
      .value("geometry")
      .toObject()
      .value("coordinates")
      .toArray();
}

}  // namespace depthtail_test
