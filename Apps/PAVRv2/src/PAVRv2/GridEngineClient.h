#pragma once
// Client of the grid engine's HTTP gateway: mission sign-up and sign-off,
// logging status of a raw-data file, coverage and ship-track output.
//
// The control object owns one client and keeps it told of the state the
// requests read (gateway host, survey name, current raw file, process
// parameters, process name, MainApp address); its jobs call the requests on
// the dispatcher thread:
//
//   CGridEngineClient grid;
//   grid.setGatewayHost("127.0.0.1");
//   grid.setProcessName(name);
//   grid.setMainAppAddress("127.0.0.1:25035");
//   grid.setSurveyName(surveyName);
//   grid.setProcessParameters(parameters);   // argument, comment, grid path, cells, cell size
//   if (grid.gridserver_signup(surveyName)) mission = surveyName;   // only on a response
//   ...
//   grid.gridserver_signoff(mission);
//   grid.waitPending(ms);                    // bounded, at shutdown
//
// All requests go through one gateway client (GatewayHttp.h) kept for the
// gateway address, on a few persistent connections; each request is sent at
// most once. Sign-up and sign-off wait for their answer; the other three
// return at once and finish on the gateway thread. Every failure ends in one
// Qt critical message: a grid engine that is down or silent costs the
// requests, never the caller. Completions hold no reference to this object,
// so it may go while requests are still on their way.

#include "vuzoZER_RT/distributor/GatewayHttp.h"

#include <cpprest/base_uri.h>
#include <cpprest/json.h>

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct tagProcessParameters;

class CGridEngineClient {
 public:
  CGridEngineClient();
  virtual ~CGridEngineClient();
  CGridEngineClient(const CGridEngineClient&) = delete;
  CGridEngineClient& operator=(const CGridEngineClient&) = delete;

  // ---- state read by the requests (set by the control object) ----
  void setGatewayHost(const std::string& host);  // UTF-8
  void setSurveyName(const std::string& name);   // the default mission
  void setCurrentRawFile(const std::string& file);
  // Keeps pavr_argument_str, comment, grid_path, grid_num_of_cells_x and grid_size_of_cells_x.
  void setProcessParameters(const tagProcessParameters& parameters);
  void setProcessName(const std::string& name);
  void setMainAppAddress(const std::string& address);  // host:port
  // Receives "CPAVRControl::gridserver_writecoverage\n" and the ship-track
  // counterpart as plain text (the control object passes it on through "%s").
  void setTrace(std::function<void(const char*)> trace);

  // Port of the gateway: 9091 (tests use another one).
  void setGatewayPort(std::uint16_t port);
  // Time-out of one request: $PAVR_GRIDENGINE_TIMEOUT_MS, else 30000 ms (the
  // depth-data uploads use the same setting).
  void setRequestTimeout(std::chrono::milliseconds timeout);

  // ---- requests ----
  // "http://" + host + ":9091/v1/qelgridengine/api" (throws web::uri_exception for an unusable host).
  web::uri getBaseUri() const;
  // The sign-up body; a null value after a failure.
  web::json::value getSignOnJson(QString mission) const;

  // PUT client/signup. True when the gateway answered (any status): only
  // then does the caller record the mission as signed up.
  bool gridserver_signup(QString mission);
  // DELETE client/signoff?misson_id=. Waits for the answer.
  void gridserver_signoff(QString mission);
  // POST gridbuilder/misson_logging (the current raw file in the query).
  void gridserver_set_log_status(bool on);
  // POST gridbuilder/writecoverage; a 200 answer sends "$VTQEL,33,\n\r" to MainApp.
  void gridserver_writecoverage(bool on);
  // POST gridbuilder/writeshiptrack; a 200 answer sends "$VTQEL,33,\n\r" to MainApp.
  void gridserver_writeshiptrack(bool on);

  // Waits up to ms for every request started so far to finish. True when none is left.
  bool waitPending(int ms);
  int pendingCount() const;
  // Gives up every request still pending, before the mission is signed off:
  // queued ones are not sent, those in flight are cut, and none of their
  // follow-ups runs. Later requests go on a new connection. Returns how many
  // were given up.
  int giveUpPending();

  // Grid cell size in centimetres from the survey settings' metres text,
  // rounded ("2.10" -> 210, "1.05" -> 105); 0 for a text that is not a number.
  static int gridCellSizeCm(const QString& metres);

  // What follows the end of a request: a 200 answer runs onOk; any other
  // answer's body is read as JSON and logged as "<prefix>: response: <JSON>"
  // unless it is null; a failed request or body is logged as
  // "<prefix>: ERROR::exception: <text>". answered (when given) is set once
  // a reply exists.
  static void handleLoggedReply(const std::string& prefix, const gateway::Outcome& outcome,
                                const std::function<void()>& onOk, bool* answered = nullptr);
  // The sign-off's end: its status and body text are logged
  // ("gateway_signoff(): response: "), a failure as an exception line.
  static void handleSignoffReply(const gateway::Outcome& outcome);

  // A raw-file name goes into a URL query only when it is at most this long and has no control characters.
  static constexpr std::size_t kMaxQueryFileName = 1024;

  struct Shared;  // request bookkeeping, shared with the continuations

 private:
  struct State {
    std::string gatewayHost;
    std::uint16_t gatewayPort = 9091;
    std::string surveyName;
    std::string currentRawFile;
    std::string sensorId;  // pavr_argument_str
    std::string comment;
    std::string gridPath;
    int numGridCells = 0;
    int gridCellSizeCm = 0;
    std::string processName;
    std::string mainAppAddress;
  };
  State state() const;
  std::chrono::milliseconds requestTimeout() const;
  std::shared_ptr<gateway::Client> transport();
  // Sends method target (with a JSON body when given) once; done runs on the
  // gateway thread when it has ended. The request counts as pending until
  // then; `ended`, when given, is set once it no longer does, so that a
  // caller that waits for it sees it no longer pending. Throws when the
  // request cannot be made (the gateway address, the target).
  void run(const char* method, const std::string& target, const web::json::value* body,
           std::function<void(const gateway::Outcome&)> done,
           std::shared_ptr<std::promise<void>> ended = nullptr);
  // POST path?misson_id=<survey name>&key=on[&filename=<current raw file>], not waited for.
  void postSwitch(const char* prefix, const char* path, const char* key, bool on, bool withFileName,
                  bool telegramOnOk, const char* trace);

  mutable std::mutex m_mutex;
  State m_state;
  std::function<void(const char*)> m_trace;
  std::chrono::milliseconds m_timeout;
  std::shared_ptr<gateway::Client> m_client;
  std::string m_clientBase;  // base URI and time-out the client was made for
  std::vector<std::weak_ptr<gateway::Client>> m_earlierClients;  // replaced, maybe still busy
  std::shared_ptr<Shared> m_shared;
};
