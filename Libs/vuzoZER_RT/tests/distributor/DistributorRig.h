#pragma once
// A main object with a started distributor at the end of its chain, for the
// runs in a network namespace of their own (the distributor sends to fixed
// local ports). Relays of the main object are recorded.

#include "DistributorTestSupport.h"

#include <netpeers/test_support.h>

#include <gtest/gtest.h>

namespace distributor_test {

constexpr uint16_t kMainAppPort = 26035;

class Rig {
 public:
  // mainAppPort 0: no main-application sends and no uploads.
  explicit Rig(uint16_t mainAppPort = 0, int mode = 0, const char* mission = "Mission A")
      : main(QStringLiteral("PAVR_ZQ60_101")) {
    main.mrzDirect = true;
    main.datagramSubscribe = &subscribe;
    d = new TestDistributor(&main);
    main.dataDistributor = d;
    main.addProcessing(d);
    d->init(mode, QStringLiteral("127.0.0.1"), mainAppPort, QStringLiteral("127.0.0.1"), 4811, 4810,
            QString::fromUtf8(mission));
    d->sounderType = 60;
    d->sounderSerial = 101;
    CDataDistributor::resetSentenceTimes();
  }
  ~Rig() {
    d->waitForXyzTasks();
    main.datagramSubscribe = nullptr;
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Through the main object (depth computation, then the chain).
  void feed(const std::string& dgm) { main.handleDatagram(dgm.data(), static_cast<int>(dgm.size())); }
  // To the distributor alone, with the summary the depth computation would have made.
  void deliver(const std::string& dgm, const SPingSummary& summary = SPingSummary()) {
    std::memcpy(main.datagram, dgm.data(), dgm.size());
    main.datagramLength = static_cast<int32_t>(dgm.size());
    main.pingSummary = summary;
    d->datagramArrived();
  }
  // Starts the timers on the distributor's thread, as the main object's signal does.
  void start() {
    QObject::connect(&main, &CPAVR_Main::startDataDistribution, d, &CDataDistributor::initJob, Qt::QueuedConnection);
    QObject::connect(&main, &CPAVR_Main::stopDataDistribution, d, &CDataDistributor::stopJob, Qt::QueuedConnection);
    Q_EMIT main.startDataDistribution(60, 101);
  }

  // Kept types in key order (under the buffer lock).
  std::vector<std::string> kept() {
    std::vector<std::string> out;
    d->bufferMutex.lock();
    for (const auto& e : d->keptDatagrams) out.emplace_back(e.second.constData() + 4, 4);
    d->bufferMutex.unlock();
    return out;
  }
  std::string keptOf(const char* type) {
    d->bufferMutex.lock();
    const QByteArray* k = d->findDatagram(QLatin1String(type));
    std::string out = k != nullptr ? k->toStdString() : std::string();
    d->bufferMutex.unlock();
    return out;
  }

  RecordingSubscribe subscribe;  // outlives the main object
  CPAVR_Main main;
  TestDistributor* d = nullptr;  // owned by the chain
};

// A summary with values that show where they came from.
inline SPingSummary summaryOf(float nadir, int32_t soundings, float port = 50.0f, float starboard = 45.0f) {
  SPingSummary s;
  s.nadirDepth = nadir;
  s.minDepth = nadir - 2.0f;
  s.maxDepth = nadir + 2.0f;
  s.numSoundings = soundings;
  s.numValidSoundings = soundings - 1;
  s.portExtent = port;
  s.starboardExtent = starboard;
  s.nadirAbsorption = 10.0f;
  s.maxTravelTime = 0.1f;
  return s;
}

// The ping display of mode 1: a set number of clients, positions in thousandths of a degree.
class FakeDisplay : public IPingDisplayProvider {
 public:
  int clientCount() override { return clients; }
  bool projectPosition(double latitude, double longitude, double& x, double& y) override {
    x = latitude * 1000.0;
    y = longitude * 1000.0;
    return true;
  }
  std::atomic<int> clients{0};
};

// Runs in this process only inside a network namespace of its own.
#define DIST_NETNS_ONLY() \
  if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace"

}  // namespace distributor_test
