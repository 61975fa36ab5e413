#pragma once
// Shared pieces of the sentence and corridor tests: a depth computation that
// records its relays and runs on a clock of the test's choosing, tokens in a
// throw-away survey database read through a real token store, and pings from
// the datagram writer.

#include "../depths/TestPing.h"
#include "../depths/TestProjection.h"

#include "vuzoZER_RT/depths/makeDepths.h"

#include <SurveyDb/GetToken.h>
#include <SurveyDbFixture.h>
#include <netpeers/netpeers.h>
#include <vhall_writer/vhall_writer.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sentences_test {

// A depth computation whose relays are recorded and whose corridor clock is
// the test's (real time until set).
class TestDepths : public CmakeDepths {
 public:
  void datagramSubscrArrived(QString type, QByteArray bytes) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_relays.emplace_back(type.toStdString(), bytes.toStdString());
  }
  std::vector<std::pair<std::string, std::string>> relays() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_relays;
  }
  std::vector<std::string> relaysOf(const std::string& type) {
    std::vector<std::string> out;
    for (const auto& r : relays())
      if (r.first == type) out.push_back(r.second);
    return out;
  }
  void clearRelays() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_relays.clear();
  }

  void feed(const std::string& dgm) {
    ASSERT_LE(dgm.size(), static_cast<size_t>(kDatagramBufferSize));
    std::memcpy(datagram, dgm.data(), dgm.size());
    datagramLength = static_cast<int32_t>(dgm.size());
    datagramArrived();
  }

  // The route sentence as the main object's updateNmea hands it over: at most
  // the buffer is copied, the length given is kept.
  void route(const std::string& sentence) {
    const size_t n = std::min(sentence.size(), static_cast<size_t>(kNmeaTextSize));
    std::memset(nmeaText, 0, sizeof nmeaText);
    std::memcpy(nmeaText, sentence.data(), n);
    nmeaLength = static_cast<int32_t>(sentence.size());
    fnUpdateNMEA();
  }

  std::atomic<int64_t> clockMs{0};  // 0: real time

 protected:
  int64_t corridorClockMs() const override {
    const int64_t t = clockMs.load();
    return t != 0 ? t : CmakeDepths::corridorClockMs();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_relays;
};

// Tokens in a throw-away survey database, read through a real token store;
// every lookup is counted.
class TokenDb {
 public:
  TokenDb() {
    CmakeDepths::setTokenReader([this](const char* name) {
      ++lookups;
      std::lock_guard<std::mutex> lock(m_mutex);
      return m_store ? m_store->getTokValueInt(name) : 0;
    });
  }
  ~TokenDb() { CmakeDepths::setTokenReader(nullptr); }

  // Sets (adds or changes) an integer token; the cache is made anew from the database.
  void set(const std::string& name, int value) {
    const auto rows = fx.query("SELECT value_id FROM token_value WHERE token = ?", {name});
    if (rows.empty()) {
      fx.addToken(name, value);
    } else {
      fx.exec("UPDATE integer_values SET value = ? WHERE id = ?", {value, std::stoi(rows[0][0])});
    }
    reload();
  }
  void reload() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store.reset();
    ::unlink(CGetToken::cacheFile().c_str());
    m_store = std::make_unique<CGetToken>();
  }

  surveydb_fixture::SurveyDb fx;
  std::atomic<int> lookups{0};

 private:
  std::mutex m_mutex;
  std::unique_ptr<CGetToken> m_store;
};

// Everything that arrives at the listener within the wait, in order.
inline std::vector<std::string> drain(netpeers::udp_listener& l,
                                      std::chrono::milliseconds wait = std::chrono::milliseconds(150)) {
  std::vector<std::string> out;
  while (auto d = l.receive(wait)) out.push_back(*d);
  return out;
}

constexpr int64_t kPingTimeNs = 1700000000LL * 1000000000LL;  // 2023-11-14 22:13:20 UTC

// A ping of sounder 60, system 2 at the given time and position.
inline vhall_writer::mrz_datagram ping(int64_t timeNs, double latitude, double longitude) {
  vhall_writer::mrz_datagram m;
  m.header = vhall_writer::make_header("#MRZ", timeNs, 1, 2, 60);
  m.latitude = latitude;
  m.longitude = longitude;
  m.heading_vessel = 0.0f;
  m.sound_speed_at_tx_depth = 1500.0f;
  m.tx_transducer_depth = 5.0f;
  return m;
}

}  // namespace sentences_test
