#pragma once
// Helpers of the chain tests: a module that records what reaches it, a
// capture of the main object's log lines, and datagrams from the writer.

#include "vuzoZER_RT/chain/BaseProcessing.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"

#include <vhall/le_bytes.h>
#include <vhall_writer/vhall_writer.h>

#include <log_capture/log_capture.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace chain_test {

constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kBaseTime = 1700000000LL * kSecond;  // 2023-11-14 22:13:20 UTC

// What reached a module, in order; shared by the modules of one test.
struct Journal {
  std::vector<std::string> events;
  void add(const std::string& e) { events.push_back(e); }
};

// A module that notes every call, with the type (and for "#MRZ" the ping
// counter, fan index and position) of the owner's current datagram.
class RecordingModule : public CBaseProcessing {
 public:
  RecordingModule(std::string tag, Journal& journal) : m_tag(std::move(tag)), m_journal(journal) {}

  int datagramArrived() override {
    std::string type(owner->datagram + 4, 4);
    types.push_back(type);
    if (type == "#MRZ") {
      const char* pi = owner->datagram + 24 + 12;
      Ping p;
      p.counter = vhall::le::u16(owner->datagram + 24 + 2);
      p.fan = vhall::le::u8(owner->datagram + 24 + 5);
      p.latLongInfo = vhall::le::u8(pi + 120);
      p.latitude = vhall::le::f64(pi + 124);
      p.longitude = vhall::le::f64(pi + 132);
      p.length = owner->datagramLength;
      pings.push_back(p);
    }
    m_journal.add(m_tag + ":datagram:" + type);
    if (throwFor == type) throw std::runtime_error("test module failure");
    return failFor == type ? -1 : 0;
  }
  int depthsReady() override {
    m_journal.add(m_tag + ":depths");
    return 0;
  }
  int fileStarted(const char* fileName) override {
    m_journal.add(m_tag + ":started:" + fileName);
    return 0;
  }
  int fileFinished() override {
    m_journal.add(m_tag + ":finished");
    return 0;
  }

  struct Ping {
    int counter = 0;
    int fan = 0;
    int latLongInfo = 0;
    double latitude = 0;
    double longitude = 0;
    int length = 0;
  };
  std::vector<std::string> types;
  std::vector<Ping> pings;
  std::string failFor;   // the type for which datagramArrived returns -1
  std::string throwFor;  // the type for which datagramArrived throws

 private:
  std::string m_tag;
  Journal& m_journal;
};

// Log lines of one logger while the capture lives.
using log_capture::LogCapture;

inline vhall::dgm_header header(const char (&type)[5], int64_t timeNs) {
  return vhall_writer::make_header(type, timeNs, 1, 7, 2040);
}

// A usable (status bit 0) or unusable fix.
inline std::string spo(int64_t timeNs, double latitude, double longitude, bool usable = true) {
  vhall_writer::spo_fields f;
  f.sensor_status = usable ? 1 : 2;
  f.latitude_deg = latitude;
  f.longitude_deg = longitude;
  f.text = "$GPGGA";
  return vhall_writer::write_spo(header("#SPO", timeNs), f);
}

// A small single-head or dual-head ping at the given time.
inline vhall_writer::mrz_datagram mrz(int64_t timeNs, int pingCounter, int fan = 0, int numRx = 1,
                                      size_t soundings = 4) {
  vhall_writer::synthetic_ping p;
  p.time_ns = timeNs;
  p.ping_counter = static_cast<uint16_t>(pingCounter);
  p.fan_index = static_cast<uint8_t>(fan);
  p.num_rx_transducers = static_cast<uint8_t>(numRx);
  p.num_soundings = soundings;
  p.latitude_deg = 1.5;
  p.longitude_deg = 2.5;
  vhall_writer::mrz_datagram m = vhall_writer::synthetic_mrz(p);
  m.rx_transducer_index = static_cast<uint8_t>(fan);
  return m;
}
inline std::string mrzBytes(int64_t timeNs, int pingCounter, int fan = 0, int numRx = 1, size_t soundings = 4) {
  return vhall_writer::write_mrz(mrz(timeNs, pingCounter, fan, numRx, soundings));
}

inline void feed(CPAVR_Main& main, const std::string& dgm) {
  main.handleDatagram(dgm.data(), static_cast<int>(dgm.size()));
}

}  // namespace chain_test
