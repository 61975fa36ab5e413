#pragma once
// Helpers of the data distributor's tests: datagrams from the writer, a main
// object whose relays are recorded, a distributor with a clock of the test's
// own, Qt message capture and waits that keep no event loop of their own.

#include "vuzoZER_RT/distributor/DataDistributor.h"
#include "vuzoZER_RT/subscribe/DatagramSubscribe.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"

#include <VHUtils/CVhallUtils.h>
#include <vhall/le_bytes.h>
#include <netpeers/test_support.h>
#include <vhall_writer/vhall_writer.h>

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace distributor_test {

constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kBaseTime = 1700000000LL * kSecond;

inline vhall::dgm_header header(const char (&type)[5], int64_t timeNs = kBaseTime) {
  return vhall_writer::make_header(type, timeNs, 0, 7, 60);
}

// One "#MRZ" with a single nadir sounding at the depth; the common part and
// the ping info as given.
struct Ping {
  int counter = 1;
  int fan = 0;
  int heads = 1;
  float nadirDepth = 25.0f;  // z of the sounding below the reference point
  float txDepth = 5.0f;
  float waterLevel = 0.5f;
  float starboardAngle = 0.0f;
  float travelTime = 0.04f;
  int64_t timeNs = kBaseTime;
};
inline vhall_writer::mrz_datagram mrzOf(const Ping& p) {
  vhall_writer::mrz_datagram m;
  m.header = header("#MRZ", p.timeNs);
  m.ping_counter = static_cast<uint16_t>(p.counter);
  m.fan_index = static_cast<uint8_t>(p.fan);
  m.fans_per_ping = 1;
  m.num_rx_transducers = static_cast<uint8_t>(p.heads);
  m.rx_transducer_index = static_cast<uint8_t>(p.fan);
  m.tx_transducer_depth = p.txDepth;
  m.z_water_level_re_ref_point = p.waterLevel;
  m.starboard_mean_coverage_angle = p.starboardAngle;
  m.sound_speed_at_tx_depth = 1500.0f;
  m.latitude = 59.9;
  m.longitude = 10.7;
  vhall_writer::mrz_sounding s;
  s.detection_type = 0;
  s.z_re_ref_point_m = p.nadirDepth;
  s.y_re_ref_point_m = 0.0f;
  s.two_way_travel_time = p.travelTime;
  m.soundings.push_back(s);
  m.num_valid_soundings = 1;
  return m;
}
inline std::string mrz(const Ping& p) { return vhall_writer::write_mrz(mrzOf(p)); }

inline std::string svp(const std::vector<std::pair<float, float>>& samples, int64_t timeNs = kBaseTime) {
  vhall_writer::svp_fields f;
  for (const auto& s : samples) {
    vhall_writer::svp_sample x;
    x.depth_m = s.first;
    x.sound_velocity_m_per_sec = s.second;
    f.samples.push_back(x);
  }
  return vhall_writer::write_svp(header("#SVP", timeNs), f);
}

// Any datagram of the type with `bodyBytes` body bytes of the value.
inline std::string datagram(const char (&type)[5], size_t bodyBytes, char fill = 'x', int64_t timeNs = kBaseTime) {
  return vhall_writer::write_datagram(header(type, timeNs), std::string(bodyBytes, fill));
}

// Sets a byte of a written datagram.
inline std::string withByte(std::string d, size_t at, uint8_t value) {
  d[at] = static_cast<char>(value);
  return d;
}

// Subscription sender that records every relay (any thread).
class RecordingSubscribe : public CDatagramSubscribe {
 public:
  RecordingSubscribe() : CDatagramSubscribe(60, 101, nullptr) {}
  int32_t distributeDatagram(QString type, QByteArray bytes) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.emplace_back(type.toStdString(), bytes.toStdString());
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> records() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
  }
  std::vector<std::string> ofType(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.first == type) out.push_back(r.second);
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.first);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_records;
};

// A distributor whose clock the test sets (0: the real one).
class TestDistributor : public CDataDistributor {
 public:
  using CDataDistributor::CDataDistributor;
  std::atomic<int64_t> fakeNowMs{0};

 protected:
  int64_t currentTimeMs() const override {
    const int64_t t = fakeNowMs.load();
    return t != 0 ? t : CDataDistributor::currentTimeMs();
  }
};

// Qt messages while in scope.
class QtMessages {
 public:
  QtMessages() {
    instance() = this;
    m_previous = qInstallMessageHandler(&QtMessages::handler);
  }
  ~QtMessages() {
    qInstallMessageHandler(m_previous);
    instance() = nullptr;
  }
  int count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& l : m_lines) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }

 private:
  static QtMessages*& instance() {
    static QtMessages* current = nullptr;
    return current;
  }
  static void handler(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (QtMessages* self = instance()) {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_lines.push_back(text.toStdString());
    }
  }
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
  QtMessageHandler m_previous = nullptr;
};

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return netpeers::wait_until(done, timeout, std::chrono::milliseconds(5));
}

// Little-endian reads of a record held in a string.
inline uint32_t u32At(const std::string& s, size_t at) { return vhall::le::u32(s.data() + at); }
inline uint16_t u16At(const std::string& s, size_t at) { return vhall::le::u16(s.data() + at); }
inline int32_t i32At(const std::string& s, size_t at) { return static_cast<int32_t>(u32At(s, at)); }
inline float f32At(const std::string& s, size_t at) { return vhall::le::f32(s.data() + at); }
inline double f64At(const std::string& s, size_t at) { return vhall::le::f64(s.data() + at); }

}  // namespace distributor_test
