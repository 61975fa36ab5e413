/*
 * Sends HTTP requests for one survey to a grid-engine gateway. The setters fill a State under
 * m_mutex, and each request reads a copy of it. run() gets a gateway::Client from transport(),
 * which makes a new one whenever the base URI or the time-out changes, and counts the request as
 * pending in Shared until its completion ends. Sign-up and sign-off wait for their request's end
 * through a promise. The three switches post and return at once, and the coverage and ship-track
 * switches answer MainApp with telegram 33 after a 200. giveUpPending closes every client and
 * clears the pending count, which waitPending and pendingCount read.
 */
#include "PAVRv2/GridEngineClient.h"

#include "SurveyDb/DBoperations.h"  // tagProcessParameters
#include "SurveyDb/SurveyData.h"
#include "vuzoZER_RT/distributor/GatewayReply.h"
#include "vhall/udp_sender.h"

#include <cpprest/uri_builder.h>

#include <QtDebug>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <future>
#include <utility>

using web::json::value;

// Completions capture their own shared_ptr to this counter rather than the client object.
struct CGridEngineClient::Shared {
  std::mutex mutex;
  std::condition_variable idle;
  int pending = 0;
  // Counts the give-ups: a request ends in the count of its own round only
  // (one given up has left it already).
  std::uint64_t round = 0;

  // The request is tagged with the current round; its end must present the same round to count.
  std::uint64_t begin() {
    std::lock_guard<std::mutex> lock(mutex);
    ++pending;
    return round;
  }
  void end(std::uint64_t of) {
    std::lock_guard<std::mutex> lock(mutex);
    // Say a request begins in round 0 and giveUp sets pending to 0 and round to 1. A later end(0)
    // is then ignored, so pending never goes below zero.
    if (of != round) return;
    --pending;
    idle.notify_all();
  }
  // Every request pending now ends: how many they were.
  int giveUp() {
    std::lock_guard<std::mutex> lock(mutex);
    const int n = pending;
    pending = 0;
    ++round;
    idle.notify_all();
    return n;
  }
};

namespace {

// "$VTQEL,33," LF CR: the answer to MainApp after coverage or ship-track output.
const std::string kTelegram33("$VTQEL,33,\n\r", 12);

// Requests to the gateway at a time: they are few, and one may be waited
// for while another is on its way.
constexpr int kConnections = 2;
// Bound on the bytes of requests waiting for the gateway.
constexpr std::size_t kMaxWaitingBytes = 16u << 20;

// At most max bytes of UTF-8, never cutting a character.
std::string utf8Prefix(const QString& text, int max) {
  // If the cut would land inside a character, it moves back over the continuation bytes
  // (10xxxxxx). "aé" is 61 C3 A9; with max 2, bytes[2] is a continuation, so the cut moves to 1
  // and gives "a".
  QByteArray bytes = text.toUtf8();
  if (bytes.size() > max) {
    int cut = max;
    while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
    bytes.truncate(cut);
  }
  return bytes.toStdString();
}

// A raw-file name that may go into a query: bounded, no control characters.
bool usableFileName(const std::string& name) {
  // Bytes of 0x80 and above pass, so UTF-8 names are allowed. Only the C0 controls and DEL are
  // refused.
  if (name.size() > CGridEngineClient::kMaxQueryFileName) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

const char* boolWord(bool on) { return on ? "true" : "false"; }

}  // namespace

// No client exists yet; the first request makes one.
CGridEngineClient::CGridEngineClient()
    : m_timeout(gateway::requestTimeout()), m_shared(std::make_shared<Shared>()) {}

CGridEngineClient::~CGridEngineClient() = default;

void CGridEngineClient::setGatewayHost(const std::string& host) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state.gatewayHost = host;
}

void CGridEngineClient::setGatewayPort(std::uint16_t port) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state.gatewayPort = port;
}

void CGridEngineClient::setSurveyName(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state.surveyName = name;
}

void CGridEngineClient::setCurrentRawFile(const std::string& file) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state.currentRawFile = file;
}

void CGridEngineClient::setProcessParameters(const tagProcessParameters& parameters) {
  // The fields are fixed arrays that may lack a terminating NUL. strnlen keeps each read inside
  // its array.
  auto text = [](const char* field, size_t size) { return std::string(field, strnlen(field, size)); };
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state.sensorId = text(parameters.pavr_argument_str, sizeof parameters.pavr_argument_str);
  m_state.comment = text(parameters.comment, sizeof parameters.comment);
  m_state.gridPath = text(parameters.grid_path, sizeof parameters.grid_path);
  // Only the x values of the grid are taken.
  m_state.numGridCells = parameters.grid_num_of_cells_x;
  m_state.gridCellSizeCm = parameters.grid_size_of_cells_x;
}

void CGridEngineClient::setProcessName(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state.processName = name;
}

void CGridEngineClient::setMainAppAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state.mainAppAddress = address;
}

void CGridEngineClient::setTrace(std::function<void(const char*)> trace) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_trace = std::move(trace);
}

void CGridEngineClient::setRequestTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_timeout = timeout;
  m_client.reset();  // the next request makes a client with the new time-out
}

std::chrono::milliseconds CGridEngineClient::requestTimeout() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_timeout;
}

CGridEngineClient::State CGridEngineClient::state() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A copy is returned, so callers use a consistent snapshot without holding the lock.
  return m_state;
}

int CGridEngineClient::gridCellSizeCm(const QString& metres) {
  bool ok = false;
  // Text that is not a number, or is infinite or NaN, gives 0. Otherwise metres become rounded
  // centimetres: "1.5" gives 150. Values beyond the int range are clamped, so "1e10" gives
  // INT_MAX.
  const double value = metres.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(value)) return 0;
  const double cm = std::round(value * 100.0);
  if (cm >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (cm <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(cm);
}

web::uri CGridEngineClient::getBaseUri() const {
  const State s = state();
  return web::uri("http://" + s.gatewayHost + ":" + std::to_string(s.gatewayPort) + "/v1/qelgridengine/api");
}

std::shared_ptr<gateway::Client> CGridEngineClient::transport() {
  const web::uri base = getBaseUri();  // throws for an unusable host
  std::lock_guard<std::mutex> lock(m_mutex);
  // The key joins the base URI and the time-out, so a change in either makes a new client.
  const std::string key = base.to_string() + " " + std::to_string(m_timeout.count());
  if (!m_client || m_clientBase != key) {
    // A client made before goes on with its own requests.
    m_earlierClients.erase(std::remove_if(m_earlierClients.begin(), m_earlierClients.end(),
                                          [](const std::weak_ptr<gateway::Client>& c) { return c.expired(); }),
                           m_earlierClients.end());
    if (m_client) m_earlierClients.push_back(m_client);
    gateway::Settings settings;
    settings.host = base.host();
    // An IPv6 literal comes back from the URI in brackets, and the brackets are stripped for the
    // settings.
    if (settings.host.size() > 2 && settings.host.front() == '[' && settings.host.back() == ']')
      settings.host = settings.host.substr(1, settings.host.size() - 2);
    settings.port = static_cast<std::uint16_t>(base.port());
    settings.basePath = base.path();
    settings.connections = kConnections;
    settings.timeout = m_timeout;
    settings.maxBytes = kMaxWaitingBytes;
    m_client = gateway::Client::create(settings);
    m_clientBase = key;
  }
  return m_client;
}

value CGridEngineClient::getSignOnJson(QString mission) const {
  try {
    const State s = state();
    // An empty mission falls back to the survey name.
    const std::string missionId = mission.isEmpty() ? s.surveyName : mission.toStdString();
    CSurveyData survey;
    // The first five characters of the process name are dropped; a name of five or fewer
    // characters loads an empty one.
    survey.LoadSurvey(QString::fromStdString(s.processName.size() > 5 ? s.processName.substr(5) : std::string()));
    // The projection is cut to at most 49 bytes and the common path to 254, both on character
    // boundaries.
    const std::string projection = utf8Prefix(survey.GetProjection(), 49);
    const std::string common = utf8Prefix(survey.GetCommonDataPath(), 254);

    value body = value::object(false);  // keys sorted on the wire
    body["misson_id"] = value::string(missionId);
    body["sensor_id"] = value::string(s.sensorId);
    body["desc"] = value::string(s.comment);
    body["vessel_name"] = value::string("vesselname");
    body["projection"] = value::string(projection);
    body["gridpath"] = value::string(s.gridPath);
    body["grid_size"] = value::number(s.numGridCells);
    body["grid_cell_size"] = value::number(s.gridCellSizeCm);
    // The file names are joined to the common path with a backslash.
    body["goidfile"] = value::string(common + "\\geoidmodel.geoid");
    body["tidefile"] = value::string(common + "\\predictedtide.tide");
    return body;
  } catch (const std::exception& e) {
    qCritical() << "getSignOnJson(): ERROR::exception: " << e.what();
  }
  // Sign-up treats this null as failure.
  return value::null();
}

void CGridEngineClient::run(const char* method, const std::string& target, const value* body,
                            std::function<void(const gateway::Outcome&)> done,
                            std::shared_ptr<std::promise<void>> ended) {
  auto client = transport();
  gateway::Request request;
  if (body) {
    // Only a request with a body gets a JSON content type.
    request.head = client->head(method, target, "application/json");
    request.body = QByteArray::fromStdString(body->serialize());
  } else {
    request.head = client->head(method, target);
  }
  std::shared_ptr<Shared> shared = m_shared;
  // The request counts as pending before it is sent, so waitPending sees it from this point.
  const std::uint64_t round = shared->begin();
  request.completion = gateway::completion([shared, round, done, ended](const gateway::Outcome& outcome) {
    // No longer pending before a caller waiting for the end is told.
    const auto end = [&] {
      shared->end(round);
      if (ended) ended->set_value();
    };
    // If done throws, the request still ends and ended is still set before the exception goes on.
    try {
      done(outcome);
    } catch (...) {
      end();
      throw;
    }
    end();
  });
  if (!client->send(std::move(request))) {
    // The pending count is undone. The throw reaches the caller before it starts waiting, so the
    // unset promise is never waited on.
    shared->end(round);
    throw std::runtime_error("too many requests wait for the gateway");
  }
}

int CGridEngineClient::giveUpPending() {
  std::vector<std::shared_ptr<gateway::Client>> clients;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The clients are moved out under the lock and closed after it is released.
    if (m_client) clients.push_back(std::move(m_client));
    m_client.reset();
    m_clientBase.clear();
    for (const auto& earlier : m_earlierClients)
      if (auto c = earlier.lock()) clients.push_back(std::move(c));
    m_earlierClients.clear();
  }
  // Queued requests are dropped, those in flight cut; no completion of
  // theirs runs after this.
  for (const auto& c : clients) c->close();
  // The result is how many requests were pending at that moment.
  return m_shared->giveUp();
}

void CGridEngineClient::handleLoggedReply(const std::string& prefix, const gateway::Outcome& outcome,
                                          const std::function<void()>& onOk, bool* answered) {
  try {
    // Without a reply, answered is left as it was.
    if (!outcome.replied) {
      qCritical() << (prefix + ": ERROR::exception: ").c_str() << outcome.error.c_str();
      return;
    }
    // Any HTTP reply counts as answered, whatever its status.
    if (answered) *answered = true;
    if (outcome.status == 200) {
      if (onOk) onOk();
      return;
    }
    // A non-200 body is logged as debug when it is JSON and as an error when reading fails; other
    // kinds are not logged.
    const gateway::BodyRead json = gateway::readJson(outcome.contentTypeIfAny(), outcome.body);
    if (json.kind == gateway::BodyRead::Value)
      qDebug() << (prefix + ": response: ").c_str() << QString::fromStdString(json.text);
    else if (json.kind == gateway::BodyRead::Fails)
      qCritical() << (prefix + ": ERROR::exception: ").c_str() << json.text.c_str();
  } catch (const std::exception& e) {
    // Exceptions, including any from onOk's send, are logged here and never leave the completion.
    qCritical() << (prefix + ": ERROR::exception: ").c_str() << e.what();
  } catch (...) {
    qCritical() << (prefix + ": ERROR::exception: ").c_str() << "unknown";
  }
}

void CGridEngineClient::handleSignoffReply(const gateway::Outcome& outcome) {
  try {
    if (!outcome.replied) {
      qCritical() << "gateway_signoff(): ERROR::exception: " << outcome.error.c_str();
      return;
    }
    const gateway::BodyRead text = gateway::readText(outcome.contentTypeIfAny(), outcome.body);
    if (text.kind == gateway::BodyRead::Fails) {
      qCritical() << "gateway_signoff(): ERROR::exception: " << text.text.c_str();
      return;
    }
    // Every status is only logged; sign-off does not check for 200.
    qDebug() << "gateway_signoff(): response: " << static_cast<unsigned short>(outcome.status) << " : "
             << QString::fromStdString(text.text);
  } catch (const std::exception& e) {
    qCritical() << "gateway_signoff(): ERROR::exception: " << e.what();
  } catch (...) {
    qCritical() << "gateway_signoff(): ERROR::exception: " << "unknown";
  }
}

namespace {

// Waits for a request the caller waits for: its time-out bounds it, and a
// little more covers the gateway thread's own delay.
bool waitAnswer(std::future<void>& ended, std::chrono::milliseconds timeout) {
  return ended.wait_for(timeout + std::chrono::seconds(5)) == std::future_status::ready;
}

}  // namespace

bool CGridEngineClient::gridserver_signup(QString mission) {
  try {
    const value body = getSignOnJson(mission);
    if (body.is_null()) return false;
    const std::string surveyName = state().surveyName;
    // answered and ended live in shared_ptrs because the completion may run after this function
    // has returned from a timed-out wait.
    auto answered = std::make_shared<bool>(false);
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> waited = ended->get_future();
    run(
        "PUT", "/client/signup", &body,
        [surveyName, answered](const gateway::Outcome& outcome) {
          bool replied = false;
          handleLoggedReply(
              "gateway_signup()", outcome,
              [&surveyName] { qDebug() << "gateway_signup(): Successfully signed on " << surveyName.c_str(); },
              &replied);
          *answered = replied;
        },
        ended);
    // A reply that arrives after the wait has given up still returns false.
    if (!waitAnswer(waited, requestTimeout())) {
      qCritical() << "gateway_signup(): ERROR::exception: " << "no end of the request";
      return false;
    }
    // This is true for any HTTP reply, not only a 200.
    return *answered;
  } catch (const std::exception& e) {
    qCritical() << "gateway_signup(): ERROR::exception: " << e.what();
  }
  return false;
}

void CGridEngineClient::gridserver_signoff(QString mission) {
  try {
    const State s = state();
    const std::string missionId = mission.isEmpty() ? s.surveyName : mission.toStdString();
    web::uri_builder path("client/signoff");
    // uri_builder encodes the mission id into the query.
    path.append_query("misson_id", missionId);
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> waited = ended->get_future();
    run("DELETE", path.to_string(), nullptr, [](const gateway::Outcome& outcome) { handleSignoffReply(outcome); },
        ended);
    if (!waitAnswer(waited, requestTimeout())) qCritical() << "gateway_signoff(): ERROR::exception: " << "no end of the request";
  } catch (const std::exception& e) {
    qCritical() << "gateway_signoff(): ERROR::exception: " << e.what();
  }
}

void CGridEngineClient::postSwitch(const char* prefix, const char* path, const char* key, bool on,
                                   bool withFileName, bool telegramOnOk, const char* trace) {
  try {
    const State s = state();
    // The hook is copied under the lock and called after it is released, so it runs without
    // holding m_mutex.
    if (trace) {
      std::function<void(const char*)> hook;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        hook = m_trace;
      }
      if (hook) hook(trace);
    }
    web::uri_builder query(path);
    query.append_query("misson_id", s.surveyName);
    query.append_query(key, std::string(boolWord(on)));
    if (withFileName) {
      // A refused file name is logged, and nothing is sent.
      if (!usableFileName(s.currentRawFile)) {
        const std::string why = std::string(prefix) + ": ERROR::raw file name of " +
                                std::to_string(s.currentRawFile.size()) +
                                " bytes refused (control characters or more than " +
                                std::to_string(kMaxQueryFileName) + " bytes)";
        qCritical("%s", why.c_str());
        return;
      }
      query.append_query("filename", s.currentRawFile);
    }
    std::function<void()> onOk;
    if (telegramOnOk) {
      // The MainApp address is taken now, so a later change does not affect this request.
      const std::string mainApp = s.mainAppAddress;
      onOk = [mainApp] { vhall::send_datagram(kTelegram33, mainApp, 0); };
    }
    const std::string p(prefix);
    run("POST", query.to_string(), nullptr,
        [p, onOk](const gateway::Outcome& outcome) { handleLoggedReply(p, outcome, onOk); });  // not waited for
  } catch (const std::exception& e) {
    qCritical() << (std::string(prefix) + ": ERROR::exception: ").c_str() << e.what();
  }
}

void CGridEngineClient::gridserver_set_log_status(bool on) {
  // Only this switch sends the raw file name, and it sends no telegram 33.
  postSwitch("gateway_set_log_status()", "gridbuilder/misson_logging", "logging_status", on, true, false, nullptr);
}

void CGridEngineClient::gridserver_writecoverage(bool on) {
  postSwitch("gateway_writecoverage()", "gridbuilder/writecoverage", "writecoverage", on, false, true,
             "CPAVRControl::gridserver_writecoverage\n");
}

void CGridEngineClient::gridserver_writeshiptrack(bool on) {
  postSwitch("gateway_writeshiptrack()", "gridbuilder/writeshiptrack", "writeshiptrack", on, false, true,
             "CPAVRControl::gridserver_writeshiptrack\n");
}

bool CGridEngineClient::waitPending(int ms) {
  std::unique_lock<std::mutex> lock(m_shared->mutex);
  // A time of zero or less only tests the count. The result is true once no request is pending.
  return m_shared->idle.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0),
                                 [this] { return m_shared->pending == 0; });
}

int CGridEngineClient::pendingCount() const {
  // A snapshot only; requests may begin or end right after it is taken.
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  return m_shared->pending;
}
