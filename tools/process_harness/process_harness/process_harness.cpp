/*
 * Builds and drives everything one run of the PAVRv2 executable needs on this machine. A Scene
 * fills a fixture folder with the survey database rows, log4cplus set-up, SurveyInfo.ini, gui.ini,
 * projection, geoid and tide files; Process forks the executable in that folder with standard
 * output and error sent to files there; UdpCollector threads record datagrams on peer ports;
 * GatewayStub forks a Python HTTP stub and reads its requests back from a JSON-lines record.
 * Installation builds the scene, the collectors, the stub and the sounder listener, then writes
 * the vertical models from the stream configuration. StartLine and StopLine send the UDP telegrams
 * in a fixed order, and the frame helpers read length-prefixed protobuf frames.
 */
#include "process_harness/process_harness.h"

#include "Platform/Paths.h"
#include "vuzoZER_RT/geodesy/Projection.h"
#include "netpeers/test_support.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace process_harness {

using namespace std::chrono_literals;

const char* const kProcessName = "PAVR_ZQ60_101";
// Built during static initialisation from kProcessName, a constant pointer in this same file, so
// the full telegram including the trailing \n\r is matched exactly.
const std::string kReady = std::string("$VTQEL,86,") + kProcessName + ",READY,\n\r";
// The length 12 covers the whole literal including \n\r.
const std::string kTrackTrig("$VTQEL,33,\n\r", 12);

std::string ReadAll(const std::string& path) { return surveydb_fixture::SurveyDb::readFile(path); }

// Matches may overlap because the search resumes one byte after each hit: "aaa" holds "aa" twice.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Little-endian: bytes 0x34, 0x12 give 0x1234. Both bytes at and at+1 must lie inside d.
std::size_t Le16(const std::string& d, std::size_t at) {
  return std::size_t(std::uint8_t(d[at])) | std::size_t(std::uint8_t(d[at + 1])) << 8;
}

// Only the low 16 bits of value are written; 0x12345 stores 0x45, 0x23.
void PutLe16(std::string& d, std::size_t at, std::size_t value) {
  d[at] = char(value & 0xff);
  d[at + 1] = char((value >> 8) & 0xff);
}

// Polls done every 50 ms until it is true or the timeout passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return netpeers::wait_until(done, timeout, 50ms);
}

// ---------------------------------------------------------------------------

UdpCollector::UdpCollector(std::uint16_t port) : m_listener(port), m_thread([this] { run(); }) {}

// The receive loop checks m_stop after each receive, which waits at most 100 ms, so the join
// returns shortly after the flag is set.
UdpCollector::~UdpCollector() {
  m_stop = true;
  m_thread.join();
}

// The arrival time is stored under its own mutex before the datagram reaches the recorder, so a
// reader can briefly see one more time than lines.
void UdpCollector::run() {
  while (!m_stop) {
    if (auto d = m_listener.receive(100ms)) {
      {
        std::lock_guard<std::mutex> lock(m_timeMutex);
        m_times.push_back(std::chrono::steady_clock::now());
      }
      m_recorder.add(*d);
    }
  }
}

// An empty prefix matches every line.
std::vector<std::string> UdpCollector::starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& line : lines())
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  return out;
}

std::vector<std::chrono::steady_clock::time_point> UdpCollector::times() const {
  std::lock_guard<std::mutex> lock(m_timeMutex);
  return m_times;
}

// ---------------------------------------------------------------------------

Scene::Scene(const std::string& surveyName, const std::string& logLevel) {
  fx.exec("INSERT INTO qel_version(current_version, current_versionname) VALUES(?, ?)", {4, "4.2 survey set-up"});
  fx.addProcess(101, kProcessName, 7, 60, 101);
  fx.addProcessParameters(101, "C:/qel/PAVR", "sensor-101", {512, 512, 500, 500, 2, 20, 1000, 3}, "NONE",
                          "survey set-up");
  fx.addToken("TAIL_ID", 0, "Tail number of this vessel");
  fx.addToken("MRZ_INTERPOLATE", 1, "1: multibeam datagrams are processed at once");
  const std::string data = fx.dataFolder();
  logFile = fx.root() + "/pavr.log";
  // Root logger at the given level, writing to one file with ImmediateFlush so the log can be read
  // while the process runs; "%-5p" pads the level to five characters, which gives lines beginning
  // "WARN " or "ERROR".
  surveydb_fixture::SurveyDb::writeFile(data + "log4cplus_configurePAVR.ini",
                                        "log4cplus.rootLogger=" + logLevel +
                                            ", FILE\n"
                                            "log4cplus.appender.FILE=log4cplus::FileAppender\n"
                                            "log4cplus.appender.FILE.File=" +
                                            logFile +
                                            "\n"
                                            "log4cplus.appender.FILE.ImmediateFlush=true\n"
                                            "log4cplus.appender.FILE.layout=log4cplus::PatternLayout\n"
                                            "log4cplus.appender.FILE.layout.ConversionPattern=%-5p %c - %m%n\n");
  writeSurveyInfo(surveyName, "210");
  surveydb_fixture::SurveyDb::writeFile(data + "gui.ini", "[RUNTIME]\nGRIDENGINE=1\n");
  // The default projection file (written by the first use of the
  // projection, and again for every later scene of the same program) is the
  // survey's projection set-up "Mercator".
  CProjection::getInstance()->ensureProjectionFile();
  platform::makePath(data + "proj4");
  surveydb_fixture::SurveyDb::writeFile(data + "proj4/Mercator.projsetup",
                                        surveydb_fixture::SurveyDb::readFile(data + CProjection::kProjectionFileName));
}

// Removes the MRZ_INTERPOLATE row the constructor added to token_value.
void Scene::interpolatePositions() { fx.exec("DELETE FROM token_value WHERE token = ?", {"MRZ_INTERPOLATE"}); }

// The section name and every path in it are fixed; only the survey name and grid size vary.
void Scene::writeSurveyInfo(const std::string& surveyName, const std::string& gridSize) {
  surveydb_fixture::SurveyDb::writeFile(fx.dataFolder() + "SurveyInfo.ini",
                                        "[Common]\nRawDataRoot=C:/qeldata/raw/\nGridDataRoot=C:/qeldata/grids\n"
                                        "CommonDataPath=C:/qeldata/common/\nNumGridCells=512\n\n[ZQ60_101]\n"
                                        "CurrentSurvey=" +
                                            surveyName + "\nProjection=Mercator\nGridSize=" + gridSize + "\n");
}

namespace {

// Geoid stations on two lines across the track (metres along it) and the
// values there; hourly predicted tide from 6 h before the stream's hour.
constexpr double kGeoidLines[2] = {-1000.0, 2000.0};
// Index 0 belongs to the station line at -1000 m along the track, index 1 to the line at 2000 m.
constexpr double kGeoid[2] = {35.20, 35.50};
constexpr double kVerticalReference[2] = {0.40, 0.55};
// Tide at the start hour in metres, rising by kTidePerHour each hour.
constexpr double kTideAtStartHour = 1.0;
constexpr double kTidePerHour = 0.15;

double AlongLines(double along, const double (&values)[2]) {
  return values[0] + (values[1] - values[0]) * (along - kGeoidLines[0]) / (kGeoidLines[1] - kGeoidLines[0]);
}

// Start time rounded down to the whole hour, in seconds: 10:42:05 gives the seconds of 10:00:00.
std::int64_t StartHour(const vhall_source::source_config& cfg) { return cfg.start_time_ns / 1000000000LL / 3600 * 3600; }

}  // namespace

// Writes six geoid stations, three across the track (-1000, 0, 1000 m) on each of the two lines,
// numbered 1 to 3 anew on each line, and 25 hourly tide values.
void Scene::writeVerticalModels(const vhall_source::source_config& cfg) {
  const std::string common = platform::mapWindowsPath("C:/qeldata/common/");
  platform::makePath(common);
  std::string geoid;
  for (int line = 0; line < 2; ++line) {
    int type = 1;
    for (const double across : {-1000.0, 0.0, 1000.0}) {
      double lat = 0, lon = 0;
      cfg.line.offset(kGeoidLines[line], across, lat, lon);
      char station[128];
      std::snprintf(station, sizeof station, "%d %.8f %.8f %.3f %.3f\n", type++, lat, lon, kGeoid[line],
                    kVerticalReference[line]);
      geoid += station;
    }
  }
  surveydb_fixture::SurveyDb::writeFile(common + "geoidmodel.geoid", geoid);
  std::string tide = "( Predicted tide )\n";
  // From six hours before the start hour to 18 after: h = -6 gives 0.10 m, h = 18 gives 3.70 m.
  for (int h = -6; h <= 18; ++h) {
    const std::time_t t = static_cast<std::time_t>(StartHour(cfg) + h * 3600);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char line[64];
    std::snprintf(line, sizeof line, "%04d%02d%02d%02d%02d%02d %.2f\n", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, kTideAtStartHour + kTidePerHour * h);
    tide += line;
  }
  surveydb_fixture::SurveyDb::writeFile(common + "predictedtide.tide", tide);
}

// The same straight line as the tide file, continuous in time: 30 minutes after the start hour
// gives 1.0 + 0.15 * 0.5 = 1.075 m; at whole hours it equals the file's values.
double Scene::modelTide(const vhall_source::source_config& cfg, std::int64_t time_ns) {
  return kTideAtStartHour + kTidePerHour * (double(time_ns) / 1e9 - double(StartHour(cfg))) / 3600.0;
}

double Scene::modelGeoid(double along) { return AlongLines(along, kGeoid); }

double Scene::modelVerticalReference(double along) { return AlongLines(along, kVerticalReference); }

// ---------------------------------------------------------------------------

const char* Executable() {
  // A non-empty PAVRV2_EXE overrides the built-in path; ReadScenarioOptions sets it from --exe.
  const char* other = std::getenv("PAVRV2_EXE");
  return other != nullptr && *other != '\0' ? other : PAVRV2_EXE;
}

// The executable path is put in front of args, so the first given argument becomes argv[1].
Process::Process(const Scene& scene, std::vector<std::string> args, std::vector<std::string> env) {
  m_out = scene.fx.root() + "/stdout.txt";
  m_err = scene.fx.root() + "/stderr.txt";
  const std::string cwd = scene.fx.root();
  args.insert(args.begin(), Executable());
  // Everything the child needs is made before the fork (other threads run here).
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;  // the given settings first: they win over inherited ones
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  m_pid = ::fork();
  if (m_pid == 0) {
    // In the child: both files are truncated and become descriptors 1 and 2, then the working
    // directory is the fixture root; 126 means chdir failed, 127 means execve failed, and wait
    // reports those as exit codes.
    const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

// Only a child not yet reaped is killed and reaped, so destroying a Process never leaves it
// running.
Process::~Process() {
  if (m_pid > 0 && m_status < 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
}

// Polls waitpid every 20 ms; a death by signal becomes 128 plus the signal, so SIGKILL gives 137.
// A negative result means still running at the timeout; once reaped, later calls return the stored
// status at once.
int Process::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (m_status < 0 && std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return m_status;
}

// True only while no status is stored and waitpid reports no change in the child.
bool Process::running() {
  int status = 0;
  return m_status < 0 && ::waitpid(m_pid, &status, WNOHANG) == 0;
}

// ---------------------------------------------------------------------------

bool SendTelegram(const std::string& text, const char* from) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kCommandPort);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                      ssize_t(text.size());
  ::close(fd);
  return ok;
}

std::unique_ptr<Process> StartLine(Scene& scene, UdpCollector& mainApp, netpeers::tcp_listener& source,
                                   netpeers::tcp_stream& sounder, std::vector<std::string> env) {
  using namespace std::chrono_literals;
  // Same order as a survey start: READY, database read, the process's connection to the sounder,
  // start of line, "$VTQEL,33". On any timeout the returned null drops the Process, whose
  // destructor kills the child.
  auto process = std::make_unique<Process>(scene, std::vector<std::string>{"-name", kProcessName}, std::move(env));
  if (!mainApp.received().wait_for(kReady, 20s)) return nullptr;
  SendTelegram("$VTQEL,6,\n\r");
  sounder = source.accept(10s);
  if (!sounder.valid()) return nullptr;
  SendTelegram("$VTQEL,1,QEL,C:\\qeldata\\raw\\DemoSurvey\\line_0001.all\n\r");
  if (!mainApp.received().wait_for(kTrackTrig, 5s)) return nullptr;
  return process;
}

int StopLine(Process& process) {
  using namespace std::chrono_literals;
  // The stop telegram gets 200 ms before the shutdown telegram; the result is the exit code, or
  // negative if the process still runs after 60 s.
  SendTelegram("$VTQEL,7,\n\r");
  std::this_thread::sleep_for(200ms);
  SendTelegram("$VTQEL,24,\n\r");
  return process.wait(60s);
}

// Options come in pairs; a trailing argument without a value is ignored, and any key other than
// --scenario or --exe fails.
bool ReadScenarioOptions(int argc, char** argv, const char* program, std::string& scenario) {
  scenario = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--scenario") {
      scenario = v;
    } else if (k == "--exe") {
      ::setenv("PAVRV2_EXE", v.c_str(), 1);
    } else {
      std::fprintf(stderr, "%s: unknown option %s\n", program, k.c_str());
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------

GatewayStub::GatewayStub(const Scene& scene, const std::vector<std::string>& responses, std::uint16_t port,
                         const std::string& name)
    : m_record(scene.fx.root() + "/" + name + ".jsonl") {
  // Everything the child needs is made before the fork (other threads run here).
  const std::string log = scene.fx.root() + "/" + name + "_stub.log";
  // The caller's responses go first; a sign-up answer of 200 with an empty JSON object is always
  // appended after them.
  std::vector<std::string> args{PAVR_PYTHON3_EXE, HTTP_STUB_SCRIPT, "--port", std::to_string(port),
                                "--record",       m_record};
  for (const auto& r : responses) {
    args.push_back("--respond");
    args.push_back(r);
  }
  args.push_back("--respond");
  args.push_back("client/signup 200 application/json {}");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  m_pid = ::fork();
  if (m_pid == 0) {
    // The stub's standard output is discarded and its standard error goes to the stub log in the
    // fixture root.
    const int null = ::open("/dev/null", O_WRONLY);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Waits up to 10 s for the port to accept; the constructor returns even if it never does.
  WaitUntil([port] { return netpeers::tcp_connect(port).valid(); }, 10s);
}

GatewayStub::~GatewayStub() {
  ::kill(m_pid, SIGTERM);
  ::waitpid(m_pid, nullptr, 0);
}

// One "METHOD path" string per recorded request, in the order of the record file.
std::vector<std::string> GatewayStub::calls() const {
  std::vector<std::string> out;
  std::istringstream in(requests());
  std::string line;
  while (std::getline(in, line)) out.push_back(field(line, "method") + " " + field(line, "path"));
  return out;
}

std::vector<std::string> GatewayStub::requestsTo(const std::string& pathPrefix) const {
  std::vector<std::string> out;
  std::istringstream in(requests());
  std::string line;
  while (std::getline(in, line))
    if (field(line, "path").compare(0, pathPrefix.size(), pathPrefix) == 0) out.push_back(line);
  return out;
}

// Empty when the record has no body_base64 field.
std::string GatewayStub::body(const std::string& jsonLine) {
  const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(field(jsonLine, "body_base64")));
  return bytes.toStdString();
}

// Reads only string values written as "key": "..."; a backslash takes the next character as it is,
// so \" gives a quote and \n gives n. A missing key gives an empty string.
std::string GatewayStub::field(const std::string& jsonLine, const std::string& key) {
  const std::string tag = "\"" + key + "\": \"";
  const std::size_t pos = jsonLine.find(tag);
  if (pos == std::string::npos) return std::string();
  std::string out;
  for (std::size_t i = pos + tag.size(); i < jsonLine.size() && jsonLine[i] != '"'; ++i) {
    if (jsonLine[i] == '\\' && i + 1 < jsonLine.size()) ++i;
    out += jsonLine[i];
  }
  return out;
}

// ---------------------------------------------------------------------------

Installation::Installation(const std::string& surveyName, const std::string& logLevel,
                           const vhall_source::source_config& cfg)
    : scene(surveyName, logLevel),
      mainApp(kMainAppPort),
      notice(kNoticePort),
      status(kStatusPort),
      status2(kStatusPort2),
      watchdog(kWatchdogPort),
      gateway(scene),
      source(kSourcePort) {
  // Runs after the scene is built; the stations need cfg's line geometry and the tide needs its
  // start time.
  scene.writeVerticalModels(cfg);
}

// ---------------------------------------------------------------------------

std::vector<std::string> SplitFrames(const std::string& all) {
  // Each frame is a 4-byte length in host byte order plus that many bytes; fewer than 4 trailing
  // bytes are dropped, and a frame cut short keeps only the bytes present.
  std::vector<std::string> frames;
  for (std::size_t at = 0; at + 4 <= all.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, all.data() + at, 4);
    frames.push_back(all.substr(at, 4 + std::size_t(size)));
    at += 4 + std::size_t(size);
  }
  return frames;
}

// Walks the protobuf wire format for field 2 as a varint and skips every other field: bytes 0x10
// 0x2A give key 0x10, field 2 wire type 0, counter 42. Truncated varints and wire types 3, 4, 6
// and 7 return false.
bool FramePingCounter(const char* frame, std::size_t size, std::uint32_t& counter) {
  std::size_t i = 0;
  auto varint = [&](std::uint64_t& v) {
    v = 0;
    for (int shift = 0; i < size && shift < 64; shift += 7) {
      const unsigned char b = static_cast<unsigned char>(frame[i++]);
      v |= std::uint64_t(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  while (i < size) {
    std::uint64_t key = 0, v = 0;
    if (!varint(key)) return false;
    const unsigned wire = unsigned(key & 7);
    if (key >> 3 == 2 && wire == 0) {
      if (!varint(v)) return false;
      counter = std::uint32_t(v);
      return true;
    }
    if (wire == 0) {
      if (!varint(v)) return false;
    } else if (wire == 2) {
      if (!varint(v) || v > size - i) return false;
      i += std::size_t(v);
    } else if (wire == 1) {
      // A fixed-width field running past the end leaves i beyond size, so the final check returns
      // false.
      i += 8;
    } else if (wire == 5) {
      i += 4;
    } else {
      return false;
    }
  }
  // Without field 2, a frame that ends exactly on a field boundary yields counter 0 and true.
  counter = 0;
  return i == size;
}

// Each header and body read gets the full timeout, so n frames can take up to 2n timeouts; a short
// read ends the loop and only complete frames with their length headers are returned.
std::string ReadFrames(netpeers::tcp_stream& s, std::size_t n, std::chrono::milliseconds timeout) {
  std::string all;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string head = s.read_exact(4, timeout);
    if (head.size() < 4) break;
    std::uint32_t size = 0;
    std::memcpy(&size, head.data(), 4);
    const std::string body = s.read_exact(size, timeout);
    if (body.size() < size) break;
    all += head + body;
  }
  return all;
}

// Retries the connection for up to 10 s, then waits up to 10 s for the process's standard error to
// report new subscribers. The stream is returned even if either wait timed out, so callers check
// valid().
netpeers::tcp_stream ConnectFrames(Process& process) {
  netpeers::tcp_stream s;
  WaitUntil(
      [&] {
        s = netpeers::tcp_connect(kFramePort);
        return s.valid();
      },
      10s);
  WaitUntil([&] { return process.err().find("New subscribers for Protobuf data") != std::string::npos; }, 10s);
  return s;
}

// Preamble, pings 1 to count, then the epilogue; afterFirstPing is inserted once, right after the
// datagrams of ping 1.
std::string Stream(const vhall_source::source_config& cfg, const std::string& afterFirstPing) {
  std::string all;
  for (const auto& d : vhall_source::preamble(cfg)) all += d;
  for (std::size_t i = 1; i <= cfg.count; ++i) {
    all += Pings(cfg, i, i);
    if (i == 1) all += afterFirstPing;
  }
  for (const auto& d : vhall_source::epilogue(cfg)) all += d;
  return all;
}

// The range is inclusive; first greater than last gives an empty string.
std::string Pings(const vhall_source::source_config& cfg, std::size_t first, std::size_t last) {
  std::string all;
  for (std::size_t i = first; i <= last; ++i)
    for (const auto& d : vhall_source::ping_datagrams(cfg, i)) all += d;
  return all;
}

std::vector<std::string> TcpListenersOf(pid_t pid) {
  std::vector<std::string> out;
  // ss lists listening TCP sockets with their owning processes and no header line.
  FILE* pipe = ::popen("ss -ltnpH 2>/dev/null", "r");
  if (pipe == nullptr) return out;
  // The trailing comma keeps pid 12 from matching "pid=123,".
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // State Recv-Q Send-Q Local-Address:Port Peer-Address:Port Process
    std::istringstream fields(line);
    std::string state, recvQ, sendQ, local;
    fields >> state >> recvQ >> sendQ >> local;
    if (std::string(line).find(owner) != std::string::npos) out.push_back(local);
  }
  ::pclose(pipe);
  return out;
}

// ---------------------------------------------------------------------------

namespace {

// Returns the number after key in /proc/<pid>/status, in kB; 0 when the process is gone or the key
// is absent.
long StatusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  return 0;
}

}  // namespace

// VmRSS is the current resident size, VmHWM the highest it has been.
long ResidentKb(pid_t pid) { return StatusKb(pid, "VmRSS:"); }
long PeakResidentKb(pid_t pid) { return StatusKb(pid, "VmHWM:"); }

}  // namespace process_harness
