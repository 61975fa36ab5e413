#include "PAVRv2/GridEngineClient.h"

#include "SurveyDb/DBoperations.h"  // tagProcessParameters
#include "SurveyDb/IntSetting.h"
#include "SurveyDb/SurveyData.h"
#include "vhall/udp_sender.h"
#include "vuzoZER_RT/TsanHints.h"

#include <cpprest/uri_builder.h>

#include <QtDebug>

#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

using web::http::http_response;
using web::http::methods;
using web::http::status_codes;
using web::json::value;

struct CGridEngineClient::Shared {
  std::mutex mutex;
  std::condition_variable idle;
  int pending = 0;

  void begin() {
    std::lock_guard<std::mutex> lock(mutex);
    ++pending;
  }
  void end() {
    std::lock_guard<std::mutex> lock(mutex);
    --pending;
    idle.notify_all();
  }
};

namespace {

// "$VTQEL,33," LF CR: the answer to MainApp after coverage or ship-track output.
const std::string kTelegram33("$VTQEL,33,\n\r", 12);

// Milliseconds from 1 to 10 minutes; anything else gives the default, with a warning.
int envMs(const char* name, int fallback) { return EnvIntSetting(name, fallback, 1, 600000); }

// At most max bytes of UTF-8, never cutting a character.
std::string utf8Prefix(const QString& text, int max) {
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
  if (name.size() > CGridEngineClient::kMaxQueryFileName) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

const char* boolWord(bool on) { return on ? "true" : "false"; }

}  // namespace

CGridEngineClient::CGridEngineClient()
    : m_timeout(envMs("PAVR_GRIDENGINE_TIMEOUT_MS", 30000)), m_shared(std::make_shared<Shared>()) {}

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
  auto text = [](const char* field, size_t size) { return std::string(field, strnlen(field, size)); };
  std::lock_guard<std::mutex> lock(m_mutex);
  m_state.sensorId = text(parameters.pavr_argument_str, sizeof parameters.pavr_argument_str);
  m_state.comment = text(parameters.comment, sizeof parameters.comment);
  m_state.gridPath = text(parameters.grid_path, sizeof parameters.grid_path);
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

CGridEngineClient::State CGridEngineClient::state() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_state;
}

int CGridEngineClient::gridCellSizeCm(const QString& metres) {
  bool ok = false;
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

std::shared_ptr<web::http::client::http_client> CGridEngineClient::client() {
  const std::string base = getBaseUri().to_string();
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_client || m_clientBase != base) {
    web::http::client::http_client_config config;
    config.set_timeout(m_timeout);
    config.set_proxy(web::web_proxy(web::web_proxy::disabled));  // the gateway is local
    m_client = std::make_shared<web::http::client::http_client>(web::uri(base), config);
    m_clientBase = base;
  }
  return m_client;
}

value CGridEngineClient::getSignOnJson(QString mission) const {
  try {
    const State s = state();
    const std::string missionId = mission.isEmpty() ? s.surveyName : mission.toStdString();
    CSurveyData survey;
    survey.LoadSurvey(QString::fromStdString(s.processName.size() > 5 ? s.processName.substr(5) : std::string()));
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
    body["goidfile"] = value::string(common + "\\geoidmodel.geoid");
    body["tidefile"] = value::string(common + "\\predictedtide.tide");
    return body;
  } catch (const std::exception& e) {
    qCritical() << "getSignOnJson(): ERROR::exception: " << e.what();
  }
  return value::null();
}

pplx::task<void> CGridEngineClient::run(const web::http::http_request& message,
                                        const std::function<pplx::task<void>(pplx::task<http_response>)>& chain) {
  auto http = client();
  std::shared_ptr<Shared> shared = m_shared;
  shared->begin();
  pplx::task<void> observed;
  try {
    // cpprestsdk's own hand-over inside request() (see TsanHints.h).
    observed = chain(tsan::ignoringAccesses([&] { return http->request(message); }));
  } catch (...) {
    shared->end();
    throw;
  }
  // The client stays alive with the request, whatever happens to its owner.
  return observed.then([shared, http](pplx::task<void> done) {
    try {
      done.get();
    } catch (...) {
    }
    shared->end();
  });
}

pplx::task<void> CGridEngineClient::startLogged(const char* prefix, const web::http::method& method,
                                                const std::string& pathQuery, const value* body,
                                                std::function<void()> onOk, std::shared_ptr<bool> answered) {
  web::http::http_request message(method);
  message.set_request_uri(pathQuery);
  if (body) {
    // The JSON text as bytes: the library's own JSON body path reads a text
    // buffer through a byte stream, which the undefined-behaviour checks reject.
    const std::string text = body->serialize();
    message.headers().set_content_type("application/json");
    message.set_body(std::vector<unsigned char>(text.begin(), text.end()));
  }
  const std::string p(prefix);
  return run(message, [p, onOk, answered](pplx::task<http_response> request) {
    return handleLoggedReply(p, request, onOk, answered);
  });
}

pplx::task<void> CGridEngineClient::handleLoggedReply(const std::string& prefix, pplx::task<http_response> request,
                                                      std::function<void()> onOk, std::shared_ptr<bool> answered) {
  return request
      .then([onOk, answered](http_response response) -> pplx::task<value> {
        if (answered) *answered = true;
        if (response.status_code() == status_codes::OK) {
          if (onOk) onOk();
          return pplx::task_from_result(value::null());
        }
        return response.extract_json();
      })
      .then([prefix](pplx::task<value> previous) {
        try {
          const value v = previous.get();
          if (!v.is_null()) qDebug() << (prefix + ": response: ").c_str() << QString::fromStdString(v.serialize());
        } catch (const std::exception& e) {
          qCritical() << (prefix + ": ERROR::exception: ").c_str() << e.what();
        } catch (...) {
          qCritical() << (prefix + ": ERROR::exception: ").c_str() << "unknown";
        }
      });
}

pplx::task<void> CGridEngineClient::handleSignoffReply(pplx::task<http_response> request) {
  return request
      .then([](http_response response) {
        const auto status = response.status_code();
        return response.extract_string().then([status](const std::string& text) {
          qDebug() << "gateway_signoff(): response: " << status << " : " << QString::fromStdString(text);
        });
      })
      .then([](pplx::task<void> done) {
        try {
          done.get();
        } catch (const std::exception& e) {
          qCritical() << "gateway_signoff(): ERROR::exception: " << e.what();
        } catch (...) {
          qCritical() << "gateway_signoff(): ERROR::exception: " << "unknown";
        }
      });
}

bool CGridEngineClient::gridserver_signup(QString mission) {
  try {
    const value body = getSignOnJson(mission);
    if (body.is_null()) return false;
    const std::string surveyName = state().surveyName;
    auto answered = std::make_shared<bool>(false);
    startLogged(
        "gateway_signup()", methods::PUT, "/client/signup", &body,
        [surveyName] { qDebug() << "gateway_signup(): Successfully signed on " << surveyName.c_str(); }, answered)
        .wait();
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
    path.append_query("misson_id", missionId);
    web::http::http_request message(methods::DEL);
    message.set_request_uri(path.to_string());
    run(message, &CGridEngineClient::handleSignoffReply).wait();
  } catch (const std::exception& e) {
    qCritical() << "gateway_signoff(): ERROR::exception: " << e.what();
  }
}

void CGridEngineClient::postSwitch(const char* prefix, const char* path, const char* key, bool on,
                                   bool withFileName, bool telegramOnOk, const char* trace) {
  try {
    const State s = state();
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
      const std::string mainApp = s.mainAppAddress;
      onOk = [mainApp] { vhall::send_datagram(kTelegram33, mainApp, 0); };
    }
    startLogged(prefix, methods::POST, query.to_string(), nullptr, onOk);  // not waited for
  } catch (const std::exception& e) {
    qCritical() << (std::string(prefix) + ": ERROR::exception: ").c_str() << e.what();
  }
}

void CGridEngineClient::gridserver_set_log_status(bool on) {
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
  return m_shared->idle.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0),
                                 [this] { return m_shared->pending == 0; });
}

int CGridEngineClient::pendingCount() const {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  return m_shared->pending;
}
