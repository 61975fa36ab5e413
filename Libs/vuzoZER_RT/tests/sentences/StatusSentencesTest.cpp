// The per-ping status lines and the publishers of the depth sentences, on the
// system's fixed local ports (in a network namespace of their own).

#include "SentencesTestSupport.h"

#include "vuzoZER_RT/sentences/StatusSentences.h"

#include <netpeers/netpeers.h>
#include <netpeers/test_support.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using namespace sentences_test;

namespace {

// Outside a private network namespace this reruns the StatusPorts and CorridorPorts tests inside
// one and expects exit status 0; inside, it skips itself so the rerun does not start another.
TEST(SentencesNetns, FixedPortTestsRunInOwnNetworkNamespace) {
  if (netpeers::in_private_netns()) GTEST_SKIP();
  EXPECT_EQ(netpeers::run_in_private_netns("StatusPorts.*:CorridorPorts.*"), 0);
}

class StatusPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed ports 4811, 4002, 4310 and 4410 are only opened inside the namespace that the test
    // above starts.
    if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace";
    proj = makeTestProjection(tmp);
    ASSERT_NE(proj, nullptr);
    // Opened before the depth computation is made, so what it sends on creation is caught and
    // drained here rather than showing up in a test's expectations.
    status = std::make_unique<netpeers::udp_listener>(4811);
    depths = std::make_unique<TestDepths>();
    depths->setProjection(proj.get());
    drain(*status);  // the corridor's first settings read
  }
  TempFolder tmp;
  std::unique_ptr<CProjection> proj;
  std::unique_ptr<netpeers::udp_listener> status;
  std::unique_ptr<TestDepths> depths;
};

TEST_F(StatusPorts, EveryPingWithSoundingsReportsTheVerticalReference) {
  vhall_writer::mrz_datagram m = ping(kPingTimeNs, 59.9, 10.7);
  for (int i = 0; i < 5; ++i) m.soundings.push_back(sounding(-2.0f + i, 30.0f, 0.04f));
  depths->feed(vhall_writer::write_mrz(m));
  // No tide, no geoid areas: exactly this line, without CR or LF.
  EXPECT_EQ(drain(*status), std::vector<std::string>{"60_2,TIDE,0.0,0$60_2,GEOUNDULATION,0.0,0$60_2,GEOVREF,0.0,0$"});

  // The values as they stand, one decimal each.
  depths->lastTide = 1.26;
  // One decimal each: 1.26 gives 1.3 and -40.04 gives -40.0. 0.35 is stored just below 0.35 in
  // binary, so it gives 0.3.
  depths->lastGeoid = -40.04;
  depths->lastVref = 0.35;
  tagPingInput input;
  // Rebuilds the ping input from the datagram the last feed left in the buffer, so the status is
  // sent with the values set above without feeding a new ping.
  ASSERT_TRUE(depths->makeInput(input, depths->datagram, depths->datagramLength));
  depths->sendVerticalRefStatus(input);
  EXPECT_EQ(drain(*status), std::vector<std::string>{"60_2,TIDE,1.3,0$60_2,GEOUNDULATION,-40.0,0$60_2,GEOVREF,0.3,0$"});
}

// A ping without soundings still sends its status line; only the slope
// sentence, which needs soundings, stays away.
TEST_F(StatusPorts, APingWithoutSoundingsStillReportsTheVerticalReference) {
  depths->feed(vhall_writer::write_mrz(ping(kPingTimeNs, 59.9, 10.7)));
  EXPECT_EQ(drain(*status), std::vector<std::string>{"60_2,TIDE,0.0,0$60_2,GEOUNDULATION,0.0,0$60_2,GEOVREF,0.0,0$"});
  // No relay at all: the slope sentence, the only relay expected from a ping, needs soundings.
  EXPECT_TRUE(depths->relays().empty());
}

TEST_F(StatusPorts, PublishersRelayByHeadAndSendToTheirPorts) {
  netpeers::udp_listener p4002(4002), p4310(4310), p4410(4410);
  const QByteArray dbs("$VADBS,80.3806,f,24.5,M,13.3968,F*31\r\n");
  const QByteArray dpt("$VADPT,19.50,5.00,12000.0*6e\r\n");
  struct Case {
    int head;
    std::vector<std::pair<std::string, std::string>> relays;
  };
  // Heads 0 and 1 relay under their own suffix, head 2 shares suffix 1, and heads 3 and -1 relay
  // nothing; what goes to the ports is the same for every head.
  const std::vector<Case> cases = {
      {0, {{"$DPT0", dpt.toStdString()}, {"$DBS0", dbs.toStdString()}}},
      {1, {{"$DPT1", dpt.toStdString()}, {"$DBS1", dbs.toStdString()}}},
      {2, {{"$DPT1", dpt.toStdString()}, {"$DBS1", dbs.toStdString()}}},
      {3, {}},
      {-1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    depths->clearRelays();
    publishDepthSentences(depths.get(), c.head, dbs, dpt);
    EXPECT_EQ(depths->relays(), c.relays);
    // Whatever the head: DPT then DBS to 4310, DPT to 4410.
    EXPECT_EQ(drain(p4310), (std::vector<std::string>{dpt.toStdString(), dbs.toStdString()}));
    // The 150 ms wait on 4310 has already passed, so a short wait is enough here.
    EXPECT_EQ(drain(p4410, 20ms), std::vector<std::string>{dpt.toStdString()});
  }

  depths->clearRelays();
  // The unusual "\n\r" ending is expected back unchanged, both in the relay and on port 4002.
  const QByteArray q31("$VTQEL,31,1,2,3*4a\n\r");
  publishVtqel31(depths.get(), q31);
  EXPECT_EQ(depths->relays(), (std::vector<std::pair<std::string, std::string>>{{"$VTQEL_31", q31.toStdString()}}));
  EXPECT_EQ(drain(p4002), std::vector<std::string>{q31.toStdString()});

  // The XYZ record is relayed only, empty ones included.
  depths->clearRelays();
  // The zero byte at index 3 checks that the whole 24-byte record is relayed and not cut short as
  // a C string.
  const char xyz[24] = {1, 2, 3, 0, 5};
  publishXyz(depths.get(), xyz, sizeof xyz);
  publishXyz(depths.get(), nullptr, 0);
  EXPECT_EQ(depths->relays(), (std::vector<std::pair<std::string, std::string>>{
                                  {"XYZ", std::string(xyz, sizeof xyz)}, {"XYZ", std::string()}}));
  EXPECT_TRUE(drain(p4002, 20ms).empty());
  EXPECT_TRUE(drain(p4310, 20ms).empty());

  // Without a main object the datagrams still go out.
  publishDepthSentences(nullptr, 0, dbs, dpt);
  // Only the count is checked: without a main object there is nothing to relay.
  EXPECT_EQ(drain(p4310).size(), 2u);
}

// 100 distinct datagrams of over 200 bytes each, sent from four threads. A datagram that was split
// or mixed with another would match none of the expected strings.
TEST_F(StatusPorts, PublishersFromManyThreadsSendWholeDatagrams) {
  netpeers::udp_listener p4410(4410);
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string dpt = "$VADPT,T" + std::to_string(t) + "," + std::to_string(i) + std::string(200, 'x');
        publishDepthSentences(nullptr, 0, QByteArray("$VADBS"), QByteArray::fromStdString(dpt));
      }
    });
  }
  std::set<std::string> seen;
  // Stops once all 100 have arrived, or after 2 s with nothing new. The threads are joined only
  // afterwards, so receiving runs while they send.
  while (seen.size() < kThreads * kEach) {
    auto d = p4410.receive(2000ms);
    if (!d) break;
    seen.insert(*d);
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  // Each expected datagram must have arrived exactly once.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(seen.count("$VADPT,T" + std::to_string(t) + "," + std::to_string(i) + std::string(200, 'x')), 1u);
}

}  // namespace
