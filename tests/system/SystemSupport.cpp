/*
 * Supplies the shared pieces of the black-box system tests: the process name and telegram
 * constants, file and text helpers, polling waits, a UDP collector that stamps each datagram, a
 * Scene that fills the survey database fixture and writes the ini, log and projection files, and a
 * Process that forks and execs the executable with its output in files under the fixture root. A
 * Scene must exist before any Process, which takes its working folder and output files from it.
 * The rest drives peers: telegrams to the command port, a Python HTTP stub that records requests
 * as JSON lines, length-prefixed frame reading and decoding, sounder byte streams, and listing a
 * process's TCP listeners.
 */
#include "SystemSupport.h"

#include "Platform/Paths.h"
#include "vuzoZER_RT/Projection.h"

#include <QByteArray>

#include <gtest/gtest.h>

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

namespace system_test {

const char* const kProcessName = "PAVR_ZQ60_101";
// The telegram the process sends once started, e.g. "$VTQEL,86,PAVR_ZQ60_101,READY,\n\r".
const std::string kReady = std::string("$VTQEL,86,") + kProcessName + ",READY,\n\r";
const std::string kTrackTrig("$VTQEL,33,\n\r", 12);

// A path that cannot be opened yields an empty string, which the tests compare against while a
// copy has not yet appeared.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Overlapping matches count, since the search resumes one past the last hit: "aa" occurs twice
  // in "aaa".
  for (std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// Polls every 50 ms; after the deadline it checks once more, so a condition that becomes true
// right at the timeout still passes and a zero timeout checks exactly once.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// ---------------------------------------------------------------------------

UdpCollector::UdpCollector(std::uint16_t port) : m_listener(port), m_thread([this] { run(); }) {}

// Stopping takes up to one receive timeout (100 ms), because run() only sees m_stop between
// receives.
UdpCollector::~UdpCollector() {
  m_stop = true;
  m_thread.join();
}

void UdpCollector::run() {
  while (!m_stop) {
    if (auto d = m_listener.receive(100ms)) {
      {
        // Stamped under its own mutex before the recorder is updated, so times() and lines() can
        // briefly differ by one entry.
        std::lock_guard<std::mutex> lock(m_timeMutex);
        m_times.push_back(std::chrono::steady_clock::now());
      }
      m_recorder.add(*d);
    }
  }
}

std::vector<std::chrono::steady_clock::time_point> UdpCollector::times() const {
  std::lock_guard<std::mutex> lock(m_timeMutex);
  return m_times;
}

std::vector<std::string> UdpCollector::starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& line : lines())
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
  return out;
}

// ---------------------------------------------------------------------------

Scene::Scene(const std::string& surveyName) {
  fx.exec("INSERT INTO qel_version(current_version, current_versionname) VALUES(?, ?)", {4, "4.2 system test"});
  fx.addProcess(101, kProcessName, 7, 60, 101);
  // The log config sends every logger at DEBUG to pavr.log with immediate flush, so the tests read
  // lines as soon as they are written; the pattern gives lines such as "DEBUG LogTrace - ...".
  fx.addProcessParameters(101, "C:/qel/PAVR", "sensor-101", {512, 512, 500, 500, 2, 20, 1000, 3}, "NONE",
                          "system test");
  fx.addToken("TAIL_ID", 0, "Tail number of this vessel");
  fx.addToken("MRZ_INTERPOLATE", 1, "1: multibeam datagrams are processed at once");
  const std::string data = fx.dataFolder();
  logFile = fx.root() + "/pavr.log";
  surveydb_fixture::SurveyDb::writeFile(data + "log4cplus_configurePAVR.ini",
                                        "log4cplus.rootLogger=DEBUG, FILE\n"
                                        "log4cplus.appender.FILE=log4cplus::FileAppender\n"
                                        "log4cplus.appender.FILE.File=" +
                                            logFile +
                                            "\n"
                                            "log4cplus.appender.FILE.ImmediateFlush=true\n"
                                            "log4cplus.appender.FILE.layout=log4cplus::PatternLayout\n"
                                            "log4cplus.appender.FILE.layout.ConversionPattern=%-5p %c - %m%n\n");
  // The process finds its survey under [ZQ60_101], with Projection=Mercator naming the
  // proj4/Mercator.projsetup written below.
  surveydb_fixture::SurveyDb::writeFile(data + "SurveyInfo.ini",
                                        "[Common]\nRawDataRoot=C:/qeldata/raw/\nGridDataRoot=C:/qeldata/grids\n"
                                        "CommonDataPath=C:/qeldata/common/\nNumGridCells=512\n\n[ZQ60_101]\n"
                                        "CurrentSurvey=" +
                                            surveyName + "\nProjection=Mercator\nGridSize=210\n");
  surveydb_fixture::SurveyDb::writeFile(data + "gui.ini", "[RUNTIME]\nGRIDENGINE=1\n");
  CProjection::getInstance();
  platform::makePath(data + "proj4");
  // The set-up is a copy of the file named by CProjection::kProjectionFileName in the data folder;
  // a test can overwrite it afterwards to give a projection that cannot be built.
  surveydb_fixture::SurveyDb::writeFile(data + "proj4/Mercator.projsetup",
                                        surveydb_fixture::SurveyDb::readFile(data + CProjection::kProjectionFileName));
}

void Scene::writeVerticalModels(const vhall_source::source_config& cfg, double geoid, double vref,
                                double tide) const {
  const std::string common = platform::mapWindowsPath("C:/qeldata/common/");
  platform::makePath(common);
  // Two cross lines of three stations, 10 km behind and ahead of the start
  // of the line, 5 km to either side.
  std::string model;
  for (const double along : {-10000.0, 10000.0}) {
    // Station types run 1 to 3 across each of the two cross lines, giving six stations in all.
    int type = 1;
    for (const double across : {-5000.0, 0.0, 5000.0}) {
      double lat = 0, lon = 0;
      cfg.line.offset(along, across, lat, lon);
      char station[128];
      std::snprintf(station, sizeof station, "%d %.8f %.8f %.3f %.3f\n", type++, lat, lon, geoid, vref);
      model += station;
    }
  }
  surveydb_fixture::SurveyDb::writeFile(common + "geoidmodel.geoid", model);
  // Hourly, from 12 h before the stream to 12 h after.
  std::string text = "( Predicted tide )\n";
  // Truncates the stream start to a whole UTC hour: 5000 s becomes 3600 s, so the 25 lines run
  // from 3600 - 43200 to 3600 + 43200, all with the same tide value.
  const std::time_t start = static_cast<std::time_t>(cfg.start_time_ns / 1000000000LL) / 3600 * 3600;
  for (int h = -12; h <= 12; ++h) {
    const std::time_t t = start + h * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char line[64];
    std::snprintf(line, sizeof line, "%04d%02d%02d%02d%02d%02d %.2f\n", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tide);
    text += line;
  }
  surveydb_fixture::SurveyDb::writeFile(common + "predictedtide.tide", text);
}

// ---------------------------------------------------------------------------

Process::Process(const Scene& scene, std::vector<std::string> args, std::vector<std::string> env) {
  m_out = scene.fx.root() + "/stdout.txt";
  m_err = scene.fx.root() + "/stderr.txt";
  const std::string cwd = scene.fx.root();
  std::vector<std::string> argv{PAVRV2_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  // A failed fork leaves m_pid at -1, which the destructor's m_pid > 0 check skips.
  m_pid = ::fork();
  if (m_pid == 0) {
    // Both files are truncated on each start, so a Scene's output only ever holds the latest run.
    const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Exit code 126 means the fixture root could not be entered; 127 below means execv failed.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    // putenv keeps the pointer, so these strings must live until execv, which the child's copy of
    // env does; "DISPLAY=" sets an empty value rather than removing the variable.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> p;
    for (auto& a : argv) p.push_back(const_cast<char*>(a.c_str()));
    p.push_back(nullptr);
    ::execv(p[0], p.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // A negative m_status means the child has not been reaped, so only a still-running process is
  // killed.
  if (m_pid > 0 && m_status < 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
}

int Process::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (m_status < 0 && std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      // A normal exit gives its code; a signal gives 128 plus its number, so SIGKILL reads as 137.
      // On timeout the negative status is returned unchanged.
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  return m_status;
}

bool Process::running() {
  int status = 0;
  // waitpid returns 0 only while the child is still running.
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
  // Succeeds only if the whole telegram went out in one datagram.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                      ssize_t(text.size());
  ::close(fd);
  return ok;
}

// ---------------------------------------------------------------------------

GatewayStub::GatewayStub(const Scene& scene, const std::vector<std::string>& responses, std::uint16_t port,
                         const std::string& name)
    : m_record(scene.fx.root() + "/" + name + ".jsonl") {
  std::vector<std::string> args{PAVR_PYTHON3_EXE, HTTP_STUB_SCRIPT, "--port", std::to_string(port),
                                "--record", m_record};
  for (const auto& r : responses) {
    args.push_back("--respond");
    args.push_back(r);
  }
  // The signup reply is added after the caller's responses.
  args.push_back("--respond");
  args.push_back("client/signup 200 application/json {}");
  const std::string errors = scene.fx.root() + "/" + name + ".stderr.txt";
  m_pid = ::fork();
  if (m_pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    // Its own reports (a client that resets its connection, for one) stay out of the test's output.
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    std::vector<char*> p;
    for (auto& a : args) p.push_back(const_cast<char*>(a.c_str()));
    p.push_back(nullptr);
    ::execv(p[0], p.data());
    ::_exit(127);
  }
  // Waits up to 10 s for the stub to accept TCP connections; the result is not checked, so a stub
  // that never starts shows up as failed requests.
  WaitUntil([port] { return netpeers::tcp_connect(port).valid(); }, 10s);
}

GatewayStub::~GatewayStub() {
  ::kill(m_pid, SIGTERM);
  ::waitpid(m_pid, nullptr, 0);
}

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

std::string GatewayStub::field(const std::string& jsonLine, const std::string& key) {
  // Matches only the form with one space after the colon, as in "\"path\": \"...\"".
  const std::string tag = "\"" + key + "\": \"";
  const std::size_t pos = jsonLine.find(tag);
  if (pos == std::string::npos) return std::string();
  std::string out;
  for (std::size_t i = pos + tag.size(); i < jsonLine.size() && jsonLine[i] != '"'; ++i) {
    // A backslash makes the next character literal: "a\\\"b" yields a"b, and "\\n" yields n, not a
    // newline.
    if (jsonLine[i] == '\\' && i + 1 < jsonLine.size()) ++i;
    out += jsonLine[i];
  }
  return out;
}

std::string GatewayStub::body(const std::string& jsonLine) {
  // A line without body_base64 decodes to an empty body.
  const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(field(jsonLine, "body_base64")));
  return bytes.toStdString();
}

// ---------------------------------------------------------------------------

std::vector<DecodedPing> DecodeFrames(const std::string& folder, const std::string& frames) {
  const std::string in = folder + "/frames.bin";
  // The temporary stream is flushed and closed at the end of this statement, before the decoder
  // reads the file.
  std::ofstream(in, std::ios::binary) << frames;
  const std::string out = folder + "/frames.txt";
  const std::string command = std::string(PAVR_PYTHON3_EXE) + " " + FRAME_DECODER_SCRIPT + " " +
                              TARNWELL_PYTHON_DIR + " " + in + " > " + out;
  EXPECT_EQ(0, std::system(command.c_str()));
  std::vector<DecodedPing> pings;
  std::istringstream lines(ReadAll(out));
  DecodedPing p;
  // Reading stops at the first line that does not parse as six fields.
  while (lines >> p.ping_cnt >> p.num_head >> p.num_beams >> p.time_ns >> p.latitude >> p.longitude)
    pings.push_back(p);
  return pings;
}

std::string ReadFrames(netpeers::tcp_stream& s, std::size_t n, std::chrono::milliseconds timeout) {
  std::string all;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string head = s.read_exact(4, timeout);
    if (head.size() < 4) break;
    std::uint32_t size = 0;
    // The length prefix is read in host byte order: bytes 0a 00 00 00 give 10 on a little-endian
    // host. The returned string keeps each prefix.
    std::memcpy(&size, head.data(), 4);
    const std::string body = s.read_exact(size, timeout);
    // A short read ends the loop, so fewer than n frames may come back; the timeout applies to
    // each read, not to the whole call.
    if (body.size() < size) break;
    all += head + body;
  }
  return all;
}

netpeers::tcp_stream ConnectFrames(Process& process) {
  netpeers::tcp_stream s;
  WaitUntil(
      [&] {
        // Reconnects on every poll until the frame port accepts.
        s = netpeers::tcp_connect(kFramePort);
        return s.valid();
      },
      10s);
  // Waits for the process to log the new subscriber, so frames sent after this reach the stream.
  // The stream is returned even if it never connected.
  WaitUntil([&] { return process.err().find("New subscribers for Protobuf data") != std::string::npos; }, 10s);
  return s;
}

std::string Stream(const vhall_source::source_config& cfg, const std::string& afterFirstPing) {
  std::string all;
  for (const auto& d : vhall_source::preamble(cfg)) all += d;
  for (std::size_t i = 1; i <= cfg.count; ++i) {
    all += Pings(cfg, i, i);
    // Ping numbers start at 1; extra datagrams go right after the first ping, and a count of 0
    // gives only the preamble and epilogue.
    if (i == 1) all += afterFirstPing;
  }
  for (const auto& d : vhall_source::epilogue(cfg)) all += d;
  return all;
}

std::string Pings(const vhall_source::source_config& cfg, std::size_t first, std::size_t last) {
  std::string all;
  // An empty range (first > last) yields an empty string.
  for (std::size_t i = first; i <= last; ++i)
    for (const auto& d : vhall_source::ping_datagrams(cfg, i)) all += d;
  return all;
}

std::vector<std::string> TcpListenersOf(pid_t pid) {
  std::vector<std::string> out;
  // Lists listening TCP sockets with numeric ports and owning processes, without the header line.
  FILE* pipe = ::popen("ss -ltnpH 2>/dev/null", "r");
  if (pipe == nullptr) return out;
  // The trailing comma stops pid=12 from matching pid=123.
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

}  // namespace system_test
