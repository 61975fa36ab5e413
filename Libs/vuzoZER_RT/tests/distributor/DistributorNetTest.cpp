// The distributor against its peers on the fixed local ports: relays to the
// main application, the numeric display and the edge port; the depth-data
// upload to a stand-in grid-engine gateway on 127.0.0.1:9091 and the alerts
// its replies raise; the status record on its own thread; the sentence rate
// in real time. Every suite runs in a network namespace of its own, started
// by the DistributorRuns tests.

#include "DistributorRig.h"

#include "vuzoZER_RT/distributor/GatewayHttp.h"
#include "vuzoZER_RT/distributor/StatusRecord.h"

#include <MessageSystem/MessageSystem.h>
#include <netpeers/http_capture.h>
#include <netpeers/netpeers.h>
#include <vhall/udp_ports.h>

#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <log_capture/log_capture.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

using namespace distributor_test;
using namespace std::chrono_literals;
using netpeers::in_private_netns;

namespace {

// ---- the runs in a network namespace of their own (each a fresh process)

int runIsolated(const char* filter, const char* talker = nullptr) {
  if (talker != nullptr) ::setenv("DIST_TEST_TALKER", talker, 1);
  const int status = netpeers::run_in_private_netns(filter);
  ::unsetenv("DIST_TEST_TALKER");
  return status;
}

// Each suite in a fresh process of its own; DIST_TEST_TALKER sets the talker token there.
struct IsolatedRun {
  const char* filter;
  const char* talker;
};
class DistributorRuns : public ::testing::TestWithParam<IsolatedRun> {};
TEST_P(DistributorRuns, InItsOwnNetworkNamespace) {
  if (in_private_netns()) GTEST_SKIP();
  EXPECT_EQ(runIsolated(GetParam().filter, GetParam().talker), 0) << GetParam().filter;
}
INSTANTIATE_TEST_SUITE_P(Suites, DistributorRuns,
                         ::testing::Values(IsolatedRun{"Buffer.*", nullptr}, IsolatedRun{"Sentences.*", nullptr},
                                           IsolatedRun{"Talker.*", "GP"}, IsolatedRun{"StatusRecord.*", nullptr},
                                           IsolatedRun{"Relays.*", nullptr}, IsolatedRun{"Gateway.*", nullptr},
                                           IsolatedRun{"Worker.*", nullptr}, IsolatedRun{"PingDisplay.*", nullptr},
                                           IsolatedRun{"Rate.*", nullptr}),
                         [](const ::testing::TestParamInfo<IsolatedRun>& info) {
                           std::string name = info.param.filter;
                           return name.substr(0, name.find('.'));
                         });
// Its own ctest entry (about 23 s).
TEST(DistributorSlowRuns, KeptPingAgesAfterSilence) {
  if (in_private_netns()) GTEST_SKIP();
  EXPECT_EQ(runIsolated("Silence.*"), 0);
}

// ---- relays

class Relays : public ::testing::Test {
 protected:
  void SetUp() override {
    DIST_NETNS_ONLY();
    mainApp = std::make_unique<netpeers::udp_listener>(kMainAppPort);
    edge = std::make_unique<netpeers::udp_listener>(4002);
    status = std::make_unique<netpeers::udp_listener>(4810);
    ascii = std::make_unique<netpeers::udp_listener>(4811);
  }
  static bool quiet(netpeers::udp_listener& l) { return !l.receive(150ms).has_value(); }
  std::unique_ptr<netpeers::udp_listener> mainApp, edge, status, ascii;
};

TEST_F(Relays, ProfilesAndInstallationGoToTheMainApplicationWithAnEdgeCopy) {
  Rig rig(kMainAppPort);
  const std::string profile = datagram("#SVP", 1000 - 24, 'p');
  rig.deliver(profile);
  EXPECT_EQ(mainApp->receive(2s), profile);
  EXPECT_EQ(edge->receive(2s), profile);
  rig.deliver(datagram("#SVP", 70000 - 24, 'q'));  // too big for one datagram: neither sent nor copied
  EXPECT_TRUE(quiet(*mainApp));
  EXPECT_TRUE(quiet(*edge));
  EXPECT_EQ(rig.keptOf("#SVP").size(), 70000u);
  const std::string iip = vhall_writer::write_iip(header("#IIP"), "OSV=x,SN=101");
  rig.deliver(iip);
  EXPECT_EQ(mainApp->receive(2s), iip);
  EXPECT_EQ(edge->receive(2s), iip);
  rig.deliver(vhall_writer::write_iop(header("#IOP"), "runtime"));  // kept, not sent
  EXPECT_TRUE(quiet(*mainApp));
  EXPECT_FALSE(rig.keptOf("#IOP").empty());
}

TEST_F(Relays, NumericDisplayAndItsReturnValues) {
  Rig rig(kMainAppPort);
  const std::string xxx = datagram("#XXX", 40, 'n');
  rig.deliver(xxx);
  EXPECT_EQ(status->receive(2s), xxx);
  EXPECT_EQ(edge->receive(2s), xxx);
  EXPECT_TRUE(rig.keptOf("#XXX").empty());
  const QByteArray line("12.5");
  EXPECT_EQ(rig.d->sendMessageNumDisp(line, CDataDistributor::PROTOCOL_UDP, true), 4);
  // The depth computation's corridor status lines share the status port: skip them.
  std::optional<std::string> got;
  do {
    got = ascii->receive(2s);
  } while (got && got->find(",CORR_") != std::string::npos);
  EXPECT_EQ(got, std::string("12.5"));
  EXPECT_EQ(rig.d->sendMessageNumDisp(line, CDataDistributor::PROTOCOL_HTTP_POST), -1);
  EXPECT_EQ(rig.d->sendMessageMainApp(line, CDataDistributor::PROTOCOL_UDP), 4);
}

TEST_F(Relays, NoMainApplicationPortMeansNoSendsAndNoUpload) {
  netpeers::http_capture gateway(9091);
  Rig rig(0);
  EXPECT_EQ(rig.d->sendMessageMainApp(QByteArray("x"), CDataDistributor::PROTOCOL_UDP), -2);
  rig.deliver(mrz(Ping{}));
  rig.deliver(datagram("#SVP", 100));
  EXPECT_EQ(rig.d->sendMessageMainApp(QByteArray("x"), CDataDistributor::PROTOCOL_HTTP_POST), -2);
  EXPECT_FALSE(gateway.wait_requests(1, 300ms));
  EXPECT_TRUE(quiet(*mainApp));
  // Stopped: nothing is handled any more.
  rig.d->stopJob();
  EXPECT_TRUE(rig.kept().empty());
  rig.deliver(datagram("#XXX", 40));
  EXPECT_TRUE(quiet(*status));
}

// ---- the depth-data upload

// The logger of the uploads' warnings.
constexpr const char* kDistributorLogger = "DATADISTRIBUTOR";

const QRegularExpression kAlertForm("^\\$VTQEL,470,([0-9a-f]{32}),(\\d{13}),3,QEL Message,(.*)\\n\\r$",
                                    QRegularExpression::DotMatchesEverythingOption);

// A gateway that reads every request and never answers.
netpeers::http_answer readsAndNeverAnswers(const netpeers::http_request&, std::size_t) {
  netpeers::http_answer a;
  a.what = netpeers::http_answer::action::hold;
  return a;
}

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    DIST_NETNS_ONLY();
    mainApp = std::make_unique<netpeers::udp_listener>(25035);
    alerts = std::make_unique<netpeers::udp_listener>(4817);
  }
  // The text of the next alert, which must arrive alike on both ports.
  std::optional<std::string> nextAlert(std::chrono::milliseconds wait = 5s) {
    const auto a = mainApp->receive(wait);
    if (!a) return std::nullopt;
    const auto b = alerts->receive(2s);
    EXPECT_EQ(a, b);
    const QRegularExpressionMatch m = kAlertForm.match(QString::fromLatin1(a->data(), static_cast<int>(a->size())));
    EXPECT_TRUE(m.hasMatch()) << *a;
    if (!m.hasMatch()) return std::nullopt;
    EXPECT_EQ(m.captured(1), MessageSystem::MessageKey(m.captured(3)));
    EXPECT_NEAR(m.captured(2).toLongLong(), QDateTime::currentMSecsSinceEpoch(), 10000);
    return m.captured(3).toStdString();
  }
  std::unique_ptr<netpeers::udp_listener> mainApp, alerts;
};

TEST_F(Gateway, EveryPingIsPostedWithTheMissionInTheQuery) {
  netpeers::http_capture gateway(9091);
  Rig rig(kMainAppPort, 0, "Survey 7 & Co=1/\xc3\xa9");
  const std::string ping = mrz(Ping{});
  rig.feed(ping);
  ASSERT_TRUE(gateway.wait_requests(1, 5s));
  const auto r = gateway.requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].method, "POST");
  EXPECT_EQ(r[0].target,
            "/v1/qelgridengine/api/gridbuilder/depthdata?misson_id=Survey%207%20%26%20Co%3D1/%C3%A9");
  EXPECT_EQ(r[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r[0].body, ping);
  EXPECT_FALSE(nextAlert(500ms));  // an empty reply is success
  rig.deliver(datagram("#SPO", 60));  // other types are not posted
  rig.d->setMissionId(QStringLiteral("Next"));
  rig.feed(ping);
  ASSERT_TRUE(gateway.wait_requests(2, 5s));
  EXPECT_EQ(gateway.requests().size(), 2u);
  EXPECT_EQ(gateway.requests()[1].target, "/v1/qelgridengine/api/gridbuilder/depthdata?misson_id=Next");
}

TEST_F(Gateway, RepliesWithABodyBecomeAlerts) {
  netpeers::http_capture gateway(9091);
  Rig rig(kMainAppPort, 0, "m1");
  gateway.set_reply(200, "{\"code\":1}");
  rig.feed(mrz(Ping{}));
  EXPECT_EQ(nextAlert(), "PAVR(m1) error response from Gateway: gridbuilder/depthdata({\"code\":1})");
  // A reply that forges a line loses its "$" and "*".
  gateway.set_reply(500, "{\"msg\":\"x$VTQEL,24,*\"}");
  rig.feed(mrz(Ping{}));
  EXPECT_EQ(nextAlert(), "PAVR(m1) error response from Gateway: gridbuilder/depthdata({\"msg\":\"xVTQEL,24,\"})");
  // A reply that is no JSON: the exception text.
  gateway.set_reply(200, "not json");
  rig.feed(mrz(Ping{}));
  const auto text = nextAlert();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("PAVR(m1) encountered an exception sending data to Gateway: ", 0), 0u) << *text;
  EXPECT_EQ(gateway.requests().size(), 3u);
}

TEST_F(Gateway, ClosedGatewayCostsRequestsOnly) {
  auto status = std::make_unique<netpeers::udp_listener>(4810);
  const log_capture::LogCapture log(kDistributorLogger);
  Rig rig(kMainAppPort);
  rig.start();
  for (int i = 0; i < 200; ++i) rig.feed(mrz(Ping{i}));
  // The status record still comes, and no alert.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(status->receive(2s).has_value());
  EXPECT_FALSE(nextAlert(1s));
  EXPECT_TRUE(waitUntil([&] { return log.count(log4cplus::WARN_LOG_LEVEL, "no reply from the gateway") == 1; }));
  // The gateway comes up: uploads go through again.
  netpeers::http_capture gateway(9091);
  ASSERT_TRUE(waitUntil([&] {
    rig.feed(mrz(Ping{}));
    return gateway.wait_requests(1, 100ms);
  }));
  EXPECT_TRUE(waitUntil([&] { return log.count(log4cplus::INFO_LOG_LEVEL, "the gateway answers again") == 1; }));
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "no reply from the gateway"), 1);
}

// The body of each upload, by ping counter, as the gateway received it.
std::map<int, int> uploadsPerPing(const netpeers::http_capture& gateway) {
  std::map<int, int> n;
  for (const auto& r : gateway.requests()) ++n[u16At(r.body, 26)];
  return n;
}

// Sets an environment variable for the life of the object.
class Setting {
 public:
  Setting(const char* name, const char* value) : m_name(name) { ::setenv(name, value, 1); }
  ~Setting() { ::unsetenv(m_name); }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  const char* m_name;
};

// The counts of the distributor's log lines that hold the text, read from
// the number before it.
long long countedIn(const log_capture::LogCapture& log, const std::string& text) {
  long long total = 0;
  for (const auto& line : log.texts()) {
    const auto at = line.find(text);
    if (at == std::string::npos) continue;
    const auto start = line.rfind(": ", at);
    total += std::atoll(line.c_str() + (start == std::string::npos ? 0 : start + 2));
  }
  return total;
}

TEST_F(Gateway, SilentGatewayKeepsWhatWaitsWithinTheBound) {
  // Accepts connections and reads nothing.
  netpeers::tcp_listener silent(9091);
  Setting bound("PAVR_UPLOAD_QUEUE_MB", "1");
  const log_capture::LogCapture log(kDistributorLogger);
  Rig rig(kMainAppPort);
  EXPECT_EQ(rig.d->uploadByteBound(), 1u << 20);
  const auto started = std::chrono::steady_clock::now();
  constexpr int kUploads = 30;
  for (int i = 0; i < kUploads; ++i) rig.deliver(datagram("#MRZ", 100000, static_cast<char>('a' + i)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // the feed never waits
  const int waiting = rig.d->uploadsInFlight();
  EXPECT_LE(rig.d->uploadBytesWaiting(), rig.d->uploadByteBound());
  EXPECT_GE(waiting, 5);
  EXPECT_LE(waiting, 10);
  // Nothing was sent back, so nothing is done at the deadline; every upload
  // dropped is counted in a warning, the first at once.
  EXPECT_FALSE(rig.d->waitPendingRequests(std::chrono::steady_clock::now() + 200ms));
  EXPECT_EQ(countedIn(log, "depth-data upload(s) dropped"), kUploads - waiting);
  // The gateway goes away: the uploads it held fail and none is left.
  silent.close();
  EXPECT_TRUE(rig.d->waitPendingRequests(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(rig.d->uploadsInFlight(), 0);
  EXPECT_EQ(rig.d->uploadBytesWaiting(), 0u);
}

// A gateway that reads the uploads and never answers: each is given up after
// the grid-engine time-out, none is sent again, and the wait for pending
// uploads ends then.
TEST_F(Gateway, UploadsToAGatewayThatNeverAnswersEndAfterTheTimeout) {
  netpeers::http_capture gateway(9091);
  gateway.set_policy(readsAndNeverAnswers);
  Setting timeout("PAVR_GRIDENGINE_TIMEOUT_MS", "1000");
  const log_capture::LogCapture log(kDistributorLogger);
  Rig rig(kMainAppPort);
  for (int i = 0; i < 3; ++i) rig.feed(mrz(Ping{i}));
  ASSERT_TRUE(gateway.wait_requests(3, 5s));
  EXPECT_FALSE(rig.d->waitPendingRequests(std::chrono::steady_clock::now() + 100ms));
  EXPECT_TRUE(rig.d->waitPendingRequests(std::chrono::steady_clock::now() + 5s));
  std::this_thread::sleep_for(600ms);
  const auto perPing = uploadsPerPing(gateway);
  EXPECT_EQ(perPing, (std::map<int, int>{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "no reply from the gateway: no reply within 1000 ms"), 1);
  EXPECT_FALSE(nextAlert(200ms));
}

// Uploads still waiting for a slow gateway at shutdown: the wait ends when
// the last is answered, and every one arrived once.
TEST_F(Gateway, WaitForPendingUploadsSeesEveryReply) {
  netpeers::http_capture gateway(9091);
  gateway.set_policy([](const netpeers::http_request&, std::size_t) {
    netpeers::http_answer a;
    a.delay = 300ms;
    return a;
  });
  Rig rig(kMainAppPort);
  constexpr int kPings = 80;
  for (int i = 0; i < kPings; ++i) rig.feed(mrz(Ping{i}));
  EXPECT_GT(rig.d->uploadsInFlight(), 0);
  ASSERT_TRUE(rig.d->waitPendingRequests(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(rig.d->uploadsInFlight(), 0);
  const auto perPing = uploadsPerPing(gateway);
  EXPECT_EQ(perPing.size(), static_cast<size_t>(kPings));
  for (const auto& p : perPing) EXPECT_EQ(p.second, 1) << "ping " << p.first;
}

// A gateway that answers every upload with an error: one alert of a text per
// interval, and the number held back in the log; the debug line of the
// reply goes with the alert, not once per upload.
TEST_F(Gateway, AlertOfOneTextAtMostOncePerInterval) {
  netpeers::http_capture gateway(9091);
  gateway.set_reply(500, "{\"code\":1}");
  Setting interval("PAVR_ALERT_INTERVAL_MS", "5000");
  const log_capture::LogCapture log(kDistributorLogger);
  const QtMessages messages;
  const std::string debugLine = "CDataDistributor::sendMessageMainApp(): {\"code\":1}";
  Rig rig(kMainAppPort, 0, "m1");
  const std::string text = "PAVR(m1) error response from Gateway: gridbuilder/depthdata({\"code\":1})";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) rig.feed(mrz(Ping{i}));
  ASSERT_TRUE(rig.d->waitPendingRequests(std::chrono::steady_clock::now() + 10s));
  ASSERT_LT(std::chrono::steady_clock::now() - start, 5000ms) << "the uploads took longer than the interval";
  EXPECT_EQ(nextAlert(), text);
  // The first alert was raised by now: the interval is counted from here, not
  // from the start (its reply may have come late on a busy machine).
  const auto firstAlertSeen = std::chrono::steady_clock::now();
  EXPECT_FALSE(nextAlert(200ms));
  // The wait tells what it held back.
  EXPECT_EQ(countedIn(log, "alert(s) held back (one per 5000 ms): " + text), 19);
  EXPECT_EQ(messages.count(debugLine), 1);
  // After the interval the next goes out.
  std::this_thread::sleep_until(firstAlertSeen + 5100ms);
  rig.feed(mrz(Ping{21}));
  EXPECT_EQ(nextAlert(), text);
  EXPECT_FALSE(nextAlert(200ms));
  EXPECT_EQ(gateway.request_count(), 21u);
  EXPECT_EQ(messages.count(debugLine), 2);
}

// A gateway that answers every upload with a body of 3.9 MB: an upload's
// reply is read up to 64 kB, so each fails on its header (none of the body is
// read, its connection is closed) and is told as one without a reply; each
// upload arrived once.
TEST_F(Gateway, LongRepliesToUploadsAreRefusedOnTheirHeader) {
  netpeers::http_capture gateway(9091);
  gateway.set_reply(200, std::string(3900000, ' '));
  const log_capture::LogCapture log(kDistributorLogger);
  Rig rig(kMainAppPort);
  constexpr int kPings = 6;
  for (int i = 0; i < kPings; ++i) rig.feed(mrz(Ping{i}));
  ASSERT_TRUE(rig.d->waitPendingRequests(std::chrono::steady_clock::now() + 20s));
  const auto perPing = uploadsPerPing(gateway);
  EXPECT_EQ(perPing.size(), static_cast<size_t>(kPings));
  for (const auto& p : perPing) EXPECT_EQ(p.second, 1) << "ping " << p.first;
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL,
                      "no reply from the gateway: reply: a body of 3900000 bytes declared, more than the 65536 read"),
            1);
  EXPECT_FALSE(nextAlert(200ms));
}

// A kept-alive connection that the gateway closes without a reply after
// reading the request: the upload is not sent again.
TEST_F(Gateway, UploadOnAConnectionClosedWithoutAReplyArrivesOnce) {
  netpeers::http_capture gateway(9091);
  // Pings below 200 are answered, and their connection stays open for the
  // next upload; pings from 200 on are read and their connection closed
  // without a word.
  gateway.set_policy([](const netpeers::http_request& r, std::size_t) {
    netpeers::http_answer a;
    if (u16At(r.body, 26) >= 200) a.what = netpeers::http_answer::action::close;
    return a;
  });
  Rig rig(kMainAppPort);
  size_t sent = 0;
  for (int i = 0; i < 5; ++i) {
    rig.feed(mrz(Ping{i}));
    ASSERT_TRUE(gateway.wait_requests(++sent, 5s));
    std::this_thread::sleep_for(100ms);  // the reply is read and the connection is idle
    rig.feed(mrz(Ping{200 + i}));
    ASSERT_TRUE(gateway.wait_requests(++sent, 5s));
    std::this_thread::sleep_for(300ms);  // time for a second copy to come
  }
  std::this_thread::sleep_for(500ms);
  const auto perPing = uploadsPerPing(gateway);
  int twice = 0;
  for (const auto& p : perPing) twice += p.second > 1;
  EXPECT_EQ(twice, 0) << "uploads received more than once, of " << perPing.size();
  EXPECT_EQ(perPing.size(), 10u);
  EXPECT_EQ(gateway.request_count(), 10u);
}

// A gateway that answers every upload after half a second, at 50 pings a
// second: every ping reaches it, once.
TEST_F(Gateway, SlowGatewayGetsEveryPing) {
  netpeers::http_capture gateway(9091);
  gateway.set_policy([](const netpeers::http_request&, std::size_t) {
    netpeers::http_answer a;
    a.delay = 500ms;
    return a;
  });
  const log_capture::LogCapture log(kDistributorLogger);
  Rig rig(kMainAppPort);
  constexpr int kPings = 150;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPings; ++i) {
    std::this_thread::sleep_until(start + i * 20ms);
    rig.feed(mrz(Ping{i}));
  }
  gateway.wait_requests(kPings, 10s);
  const auto perPing = uploadsPerPing(gateway);
  EXPECT_EQ(perPing.size(), static_cast<size_t>(kPings)) << "pings received by the slow gateway";
  for (const auto& p : perPing) EXPECT_EQ(p.second, 1) << "ping " << p.first;
  EXPECT_FALSE(log.contains("dropped"));
}

// A gateway slower than the pings, at the byte bound: drops and sends
// alternate, yet the drops are told at most once per interval, in the
// distributor's log (the log file), and none goes uncounted: the lines'
// counts and the uploads the gateway received add up to the uploads made.
TEST_F(Gateway, DropsAtTheBoundAreToldOncePerIntervalAndAllCounted) {
  netpeers::http_capture gateway(9091);
  gateway.keep_requests(false);
  gateway.set_policy([](const netpeers::http_request&, std::size_t) {
    netpeers::http_answer a;
    a.delay = 50ms;
    return a;
  });
  Setting bound("PAVR_UPLOAD_QUEUE_MB", "1");
  Setting connections("PAVR_UPLOAD_CONNECTIONS", "1");
  Setting interval("PAVR_ALERT_INTERVAL_MS", "1000");
  const log_capture::LogCapture log(kDistributorLogger);
  Rig rig(kMainAppPort);
  // Ten uploads fit in the bound; the gateway takes 20 a second, the feed makes 100.
  int made = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 3s) {
    rig.deliver(datagram("#MRZ", 100000, static_cast<char>('a' + made % 26)));
    ++made;
    std::this_thread::sleep_until(start + made * 10ms);
  }
  const auto fed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(rig.d->waitPendingRequests(std::chrono::steady_clock::now() + 20s));
  const long long dropped = countedIn(log, "depth-data upload(s) dropped");
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(dropped + static_cast<long long>(gateway.request_count()), made);
  // One line at most per interval while the feed ran, and the last count at the wait.
  const auto lines = log.count(log4cplus::WARN_LOG_LEVEL, "depth-data upload(s) dropped");
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, static_cast<int>(fed / 1s) + 2) << "over " << std::chrono::duration<double>(fed).count() << " s";
}

// The shutdown's stop before the sign-off, against a gateway that reads the
// uploads and does not answer: what waits and what is in flight is given up,
// told in one warning, and never answered or sent; the uploads of a feed
// still running are refused at once, without a connection, and counted by
// the next stop.
TEST_F(Gateway, StoppedUploadsAreGivenUpCountedAndNeverSent) {
  netpeers::http_capture gateway(9091);
  gateway.set_policy(readsAndNeverAnswers);
  Setting connections("PAVR_UPLOAD_CONNECTIONS", "2");
  const log_capture::LogCapture log(kDistributorLogger);
  Rig rig(kMainAppPort);
  constexpr int kPings = 10;
  for (int i = 0; i < kPings; ++i) rig.feed(mrz(Ping{i}));
  ASSERT_TRUE(gateway.wait_requests(2, 5s));  // two in flight, the rest queued
  EXPECT_EQ(rig.d->stopUploads(), static_cast<std::size_t>(kPings));
  EXPECT_TRUE(waitUntil([&] { return rig.d->uploadsInFlight() == 0; }));  // cut on the gateway thread
  EXPECT_EQ(log.count(log4cplus::WARN_LOG_LEVEL, "depth-data upload(s) given up"), 1);
  EXPECT_EQ(countedIn(log, "depth-data upload(s) given up"), kPings);

  for (int i = 0; i < 3; ++i) rig.feed(mrz(Ping{100 + i}));
  EXPECT_EQ(rig.d->uploadsInFlight(), 0);
  EXPECT_EQ(rig.d->stopUploads(), 0u);
  EXPECT_EQ(countedIn(log, "depth-data upload(s) given up"), kPings + 3);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gateway.request_count(), 2u);
  EXPECT_EQ(gateway.connection_count(), 2u);
  EXPECT_FALSE(log.contains("dropped"));
  EXPECT_FALSE(log.contains("no reply")) << "a completion ran after the stop";
}

// A gateway that takes its time over every upload: as many uploads are in
// flight at once as the connection bound allows, by default enough for the
// hardest sounder (200 "#MRZ" a second) at a gateway answering in half a
// second.
TEST_F(Gateway, SlowGatewayHasAHundredUploadsInFlightAtOnce) {
  netpeers::http_capture gateway(9091);
  gateway.set_policy([](const netpeers::http_request&, std::size_t) {
    netpeers::http_answer a;
    a.what = netpeers::http_answer::action::hold;
    return a;
  });
  Rig rig(kMainAppPort);
  constexpr int kPings = 100;
  for (int i = 0; i < kPings; ++i) rig.feed(mrz(Ping{i}));
  EXPECT_TRUE(gateway.wait_requests(kPings, 20s)) << gateway.request_count() << " uploads reached the gateway";
  EXPECT_EQ(gateway.connection_count(), static_cast<std::size_t>(kPings));
  EXPECT_EQ(uploadsPerPing(gateway).size(), static_cast<std::size_t>(kPings));
}

// ---- the gateway client's hold-back at half its bound (ephemeral ports, no
// namespace needed)

struct HoldBackRig {
  explicit HoldBackRig(std::chrono::microseconds holdBack, std::size_t requestsInBound = 10) {
    gateway::Settings settings;
    settings.port = capture.port();
    settings.connections = 1;
    settings.timeout = std::chrono::milliseconds(20000);
    settings.maxBytes = requestsInBound * (kBody + 200);
    settings.holdBack = holdBack;
    client = gateway::Client::create(settings);
    head = client->head("POST", "gridbuilder/depthdata", "application/octet-stream");
    done = gateway::completion([this](const gateway::Outcome&) { ++ended; });
  }
  ~HoldBackRig() { client->close(); }
  bool send(char fill) { return client->send({head, QByteArray(static_cast<int>(kBody), fill), done}); }
  // The first request, answered: from here on the gateway counts as answering.
  void answered() {
    ASSERT_TRUE(send('0'));
    ASSERT_TRUE(waitUntil([&] { return ended.load() == 1; }));
  }
  static constexpr std::size_t kBody = 100000;
  netpeers::http_capture capture;
  std::shared_ptr<gateway::Client> client;
  std::shared_ptr<const gateway::RequestHead> head;
  std::shared_ptr<gateway::Completion> done;
  std::atomic<int> ended{0};
};

// A gateway that answers the first request and then reads and holds every other.
netpeers::http_answer answersTheFirstOnly(const netpeers::http_request&, std::size_t index) {
  netpeers::http_answer a;
  if (index > 0) a.what = netpeers::http_answer::action::hold;
  return a;
}

// A sender much faster than a gateway that answers: past half the bound it
// is held to the gateway's pace and nothing is dropped; without the
// hold-back the same sender loses requests at the bound.
TEST(GatewayClient, SenderFasterThanAnAnsweringGatewayIsHeldBackNotDropped) {
  for (const bool holdBack : {true, false}) {
    SCOPED_TRACE(holdBack ? "held back" : "no hold-back");
    HoldBackRig rig(holdBack ? std::chrono::microseconds(std::chrono::seconds(2)) : std::chrono::microseconds(0));
    rig.capture.set_policy([](const netpeers::http_request&, std::size_t) {
      netpeers::http_answer a;
      a.delay = 3ms;
      return a;
    });
    rig.answered();
    constexpr int kRequests = 60;
    int queued = 0;
    for (int i = 0; i < kRequests; ++i) {
      queued += rig.send(static_cast<char>('a' + i % 26));
      EXPECT_LE(rig.client->bytesWaiting(), rig.client->settings().maxBytes);
    }
    if (holdBack) {
      EXPECT_EQ(queued, kRequests);
      EXPECT_TRUE(rig.capture.wait_requests(kRequests + 1, 20s));
      EXPECT_TRUE(rig.client->waitIdle(gateway::Clock::now() + 20s));
      EXPECT_EQ(rig.capture.request_count(), static_cast<std::size_t>(kRequests + 1));
      EXPECT_EQ(rig.ended.load(), kRequests + 1);
    } else {
      EXPECT_LT(queued, kRequests);
    }
  }
}

// A gateway that stops answering costs no wait: once its last answer is
// older than a moment, requests past the bound are dropped at once, as they
// are before any answer came.
TEST(GatewayClient, GatewayThatDoesNotAnswerCostsTheSenderNoWait) {
  HoldBackRig rig(std::chrono::seconds(1));
  rig.capture.set_policy(answersTheFirstOnly);
  rig.answered();
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  int queued = 0;
  for (int i = 0; i < 20; ++i) queued += rig.send('h');
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // twenty waits of a second would be 20 s
  EXPECT_GE(queued, 9);
  EXPECT_LE(queued, 10);
  EXPECT_LE(rig.client->bytesWaiting(), rig.client->settings().maxBytes);
}

// A sender waiting for room when the client is closed (the shutdown) returns
// at once, its request not queued.
TEST(GatewayClient, CloseEndsTheWaitForRoom) {
  HoldBackRig rig(std::chrono::seconds(20));
  rig.capture.set_policy(answersTheFirstOnly);
  rig.answered();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(rig.send('f'));  // past half the bound
  std::atomic<int> result{-1};
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&] { result = rig.send('w') ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(result.load(), -1);  // waiting for room
  rig.client->close();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 20 s hold-back
}

// Requests far larger than the sockets' buffers, to a gateway that reads
// slowly: each is written in many partial sends, every byte once and in
// order, and the connection serves the next request after it.
TEST(GatewayClient, LargeRequestsToASlowReaderArriveWhole) {
  netpeers::tcp_listener listener;
  gateway::Settings settings;
  settings.port = listener.port();
  settings.connections = 1;
  settings.timeout = std::chrono::milliseconds(60000);
  settings.maxBytes = 64u << 20;
  auto client = gateway::Client::create(settings);
  const auto head = client->head("POST", "gridbuilder/depthdata", "application/octet-stream");
  std::vector<gateway::Outcome> outcomes;
  std::mutex mutex;
  const auto done = gateway::completion([&](const gateway::Outcome& o) {
    std::lock_guard<std::mutex> lock(mutex);
    outcomes.push_back(o);
  });
  constexpr int kBody = 6 << 20;
  auto body = [](int seed) {
    QByteArray b(kBody, '\0');
    char* d = b.data();
    for (int i = 0; i < kBody; ++i) d[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
    return b;
  };
  ASSERT_TRUE(client->send({head, body(1), done}));
  ASSERT_TRUE(client->send({head, body(2), done}));

  netpeers::tcp_stream peer = listener.accept(5s);
  ASSERT_TRUE(peer.valid());
  for (int seed : {1, 2}) {
    std::string headText;
    while (headText.size() < 4096 && headText.find("\r\n\r\n") == std::string::npos) {
      const std::string c = peer.read_exact(1, 5s);
      ASSERT_EQ(c.size(), 1u) << "request " << seed << " head cut off";
      headText += c;
    }
    const std::size_t at = headText.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos) << headText;
    ASSERT_EQ(std::stoll(headText.substr(at + 16)), kBody);
    std::string received;
    while (received.size() < static_cast<std::size_t>(kBody)) {
      const std::string part =
          peer.read_exact(std::min<std::size_t>(32768, kBody - received.size()), 5s);
      ASSERT_FALSE(part.empty()) << "request " << seed << " body cut off at " << received.size();
      received += part;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const QByteArray expected = body(seed);
    EXPECT_TRUE(received == std::string(expected.constData(), static_cast<std::size_t>(expected.size())))
        << "request " << seed;
    ASSERT_TRUE(peer.send_all("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return outcomes.size() == 2;
  }));
  for (const auto& o : outcomes) EXPECT_TRUE(o.replied && o.status == 200) << o.error;
  client->close();
}

// ---- the worker thread

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    DIST_NETNS_ONLY();
    status = std::make_unique<netpeers::udp_listener>(4810);
  }
  std::unique_ptr<netpeers::udp_listener> status;
};

TEST_F(Worker, StatusRecordEveryHalfSecondUntilStopped) {
  Rig rig;
  rig.start();
  std::vector<std::chrono::steady_clock::time_point> at;
  while (at.size() < 9) {
    const auto r = status->receive(3s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 5788u);
    at.push_back(std::chrono::steady_clock::now());
  }
  const double meanMs =
      std::chrono::duration<double, std::milli>(at.back() - at.front()).count() / static_cast<double>(at.size() - 1);
  // Never sooner than every 500 ms (less a coarse timer's 5 %); later only by
  // the stalls of a busy machine, far short of every 750 ms.
  EXPECT_GE(meanMs, 450.0);
  EXPECT_LT(meanMs, 750.0);

  // stopJob: no more records, the buffer freed, log4cplus still up.
  rig.deliver(datagram("#IOP", 20));
  log4cplus::Logger logger = log4cplus::Logger::getInstance("DATADISTRIBUTOR");
  log_capture::LogCapture events(logger);
  Q_EMIT rig.main.stopDataDistribution();
  ASSERT_TRUE(waitUntil([&] { return rig.d->distributionStopped.load(); }));
  while (status->receive(100ms)) {
  }
  EXPECT_FALSE(status->receive(1500ms).has_value());
  EXPECT_TRUE(rig.kept().empty());
  LOG4CPLUS_INFO(logger, "still logging");
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(Worker, SlotsSwapWhileTheStatusRecordReadsThem) {
  // The status record runs flat out on a thread of its own (in place of the
  // worker's timer) while the feed pairs dual-head fans and posts XYZ tasks;
  // a slot freed under a reader would show as a use after free.
  Rig rig;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) rig.d->reportTimeoutNewFmt();
  });
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  int ping = 0;
  while (std::chrono::steady_clock::now() < until) {
    ++ping;
    rig.deliver(mrz(Ping{ping, 1, 2, 30.0f}), summaryOf(30.0f, 90));
    rig.deliver(mrz(Ping{ping, 0, 2, 20.0f}), summaryOf(20.0f, 100));
    rig.main.beamCount = 1;
    rig.main.beams[0].detectionType = 0;
    rig.main.beams[0].northing = rig.main.beams[0].easting = 1;
    rig.main.beams[0].depth = ping;
    rig.d->depthsReady();
  }
  stop = true;
  reader.join();
  EXPECT_GT(ping, 10);
  const std::string kept = rig.keptOf("#MRZ");
  ASSERT_FALSE(kept.empty());
  // The datagram's ping counter is 16 bits: a fast build passes 65535 here.
  EXPECT_EQ(u16At(kept, 26), static_cast<std::uint16_t>(ping));
}

TEST_F(Worker, DestroyedWithTasksAndTimersRunning) {
  for (int round = 0; round < 3; ++round) {
    auto rig = std::make_unique<Rig>(kMainAppPort);
    rig->start();
    for (int i = 0; i < 20; ++i) {
      rig->main.beamCount = 1;
      rig->main.beams[0].detectionType = 0;
      rig->main.beams[0].northing = rig->main.beams[0].easting = 1;
      rig->main.beams[0].depth = 1.0;
      rig->d->depthsReady();
      rig->feed(mrz(Ping{i}));
    }
    Q_EMIT rig->main.stopDataDistribution();
    rig.reset();  // as the control object does: stop queued, then the main object goes
  }
}

// ---- mode 1: the ping display

class PingDisplay : public ::testing::Test {
 protected:
  void SetUp() override { DIST_NETNS_ONLY(); }
};

TEST_F(PingDisplay, KeptPingGoesToDisplayClientsOncePerPing) {
  ::setenv("MPDTCP", "1", 1);
  ::setenv("PDTIMER", "200", 1);
  QtMessages messages;
  FakeDisplay display;
  display.clients = 1;
  Rig rig(kMainAppPort, 1);
  EXPECT_EQ(CDataDistributor::mpdProtocol.load(), 1);
  rig.d->pingDisplayClients = &display;
  rig.start();
  const uint16_t port = vhall::port_for_model(60, 101, vhall::kPortKindPingDisplay);
  ASSERT_TRUE(waitUntil([&] { return messages.count("Start pingdisp tcp server on port " + std::to_string(port)) == 1; }));
  netpeers::tcp_stream client;
  ASSERT_TRUE(waitUntil([&] { return (client = netpeers::tcp_connect(port)).valid(); }));
  EXPECT_TRUE(waitUntil([&] { return messages.count("New subscribers for misc data: 127.0.0.1:") == 1; }));
  EXPECT_EQ(messages.count("Starting PingDisp Timer"), 1);

  const std::string first = mrz(Ping{42});
  rig.deliver(first);
  EXPECT_EQ(client.read_exact(first.size(), 3s), first);
  EXPECT_EQ(client.read_exact(1, 1200ms), "");  // the same ping is not sent again
  const std::string second = mrz(Ping{43});
  rig.deliver(second);
  EXPECT_EQ(client.read_exact(second.size(), 3s), second);
  display.clients = 0;  // no clients: nothing is relayed
  rig.deliver(mrz(Ping{44}));
  EXPECT_EQ(client.read_exact(1, 1200ms), "");

  // The ping-display datagram of a ping once per ping counter and fan.
  EXPECT_FALSE(rig.d->buildMpd(QByteArray::fromStdString(first)).isEmpty());
  EXPECT_TRUE(rig.d->buildMpd(QByteArray::fromStdString(first)).isEmpty());
  EXPECT_FALSE(rig.d->buildMpd(QByteArray::fromStdString(second)).isEmpty());
  ::unsetenv("MPDTCP");
  ::unsetenv("PDTIMER");
}

// ---- real-time rate and ageing

class Rate : public ::testing::Test {
 protected:
  void SetUp() override { DIST_NETNS_ONLY(); }
};

TEST_F(Rate, StatusSentenceAtMostOncePerSecondAtTenPingsPerSecond) {
  Rig rig;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_until(start + i * 100ms);
    rig.feed(mrz(Ping{i}));
  }
  const size_t n = rig.subscribe.ofType("$VTQEL_31").size();
  EXPECT_GE(n, 9u);
  EXPECT_LE(n, 11u);
  EXPECT_EQ(rig.subscribe.ofType("$DPT0").size(), n);
}

class Silence : public ::testing::Test {
 protected:
  void SetUp() override { DIST_NETNS_ONLY(); }
};

TEST_F(Silence, KeptPingFlagDropsAfterTwentySeconds) {
  netpeers::udp_listener status(4810);
  Rig rig;
  rig.start();
  ASSERT_TRUE(status.receive(2s).has_value());
  rig.feed(mrz(Ping{}));
  const auto fed = std::chrono::steady_clock::now();
  double droppedAfter = -1.0;
  while (std::chrono::steady_clock::now() - fed < 26s) {
    const auto r = status.receive(2s);
    ASSERT_TRUE(r.has_value());
    if ((*r)[28] == 0) {
      droppedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - fed).count();
      break;
    }
  }
  EXPECT_GE(droppedAfter, 20.0);
  EXPECT_LE(droppedAfter, 22.6);
}

}  // namespace
