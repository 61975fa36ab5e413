// The grid-engine gateway client against an HTTP stub on loopback (python3
// http.server, ephemeral port): methods, paths, queries and bodies as they
// arrive, the Qt messages of every answer, the MainApp telegram, and a grid
// engine that is down or silent.

#include "PAVRv2/GridEngineClient.h"

#include "SurveyDb/DBoperations.h"
#include "SurveyDbFixture.h"
#include "netpeers/http_capture.h"
#include "netpeers/netpeers.h"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <cpprest/json.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using surveydb_fixture::SurveyDb;
using namespace std::chrono_literals;

namespace {

// ---- Qt messages of the client, from any thread ----
struct Message {
  QtMsgType type;
  std::string text;
};
std::mutex gMessagesMutex;
std::condition_variable gMessagesChanged;
std::vector<Message> gMessages;

void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
  // The transport's note on an idle connection closed by the gateway (each
  // case's stub ends with the case) is not the client's logging.
  if (text.startsWith(QLatin1String("gateway::Client: the gateway closed a connection idle"))) return;
  std::lock_guard<std::mutex> lock(gMessagesMutex);
  gMessages.push_back({type, text.toStdString()});
  gMessagesChanged.notify_all();
}

std::vector<Message> messages() {
  std::lock_guard<std::mutex> lock(gMessagesMutex);
  return gMessages;
}

size_t countCritical(const std::string& prefix) {
  size_t n = 0;
  for (const auto& m : messages()) n += (m.type == QtCriticalMsg && m.text.compare(0, prefix.size(), prefix) == 0);
  return n;
}

bool waitMessages(const std::function<bool(const std::vector<Message>&)>& done, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(gMessagesMutex);
  return gMessagesChanged.wait_for(lock, timeout, [&] { return done(gMessages); });
}

// ---- the HTTP stub ----
class HttpStub {
 public:
  HttpStub(const std::string& record, const std::vector<std::string>& responds = {}) : m_record(record) {
    const std::string script = std::string(std::getenv("PAVR_SOURCE_DIR")) + "/tools/http_stub/http_stub.py";
    const char* python = std::getenv("PAVR_PYTHON3");
    std::vector<std::string> args = {python ? python : "/usr/bin/python3", script, "--record", record};
    for (const auto& r : responds) {
      args.push_back("--respond");
      args.push_back(r);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    m_pid = ::fork();
    if (m_pid == 0) {
      // Ends with the test and keeps off the test's output pipes.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    m_fd = out[0];
    std::string line;
    pollfd p{m_fd, POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[64];
      const ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    if (line.compare(0, 5, "PORT ") != 0) throw std::runtime_error("stub did not start: " + line);
    m_port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~HttpStub() {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
    ::close(m_fd);
  }
  std::uint16_t port() const { return m_port; }

  // The recorded requests once at least n are there (bounded wait).
  std::vector<web::json::value> requests(size_t n, std::chrono::milliseconds timeout = 5000ms) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::vector<web::json::value> out;
    do {
      out.clear();
      std::ifstream in(m_record);
      std::string line;
      while (std::getline(in, line))
        if (!line.empty()) out.push_back(web::json::value::parse(line));
      if (out.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < end);
    return out;
  }

 private:
  std::string m_record;
  pid_t m_pid = -1;
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

std::string field(const web::json::value& request, const char* name) { return request.at(name).as_string(); }

class GridEngineTest : public ::testing::Test {
 protected:
  GridEngineTest() : fx(false) {}

  void SetUp() override {
    SurveyDb::writeFile(fx.dataFolder() + "SurveyInfo.ini",
                        "[Common]\nCommonDataPath=C:/qeldata/common/\n[ZQ60_101]\nProjection=UTM_Zone_32N\n");
    {
      std::lock_guard<std::mutex> lock(gMessagesMutex);
      gMessages.clear();
    }
    qInstallMessageHandler(collect);

    tagProcessParameters parameters{};
    std::strcpy(parameters.pavr_argument_str, "ZQ60_101 -sensor");
    std::strcpy(parameters.comment, "Port sounder");
    std::strcpy(parameters.grid_path, "C:/qeldata/grids//A B&C");
    parameters.grid_num_of_cells_x = parameters.grid_num_of_cells_y = 512;
    parameters.grid_size_of_cells_x = parameters.grid_size_of_cells_y = CGridEngineClient::gridCellSizeCm("2.10");
    grid.setGatewayHost("127.0.0.1");
    grid.setProcessName("PAVR_ZQ60_101");
    grid.setSurveyName("A B&C");
    grid.setProcessParameters(parameters);
    grid.setMainAppAddress("127.0.0.1:" + std::to_string(mainApp.port()));
    grid.setCurrentRawFile("C:\\qeldata\\raw\\A B&C\\0001_20260101_120000.raw");
  }
  void TearDown() override {
    EXPECT_TRUE(grid.waitPending(10000));
    qInstallMessageHandler(nullptr);
  }

  std::string record() const { return fx.root() + "/requests.jsonl"; }
  std::vector<std::string> telegrams(std::chrono::milliseconds wait = 300ms) {
    std::vector<std::string> got;
    while (auto d = mainApp.receive(wait)) got.push_back(*d);
    return got;
  }

  SurveyDb fx;
  netpeers::udp_listener mainApp;
  CGridEngineClient grid;
};

TEST(GridEngineCellSize, RoundedToCentimetres) {
  const std::pair<const char*, int> cases[] = {{"2.10", 210}, {"1.05", 105}, {"0.53", 53}, {"5.00", 500},
                                               {" 1.00 ", 100}, {"0.01", 1}, {"-0.50", -50}, {"abc", 0},
                                               {"", 0}, {"1e300", 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(CGridEngineClient::gridCellSizeCm(c.first), c.second) << c.first;
}

TEST_F(GridEngineTest, BaseUriUsesTheGatewayPort) {
  EXPECT_EQ(grid.getBaseUri().to_string(), "http://127.0.0.1:9091/v1/qelgridengine/api");
  grid.setGatewayPort(18080);
  grid.setGatewayHost("localhost");
  EXPECT_EQ(grid.getBaseUri().to_string(), "http://localhost:18080/v1/qelgridengine/api");
}

// The body's keys arrive sorted, the mission defaults to the survey name, the
// file names follow a backslash after the common path's own separator.
TEST_F(GridEngineTest, SignUpSendsTheBodyAndReportsTheAnswer) {
  HttpStub stub(record());
  grid.setGatewayPort(stub.port());
  EXPECT_TRUE(grid.gridserver_signup(""));

  const auto requests = stub.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(field(requests[0], "method"), "PUT");
  EXPECT_EQ(field(requests[0], "path"), "/v1/qelgridengine/api/client/signup");
  EXPECT_EQ(requests[0].at("headers").at("content-type").as_string(), "application/json");
  EXPECT_EQ(field(requests[0], "body"),
            R"({"desc":"Port sounder","goidfile":"C:/qeldata/common/\\geoidmodel.geoid","grid_cell_size":210,)"
            R"("grid_size":512,"gridpath":"C:/qeldata/grids//A B&C","misson_id":"A B&C",)"
            R"("projection":"UTM_Zone_32N","sensor_id":"ZQ60_101 -sensor",)"
            R"("tidefile":"C:/qeldata/common/\\predictedtide.tide","vessel_name":"vesselname"})");

  const auto got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, QtDebugMsg);
  EXPECT_EQ(got[0].text, "gateway_signup(): Successfully signed on  A B&C");
}

TEST_F(GridEngineTest, SignUpAnswersOtherThan200AreLoggedAsTheirBody) {
  struct Case {
    const char* respond;
    QtMsgType type;
    const char* text;
  };
  const Case cases[] = {
      {"signup 201 application/json {\"ok\": 1}", QtDebugMsg, R"(gateway_signup(): response:  "{\"ok\":1}")"},
      {"signup 400 application/json {\"error\":\"bad grid\"}", QtDebugMsg,
       R"(gateway_signup(): response:  "{\"error\":\"bad grid\"}")"},
      // A body that is not JSON: the reading fails, the answer still counts.
      {"signup 500 text/plain down for maintenance", QtCriticalMsg, "gateway_signup(): ERROR::exception: "},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(gMessagesMutex);
      gMessages.clear();
    }
    HttpStub stub(record(), {c.respond});
    grid.setGatewayPort(stub.port());
    EXPECT_TRUE(grid.gridserver_signup("Other mission")) << c.respond;
    const auto got = messages();
    ASSERT_EQ(got.size(), 1u) << c.respond;
    EXPECT_EQ(got[0].type, c.type);
    EXPECT_EQ(got[0].text.compare(0, std::strlen(c.text), c.text), 0) << got[0].text;
  }
}

TEST_F(GridEngineTest, SignOffLogsStatusAndBodyForEveryStatus) {
  HttpStub stub(record(), {"Gone 404 text/plain no such mission"});
  grid.setGatewayPort(stub.port());
  grid.gridserver_signoff("");
  grid.gridserver_signoff("Gone");

  const auto requests = stub.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(field(requests[0], "method"), "DELETE");
  EXPECT_EQ(field(requests[0], "path"), "/v1/qelgridengine/api/client/signoff?misson_id=A%20B%26C");
  EXPECT_EQ(field(requests[0], "body"), "");
  EXPECT_EQ(field(requests[1], "path"), "/v1/qelgridengine/api/client/signoff?misson_id=Gone");

  const auto got = messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, R"(gateway_signoff(): response:  200  :  "")");
  EXPECT_EQ(got[1].text, R"(gateway_signoff(): response:  404  :  "no such mission")");
}

// The three requests that are not waited for: exact queries; only coverage
// and ship track answer MainApp, once per 200 answer.
TEST_F(GridEngineTest, LoggingCoverageAndShipTrackRequests) {
  HttpStub stub(record(), {"writeshiptrack=false 503 application/json {\"busy\":true}"});
  grid.setGatewayPort(stub.port());
  std::vector<std::string> traced;
  grid.setTrace([&](const char* text) { traced.push_back(text); });

  grid.gridserver_set_log_status(true);
  ASSERT_TRUE(grid.waitPending(5000));
  grid.gridserver_writecoverage(true);
  ASSERT_TRUE(grid.waitPending(5000));
  grid.gridserver_writeshiptrack(true);
  ASSERT_TRUE(grid.waitPending(5000));
  grid.gridserver_writeshiptrack(false);
  ASSERT_TRUE(grid.waitPending(5000));
  grid.setCurrentRawFile("C:\\qeldata\\raw\\9999_x.raw");
  grid.gridserver_set_log_status(false);
  ASSERT_TRUE(grid.waitPending(5000));

  const auto requests = stub.requests(5);
  ASSERT_EQ(requests.size(), 5u);
  const char* const base = "/v1/qelgridengine/api/gridbuilder/";
  const std::string paths[] = {
      std::string(base) +
          "misson_logging?misson_id=A%20B%26C&logging_status=true&filename=C:%5Cqeldata%5Craw%5CA%20B%26C%5C"
          "0001_20260101_120000.raw",
      std::string(base) + "writecoverage?misson_id=A%20B%26C&writecoverage=true",
      std::string(base) + "writeshiptrack?misson_id=A%20B%26C&writeshiptrack=true",
      std::string(base) + "writeshiptrack?misson_id=A%20B%26C&writeshiptrack=false",
      std::string(base) + "misson_logging?misson_id=A%20B%26C&logging_status=false&filename=C:%5Cqeldata%5Craw%5C"
                          "9999_x.raw",
  };
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(field(requests[i], "method"), "POST");
    EXPECT_EQ(field(requests[i], "path"), paths[i]);
    EXPECT_EQ(field(requests[i], "body"), "");
  }

  // 200 for coverage and the first ship track: two telegrams; the 503 and the logging: none.
  EXPECT_EQ(telegrams(), std::vector<std::string>(2, std::string("$VTQEL,33,\n\r", 12)));
  EXPECT_EQ(traced, (std::vector<std::string>{"CPAVRControl::gridserver_writecoverage\n",
                                              "CPAVRControl::gridserver_writeshiptrack\n",
                                              "CPAVRControl::gridserver_writeshiptrack\n"}));
  const auto got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, R"(gateway_writeshiptrack(): response:  "{\"busy\":true}")");
}

TEST_F(GridEngineTest, RawFileNamesThatCannotGoIntoAQueryAreRefused) {
  HttpStub stub(record());
  grid.setGatewayPort(stub.port());
  const std::string longest(CGridEngineClient::kMaxQueryFileName, 'x');
  const struct {
    std::string name;
    bool sent;
  } cases[] = {{"C:\\raw\\a\nb.raw", false},
               {std::string("C:\\raw\\a\0b.raw", 14), false},
               {"C:\\raw\\a\x7f.raw", false},
               {longest + "y", false},
               {longest, true}};
  size_t sent = 0;
  for (const auto& c : cases) {
    grid.setCurrentRawFile(c.name);
    grid.gridserver_set_log_status(true);
    ASSERT_TRUE(grid.waitPending(5000));
    sent += c.sent;
  }
  const auto requests = stub.requests(sent);
  ASSERT_EQ(requests.size(), sent);
  EXPECT_NE(field(requests[0], "path").find("&filename=" + longest), std::string::npos);
  EXPECT_EQ(countCritical("gateway_set_log_status(): ERROR::raw file name of "), 4u);
}

// Nothing listens on the gateway port for the whole run: every request fails
// quickly with one critical message, nothing else happens, and the client
// works as soon as the gateway is there.
TEST_F(GridEngineTest, GatewayDownCostsOnlyTheRequests) {
  grid.setGatewayPort(netpeers::free_tcp_port());
  const int rounds = 20;
  for (int i = 0; i < rounds; ++i) {
    EXPECT_FALSE(grid.gridserver_signup(""));
    grid.gridserver_set_log_status(true);
    grid.gridserver_writecoverage(true);
    grid.gridserver_writeshiptrack(false);
    grid.gridserver_signoff("");
  }
  ASSERT_TRUE(grid.waitPending(10000));
  EXPECT_EQ(grid.pendingCount(), 0);
  for (const char* prefix : {"gateway_signup(): ERROR::exception: ", "gateway_set_log_status(): ERROR::exception: ",
                             "gateway_writecoverage(): ERROR::exception: ",
                             "gateway_writeshiptrack(): ERROR::exception: ",
                             "gateway_signoff(): ERROR::exception: "})
    EXPECT_EQ(countCritical(prefix), static_cast<size_t>(rounds)) << prefix;
  EXPECT_EQ(messages().size(), 5u * rounds);
  EXPECT_TRUE(telegrams(100ms).empty());

  HttpStub stub(record());
  grid.setGatewayPort(stub.port());
  EXPECT_TRUE(grid.gridserver_signup(""));
  grid.gridserver_writecoverage(true);
  ASSERT_TRUE(grid.waitPending(5000));
  EXPECT_EQ(stub.requests(2).size(), 2u);
  EXPECT_EQ(telegrams().size(), 1u);
}

// A gateway that takes connections and never answers: the waited-for requests
// give up after the time-out; the others may outlive the client object.
TEST_F(GridEngineTest, SilentGatewayIsBoundedByTheTimeout) {
  netpeers::tcp_listener silent;
  auto client = std::make_unique<CGridEngineClient>();
  client->setGatewayHost("127.0.0.1");
  client->setGatewayPort(silent.port());
  client->setProcessName("PAVR_ZQ60_101");
  client->setSurveyName("A B&C");
  client->setRequestTimeout(500ms);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client->gridserver_signup(""));
  client->gridserver_signoff("");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(countCritical("gateway_signup(): ERROR::exception: "), 1u);
  EXPECT_EQ(countCritical("gateway_signoff(): ERROR::exception: "), 1u);

  // These outlive the client: a time-out long enough that they are still
  // pending however late this thread runs again.
  client->setRequestTimeout(3s);
  client->gridserver_set_log_status(true);
  client->gridserver_writecoverage(true);
  client->gridserver_writeshiptrack(true);
  EXPECT_FALSE(client->waitPending(50));
  EXPECT_EQ(client->pendingCount(), 3);
  client.reset();  // the requests go on without it
  EXPECT_TRUE(waitMessages(
      [](const std::vector<Message>& all) {
        size_t n = 0;
        for (const auto& m : all) n += (m.type == QtCriticalMsg);
        return n == 5;
      },
      10s));
  EXPECT_TRUE(telegrams(100ms).empty());
}

// Requests on a kept-alive connection (a sign-up answered before each) that
// the gateway reads and closes without a reply: none is sent again.
TEST_F(GridEngineTest, RequestOnAConnectionClosedWithoutAReplyIsNotSentAgain) {
  netpeers::http_capture gateway;
  gateway.set_policy([](const netpeers::http_request& r, std::size_t) {
    netpeers::http_answer a;
    if (r.target.find("client/signup") == std::string::npos) a.what = netpeers::http_answer::action::close;
    return a;
  });
  grid.setGatewayPort(gateway.port());
  const std::vector<std::function<void()>> requests = {
      [&] { grid.gridserver_signoff(""); }, [&] { grid.gridserver_set_log_status(true); },
      [&] { grid.gridserver_writecoverage(true); }, [&] { grid.gridserver_writeshiptrack(true); }};
  for (const auto& request : requests) {
    EXPECT_TRUE(grid.gridserver_signup(""));
    request();
    ASSERT_TRUE(grid.waitPending(10000));
  }
  std::this_thread::sleep_for(300ms);
  std::map<std::string, int> perPath;
  for (const auto& r : gateway.requests()) ++perPath[r.target.substr(0, r.target.find('?'))];
  const std::string base = "/v1/qelgridengine/api/";
  const std::map<std::string, int> once = {{base + "client/signup", 4},
                                           {base + "client/signoff", 1},
                                           {base + "gridbuilder/misson_logging", 1},
                                           {base + "gridbuilder/writecoverage", 1},
                                           {base + "gridbuilder/writeshiptrack", 1}};
  EXPECT_EQ(perPath, once);
  EXPECT_TRUE(telegrams(100ms).empty());
}

// A gateway that answers the sign-up and then never answers: the sign-off
// arrives once and gives up after one time-out.
TEST_F(GridEngineTest, SignOffToAGatewayThatNeverAnswersIsSentOnce) {
  netpeers::http_capture gateway;
  gateway.set_policy([](const netpeers::http_request& r, std::size_t) {
    netpeers::http_answer a;
    if (r.target.find("client/signup") == std::string::npos) a.what = netpeers::http_answer::action::hold;
    return a;
  });
  grid.setGatewayPort(gateway.port());
  grid.setRequestTimeout(1000ms);
  EXPECT_TRUE(grid.gridserver_signup(""));
  const auto start = std::chrono::steady_clock::now();
  grid.gridserver_signoff("");
  const auto took = std::chrono::steady_clock::now() - start;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(gateway.request_count(), 2u);
  EXPECT_EQ(countCritical("gateway_signoff(): ERROR::exception: "), 1u);
  // One time-out, not one for each copy sent.
  EXPECT_LT(took, 1900ms);
  gateway.stop();
}

// A caller that has seen its request end (the sign-up's and the sign-off's
// calls return once it has) sees it no longer pending, whatever the
// gateway did: answered, closed the connection without an answer, or was
// not there. Each many times over, so that a count that fell only after
// the caller was woken would be seen.
TEST_F(GridEngineTest, ARequestSeenToEndIsNoLongerPending) {
  netpeers::http_capture answers;
  netpeers::http_capture closes;
  closes.set_policy([](const netpeers::http_request&, std::size_t) {
    netpeers::http_answer a;
    a.what = netpeers::http_answer::action::close;
    return a;
  });
  struct Case {
    const char* what;
    std::uint16_t port;
    int rounds;  // a refused connect is tried again only after a pause
  };
  for (const Case& c : {Case{"answered", answers.port(), 100}, Case{"closed without an answer", closes.port(), 100},
                        Case{"nothing listening", netpeers::free_tcp_port(), 5}}) {
    SCOPED_TRACE(c.what);
    grid.setGatewayPort(c.port);
    int seenPending = 0;
    for (int i = 0; i < c.rounds; ++i) {
      grid.gridserver_signup("");
      seenPending += grid.pendingCount() != 0;
      grid.gridserver_signoff("");
      seenPending += grid.pendingCount() != 0;
    }
    EXPECT_EQ(seenPending, 0) << "of " << 2 * c.rounds << " requests seen to end";
  }
}

// Requests the gateway has not answered when the mission is signed off at
// shutdown: they are given up, none of their follow-ups runs (no telegram,
// no message), and the sign-off is the last request the gateway sees.
TEST_F(GridEngineTest, PendingRequestsAreGivenUpBeforeTheSignOff) {
  netpeers::http_capture gateway;
  gateway.set_policy([](const netpeers::http_request& r, std::size_t) {
    netpeers::http_answer a;
    // Long enough that none is answered before it is given up, however late this thread runs.
    if (r.target.find("client/signoff") == std::string::npos) a.delay = 2s;
    return a;
  });
  grid.setGatewayPort(gateway.port());
  grid.gridserver_writecoverage(true);
  grid.gridserver_writeshiptrack(true);
  grid.gridserver_set_log_status(false);  // waits for a connection
  ASSERT_TRUE(gateway.wait_requests(2, 5s));
  const auto received = std::chrono::steady_clock::now();
  EXPECT_EQ(grid.giveUpPending(), 3);
  EXPECT_TRUE(grid.waitPending(0));
  grid.gridserver_signoff("");
  EXPECT_TRUE(grid.waitPending(0));
  std::this_thread::sleep_until(received + 2300ms);  // past the answers the first two would have had

  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests.back().target, "/v1/qelgridengine/api/client/signoff?misson_id=A%20B%26C");
  EXPECT_TRUE(telegrams(100ms).empty());
  const auto got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text.rfind("gateway_signoff(): response: ", 0), 0u) << got[0].text;
  // Later requests go out as before.
  grid.gridserver_set_log_status(true);
  EXPECT_TRUE(grid.waitPending(5000));
  EXPECT_EQ(gateway.request_count(), 4u);
}

TEST_F(GridEngineTest, SignOnJsonCutsLongTextsAtCharacterBoundaries) {
  // 48 ASCII bytes and a two-byte character: 50 bytes, cut before the character.
  const std::string projection = std::string(48, 'P') + "\xC3\xA9";
  const std::string common = std::string(300, 'c');
  SurveyDb::writeFile(fx.dataFolder() + "SurveyInfo.ini", "[Common]\nCommonDataPath=" + common +
                                                              "\n[ZQ60_101]\nProjection=" + projection + "\n");
  const web::json::value body = grid.getSignOnJson("M1");
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.at("misson_id").as_string(), "M1");
  EXPECT_EQ(body.at("projection").as_string(), std::string(48, 'P'));
  EXPECT_EQ(body.at("goidfile").as_string(), std::string(254, 'c') + "\\geoidmodel.geoid");
  EXPECT_EQ(body.at("tidefile").as_string(), std::string(254, 'c') + "\\predictedtide.tide");
}

TEST_F(GridEngineTest, UnusableGatewayHostIsLoggedNotThrown) {
  grid.setGatewayHost("bad host");
  EXPECT_FALSE(grid.gridserver_signup(""));
  grid.gridserver_signoff("");
  grid.gridserver_writecoverage(true);
  EXPECT_EQ(countCritical("gateway_signup(): ERROR::exception: "), 1u);
  EXPECT_EQ(countCritical("gateway_signoff(): ERROR::exception: "), 1u);
  EXPECT_EQ(countCritical("gateway_writecoverage(): ERROR::exception: "), 1u);
  EXPECT_EQ(grid.pendingCount(), 0);
}

}  // namespace
