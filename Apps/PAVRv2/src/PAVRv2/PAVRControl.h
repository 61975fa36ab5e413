#pragma once
// The application control object: the state machine that follows the survey
// system's telegrams (read the database, wait for a start, a new raw-data
// file, stop, shut down), the command socket and its classifier, the road of
// every received datagram (queue for the processing feed thread, ping
// conversion and ping frames for local clients) and the set-up of the
// processing objects.
//
//   CPAVRControl::setProcessObjects(&gSurveyDb, &gTokenStore, &gMessages);
//   gPavrControl = new CPAVRControl(name, 0, false, false, false, false, Idle, trace, mask);
//   QObject::connect(gPavrControl, &CPAVRControl::terminate, window, &PAVRv2::terminatePAVR);
//   gPavrControl->Start(0);   // InitJob here, then the machine's threads
//
// Threads: the constructor and InitJob run on the starting thread; every other
// job on the machine's dispatcher thread; the socket callbacks on the I/O
// thread (IoContextThread); the processing main object is fed by the
// processing feed thread under gProcessingMutex.

// oneTBB before any Qt header.
#include <tbb/concurrent_queue.h>

#include "Fsm/ApplFsm.h"
#include "Fsm/FsmSignal.h"
#include "SurveyDb/DBoperations.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <log4cplus/logger.h>

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CDatagramJoiner;
class CGetToken;
class CDiskManagerBase;
class CGridEngineClient;
class CMessages;
class CPAVR_Main;
class CProjection;
class CSonarImageParams;
class LogTrace;
class QProcess;

namespace vhall {
class udp_receiver_handle;
}
namespace vhall2protobuf {
class vhall_input_buffer;
class ping_frame_writer;
struct ping_record;
}  // namespace vhall2protobuf
namespace wexa::pusocktcp {
class tcp_client_handle;
class tcp_server;
}  // namespace wexa::pusocktcp

// One received datagram for the processing feed thread. Partitions are
// joined as they are received: a partition that completes a datagram brings
// the joined datagram, one that does not (or that the joiner refused) brings
// nothing to process, and any other datagram comes as received. Each counts
// as one datagram taken and gives back its received bytes when done.
struct SFeedItem {
  std::unique_ptr<std::string> received;  // a datagram that is not partitioned
  QByteArray joined;                      // the datagram this partition completed
  std::size_t receivedBytes = 0;
  bool expected = false;  // announced to the main object as the next ping
};

// Queue for the processing feed thread: heap items whose ownership passes
// with the push. gStopItem (by its address, never by its content) ends the
// feed thread.
extern tbb::concurrent_bounded_queue<SFeedItem*> gDatagramQueue;
extern SFeedItem gStopItem;
// Held around every call into the processing objects.
extern std::mutex gProcessingMutex;
// The shared I/O context of the sockets (made by InitJob).
extern std::shared_ptr<boost::asio::io_context> gIoContext;

enum EPAVRControlStates {
  Idle = 1,
  DBRead = 2,
  WaitStart = 3,
  DataFileRecvd = 4,
  NineFileRecvd = 5,  // "9999FileRecvd"
  ProcessFile = 6,
  Shutdown = 7
};

// The control object's own signal ids (50000 + n for telegram n).
enum EPAVRControlSignals {
  SIG_VTQEL_BASE = 50000,
  SIG_DATA_FILE = 50001,
  SIG_READ_DB = 50006,
  SIG_STOP_PROCESSING = 50007,
  SIG_SHUTDOWN_TELEGRAM = 50024,
  SIG_9999_FILE = 50025,
  SIG_SONAR_IMAGE = 50027,
  SIG_SEABED_IMAGE = 50356,
  SIG_UPDATE_SUBSCRIPTION = 50471,
  DB_READ_SUCCESS = 53001,
  DB_READ_ERROR = 53002,
  WAIT_START = 53004,
  PROCESS_FILE = 53005,
  DATA_PROCESSED = 53006,
  PAVR_PAUSE_PROSESSING = 53009,
  PAVR_NMEA_INPUT_LOST = 53012,
  PAVR_SEND_TRACK_TRIG = 53013,
  NMEA_APB = 58011,
  NMEA_XTE = 58012,
  SIG_TIDE = 59100
};

class CPAVRControl : public QObject, public CApplFsm<CPAVRControl, CQELSignal> {
  Q_OBJECT

 public:
  using SignalPtr = std::unique_ptr<CQELSignal>;

  // The process-wide survey-database object, token store and message
  // logger that the control object works with (the main-window unit owns
  // them). Set before the first construction.
  static void setProcessObjects(CDBoperations* db, CGetToken* tokens, CMessages* messages);
  static CDBoperations* processDb();
  static CGetToken* processTokens();
  static CMessages* processMessages();

  CPAVRControl(const char* name, int replayDelay, bool vuzoZerSocket, bool realtimeTracks, bool nmeaGps,
               bool nmeaDpt, EPAVRControlStates initial, LogTrace* trace, std::uint8_t traceMask);
  ~CPAVRControl() override;

  // ---- telegram classification (command socket) ----
  // The signal id of one UDP line: 50000 + n for "$VTQEL,n", 59100 for a
  // tide line, 58011/58012 for APB/XTE, 0 for anything else. False (and the
  // reason in error) when a "$VTQEL" number cannot be read or the id does
  // not fit an int: the line is then dropped.
  static bool ClassifyTelegram(const char* bytes, std::size_t length, int& id, std::string& error);
  // Addresses of PAVR_ALLOWED_SENDERS (comma-separated; default 127.0.0.1).
  static std::vector<boost::asio::ip::address> AllowedSenders();
  // Whether the sender is one of the allowed addresses.
  static bool SenderAllowed(const std::vector<boost::asio::ip::address>& allowed,
                            const boost::asio::ip::address& sender);
  // The file name of a file telegram: the fourth token (the first three end
  // at a comma, the fourth at CR or LF; empty fields skipped). False when the
  // telegram has fewer than four tokens.
  static bool FileNameOfTelegram(const std::string& text, std::string& fileName);
  // The values of a sonar-image telegram (27; its text up to the first NUL,
  // as the job takes it): the nine comma fields after "$VTQEL" and the number (empty fields skipped),
  // each read as atoi reads it. False, and params unchanged, when fewer than
  // nine follow.
  static bool SonarImageParamsOfTelegram(const std::string& text, CSonarImageParams& params);
  // The seabed-image-processing flag of telegram 356 (its text up to the
  // first NUL): the value after the first ':' (from the start without one) up
  // to the first LF CR; the flag is whether that value is "ON". False when
  // there is no LF CR after the value's start.
  static bool SeabedImageProcessingOfTelegram(const std::string& text, bool& on);
  // "$VTQEL,86," + name + "," + text + "," LF CR.
  std::string BuildStatusTelegram(const std::string& text) const;

  // ---- callbacks ----
  void OnCommandDatagram(const char* bytes, std::size_t length, const boost::asio::ip::udp::endpoint& sender);
  void OnTcpDatagram(std::string* datagram);
  // The ping conversion of one joined "#MRZ": Complete when it completed a
  // ping (then in m_pPingRecord). A datagram the reader refuses is logged
  // (ERROR) and Refused: it goes to no output. Other errors are logged and
  // end only this datagram's conversion.
  enum class Conversion { Complete, Incomplete, Refused };
  Conversion ConvertPing(const QByteArray& datagram);
  // The completed ping's frame to the clients of the ping-frame server.
  void WritePingFrame();
  void OnProtobufClients(const std::vector<std::string>& clients);
  // SIGTERM or SIGINT (I/O thread): the first one queues the ordered
  // shutdown of telegram 24, a later one is only logged.
  void OnStopSignal(int signalNumber);
  // Async-signal-safe: a stop signal that came before the control object
  // could take it (the process entry's own handler). InitJob acts on it.
  static void NoteStopSignalBeforeStart(int signalNumber);

  // ---- jobs ----
  void InitJob() override;
  void JobDisregardSig(SignalPtr& pSignal);
  void JobSave(SignalPtr& pSignal);
  void JobReadDB(SignalPtr& pSignal);
  void JobWaitStart(SignalPtr& pSignal);
  void JobReadDBError(SignalPtr& pSignal);
  void JobDataFileRecvd(SignalPtr& pSignal);
  void Job9999FileRecvd(SignalPtr& pSignal);
  void JobStopProcessing(SignalPtr& pSignal);
  void JobSendTrackTrig(SignalPtr& pSignal);
  void JobShutdown(SignalPtr& pSignal);
  void JobTideUpdate(SignalPtr& pSignal);
  void JobUpdateNMEA(SignalPtr& pSignal);
  void JobResetNMEA(SignalPtr& pSignal);
  void JobSonarImageParams(SignalPtr& pSignal);
  void JobSeabedImageProcUpd(SignalPtr& pSignal);
  void JobUpdateSubscription(SignalPtr& pSignal);
  void JobProcessFile(SignalPtr& pSignal);

  // ---- start of processing ----
  bool dbReadParameters();
  bool dbReadSurveyName();
  void initVuzoZER();
  void createDataDistributor(CPAVR_Main* mainObject, const std::string& host, std::uint16_t mainAppPort,
                             const QString& surveyName);

  // ---- grid-engine gateway (state taken from this object) ----
  void gridserver_signup(QString mission);
  void gridserver_signoff(QString mission);
  void gridserver_set_log_status(bool on);
  void gridserver_writecoverage(bool on);
  void gridserver_writeshiptrack(bool on);

  // ---- helpers ----
  // Sends the bytes as one UDP datagram to "host:port"; false when not sent.
  static bool SendSignal(const char* bytes, std::size_t length, const std::string& address);
  void SetRawFileName(const std::string& name);
  bool IsSameFile(const char* telegram) const;

  // ---- state for tests and the main window ----
  const tagSounderIdentity& sounderIdentity() const { return m_sounderIdentity; }
  std::uint16_t mainAppPort() const { return m_mainAppPort; }
  const std::string& mainAppAddress() const { return m_mainAppAddress; }
  const std::string& datagramSourceAddress() const { return m_datagramSource; }
  const char* surveyName() const { return m_surveyName; }
  QString mission() const;
  int processingMode() const { return m_processingMode.load(); }
  const tagProcessParameters& processParameters() const { return m_processParameters; }
  CPAVR_Main* mainObject() const { return m_pMainObject; }
  std::string currentRawFile() const;
  bool seabedImageProcessing() const { return m_bSeabedImageProc.load(); }
  // A copy of the sonar image parameters last taken (false when none).
  bool sonarImageParams(CSonarImageParams& out) const;
  bool commandSocketOpen() const { return m_pCommandSocket != nullptr; }
  std::uint16_t commandPort() const { return m_commandPort; }
  std::uint16_t sideScanPort() const { return m_sideScanPort; }
  // The pause limit of the file loop (GETIMEOUTSEC x 1000) and the
  // processing delay (PAVR_PROC_DELAY), as read at construction.
  int pauseLimitMs() const { return m_pauseLimitMs; }
  int processingDelay() const { return m_processingDelay; }
  // The grid-engine type read at construction; only 1 uses the HTTP gateway.
  int gridEngineType() const { return m_gridEngineType; }
  // Datagrams the feed thread has taken from the queue.
  std::uint64_t datagramsProcessed() const { return m_datagramsProcessed.load(); }
  bool feedThreadRunning() const { return m_feedRunning.load(); }
  // Overrides the grid-engine gateway's port (tests; the system uses 9091).
  void setGatewayPort(std::uint16_t port);
  // Milliseconds that each wait of the shutdown lasts at most (the feed
  // queue draining, the depth-data uploads before the sign-off, the other
  // pending HTTP requests): $PAVR_SHUTDOWN_WAIT_MS (held to 0 to 600000), else 5000.
  static int shutdownWaitMs();
  // Datagrams that the feed thread dropped unprocessed because the shutdown
  // could not wait for them.
  std::uint64_t datagramsDiscarded() const { return m_datagramsDiscarded.load(); }
  // Seconds between two reports of telegrams dropped from senders that are
  // not allowed: the first is logged, later ones are counted and the count
  // logged once a period.
  static constexpr std::chrono::seconds kDroppedSenderReportPeriod{5};
  // Bytes of received datagrams that the feed queue may hold before the
  // datagram client stops reading the source (it reads on at three
  // quarters): $PAVR_QUEUE_HIGH_WATER_KB kB (held to 0 to 4 GiB), else 128 MiB; 0: no limit.
  static std::size_t queueHighWaterBytes();
  static constexpr int kDefaultQueueHighWaterKb = 128 * 1024;
  // Bytes of received datagrams in the feed queue or being processed (0
  // without a high-water mark). Call after the first database read.
  std::int64_t queuedBytes() const;
  // The companion program: $PAVR_COMPANION_PROGRAM, else
  // "../ZQApi/VH.Wexa.ZQSBP.Api.exe" (relative to the working directory).
  static QString companionProgram();

 Q_SIGNALS:
  void startVuzoZerProcess();
  void terminate();
  void startDatagramSubscribe();

 public Q_SLOTS:
  void VuzoZERRetVal(int value);

 private:
  static const StateEntry* StateIndex();
  QString surveyGroup() const;
  void startSockets();
  // The steps of the ordered shutdown (see JobShutdown).
  void stopTakingDatagrams(std::chrono::steady_clock::time_point deadline);
  // Waits until the I/O thread has run everything handed to it before the
  // call; false at the deadline.
  bool ioBarrier(std::chrono::steady_clock::time_point deadline);
  void drainFeed(std::chrono::steady_clock::time_point deadline);
  // Waits until the file end's writes (ship track, index) are done.
  void waitFileEnd();
  void reportDroppedSender(const char* bytes, std::size_t length, const boost::asio::ip::address& sender);
  void armDroppedSenderReport();
  void waitStopSignal();
  void startCompanionProgram();
  void ProcessingFeedThread();
  // The next ping not announced yet among the held items or, taking more off
  // the queue into them, among those queued now; null when there is none
  // yet or the pings announced and not yet processed are as many as are
  // looked ahead. Feed thread.
  SFeedItem* NextPing(std::deque<SFeedItem*>& held);
  SFeedItem* NextRelease(std::deque<SFeedItem*>& held, SFeedItem*& following, SFeedItem*& fixBefore,
                         SFeedItem*& fixAfter);
  void IoContextThread();
  void syncGridEngineState();
  void sendToMainApp(const std::string& bytes);
  void logError(const std::string& text);
  void logWarn(const std::string& text);
  void logDebug(const std::string& text);
  void logInfo(const std::string& text);

  // Options and identity.
  std::uint8_t m_traceMask;
  std::string m_name;
  tagSounderIdentity m_sounderIdentity{};
  bool m_bSounderIdentity = false;
  int m_replayDelay;
  bool m_bVuzoZerSocket;
  bool m_bRealtimeTracks;
  bool m_bNmeaGps;
  bool m_bNmeaDpt;

  // Start of processing.
  bool m_bDatabaseRead = true;
  bool m_bReadOnce = false;
  bool m_bStarted = false;
  char m_surveyName[100] = {};
  QString m_mission;
  mutable std::mutex m_stateMutex;  // m_mission and m_currentRawFile, seen from other threads
  CProjection* m_pProjection = nullptr;
  CPAVR_Main* m_pMainObject = nullptr;
  tagProcessParameters m_processParameters{};
  std::atomic<int> m_processingMode{0};
  bool m_bNewFile = true;
  std::string m_workFolder;
  std::string m_currentRawFile;
  std::unique_ptr<CSonarImageParams> m_pSonarImageParams;
  std::atomic<bool> m_bSeabedImageProc{false};
  int m_pauseLimitMs = 300000;
  bool m_bPause = false;
  QProcess* m_pChildProcess = nullptr;  // never set
  std::uint16_t m_mainAppPort = 0;
  std::string m_gatewayHost;
  std::string m_mainAppAddress;
  int m_gridEngineType = 1;
  int m_processingDelay = 100;
  bool m_bFirst9999 = true;
  std::uint16_t m_sideScanPort = 0;  // the side scan's output port

  // Sockets and threads.
  std::unique_ptr<vhall::udp_receiver_handle> m_pCommandSocket;
  std::uint16_t m_commandPort = 0;
  std::vector<boost::asio::ip::address> m_allowedSenders;
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::unique_ptr<WorkGuard> m_pWorkGuard;
  std::unique_ptr<wexa::pusocktcp::tcp_client_handle> m_pTcpClient;
  std::unique_ptr<wexa::pusocktcp::tcp_server> m_pPingServer;
  bool m_bPingServerErrorLogged = false;
  // The ping-frame server's last report had a client: frames are built only then.
  std::atomic<bool> m_bPingClients{false};
  std::string m_datagramSource;
  std::thread m_ioThread;
  std::thread m_feedThread;
  std::atomic<bool> m_feedRunning{false};
  std::mutex m_feedMutex;
  std::condition_variable m_feedEnded;
  std::atomic<std::uint64_t> m_datagramsProcessed{0};
  // Set by the shutdown when the feed did not drain in time: the rest is dropped.
  std::atomic<bool> m_bFeedDiscard{false};
  std::atomic<std::uint64_t> m_datagramsDiscarded{0};

  // SIGTERM and SIGINT, on the I/O context (I/O thread).
  std::unique_ptr<boost::asio::signal_set> m_pStopSignals;
  bool m_bStopSignalTaken = false;

  // Telegrams from senders that are not allowed (I/O thread only): the
  // first of a period is logged, the others counted for the period's report.
  std::unique_ptr<boost::asio::steady_timer> m_pDropReportTimer;
  bool m_bDropPeriodOpen = false;
  std::uint64_t m_droppedHeld = 0;
  std::string m_lastDroppedSender;

  // Datagram callback (I/O thread only).
  std::uint64_t m_tcpDatagramCount = 0;
  std::unique_ptr<vhall2protobuf::vhall_input_buffer> m_pPingInput;
  std::unique_ptr<vhall2protobuf::ping_frame_writer> m_pFrameWriter;
  std::unique_ptr<vhall2protobuf::ping_record> m_pPingRecord;  // the ping built, kept for its buffers
  // Joins the partitioned datagrams once, for the ping conversion and the
  // processing feed alike.
  std::unique_ptr<CDatagramJoiner> m_pJoiner;

  // Grid-engine gateway client.
  std::unique_ptr<CGridEngineClient> m_pGrid;

  // Disk manager: built with the object (its own survey-database connection,
  // the message types and its tokens); its monitoring task is never started.
  std::unique_ptr<CDiskManagerBase> m_pDiskManager;

  log4cplus::Logger m_corridorLogger;
  log4cplus::Logger m_logger;
};

// The one control object of the process (set by the main window).
extern CPAVRControl* gPavrControl;
