// oneTBB before any Qt header.
#include <tbb/concurrent_queue.h>

#include "PAVRv2/PAVRControl.h"

#include "LumarixConnector/LumarixConnector.h"
#include "PAVRv2/GridEngineClient.h"
#include "Platform/Paths.h"
#include "SurveyDb/GetToken.h"
#include "SurveyDb/IntSetting.h"
#include "SurveyDb/Messages.h"
#include "SurveyDb/StringHelpers.h"
#include "SurveyDb/SurveyData.h"
#include "pusocktcp/tcp_client.h"
#include "pusocktcp/tcp_server.h"
#include "vhall/dgm_header.h"
#include "vhall/memstream.h"
#include "vhall/mrz.h"
#include "vhall/ping_frame.h"
#include "vhall/ping_input_buffer.h"
#include "vhall/telegram_number.h"
#include "vhall/udp_out.h"
#include "vhall/udp_ports.h"
#include "vhall/udp_receiver.h"
#include "vuzoZER_RT/common/FeedLoad.h"
#include "vuzoZER_RT/chain/DatagramJoiner.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"
#include "vuzoZER_RT/subscribe/DatagramSubscribe.h"
#include "vuzoZER_RT/geodesy/ProjectionAhead.h"
#include "PAVRv2/DiskManager.h"
#include "vuzoZER_RT/distributor/DataDistributor.h"
#include "vuzoZER_RT/depthtail/DepthTail.h"
#include "vuzoZER_RT/pingpos/GESocket.h"
#include "vuzoZER_RT/sidescan/SideScan.h"
#include "vuzoZER_RT/sidescan/SonarImageParams.h"
#include "vuzoZER_RT/depths/Tide.h"

#include <log4cplus/loggingmacros.h>

#include <QDebug>
#include <QProcess>
#include <QFileInfo>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>

#include <pthread.h>

tbb::concurrent_bounded_queue<SFeedItem*> gDatagramQueue;
SFeedItem gStopItem;
std::mutex gProcessingMutex;
std::shared_ptr<boost::asio::io_context> gIoContext;
CPAVRControl* gPavrControl = nullptr;

namespace {

// Shortest datagram the callback queues: a 20-byte header and the trailing length.
constexpr std::size_t kMinQueuedDatagram = 24;
const char kTrackTrigTelegram[] = "$VTQEL,33,\n\r";
const char kDefaultCompanion[] = "../ZQApi/VH.Wexa.ZQSBP.Api.exe";

CDBoperations* gDb = nullptr;
CGetToken* gTokens = nullptr;
CMessages* gMessageLog = nullptr;

// A stop signal taken by the process entry before the control object could.
std::atomic<int> gStopSignalBeforeStart{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

// Bytes of a dropped telegram shown in its warning.
constexpr std::size_t kDroppedBytesShown = 40;

const char* SignalName(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "stop signal";
  }
}

std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

std::string PayloadText(const std::unique_ptr<CQELSignal>& pSignal) {
  if (!pSignal || !pSignal->pData || pSignal->iLen < 1) return std::string();
  return std::string(pSignal->pData.get(), std::size_t(pSignal->iLen));
}

// The text up to its first NUL, as a C string copy of a payload would be.
std::string PayloadCString(const std::unique_ptr<CQELSignal>& pSignal) {
  const std::string bytes = PayloadText(pSignal);
  return bytes.substr(0, bytes.find('\0'));
}

// Splits at any of the separators; runs count as one, empty fields are skipped.
std::vector<std::string> Tokens(const std::string& text, const char* separators) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    pos = text.find_first_not_of(separators, pos);
    if (pos == std::string::npos) break;
    const std::size_t end = text.find_first_of(separators, pos);
    out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end == std::string::npos ? text.size() : end;
  }
  return out;
}

// "host:port" to its parts; false when the port is not 1..65535.
bool SplitAddress(const std::string& address, std::string& host, std::uint16_t& port) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string portText = address.substr(colon + 1);
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || errno != 0 || value < 1 || value > 65535) return false;
  host = address.substr(0, colon);
  port = static_cast<std::uint16_t>(value);
  return true;
}


}  // namespace

// ---------------------------------------------------------------------------
// Construction and state tables

void CPAVRControl::setProcessObjects(CDBoperations* db, CGetToken* tokens, CMessages* messages) {
  gDb = db;
  gTokens = tokens;
  gMessageLog = messages;
}

CDBoperations* CPAVRControl::processDb() { return gDb; }
CGetToken* CPAVRControl::processTokens() { return gTokens; }
CMessages* CPAVRControl::processMessages() { return gMessageLog; }

const CPAVRControl::StateEntry* CPAVRControl::StateIndex() {
  using T = tagTransition<CPAVRControl, CQELSignal>;
  using C = CPAVRControl;
  static const T idle[] = {
      {3, Idle, &C::JobDisregardSig},
      {SIG_READ_DB, DBRead, &C::JobReadDB},
      {SIG_SHUTDOWN_TELEGRAM, Shutdown, &C::JobShutdown},
      {SIG_UPDATE_SUBSCRIPTION, Idle, &C::JobSave},
  };
  static const T dbRead[] = {
      {9, DBRead, &C::JobDisregardSig},
      {DB_READ_SUCCESS, WaitStart, &C::JobWaitStart},
      {WAIT_START, WaitStart, &C::JobDisregardSig},
      {DB_READ_ERROR, DBRead, &C::JobReadDBError},
      {SIG_SHUTDOWN_TELEGRAM, Shutdown, &C::JobShutdown},
      {SIG_TIDE, DBRead, &C::JobTideUpdate},
      {SIG_UPDATE_SUBSCRIPTION, DBRead, &C::JobSave},
      {NMEA_APB, DBRead, &C::JobUpdateNMEA},
      {NMEA_XTE, DBRead, &C::JobUpdateNMEA},
      {PAVR_NMEA_INPUT_LOST, DBRead, &C::JobResetNMEA},
  };
  static const T waitStart[] = {
      {14, WaitStart, &C::JobDisregardSig},
      {PROCESS_FILE, ProcessFile, &C::JobProcessFile},
      {SIG_DATA_FILE, DataFileRecvd, &C::JobDataFileRecvd},
      {SIG_9999_FILE, NineFileRecvd, &C::Job9999FileRecvd},
      {SIG_READ_DB, DBRead, &C::JobReadDB},
      {SIG_STOP_PROCESSING, WaitStart, &C::JobStopProcessing},
      {SIG_SONAR_IMAGE, WaitStart, &C::JobSonarImageParams},
      {SIG_SHUTDOWN_TELEGRAM, Shutdown, &C::JobShutdown},
      {SIG_TIDE, WaitStart, &C::JobTideUpdate},
      {SIG_SEABED_IMAGE, WaitStart, &C::JobSeabedImageProcUpd},
      {SIG_UPDATE_SUBSCRIPTION, WaitStart, &C::JobUpdateSubscription},
      {NMEA_APB, WaitStart, &C::JobUpdateNMEA},
      {NMEA_XTE, WaitStart, &C::JobUpdateNMEA},
      {PAVR_NMEA_INPUT_LOST, WaitStart, &C::JobResetNMEA},
      {PAVR_SEND_TRACK_TRIG, WaitStart, &C::JobSendTrackTrig},
  };
  static const T dataFile[] = {
      {12, DataFileRecvd, &C::JobSave},
      {PROCESS_FILE, ProcessFile, &C::JobProcessFile},
      {SIG_DATA_FILE, DataFileRecvd, &C::JobDataFileRecvd},
      {SIG_9999_FILE, NineFileRecvd, &C::Job9999FileRecvd},
      {SIG_SONAR_IMAGE, DataFileRecvd, &C::JobSonarImageParams},
      {SIG_STOP_PROCESSING, WaitStart, &C::JobStopProcessing},
      {DATA_PROCESSED, WaitStart, &C::JobDisregardSig},
      {SIG_SHUTDOWN_TELEGRAM, Shutdown, &C::JobShutdown},
      {WAIT_START, WaitStart, &C::JobDisregardSig},
      {NMEA_APB, DataFileRecvd, &C::JobUpdateNMEA},
      {NMEA_XTE, DataFileRecvd, &C::JobUpdateNMEA},
      {PAVR_NMEA_INPUT_LOST, DataFileRecvd, &C::JobResetNMEA},
      {PAVR_SEND_TRACK_TRIG, DataFileRecvd, &C::JobSendTrackTrig},
  };
  static const T nineFile[] = {
      {11, NineFileRecvd, &C::JobSave},
      {PROCESS_FILE, ProcessFile, &C::JobProcessFile},
      {SIG_DATA_FILE, DataFileRecvd, &C::JobDataFileRecvd},
      {SIG_9999_FILE, NineFileRecvd, &C::Job9999FileRecvd},
      {SIG_SONAR_IMAGE, NineFileRecvd, &C::JobSonarImageParams},
      {DATA_PROCESSED, WaitStart, &C::JobDisregardSig},
      {SIG_SHUTDOWN_TELEGRAM, Shutdown, &C::JobShutdown},
      {WAIT_START, WaitStart, &C::JobDisregardSig},
      {NMEA_APB, NineFileRecvd, &C::JobUpdateNMEA},
      {NMEA_XTE, NineFileRecvd, &C::JobUpdateNMEA},
      {PAVR_NMEA_INPUT_LOST, NineFileRecvd, &C::JobResetNMEA},
      {PAVR_SEND_TRACK_TRIG, NineFileRecvd, &C::JobSendTrackTrig},
  };
  static const T processFile[] = {
      {2, ProcessFile, &C::JobSave},
      {DATA_PROCESSED, WaitStart, &C::JobDisregardSig},
      {PROCESS_FILE, ProcessFile, &C::JobDisregardSig},
  };
  static const T shutdown[] = {
      {0, Shutdown, &C::JobDisregardSig},
  };
  static const StateEntry index[] = {{idle, "Idle"},
                                     {dbRead, "DBRead"},
                                     {waitStart, "WaitStart"},
                                     {dataFile, "DataFileRecvd"},
                                     {nineFile, "9999FileRecvd"},
                                     {processFile, "ProcessFile"},
                                     {shutdown, "Shutdown"}};
  return index;
}

CPAVRControl::CPAVRControl(const char* name, int replayDelay, bool vuzoZerSocket, bool realtimeTracks, bool nmeaGps,
                           bool nmeaDpt, EPAVRControlStates initial, LogTrace* trace, std::uint8_t traceMask)
    : QObject(nullptr),
      CApplFsm(name, initial, StateIndex(), SignalNameTable, trace, traceMask),
      m_traceMask(traceMask),
      m_name(name != nullptr ? name : ""),
      m_replayDelay(replayDelay),
      m_bVuzoZerSocket(vuzoZerSocket),
      m_bRealtimeTracks(realtimeTracks),
      m_bNmeaGps(nmeaGps),
      m_bNmeaDpt(nmeaDpt),
      m_allowedSenders(AllowedSenders()),
      m_pPingInput(new vhall2protobuf::vhall_input_buffer()),
      m_pFrameWriter(new vhall2protobuf::ping_frame_writer()),
      m_pPingRecord(new vhall2protobuf::ping_record()),
      m_pJoiner(new CDatagramJoiner()),
      m_pGrid(new CGridEngineClient()),
      m_corridorLogger(log4cplus::Logger::getInstance("CORRIDOR")),
      m_logger(log4cplus::Logger::getInstance("CPAVRControl")) {
  (void)m_replayDelay;
  (void)m_bVuzoZerSocket;
  (void)m_bRealtimeTracks;
  (void)m_processingDelay;
  logInfo("Init PAVRControl");
  // A pause limit of 0 or less would hold the machine in its file loop for
  // good, and one above INT_MAX / 1000 s would overflow in milliseconds: the
  // limit is held to 1 s at least and to that at most (still a wait of
  // weeks). Nothing reads the delay: any whole number.
  std::string warning;
  m_pauseLimitMs =
      IntSetting("GETIMEOUTSEC", std::getenv("GETIMEOUTSEC"), m_pauseLimitMs / 1000, 1, INT_MAX / 1000, warning) *
      1000;
  if (!warning.empty()) logWarn("CPAVRControl: " + warning);
  qDebug().noquote() << "GE Pause every " << m_pauseLimitMs << " msecs";
  m_processingDelay =
      IntSetting("PAVR_PROC_DELAY", std::getenv("PAVR_PROC_DELAY"), m_processingDelay, INT_MIN, INT_MAX, warning);
  if (!warning.empty()) logWarn("CPAVRControl: " + warning);
  m_gridEngineType = CLumarixConnector::getGEType();
  if (CGetToken* tokens = processTokens()) m_pDiskManager.reset(new CDiskManager<CPAVRControl>(*tokens));
  m_pPingInput->assembler().set_log([this](const std::string& text) { logWarn(text); });
  m_pGrid->setProcessName(m_name);
  m_pGrid->setTrace([this](const char* text) { TraceData("%s", text); });
}

CPAVRControl::~CPAVRControl() {
  if (m_pCommandSocket) m_pCommandSocket->stop();
  if (m_pTcpClient) m_pTcpClient->stop();
  std::shared_ptr<boost::asio::io_context> io = gIoContext;
  if (io) io->stop();
  const ACE_Time_Value wait(10);
  Stop(&wait);
  if (m_ioThread.joinable()) m_ioThread.join();
  // Their handlers ran on the I/O thread, which has ended.
  m_pStopSignals.reset();
  m_pDropReportTimer.reset();
  if (m_feedThread.joinable()) {
    if (m_feedRunning.load()) gDatagramQueue.push(&gStopItem);
    m_feedThread.join();
  }
  if (m_pMainObject != nullptr) {
    qDebug() << "Try lock 1";
    std::lock_guard<std::mutex> lock(gProcessingMutex);
    // TCP grid-engine mode: the process-wide socket (nothing in this system opens one).
    if (m_gridEngineType == 0) releaseGESocket();
    // Tails still on their way relay to the subscription sender: let them
    // finish before it goes.
    if (m_pMainObject->depthTail != nullptr) m_pMainObject->depthTail->waitForTasks();
    if (m_pMainObject->dataDistributor != nullptr) {
      // Uploads reach the gateway before the sign-off below.
      m_pMainObject->dataDistributor->waitPendingRequests(std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(shutdownWaitMs()));
      m_pMainObject->dataDistributor->waitForXyzTasks();
    }
    Q_EMIT m_pMainObject->stopDatagramSubscribe();
    delete m_pMainObject->datagramSubscribe;
    m_pMainObject->datagramSubscribe = nullptr;
    // The distributor stays in the chain and goes with the main object.
    if (m_pMainObject->dataDistributor != nullptr) Q_EMIT m_pMainObject->stopDataDistribution();
    delete m_pMainObject;
    m_pMainObject = nullptr;
    qDebug() << "Rel lock 1";
  }
  if (m_gridEngineType == 1 && m_bReadOnce) {
    gridserver_signoff(QString::fromLocal8Bit(m_surveyName));
    m_pGrid->waitPending(shutdownWaitMs());
  }
  TraceData("%s", "\n\tPAVR terminates.\n");
  Q_EMIT terminate();
  m_pPingServer.reset();
  m_pTcpClient.reset();
  m_pCommandSocket.reset();
  m_pWorkGuard.reset();
  if (gPavrControl == this) gPavrControl = nullptr;
}

QString CPAVRControl::surveyGroup() const { return QString::fromLocal8Bit(m_name.c_str()).mid(5); }

void CPAVRControl::SetRawFileName(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_currentRawFile = name;
}

std::string CPAVRControl::currentRawFile() const {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_currentRawFile;
}

bool CPAVRControl::sonarImageParams(CSonarImageParams& out) const {
  std::lock_guard<std::mutex> lock(gProcessingMutex);
  if (!m_pSonarImageParams) return false;
  out = *m_pSonarImageParams;
  return true;
}

QString CPAVRControl::mission() const {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_mission;
}

std::string CPAVRControl::BuildStatusTelegram(const std::string& text) const {
  return "$VTQEL,86," + m_name + "," + text + "," + "\n\r";
}

bool CPAVRControl::SendSignal(const char* bytes, std::size_t length, const std::string& address) {
  std::string host;
  std::uint16_t port = 0;
  if (bytes == nullptr || length == 0 || !SplitAddress(address, host, port)) return false;
  return vhall::udp_out::shared().send(host, port, bytes, length);
}

void CPAVRControl::sendToMainApp(const std::string& bytes) { SendSignal(bytes.data(), bytes.size(), m_mainAppAddress); }

int CPAVRControl::shutdownWaitMs() { return EnvIntSetting("PAVR_SHUTDOWN_WAIT_MS", 5000, 0, 600000); }

std::int64_t CPAVRControl::queuedBytes() const { return m_pTcpClient ? m_pTcpClient->outstanding() : 0; }

std::size_t CPAVRControl::queueHighWaterBytes() {
  return std::size_t(EnvIntSetting("PAVR_QUEUE_HIGH_WATER_KB", kDefaultQueueHighWaterKb, 0, 4 * 1024 * 1024)) * 1024;
}

QString CPAVRControl::companionProgram() {
  const char* path = std::getenv("PAVR_COMPANION_PROGRAM");
  return path != nullptr && *path != '\0' ? QString::fromLocal8Bit(path) : QString(kDefaultCompanion);
}

void CPAVRControl::setGatewayPort(std::uint16_t port) { m_pGrid->setGatewayPort(port); }

void CPAVRControl::logError(const std::string& text) { LOG4CPLUS_ERROR(m_logger, text); }
void CPAVRControl::logWarn(const std::string& text) { LOG4CPLUS_WARN(m_logger, text); }
void CPAVRControl::logDebug(const std::string& text) { LOG4CPLUS_DEBUG(m_logger, text); }
void CPAVRControl::logInfo(const std::string& text) { LOG4CPLUS_INFO(m_logger, text); }

void CPAVRControl::VuzoZERRetVal(int) { TraceJob("VuzoZERRetVal"); }

// ---------------------------------------------------------------------------
// Command socket

std::vector<boost::asio::ip::address> CPAVRControl::AllowedSenders() {
  const char* text = std::getenv("PAVR_ALLOWED_SENDERS");
  const std::string list = text != nullptr ? text : "127.0.0.1";
  std::vector<boost::asio::ip::address> out;
  for (std::string item : Tokens(list, ", \t")) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(item, ec);
    if (!ec)
      out.push_back(address);
    else
      LOG4CPLUS_WARN(log4cplus::Logger::getInstance("CPAVRControl"),
                     "CPAVRControl: PAVR_ALLOWED_SENDERS entry \"" << item << "\" is not an address; ignored");
  }
  return out;
}

bool CPAVRControl::ClassifyTelegram(const char* bytes, std::size_t length, int& id, std::string& error) {
  id = 0;
  error.clear();
  if (bytes == nullptr || length == 0) return true;
  if (length >= 6 && std::memcmp(bytes, "$VTQEL", 6) == 0) {
    // The second comma field, read as stoi reads it: blanks, a sign, digits.
    // The land-side relay filter reads it the same way.
    int number = 0;
    if (!vhall::read_telegram_number(bytes, length, number, error)) return false;
    const long long signal = 50000LL + number;
    if (signal > INT_MAX || signal < INT_MIN) {
      error = "telegram number out of range";
      return false;
    }
    id = int(signal);
    return true;
  }
  if (bytes[0] != '$') return true;
  if (length >= 6 && std::memcmp(bytes + 2, "TIDE", 4) == 0)
    id = SIG_TIDE;
  else if (length >= 6 && std::memcmp(bytes + 3, "APB", 3) == 0)
    id = NMEA_APB;
  else if (length >= 6 && std::memcmp(bytes + 3, "XTE", 3) == 0)
    id = NMEA_XTE;
  return true;
}

bool CPAVRControl::SenderAllowed(const std::vector<boost::asio::ip::address>& allowed,
                                 const boost::asio::ip::address& sender) {
  return std::find(allowed.begin(), allowed.end(), sender) != allowed.end();
}

void CPAVRControl::OnCommandDatagram(const char* bytes, std::size_t length,
                                     const boost::asio::ip::udp::endpoint& sender) {
  if (!SenderAllowed(m_allowedSenders, sender.address())) {
    reportDroppedSender(bytes, length, sender.address());
    return;
  }
  int id = 0;
  std::string error;
  if (!ClassifyTelegram(bytes, length, id, error)) {
    LOG4CPLUS_ERROR(m_logger, (error.empty() ? std::string("Unknown exception") : error));
    return;
  }
  FsmPayload payload;
  if (length > 0) {
    payload.reset(new char[length]);
    std::memcpy(payload.get(), bytes, length);
  }
  SignalPtr signal(new CQELSignal(id, this, std::move(payload), int(length)));
  Input(std::move(signal), true);
}

// A flood of such telegrams must not flood the log: the first of a period is
// logged with its bytes (escaped: they come from anyone), the others are
// counted and the count is logged at the end of each period in which there
// were some.
void CPAVRControl::reportDroppedSender(const char* bytes, std::size_t length,
                                       const boost::asio::ip::address& sender) {
  boost::system::error_code ec;
  m_lastDroppedSender = sender.to_string(ec);
  if (m_bDropPeriodOpen) {
    ++m_droppedHeld;
    return;
  }
  const std::size_t shown = std::min(length, kDroppedBytesShown);
  LOG4CPLUS_WARN(m_logger, "CPAVRControl::OnCommandDatagram(): telegram from "
                               << m_lastDroppedSender << " dropped: sender not allowed (" << shown << " of " << length
                               << " bytes shown: \"" << LogSafeText(bytes, length, shown) << "\")");
  m_bDropPeriodOpen = true;
  armDroppedSenderReport();
}

void CPAVRControl::armDroppedSenderReport() {
  if (!m_pDropReportTimer) {
    // Without a timer the next period begins at once.
    m_bDropPeriodOpen = false;
    return;
  }
  m_pDropReportTimer->expires_after(kDroppedSenderReportPeriod);
  m_pDropReportTimer->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    if (m_droppedHeld == 0) {
      m_bDropPeriodOpen = false;
      return;
    }
    LOG4CPLUS_WARN(m_logger, "CPAVRControl::OnCommandDatagram(): "
                                 << m_droppedHeld << " more telegrams dropped: sender not allowed (within "
                                 << kDroppedSenderReportPeriod.count() << " s, the last from " << m_lastDroppedSender
                                 << ")");
    m_droppedHeld = 0;
    armDroppedSenderReport();
  });
}

void CPAVRControl::NoteStopSignalBeforeStart(int signalNumber) { gStopSignalBeforeStart.store(signalNumber); }

void CPAVRControl::OnStopSignal(int signalNumber) {
  if (m_bStopSignalTaken) {
    LOG4CPLUS_INFO(m_logger, "CPAVRControl: " << SignalName(signalNumber)
                                              << " received while shutting down: the shutdown goes on");
    return;
  }
  m_bStopSignalTaken = true;
  LOG4CPLUS_INFO(m_logger, "CPAVRControl: " << SignalName(signalNumber) << " received: shutting down");
  // The same road as telegram 24: every state that takes it shuts down in order.
  Input(SignalPtr(new CQELSignal(SIG_SHUTDOWN_TELEGRAM, this, FsmPayload(), 0)), true);
}

void CPAVRControl::waitStopSignal() {
  m_pStopSignals->async_wait([this](const boost::system::error_code& ec, int number) {
    if (ec) return;
    OnStopSignal(number);
    waitStopSignal();
  });
}

bool CPAVRControl::FileNameOfTelegram(const std::string& text, std::string& fileName) {
  // strtok over the text: three tokens ended by ',', the fourth by CR or LF.
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    pos = text.find_first_not_of(',', pos);
    if (pos == std::string::npos) return false;
    pos = text.find(',', pos);
    if (pos == std::string::npos) return false;
    ++pos;
  }
  pos = text.find_first_not_of("\r\n", pos);
  if (pos == std::string::npos) return false;
  const std::size_t end = text.find_first_of("\r\n", pos);
  fileName = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
  return !fileName.empty();
}

bool CPAVRControl::IsSameFile(const char* telegram) const {
  if (telegram == nullptr) return false;
  std::string fileName;
  if (!FileNameOfTelegram(telegram, fileName)) return false;
  return NormalizeSeparators(fileName, false) == m_currentRawFile;
}

// ---------------------------------------------------------------------------
// Datagram road

void CPAVRControl::OnTcpDatagram(std::string* datagram) {
  std::unique_ptr<std::string> own(datagram);
  if (!own) return;
  if (++m_tcpDatagramCount % 100 == 0)
    LOG4CPLUS_DEBUG(m_logger, "Received " << m_tcpDatagramCount << " MRZ datagrams on TCP");
  if (own->size() < kMinQueuedDatagram) {
    LOG4CPLUS_WARN(m_logger, "Invalid datagram: " << own->size() << " bytes, shorter than header and length ("
                                                  << kMinQueuedDatagram << ")");
    m_pTcpClient->release(own->size());
    return;
  }
  if ((*own)[4] != '#') {
    LOG4CPLUS_WARN(m_logger, "Invalid datagram: # not found");
    m_pTcpClient->release(own->size());
    return;
  }
  std::unique_ptr<SFeedItem> item(new SFeedItem);
  item->receivedBytes = own->size();
  bool pingComplete = false;
  const char* whole = nullptr;
  std::size_t length = 0;
  try {
    if (m_pJoiner->join(own->data(), own->size(), whole, length)) {
      QByteArray joined = m_pJoiner->takeJoined();
      if (!joined.isEmpty()) {
        // The ping conversion reads the joined datagram before the feed gets
        // it; the feed then has it alone (the array is shared, not copied).
        // A "#MRZ" the reader refuses (its soundings cannot be read) goes no
        // further: neither to processing nor to the grid engine (its bytes
        // still count as taken). One whose seabed-image sample counts alone
        // run beyond it is read with the samples it holds and goes on.
        const Conversion conversion =
            std::memcmp(own->data() + 4, "#MRZ", 4) == 0 ? ConvertPing(joined) : Conversion::Incomplete;
        pingComplete = conversion == Conversion::Complete;
        if (conversion != Conversion::Refused) item->joined = std::move(joined);
      } else {
        // Not partitioned: the received string itself passes on (no copy).
        item->received = std::move(own);
      }
    }
  } catch (const std::exception& e) {
    // The datagram still counts as taken and its bytes are given back.
    LOG4CPLUS_ERROR(m_logger, "CPAVRControl::OnTcpDatagram(): Standard exception: " << e.what());
  }
  // A partition's string has been copied into the join: the next datagram
  // is read into it.
  if (own) m_pTcpClient->recycle(std::move(own));
  // From here on the item belongs to the processing feed thread. It goes
  // before the frame is written: the frame needs only the converted ping, and
  // the feed need not wait for it.
  gDatagramQueue.push(item.release());
  if (pingComplete) WritePingFrame();
}

void CPAVRControl::WritePingFrame() {
  try {
    if (m_pPingServer && m_bPingClients.load()) m_pPingServer->write(m_pFrameWriter->write_shared(*m_pPingRecord));
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(m_logger, e.what());
  }
}

CPAVRControl::Conversion CPAVRControl::ConvertPing(const QByteArray& datagram) {
  try {
    return m_pPingInput->process_joined(datagram.constData(), static_cast<std::size_t>(datagram.size()),
                                        *m_pPingRecord)
               ? Conversion::Complete
               : Conversion::Incomplete;
  } catch (const vhall::refused_datagram& e) {
    LOG4CPLUS_ERROR(m_logger, e.what());
    return Conversion::Refused;
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(m_logger, e.what());
  }
  return Conversion::Incomplete;
}

void CPAVRControl::OnProtobufClients(const std::vector<std::string>& clients) {
  m_bPingClients = !clients.empty();
  if (clients.empty()) {
    qDebug() << "No more connections to Protobuf";
    return;
  }
  QString text = "New subscribers for Protobuf data: ";
  for (const auto& c : clients) text += QString::fromStdString(c) + "  ";
  qDebug().noquote() << text;
}

namespace {

// Whether a queue item holds a datagram for the main object (else it is a
// partition that completed none: only its bytes are given back).
bool HoldsDatagram(const SFeedItem& item) {
  return !item.joined.isEmpty() || (item.received && item.received->size() <= std::size_t(INT_MAX));
}

const char* DatagramOf(const SFeedItem& item) {
  return !item.joined.isEmpty() ? item.joined.constData() : item.received->data();
}

int LengthOf(const SFeedItem& item) {
  return !item.joined.isEmpty() ? item.joined.size() : int(item.received->size());
}

bool HoldsPing(const SFeedItem& item) {
  return HoldsDatagram(item) && LengthOf(item) >= 8 && std::memcmp(DatagramOf(item) + 4, "#MRZ", 4) == 0;
}

bool HoldsFix(const SFeedItem& item) {
  return HoldsDatagram(item) && LengthOf(item) >= 8 && std::memcmp(DatagramOf(item) + 4, "#SPO", 4) == 0;
}

// Queue items the feed holds while it looks for the next pings: at most so many.
constexpr std::size_t kMaxHeldItems = 16;
// Pings announced ahead of the one in hand: the work started on them early
// evens out the moments when the feed or the thread ahead is held up.
constexpr int kPingsAhead = 2;
// With the position interpolation pings leave in pairs, when the fix after
// them comes: two pairs.
constexpr int kInterpolatedPingsAhead = 4;

// The i-th item held (i at most the number held), taken off the queue when
// it is the next one; null when the queue has none or kMaxHeldItems are held.
SFeedItem* HeldItem(std::deque<SFeedItem*>& held, std::size_t i) {
  if (i < held.size()) return held[i];
  if (held.size() >= kMaxHeldItems) return nullptr;
  SFeedItem* item = nullptr;
  if (!gDatagramQueue.try_pop(item) || item == nullptr) return nullptr;
  held.push_back(item);
  return item;
}

}  // namespace

SFeedItem* CPAVRControl::NextPing(std::deque<SFeedItem*>& held) {
  int announced = 0;
  for (std::size_t i = 0;; ++i) {
    SFeedItem* item = HeldItem(held, i);
    if (item == nullptr || item == &gStopItem) return nullptr;  // nothing after the stop is processed
    if (!HoldsPing(*item)) continue;
    if (!item->expected) return item;
    if (++announced >= kPingsAhead) return nullptr;
  }
}

// With the position interpolation: the next ping not yet announced, the
// ping after it, the last fix before it and the first fix after it, all
// taken off the queue (the fixes are processed before the ping leaves: the
// one after it releases it, with a position interpolated between the two).
SFeedItem* CPAVRControl::NextRelease(std::deque<SFeedItem*>& held, SFeedItem*& following, SFeedItem*& fixBefore,
                                     SFeedItem*& fixAfter) {
  following = nullptr;
  fixAfter = nullptr;
  SFeedItem* ping = nullptr;
  for (std::size_t i = 0;; ++i) {
    SFeedItem* item = HeldItem(held, i);
    if (item == nullptr || item == &gStopItem) return nullptr;  // nothing after the stop is processed
    if (HoldsPing(*item)) {
      if (ping == nullptr) {
        if (!item->expected) ping = item;
      } else if (following == nullptr) {
        following = item;
      }
    } else if (HoldsFix(*item)) {
      if (ping == nullptr) {
        fixBefore = item;
      } else {
        fixAfter = item;
        return ping;
      }
    }
  }
}

void CPAVRControl::ProcessingFeedThread() {
  ::pthread_setname_np(::pthread_self(), "PAVR feed");
  // The main object reads whole datagrams: partitions come joined. While the
  // feed is behind, it takes the queue's items up to the next ping off with
  // the one in hand and tells the main object of that ping, which starts on
  // it early; the items are then processed in their order as ever.
  std::deque<SFeedItem*> held;
  for (;;) {
    SFeedItem* item = nullptr;
    if (!held.empty()) {
      item = held.front();
      held.pop_front();
    } else {
      gDatagramQueue.pop(item);
    }
    if (item == &gStopItem) break;
    std::unique_ptr<SFeedItem> own(item);
    if (!own) continue;
    const std::size_t size = own->receivedBytes;
    if (m_bFeedDiscard.load()) {
      // The shutdown could not wait for it: the file has been ended.
      ++m_datagramsDiscarded;
      if (m_pTcpClient) m_pTcpClient->release(size);
      continue;
    }
    ++m_datagramsProcessed;
    // The helpers that can take work off this thread are worth waking while
    // more than the ping in hand waits.
    if (m_pTcpClient) feedload::noteWaiting(m_pTcpClient->outstanding());
    if (HoldsDatagram(*own)) {
      std::lock_guard<std::mutex> lock(gProcessingMutex);
      // While behind, the pings to come are announced: the next in the queue,
      // or, with the position interpolation, the next one with the fix that
      // will release it.
      SFeedItem* next = nullptr;
      SFeedItem* following = nullptr;
      SFeedItem* fixBefore = HoldsFix(*own) ? own.get() : nullptr;  // processed next
      SFeedItem* fixAfter = nullptr;
      if (m_pMainObject != nullptr && feedload::behind()) {
        if (!m_pMainObject->interpolatesPositions())
          next = NextPing(held);
        else if (m_pMainObject->pingsAhead() < kInterpolatedPingsAhead)
          next = NextRelease(held, following, fixBefore, fixAfter);
      }
      try {
        if (m_pMainObject != nullptr && next != nullptr) {
          next->expected = true;
          if (fixAfter == nullptr) {
            m_pMainObject->expectNext(DatagramOf(*next), LengthOf(*next));
          } else {
            CPingInterpolation::ComingFix coming[2];
            std::size_t n = 0;
            for (const SFeedItem* f : {fixBefore, fixAfter})
              if (f != nullptr) coming[n++] = {DatagramOf(*f), LengthOf(*f)};
            m_pMainObject->expectRelease(DatagramOf(*next), LengthOf(*next),
                                         following != nullptr ? DatagramOf(*following) : nullptr,
                                         following != nullptr ? LengthOf(*following) : 0, coming, n);
          }
        }
        if (m_pMainObject != nullptr) {
          // A joined datagram goes on in the array it was joined in: the
          // modules that keep or send it share that array.
          if (!own->joined.isEmpty()) {
            m_pMainObject->handleDatagram(own->joined);
          } else {
            m_pMainObject->handleDatagram(own->received->data(), int(own->received->size()));
          }
        }
      } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "CPAVRControl::ProcessingFeedThread(): Standard exception: " << e.what());
      }
    }
    own.reset();
    // Its bytes are free again: the datagram client reads on below the low-water mark.
    if (m_pTcpClient) m_pTcpClient->release(size);
  }
  LOG4CPLUS_INFO(m_logger, "CPAVRControl::ProcessingFeedThread(): processing feed ended after "
                               << m_datagramsProcessed.load() << " datagrams");
  if (const CProjectionAhead* ahead = m_pMainObject != nullptr ? m_pMainObject->projectionAhead() : nullptr)
    LOG4CPLUS_INFO(m_logger, "CPAVRControl::ProcessingFeedThread(): positions projected ahead for "
                                 << ahead->taken() << " pings (geoid searched ahead for "
                                 << m_pMainObject->geoidSearchedAhead() << ", in parts for "
                                 << m_pMainObject->geoidPartsBeside() << " parts of which "
                                 << m_pMainObject->geoidPartsRedone() << " made again), in vain for "
                                 << ahead->missed());
  if (m_datagramsDiscarded.load() > 0)
    LOG4CPLUS_WARN(m_logger, "CPAVRControl::ProcessingFeedThread(): "
                                 << m_datagramsDiscarded.load() << " datagrams left unprocessed at shutdown");
  std::lock_guard<std::mutex> lock(m_feedMutex);
  m_feedRunning = false;
  m_feedEnded.notify_all();
}

void CPAVRControl::IoContextThread() {
  ::pthread_setname_np(::pthread_self(), "PAVR io");
  std::shared_ptr<boost::asio::io_context> io = gIoContext;
  for (;;) {
    try {
      io->run();
      break;
    } catch (const std::exception& e) {
      LOG4CPLUS_ERROR(m_logger, "CPAVRControl::IoContextThread(): Standard exception: " << e.what());
    }
  }
  TraceData("%s", "\n\tWarn: Thread for IO context for server connections terminated");
}

// ---------------------------------------------------------------------------
// Jobs

void CPAVRControl::InitJob() {
  TraceJob("\nInitJob START (%s)", m_name.c_str());
  // A read without a row leaves model 0: no sounder has it.
  m_bSounderIdentity = gDb != nullptr && gDb->GetSounderIdentity(m_sounderIdentity, m_name.c_str()) == 0 &&
                       m_sounderIdentity.soundertype != 0;
  gIoContext = std::make_shared<boost::asio::io_context>();
  m_pWorkGuard.reset(new WorkGuard(boost::asio::make_work_guard(*gIoContext)));
  m_pDropReportTimer.reset(new boost::asio::steady_timer(*gIoContext));
  // SIGTERM and SIGINT end the process as telegram 24 does. The handler
  // stays in place until the process ends, so a second signal during the
  // shutdown cannot cut it short.
  m_pStopSignals.reset(new boost::asio::signal_set(*gIoContext));
  try {
    m_pStopSignals->add(SIGTERM);
    m_pStopSignals->add(SIGINT);
    waitStopSignal();
  } catch (const std::exception& e) {
    LOG4CPLUS_ERROR(m_logger, "CPAVRControl::InitJob(): ERROR: SIGTERM and SIGINT cannot be taken: " << e.what());
  }

  if (!m_bSounderIdentity) {
    // Ports taken from a missing identity would be another sounder's: open none.
    LOG4CPLUS_ERROR(m_logger, "CPAVRControl::InitJob(): ERROR: no sounder identity for process "
                                  << m_name << " in the survey database: no command socket, no datagram source");
    TraceData("%s", "\n\tERROR: Couldn't read default input sockets (CCU/BRQ)");
  } else {
    logDebug("Open command socket...");
    m_pCommandSocket.reset(new vhall::udp_receiver_handle(*gIoContext));
    m_pCommandSocket->set_log_callback([this](const std::string& text) {
      TraceData("%s", text.c_str());
      logDebug(text);
    });
    const int type = int(m_sounderIdentity.soundertype);
    const int serial = int(m_sounderIdentity.serialnumber);
    m_commandPort = vhall::port_for_model(type, serial, vhall::kPortKindCommand);
    if (m_commandPort != 0) {
      m_pCommandSocket->set_datagram_callback(
          [this](const vhall::udp_datagram& bytes, std::size_t count, const boost::asio::ip::udp::endpoint& sender) {
            OnCommandDatagram(bytes.data(), std::min(count, bytes.size()), sender);
          });
      try {
        m_pCommandSocket->start(m_commandPort);
      } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, "CPAVRControl::InitJob(): ERROR: command socket on port "
                                      << m_commandPort << " cannot be opened: " << e.what());
        m_pCommandSocket.reset();
      }
    } else {
      TraceData("%s", "\n\tERROR: Couldn't read default input sockets (CCU/BRQ)");
      m_pCommandSocket.reset();
    }
    const std::uint16_t base = vhall::port_for_model(type, serial, vhall::kPortKindMainAppBase);
    if (base != 0) {
      const int tail = gTokens != nullptr ? gTokens->getTokValueInt("TAIL_ID") : 0;
      m_mainAppPort = static_cast<std::uint16_t>(base + tail * 100);
      qDebug() << "MainAppPort is " << m_mainAppPort;
    }
    m_datagramSource =
        "127.0.0.1:" + std::to_string(vhall::port_for_model(type, serial, vhall::kPortKindDatagramSource));
  }
  if (gMessageLog != nullptr) gMessageLog->SetNotifyAddress("127.0.0.1:4002");
  InputInternal(SIG_READ_DB);
  if (const int early = gStopSignalBeforeStart.exchange(0)) OnStopSignal(early);
  m_ioThread = std::thread([this] { IoContextThread(); });
  TraceJob("\nInitJob END (%d)", 1);
}

// The framework's Save, as a job of this class: a pointer to a member of the
// machine base would be called through the wrong base address here (QObject
// comes first).
void CPAVRControl::JobSave(SignalPtr& pSignal) { Save(pSignal); }

void CPAVRControl::JobDisregardSig(SignalPtr& pSignal) {
  TraceJob("JobDisregardSig");
  if (pSignal) pSignal->FreeData();
}

void CPAVRControl::JobReadDBError(SignalPtr& pSignal) {
  TraceJob("JobReadDBError\n");
  InputInternal(SIG_SHUTDOWN_TELEGRAM);
  if (pSignal) pSignal->FreeData();
}

void CPAVRControl::syncGridEngineState() {
  m_pGrid->setGatewayHost(m_gatewayHost);
  m_pGrid->setSurveyName(m_surveyName);
  m_pGrid->setCurrentRawFile(m_currentRawFile);
  m_pGrid->setProcessParameters(m_processParameters);
  m_pGrid->setMainAppAddress(m_mainAppAddress);
}

void CPAVRControl::gridserver_signup(QString mission) {
  syncGridEngineState();
  const QString target = mission.isEmpty() ? QString::fromLocal8Bit(m_surveyName) : mission;
  // Only a sign-up that the gateway answered counts: a failed one is tried again.
  if (m_pGrid->gridserver_signup(mission)) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_mission = target;
  }
}

void CPAVRControl::gridserver_signoff(QString mission) {
  syncGridEngineState();
  m_pGrid->gridserver_signoff(mission);
}

void CPAVRControl::gridserver_set_log_status(bool on) {
  syncGridEngineState();
  m_pGrid->gridserver_set_log_status(on);
}

void CPAVRControl::gridserver_writecoverage(bool on) {
  syncGridEngineState();
  m_pGrid->gridserver_writecoverage(on);
}

void CPAVRControl::gridserver_writeshiptrack(bool on) {
  syncGridEngineState();
  m_pGrid->gridserver_writeshiptrack(on);
}

void CPAVRControl::JobDataFileRecvd(SignalPtr& pSignal) {
  TraceJob("JobDataFileRecvd\n");
  const std::string text = PayloadCString(pSignal);
  std::string fileName;
  if (IsSameFile(text.c_str())) {
    TraceJob("JobDataFileRecvd - Same file as current\n");
  } else if (!FileNameOfTelegram(text, fileName)) {
    LOG4CPLUS_WARN(m_logger, "CPAVRControl::JobDataFileRecvd(): telegram without a file name ignored");
    InputInternal(DATA_PROCESSED);
  } else {
    m_processingMode = 1;
    SetRawFileName(NormalizeSeparators(fileName, false));
    if (m_gridEngineType == 1) gridserver_set_log_status(true);
    {
      std::lock_guard<std::mutex> lock(gProcessingMutex);
      if (m_pMainObject != nullptr) m_pMainObject->fileFinished();
      StartTimer(PAVR_SEND_TRACK_TRIG, 500);
      // The feed thread reads both: they change under the lock.
      if (m_pMainObject != nullptr) {
        m_pMainObject->rawFileActive = true;
        m_pMainObject->fileStarted(fileName.c_str());
      }
    }
    InputInternal(DATA_PROCESSED);
  }
  if (pSignal) pSignal->FreeData();
}

void CPAVRControl::Job9999FileRecvd(SignalPtr& pSignal) {
  TraceJob("Job9999FileRecvd\n");
  const std::string text = PayloadCString(pSignal);
  std::string fileName;
  if (IsSameFile(text.c_str()) && !m_bFirst9999) {
    TraceJob("Job9999FileRecvd Same file as current\n");
  } else if (!FileNameOfTelegram(text, fileName)) {
    LOG4CPLUS_WARN(m_logger, "CPAVRControl::Job9999FileRecvd(): telegram without a file name ignored");
    InputInternal(DATA_PROCESSED);
  } else {
    m_bFirst9999 = false;
    if (m_processingMode != 0) {
      SignalPtr none;
      JobStopProcessing(none);
    }
    {
      std::lock_guard<std::mutex> lock(gProcessingMutex);
      if (m_pMainObject != nullptr) m_pMainObject->rawFileActive = false;
    }
    SetRawFileName(NormalizeSeparators(fileName, false));
    m_processingMode = 2;
    if (m_gridEngineType == 1) gridserver_set_log_status(false);
    InputInternal(DATA_PROCESSED);
  }
  if (pSignal) pSignal->FreeData();
}

void CPAVRControl::JobStopProcessing(SignalPtr& pSignal) {
  TraceJob("JobStopProcessing\n");
  {
    std::lock_guard<std::mutex> lock(gProcessingMutex);
    if (m_pMainObject != nullptr) m_pMainObject->fileFinished();
  }
  // The trigger makes the survey system read the file's ship track: it goes
  // once the file end's writes are done (or have failed and said so).
  waitFileEnd();
  sendToMainApp(std::string(kTrackTrigTelegram, sizeof kTrackTrigTelegram - 1));
  if (std::getenv("GENOTRACK") != nullptr) {
    StartTimer(PAVR_SEND_TRACK_TRIG, 500);
  } else if (m_processingMode == 1) {
    gridserver_writecoverage(true);
    gridserver_writeshiptrack(true);
  } else if (m_processingMode == 2) {
    gridserver_writeshiptrack(false);
    gridserver_writecoverage(false);
  }
  m_processingMode = 0;
  TraceData("%s", "\n\tProcessing stopped!");
  if (pSignal) pSignal->FreeData();
}

void CPAVRControl::JobSendTrackTrig(SignalPtr& pSignal) {
  TraceJob("JobSendTrackTrig");
  // After a new raw file the last one's ship track may still be on its way.
  waitFileEnd();
  sendToMainApp(std::string(kTrackTrigTelegram, sizeof kTrackTrigTelegram - 1));
  if (pSignal) pSignal->FreeData();
}

void CPAVRControl::waitFileEnd() {
  if (m_pMainObject != nullptr && m_pMainObject->depthTail != nullptr) m_pMainObject->depthTail->waitForTasks();
}

// No datagram is taken once this returns: the client is stopped, and a
// callback that was already under way on the I/O thread has pushed its
// datagram (the barrier below runs after it).
void CPAVRControl::stopTakingDatagrams(std::chrono::steady_clock::time_point deadline) {
  if (!m_pTcpClient) return;
  m_pTcpClient->stop();
  if (!ioBarrier(deadline))
    LOG4CPLUS_WARN(m_logger, "CPAVRControl::JobShutdown(): the I/O thread did not answer within "
                                 << shutdownWaitMs() << " ms");
}

bool CPAVRControl::ioBarrier(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<boost::asio::io_context> io = gIoContext;
  if (!io || !m_ioThread.joinable() || io->stopped()) return true;
  auto passed = std::make_shared<std::promise<void>>();
  std::future<void> done = passed->get_future();
  boost::asio::post(*io, [passed] { passed->set_value(); });
  return done.wait_for(Left(deadline)) == std::future_status::ready;
}

// Everything queued is processed before the file ends; what the wait cannot
// take is dropped (and counted) rather than processed into a file already
// ended.
void CPAVRControl::drainFeed(std::chrono::steady_clock::time_point deadline) {
  // Only for a feed that runs: the queue is the process's, and a stop item
  // left in it would end the next feed.
  if (!m_feedRunning.load()) return;
  gDatagramQueue.push(&gStopItem);
  std::unique_lock<std::mutex> lock(m_feedMutex);
  if (m_feedEnded.wait_until(lock, deadline, [this] { return !m_feedRunning.load(); })) return;
  m_bFeedDiscard = true;
  LOG4CPLUS_WARN(m_logger, "CPAVRControl::JobShutdown(): the processing feed did not drain within "
                               << shutdownWaitMs() << " ms; the rest of the queue is dropped");
  // Dropping is quick; the feed is then at its stop item.
  m_feedEnded.wait_for(lock, std::chrono::milliseconds(shutdownWaitMs()), [this] { return !m_feedRunning.load(); });
}

// One order for telegram 24, SIGTERM and SIGINT: stop taking datagrams,
// drain the feed, end the file (ship track and index written, then the
// track trigger, coverage and ship-track requests), let the depth-data
// uploads and the other requests reach the gateway, give up what has not,
// sign off, wait for the sign-off, end. Each wait lasts at most
// PAVR_SHUTDOWN_WAIT_MS.
void CPAVRControl::JobShutdown(SignalPtr& pSignal) {
  TraceJob("JobShutdown");
  pSignal.reset();
  const auto wait = std::chrono::milliseconds(shutdownWaitMs());
  const auto now = [] { return std::chrono::steady_clock::now(); };

  stopTakingDatagrams(now() + wait);
  drainFeed(now() + wait);
  // No later fix comes for the pings that wait for one: they go on with the
  // positions they came with, into the file still open.
  if (m_pMainObject != nullptr && !m_bFeedDiscard.load()) {
    std::lock_guard<std::mutex> lock(gProcessingMutex);
    const std::size_t passed = m_pMainObject->passOnWaitingPings();
    if (passed > 0)
      LOG4CPLUS_INFO(m_logger, "CPAVRControl::JobShutdown(): " << passed
                                   << " pings without a later position fix passed on with the positions they came with");
  }
  // The side scan's thread sends the lines of the last pings.
  if (m_pMainObject != nullptr && m_pMainObject->sideScan != nullptr && !m_pMainObject->sideScan->flushLines(wait))
    LOG4CPLUS_WARN(m_logger, "CPAVRControl::JobShutdown(): side-scan lines still unsent after " << shutdownWaitMs()
                                                                                               << " ms");

  SignalPtr none;
  JobStopProcessing(none);
  // The status lines of the last pings and of the file end (the process
  // ends without destructors).
  if (m_pMainObject != nullptr && !m_pMainObject->flushStatusLines(wait))
    LOG4CPLUS_WARN(m_logger, "CPAVRControl::JobShutdown(): status lines still unsent after " << shutdownWaitMs()
                                                                                            << " ms");

  // Every depth-data upload and the file end's requests reach the gateway
  // before the mission is signed off.
  const auto beforeSignoff = now() + wait;
  CDataDistributor* distributor = m_pMainObject != nullptr ? m_pMainObject->dataDistributor : nullptr;
  if (distributor != nullptr && !distributor->waitPendingRequests(beforeSignoff))
    LOG4CPLUS_WARN(m_logger, "CPAVRControl::JobShutdown(): depth-data uploads still pending after "
                                 << shutdownWaitMs() << " ms; signing off");
  if (!m_pGrid->waitPending(int(Left(beforeSignoff).count())))
    LOG4CPLUS_WARN(m_logger, "CPAVRControl::JobShutdown(): grid-engine requests still pending after "
                                 << shutdownWaitMs() << " ms; signing off");
  // Nothing is sent after the sign-off: what has not reached the gateway by
  // now is given up (a feed still running cannot queue another upload).
  if (distributor != nullptr) distributor->stopUploads();
  if (const int n = m_pGrid->giveUpPending())
    LOG4CPLUS_WARN(m_logger,
                   "CPAVRControl::JobShutdown(): " << n << " grid-engine request(s) given up before the sign-off");
  if (m_gridEngineType == 1) gridserver_signoff(QString::fromLocal8Bit(m_surveyName));
  if (!m_pGrid->waitPending(int(wait.count())))
    LOG4CPLUS_WARN(m_logger, "CPAVRControl::JobShutdown(): grid-engine requests still pending at shutdown");
  // Uploads a feed still running tried since: counted too.
  if (distributor != nullptr) distributor->stopUploads();

  if (m_pChildProcess != nullptr) m_pChildProcess->terminate();
  // The frame clients see the stream end; the sockets close on the I/O
  // thread, before it stops. The signal set stays: a later SIGTERM finds it
  // and changes nothing.
  if (m_pPingServer) m_pPingServer->close();
  if (m_pCommandSocket) m_pCommandSocket->stop();
  ioBarrier(now() + std::chrono::seconds(1));
  if (gIoContext) gIoContext->stop();
  m_pWorkGuard.reset();
  LOG4CPLUS_INFO(m_logger, "CPAVRControl::JobShutdown(): PAVR shuts down");
  Q_EMIT terminate();
}

void CPAVRControl::JobTideUpdate(SignalPtr& pSignal) {
  TraceJob("JobTideUpdate");
  if (pSignal && pSignal->pData) {
    const std::string logPath = platform::mapWindowsPath(m_workFolder + "\\realtimetide.tide");
    // The feed thread reads the real-time tide of every ping.
    std::lock_guard<std::mutex> lock(gProcessingMutex);
    parseTideSentence(PayloadText(pSignal), m_workFolder.empty() ? nullptr : logPath.c_str());
  }
  if (pSignal) pSignal->FreeData();
}

void CPAVRControl::JobUpdateNMEA(SignalPtr& pSignal) {
  TraceJob("JobUpdateNMEA");
  StopTimer(PAVR_NMEA_INPUT_LOST);
  StartTimer(PAVR_NMEA_INPUT_LOST, 20000);
  // A due re-read of the corridor tokens happens here, outside the lock; the
  // evaluation under the lock only takes the values over.
  if (m_pMainObject != nullptr) m_pMainObject->prefetchCorridorSettings();
  {
    std::lock_guard<std::mutex> lock(gProcessingMutex);
    if (m_pMainObject != nullptr && pSignal && pSignal->pData)
      m_pMainObject->updateNmea(pSignal->pData.get(), pSignal->iLen);
  }
  if (pSignal) pSignal->FreeData();
}

void CPAVRControl::JobResetNMEA(SignalPtr& pSignal) {
  TraceJob("JobResetNMEA");
  LOG4CPLUS_DEBUG(m_corridorLogger, "NMEA input not received within set time: " << 20 << " sec.");
  {
    std::lock_guard<std::mutex> lock(gProcessingMutex);
    if (m_pMainObject != nullptr) m_pMainObject->resetCorridor();
  }
  if (pSignal) pSignal->FreeData();
}

bool CPAVRControl::SonarImageParamsOfTelegram(const std::string& text, CSonarImageParams& params) {
  const std::vector<std::string> fields = Tokens(text, ",");
  // Skip "$VTQEL" and the telegram number; nine values follow.
  if (fields.size() < 11) return false;
  int v[9];
  for (int i = 0; i < 9; ++i) v[i] = std::atoi(fields[std::size_t(i) + 2].c_str());
  params.value1 = v[0];
  params.imageEnabled = v[1] != 0;
  params.numCells = v[2];
  params.portLimit = v[3];
  params.starboardLimit = v[4];
  params.value5 = static_cast<int8_t>(v[5]);
  params.value6 = static_cast<int8_t>(v[6]);
  params.value7 = static_cast<int8_t>(v[7]);
  params.flag8 = v[8] != 0;
  return true;
}

bool CPAVRControl::SeabedImageProcessingOfTelegram(const std::string& text, bool& on) {
  if (text.empty()) return false;
  const std::size_t colon = text.find(':');
  const std::size_t start = colon == std::string::npos ? 0 : colon + 1;
  const std::size_t end = text.find("\n\r", start);
  if (end == std::string::npos) return false;
  on = text.compare(start, end - start, "ON") == 0;
  return true;
}

void CPAVRControl::JobSonarImageParams(SignalPtr& pSignal) {
  std::unique_ptr<CSonarImageParams> params(new CSonarImageParams());
  if (SonarImageParamsOfTelegram(PayloadCString(pSignal), *params)) {
    std::lock_guard<std::mutex> lock(gProcessingMutex);
    if (m_pMainObject != nullptr) {
      if (m_pMainObject->sideScan != nullptr) m_pMainObject->sideScan->setSonarImageParams(*params);
      m_pSonarImageParams = std::move(params);
    }
  }
  if (pSignal) pSignal->FreeData();
}

void CPAVRControl::JobSeabedImageProcUpd(SignalPtr& pSignal) {
  TraceJob("JobSeabedImageProcUpd");
  if (m_pMainObject != nullptr) {
    std::lock_guard<std::mutex> lock(gProcessingMutex);
    bool on = false;
    if (SeabedImageProcessingOfTelegram(PayloadCString(pSignal), on)) {
      m_bSeabedImageProc = on;
      if (m_pMainObject->sideScan != nullptr) m_pMainObject->sideScan->seabedImageProcessing = on;
    }
  }
  if (pSignal) pSignal->FreeData();
}

void CPAVRControl::JobUpdateSubscription(SignalPtr& pSignal) {
  TraceJob("JobUpdateSubscription");
  {
    std::lock_guard<std::mutex> lock(gProcessingMutex);
    if (m_pMainObject != nullptr && m_pMainObject->datagramSubscribe != nullptr)
      m_pMainObject->datagramSubscribe->fnReadSubscription(m_pMainObject->datagramSubscribe->sounderType,
                                                           m_pMainObject->datagramSubscribe->sounderSerial);
  }
  if (pSignal) pSignal->FreeData();
}

void CPAVRControl::JobProcessFile(SignalPtr& pSignal) {
  TraceJob("JobProcessFile\n");
  if (m_processingMode != 0) {
    if (m_bNewFile) {
      TraceData("%s", "\n\tNew file. Looking for data to send...");
      m_bNewFile = false;
    } else {
      TraceData("%s", "\n\tLoop timeout - Looking for data to send...");
    }
    if (m_pMainObject != nullptr) {
      int result = 0;
      do {
        std::lock_guard<std::mutex> lock(gProcessingMutex);
        result = m_pMainObject->processFile();
      } while (result > 0);
      if (result == -8 || result == -7) {
        if (gMessageLog != nullptr) gMessageLog->LogMessageNumber(586);
        StopTimer(PROCESS_FILE);
      }
    }
    // The pause clock is never started: its elapsed time is 0.
    if (0 >= m_pauseLimitMs && m_processingMode == 1) m_bPause = true;
  } else {
    TraceData("%s", "\n\tProcessing aborted!");
  }
  if (pSignal) pSignal->FreeData();
  InputInternal(m_bPause ? PAVR_PAUSE_PROSESSING : DATA_PROCESSED);
}
