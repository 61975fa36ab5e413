/*
 * Takes each datagram the feed hands over, keeps the newest of selected types in a time-keyed
 * buffer, forwards some over UDP to the main application and the local edge port, and queues every
 * #MRZ as a depth-data upload to the gateway HTTP client. The #MRZ fans also go into two head
 * slots, paired by ping counter when there are two heads, under m_slotMutex; the depth sentences
 * and the status record read them from there. The worker thread owns the timers: every 500 ms a
 * status record is built from the kept datagrams and a slot snapshot and sent, and every 2000 ms
 * one expired entry is aged out and held-back upload drops are reported. Upload completions share
 * an Uploads block instead of the distributor, so replies can arrive after it is gone. init must
 * run first; the destructor drains the XYZ records, closes the client, stops the timers on the
 * worker thread and then ends the ping-display server.
 */
#include "vuzoZER_RT/distributor/DataDistributor.h"

#include "vuzoZER_RT/common/FeedLoad.h"
#include "vuzoZER_RT/distributor/DepthSentences.h"
#include "vuzoZER_RT/distributor/DistributorFields.h"
#include "vuzoZER_RT/distributor/GatewayHttp.h"
#include "vuzoZER_RT/distributor/GatewayReply.h"
#include "vuzoZER_RT/chain/PAVR_Main.h"
#include "vuzoZER_RT/distributor/StatusRecord.h"
#include "vuzoZER_RT/common/TsanHints.h"
#include "SurveyDb/IntSetting.h"

#include <MessageSystem/MessageSystem.h>
#include <SurveyDb/GetToken.h>
#include <SurveyDb/PlainIni.h>
#include <SurveyDb/StringHelpers.h>
#include <pusocktcp/tcp_server.h>
#include <vhall/udp_out.h>
#include <vhall/udp_ports.h>

#include <cpprest/uri_builder.h>

#include <boost/asio/io_context.hpp>

#include <QDateTime>
#include <QDebug>
#include <QSettings>
#include <QTimer>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>

using vhall::le::u32;
using vhall::le::u8;

// Shared by every instance and read on the XYZ thread. The constructor sets it from the
// BINARY_XYZ_DIST token; in this file nothing turns it off again. mpdProtocol is set by init from
// the MPDTCP variable.
std::atomic<bool> CDataDistributor::binaryXyzEnabled{false};
std::atomic<int> CDataDistributor::mpdProtocol{0};

namespace {

// Every log4cplus line of this file goes to the logger named "DATADISTRIBUTOR", so its level in
// the log configuration governs them all.
log4cplus::Logger distributorLogger() { return log4cplus::Logger::getInstance("DATADISTRIBUTOR"); }

// Set by setTokenStore. While it is null, tokenStore falls back to its own function-local store.
std::atomic<CGetToken*> gTokenStoreInUse{nullptr};

// Returns the store given to setTokenStore, or a static store created on first use. A later
// setTokenStore(nullptr) goes back to that same own store, not a fresh one.
CGetToken& tokenStore() {
  if (CGetToken* store = gTokenStoreInUse.load()) return *store;
  static CGetToken ownStore;
  return ownStore;
}

// Reply and exception texts of the gateway as they go into an alert and a log line.
QString gatewayText(const std::string& text) { return MessageSystem::CleanText(QString::fromStdString(text), 800); }

// Reads bytes 4 to 7 as Latin-1, the type field after the 4-byte length (for example "#MRZ"). The
// callers in the feed path have already checked for at least 20 bytes.
QString typeOf(const QByteArray& dgm) { return QString::fromLatin1(dgm.constData() + 4, 4); }

}  // namespace

// What the uploads' completions share (they hold no reference to the
// distributor, which may go before the last of them has run).
struct CDataDistributor::Uploads {
  // Alerts and warnings are throttled with the same interval (PAVR_ALERT_INTERVAL_MS in init).
  explicit Uploads(std::chrono::milliseconds alertInterval) : alerts(alertInterval), warnings(alertInterval) {}
  gateway::OncePerInterval alerts;    // operator alerts, by key
  gateway::OncePerInterval warnings;  // the "no reply" and "dropped" warnings
  std::atomic<bool> silent{false};    // the last upload got no reply
  std::atomic<uint64_t> dropped{0};   // dropped and not yet told
  std::atomic<uint64_t> unanswered{0};  // failed without a warning of their own since the last one
  std::atomic<bool> stopped{false};   // stopUploads: none is queued any more
  std::atomic<uint64_t> givenUp{0};   // given up by stopUploads, or refused after it, and not yet told

  // Example: five failed uploads in quick succession. The first passes the "no reply" gate and
  // logs 1. The next four only raise unanswered to 4. The first failure after the interval raises
  // it to 5, logs 5 and resets the count to 0.
  void noReply(const std::string& why) {
    silent = true;
    ++unanswered;
    uint64_t held = 0;
    if (!warnings.pass("no reply", gateway::Clock::now(), held)) return;
    const uint64_t n = unanswered.exchange(0);
    LOG4CPLUS_WARN_FMT(distributorLogger(),
                       "CDataDistributor::sendMessageMainApp(): no reply from the gateway: %s (%llu upload(s) "
                       "without a reply since the last such warning; none is sent again)",
                       qUtf8Printable(gatewayText(why)), static_cast<unsigned long long>(n));
  }
  // Logs only on the change from silent to answered. The exchange makes sure that just one of
  // several racing completions writes the "answers again" line.
  void replied() {
    if (!silent.exchange(false)) return;
    if (const uint64_t n = unanswered.exchange(0))
      LOG4CPLUS_INFO_FMT(distributorLogger(),
                         "CDataDistributor::sendMessageMainApp(): the gateway answers again (%llu more upload(s) "
                         "failed without a reply before)",
                         static_cast<unsigned long long>(n));
    else
      LOG4CPLUS_INFO_FMT(distributorLogger(), "CDataDistributor::sendMessageMainApp(): the gateway answers again");
  }
};

// One mission's uploads: the request head and what their replies report.
struct CDataDistributor::UploadCompletion : public gateway::Completion {
  // Built once per mission by postDepthData. The shared Uploads keeps the throttles and counters
  // alive for as long as any completion can still run.
  UploadCompletion(std::shared_ptr<CDataDistributor::Uploads> uploads, QString origin, QString mission)
      : m_uploads(std::move(uploads)), m_origin(std::move(origin)), m_mission(std::move(mission)) {}
  // An upload without a reply is only counted. A reply first ends a silent spell, then its body is
  // read for errors through the shared alert gate.
  void done(const gateway::Outcome& outcome) override {
    if (!outcome.replied) {
      m_uploads->noReply(outcome.error);
      return;
    }
    m_uploads->replied();
    CDataDistributor::handleDepthDataReply(outcome, m_origin, m_mission, &m_uploads->alerts);
  }

  std::shared_ptr<CDataDistributor::Uploads> m_uploads;
  const QString m_origin;
  const QString m_mission;
};

// Created by init only when the main-app address parses. Every upload path returns early while it
// is absent.
struct CDataDistributor::Gateway {
  std::shared_ptr<gateway::Client> client;
  std::shared_ptr<Uploads> uploads;
  // The head and completion of the current mission's uploads.
  std::mutex mutex;  // the callers of postDepthData (the feed thread alone in the process)
  // The head is null at first, so together with the !head test the first post always builds one.
  uint64_t generation = ~uint64_t(0);
  std::shared_ptr<const gateway::RequestHead> head;
  std::shared_ptr<UploadCompletion> completion;
};

// ---------------------------------------------------------------------------
// Construction and set-up

CDataDistributor::CDataDistributor(CmakeDepths* computation)
    : depthComputation(computation),
      // The XYZ records, one after the other in ping order, on a thread of
      // their own (started with the first record).
      m_xyz(std::make_unique<TaskStrand>("CDataDistributor XYZ", "pavr-xyz")),
      m_record(mnd::kLength, 0) {
  // Set before the object moves to the worker thread.
  name = QStringLiteral("DataDistributor");
  // Gives the status record a summary to report before the first #MRZ arrives.
  if (computation != nullptr) m_lastSummary = computation->pingSummary;

  // The GUI ini wins over HIRESTAIL whenever its PARAMSETUP/HiResTail parses as an integer. The
  // result is then raised to at least 1: HIRESTAIL=0 or a non-numeric value with no ini key gives
  // 1.
  hiResTail = 0;
  if (qEnvironmentVariableIsSet("HIRESTAIL")) hiResTail = qEnvironmentVariable("HIRESTAIL").toInt();
  {
    QSettings gui(GetGuiIniPath(), plainIniFormat());
    bool ok = false;
    const int value = gui.value(QStringLiteral("PARAMSETUP/HiResTail")).toInt(&ok);
    if (ok) hiResTail = value;
  }
  if (hiResTail < 1) hiResTail = 1;
  qDebug("HiRes tail is %d", hiResTail);

  const log4cplus::Logger log = distributorLogger();
  LOG4CPLUS_INFO(log, "               ################# Data distribution log started #################");
  LOG4CPLUS_INFO(log, "               Logged to file DataDistributorPAVR.log4. Remember to set debug level for "
                      "DATADISTRIBUTOR in log4cplus_configurePAVR.ini");
  LOG4CPLUS_INFO(log, "               Note: Specific debug statements may have been commented out in the code to "
                      "avoid unnecessary load. ");
  // Read once per construction. A token value other than 1 leaves whatever an earlier instance
  // set.
  if (tokenInt("BINARY_XYZ_DIST") == 1) binaryXyzEnabled = true;
  LOG4CPLUS_INFO(log, "               Binary XYZ output in DataDistrib status is: "
                          << (binaryXyzEnabled ? "true" : "false"));
}

// The order matters. XYZ tasks read the computation and this object, so they finish first. The
// gateway client is closed next, then the timers stop on their own thread, and the ping-display
// I/O comes last.
CDataDistributor::~CDataDistributor() {
  // The XYZ records read the main object: they are written before it goes.
  waitForXyzTasks();
  // Only after drain, so no task is still queued when the strand goes.
  m_xyz.reset();
  // The counts are flushed with all=true before close, so drops, give-ups and held alerts are
  // logged once more. close returns how many uploads were still undelivered.
  if (m_gateway) {
    // Whoever wanted the uploads waited for them (waitPendingRequests); what
    // is left is not sent, and its replies are not read.
    reportHeldBack(true);
    const std::size_t left = m_gateway->client->close();
    if (left > 0)
      LOG4CPLUS_WARN_FMT(distributorLogger(),
                         "CDataDistributor::~CDataDistributor(): %zu depth-data upload(s) not delivered: the "
                         "distributor ends",
                         left);
  }
  // Timers must be deleted on the thread they live on. From another thread the call blocks until
  // the worker has run it, after any queued stopJob.
  if (workerThread.isRunning()) {
    // The timers belong to the worker thread: they are stopped there, after
    // whatever was queued before (a stopJob).
    // Nothing is handed over through the queued call (no captured values, no
    // promise made here): Qt's queued calls are not visible to ThreadSanitizer.
    if (QThread::currentThread() != &workerThread) {
      QMetaObject::invokeMethod(this, &CDataDistributor::stopTimers, Qt::BlockingQueuedConnection);
    } else {
      stopTimers();
    }
    // quit only after stopTimers; wait makes sure the finished-signal stopTimers has run as well.
    workerThread.quit();
    workerThread.wait();
  } else if (thread() == QThread::currentThread()) {
    stopTimers();
  }
  // The worker's last act was a stopTimers (see there).
  tsan::acquire(&workerThread);
  // stop makes io->run return, so the join ends. The server is reset before its io_context because
  // it was built on it.
  if (pingDisplayIo) pingDisplayIo->stop();
  if (m_pingDisplayThread.joinable()) m_pingDisplayThread.join();
  pingDisplayServer.reset();
  pingDisplayIo.reset();
}

// 0 when there is no gateway, and likewise for the two accessors below.
int CDataDistributor::uploadsInFlight() const {
  return m_gateway ? static_cast<int>(m_gateway->client->pending()) : 0;
}

std::size_t CDataDistributor::uploadBytesWaiting() const {
  return m_gateway ? m_gateway->client->bytesWaiting() : 0;
}

// PAVR_UPLOAD_QUEUE_MB in bytes, as set in init.
std::size_t CDataDistributor::uploadByteBound() const {
  return m_gateway ? m_gateway->client->settings().maxBytes : 0;
}

// Must run on the thread the object lives on, since moveToThread can only push from there. Calling
// it again closes the old client (its unsent uploads are lost) and builds a new one. If the host
// does not parse, there is no gateway and depth uploads are skipped.
void CDataDistributor::init(int mode, const QString& mainAppHost, uint16_t appPort, const QString& localHost,
                            uint16_t ascii, uint16_t status, const QString& mission) {
  distributorMode = mode;
  mainAppAddress = QHostAddress(mainAppHost);
  mainAppPort = appPort;
  localAddress = QHostAddress(localHost);
  asciiPort = ascii;
  statusPort = status;
  setMissionId(mission);
  singlePartitionOnly = false;
  distributionStopped = false;
  // 1 whenever MPDTCP is set, whatever its value.
  mpdProtocol = qEnvironmentVariableIsSet("MPDTCP") ? 1 : 0;

  if (m_gateway) m_gateway->client->close();
  m_gateway.reset();
  if (!mainAppAddress.isNull()) {
    gateway::Settings settings;
    settings.host = mainAppAddress.toString().toStdString();
    settings.port = kGatewayPort;
    settings.basePath = "/v1/qelgridengine/api";
    settings.connections =
        static_cast<int>(EnvIntSetting("PAVR_UPLOAD_CONNECTIONS", kDefaultUploadConnections, 1, 256));
    settings.timeout = gateway::requestTimeout();
    // The cast comes before the shift so the value is shifted as size_t, not int. The upper bound
    // of 65536 MB gives 65536 << 20 = 68,719,476,736 bytes, which does not fit in a 32-bit int.
    settings.maxBytes = static_cast<std::size_t>(
                            EnvIntSetting("PAVR_UPLOAD_QUEUE_MB", kDefaultUploadQueueMb, 1, 65536)) << 20;
    settings.holdBack = kUploadHoldBack;
    settings.maxReplyBytes = kUploadReplyBytes;
    auto g = std::make_unique<Gateway>();
    g->client = gateway::Client::create(settings);
    // The alert and warning interval in milliseconds, from 0 to 86,400,000 (one day).
    g->uploads = std::make_shared<Uploads>(std::chrono::milliseconds(
        EnvIntSetting("PAVR_ALERT_INTERVAL_MS", kDefaultAlertIntervalMs, 0, 24 * 3600 * 1000)));
    m_gateway = std::move(g);
  } else {
    qCritical("CDataDistributor::init(): no gateway address from \"%s\"", qUtf8Printable(mainAppHost));
  }

  // The worker thread is moved to before it starts, so queued slots such as initJob run on it.
  moveToThread(&workerThread);
  distributionStarted = true;
  qDebug("Start DataDistributeThread");
  workerThread.start(QThread::InheritPriority);
}

// Bumping the generation makes the next postDepthData build a new request head and completion for
// this mission.
void CDataDistributor::setMissionId(QString id) {
  std::lock_guard<std::mutex> lock(m_missionMutex);
  missionId = std::move(id);
  ++m_missionGeneration;
}

// A copy taken under the lock, so readers on other threads never see a half-assigned string.
QString CDataDistributor::currentMissionId() const {
  std::lock_guard<std::mutex> lock(m_missionMutex);
  return missionId;
}

void CDataDistributor::setTokenStore(CGetToken* store) { gTokenStoreInUse.store(store); }
// Token reads go to whichever store tokenStore currently returns.
int CDataDistributor::tokenInt(const char* name) { return tokenStore().getTokValueInt(name); }
std::string CDataDistributor::tokenText(const char* name) { return tokenStore().getTokValueStr(name); }

int64_t CDataDistributor::currentTimeMs() const { return QDateTime::currentMSecsSinceEpoch(); }

// ---------------------------------------------------------------------------
// Slots of the worker thread

void CDataDistributor::initJob(uint16_t iSoundertype, uint16_t iSerialnumber) {
  // A slot of the worker thread, run after init. The timers it creates are children of this object
  // and live on the worker thread.
  sounderType = iSoundertype;
  sounderSerial = iSerialnumber;
  // The timers belong to this thread: they stop with it, whoever ends it.
  connect(QThread::currentThread(), &QThread::finished, this, [this] { stopTimers(); },
          Qt::DirectConnection);
  // Created only while null. After stopTimers, a second initJob creates them again. Every 500 ms
  // the status record is built and sent.
  if (statusTimer == nullptr) {
    statusTimer = new QTimer(this);
    statusTimer->setInterval(500);
    connect(statusTimer, &QTimer::timeout, this, &CDataDistributor::reportTimeoutNewFmt);
    statusTimer->start();
  }
  // Every 2000 ms at most one expired kept datagram is removed, and held-back upload reports are
  // due.
  if (cleanTimer == nullptr) {
    cleanTimer = new QTimer(this);
    cleanTimer->setInterval(2000);
    connect(cleanTimer, &QTimer::timeout, this, &CDataDistributor::cleanBufferNewFmt);
    cleanTimer->start();
  }
  // Only mode 1 serves the ping display.
  if (distributorMode == 1) startPingDisplay();
}

// The timer is made once, with PDTIMER as its interval, or 500 ms when PDTIMER is unset or not a
// number. Each call starts a new server thread after the old one is stopped and joined.
void CDataDistributor::startPingDisplay() {
  if (pingDisplayTimer == nullptr) {
    bool ok = false;
    int interval = qEnvironmentVariable("PDTIMER").toInt(&ok);
    if (!ok) interval = 500;
    pingDisplayTimer = new QTimer(this);
    pingDisplayTimer->setInterval(interval);
    connect(pingDisplayTimer, &QTimer::timeout, this, &CDataDistributor::reportTimeoutNewFmtPD);
    pingDisplayTimer->start();
    qInfo("Starting PingDisp Timer");
  }
  // A new server replaces an earlier one.
  if (pingDisplayIo) pingDisplayIo->stop();
  // The join comes before pingDisplayIo is replaced, because the old thread still runs on the old
  // io_context.
  if (m_pingDisplayThread.joinable()) m_pingDisplayThread.join();
  pingDisplayServer.reset();
  pingDisplayIo = std::make_unique<boost::asio::io_context>();
  pingDisplayServer = std::make_unique<wexa::pusocktcp::tcp_server>(*pingDisplayIo);
  // Both callbacks only write debug lines.
  pingDisplayServer->set_connections_callback([](std::vector<std::string> clients) {
    if (clients.empty()) {
      qDebug("No more connections to Misc");
      return;
    }
    std::string text = "New subscribers for misc data: ";
    for (const std::string& c : clients) text += c + "  ";
    qDebug("%s", text.c_str());
  });
  pingDisplayServer->set_log_callback(
      [](const std::string& text) { qDebug("Port sender connection message:%s", text.c_str()); });
  // The port is derived from the sounder type and serial set by initJob, so initJob's assignments
  // must come first.
  const uint16_t port = vhall::port_for_model(sounderType, sounderSerial, vhall::kPortKindPingDisplay);
  qDebug("Start pingdisp tcp server on port %u", static_cast<unsigned>(port));
  // Binds to loopback only. On failure the server and io_context are dropped and no thread starts,
  // so PROTOCOL_PINGDISPLAY_TCP sends return 0.
  try {
    pingDisplayServer->start("127.0.0.1:" + std::to_string(port));
  } catch (const std::exception& e) {
    qCritical("CDataDistributor::initJob(): ping-display server not started: %s", e.what());
    pingDisplayServer.reset();
    pingDisplayIo.reset();
    return;
  }
  // A raw pointer is captured. The io_context outlives the thread because both the destructor and
  // the next startPingDisplay stop and join before resetting it.
  boost::asio::io_context* io = pingDisplayIo.get();
  m_pingDisplayThread = std::thread([io] {
    try {
      io->run();
    } catch (const std::exception& e) {
      qCritical("CDataDistributor::runPingDisplayIo(): %s", e.what());
    }
  });
}

// Can run more than once: from the destructor, from the thread's finished signal and from stopJob.
// Each timer is nulled after delete, so later calls skip it.
void CDataDistributor::stopTimers() {
  for (QTimer** timer : {&statusTimer, &cleanTimer, &pingDisplayTimer}) {
    if (*timer != nullptr) {
      (*timer)->stop();
      delete *timer;
      *timer = nullptr;
    }
  }
  // On the worker thread this is the last of ours (the destructor's call, or
  // the thread's end): what the thread did goes to the destructor's wait.
  tsan::release(&workerThread);
}

// Once distributionStopped is set, datagramArrived and the sends return early. Clearing the buffer
// is skipped if the lock is not taken within kBufferWait.
void CDataDistributor::stopJob() {
  distributionStopped = true;
  deallocateAllNewFmt();
  stopTimers();
  // log4cplus stays up: it is the whole process's, shut down at its exit.
}

// Connected to pingDisplayTimer. Because hiResTail is clamped to at least 1, it returns at once.
void CDataDistributor::reportTimeoutNewFmtPD() {
  // The tail resolution is at least 1, so the ping display sends nothing here.
  if (hiResTail != 0) return;
}

// Only remembers the descriptor and logs the size; the bytes are not used.
void CDataDistributor::processDatagram(int descriptor, QByteArray data) {
  socketDescriptor = descriptor;
  qDebug("CDataDistributor::processDatagram: Received %d bytes on socket %d", static_cast<int>(data.size()), descriptor);
}

// Skips the whole tick, apart from reportHeldBack, when the buffer lock is busy. Types not listed
// are kept until storeByRule replaces them.
void CDataDistributor::cleanBufferNewFmt() {
  try {
    const dist::TryLock lock(bufferMutex, kBufferWait);
    if (!lock.owns_lock()) return;
    const uint64_t now = static_cast<uint64_t>(currentTimeMs());
    for (auto it = keptDatagrams.begin(); it != keptDatagrams.end(); ++it) {
      const char* type = it->second.constData() + 4;
      uint64_t limit = 0;
      if (std::memcmp(type, "#MRZ", 4) == 0) {
        const int32_t mrzLimit = mrzMaxAgeMs.load();
        // #MRZ is kept for mrzMaxAgeMs when that is at least 20000. Otherwise it is kept 20000 ms
        // in mode 0, and in mode 1 it expires on the next tick. Example: a value of 15000 in mode
        // 0 gives 20000. In mode 1 buildStatusRecord sets 60000.
        limit = mrzLimit >= 20000 ? static_cast<uint64_t>(mrzLimit) : (distributorMode == 1 ? 0 : 20000);
      } else if (std::memcmp(type, "#MWC", 4) == 0 || std::memcmp(type, "#TV", 3) == 0 ||
                 std::memcmp(type + 1, "#TV", 3) == 0 || std::memcmp(type, "#SCL", 4) == 0 ||
                 std::memcmp(type, "#SDE", 4) == 0 || std::memcmp(type, "#SPO", 4) == 0) {
        limit = 10000;
      } else if (std::memcmp(type, "#XXX", 4) == 0) {
        limit = 2000;
      } else {
        continue;  // kept until replaced
      }
      // Keys are currentTimeMs at store time. Example: stored at 1000, tick at 12001, #SCL with a
      // limit of 10000: 11001 > 10000, so it is removed.
      if (now - static_cast<uint64_t>(it->first) > limit) {
        keptDatagrams.erase(it);
        // erase invalidates it, so the loop stops there. A backlog of N expired entries takes N
        // ticks, 2 s each.
        break;  // one entry per tick
      }
    }
  } catch (const std::exception& e) {
    qCritical("CDataDistributor::cleanBufferNewFmt(): Standard exception: %s", e.what());
  } catch (...) {
    qCritical("CDataDistributor::cleanBufferNewFmt(): Unknown exception.");
  }
  // Runs even when the lock was busy, so dropped uploads are reported at most once per interval
  // even while no upload succeeds.
  reportHeldBack(false);
}

// ---------------------------------------------------------------------------
// Kept datagrams

void CDataDistributor::storeLocked(const QByteArray& dgm) {
  // The caller holds bufferMutex. Keys are milliseconds, so entries run oldest first. The hint
  // puts the new entry before entries with the same key.
  const int64_t key = currentTimeMs();
  keptDatagrams.emplace_hint(keptDatagrams.lower_bound(key), key, dgm);  // before older ones of the same key
}

// Removes at most one entry, the first match in key order. A type that is not exactly four Latin-1
// bytes matches nothing.
void CDataDistributor::removeOldestLocked(const QString& type) {
  const QByteArray wanted = type.toLatin1();
  for (auto it = keptDatagrams.begin(); it != keptDatagrams.end(); ++it) {
    if (std::memcmp(it->second.constData() + 4, wanted.constData(), 4) == 0 && wanted.size() == 4) {
      keptDatagrams.erase(it);
      return;
    }
  }
}

// Adds without removing an earlier entry of the same type. A busy lock or fewer than 20 bytes
// drops the datagram silently.
void CDataDistributor::storeDatagram(const QByteArray& dgm) {
  const dist::TryLock lock(bufferMutex, kBufferWait);
  if (lock.owns_lock() && dgm.size() >= 20) storeLocked(dgm);
}

void CDataDistributor::removeOldestOfType(const QString& type) {
  try {
    const dist::TryLock lock(bufferMutex, kBufferWait);
    if (lock.owns_lock()) removeOldestLocked(type);
  } catch (const std::exception& e) {
    qCritical("CDataDistributor::removeOldestOfType(): Standard exception: %s", e.what());
  }
}

// The type is taken from the datagram itself (bytes 4 to 7).
void CDataDistributor::storeSensorDatagram(const QByteArray& dgm) {
  if (dgm.size() >= 20) storeByRule(dgm, typeOf(dgm));
}

// Replaces the oldest kept entry of the type with this one, so a type stored only through here
// keeps a single entry.
void CDataDistributor::storeByRule(const QByteArray& dgm, const QString& type) {
  if (dgm.size() < 20) return;  // shorter than a vhall header
  // Compared case-insensitively here, unlike datagramArrived.
  const auto is = [&type](const char* t) { return type.compare(QLatin1String(t), Qt::CaseInsensitive) == 0; };
  const char* d = dgm.constData();
  // #SPO is kept only if it has more than 24 bytes and bit 0 of byte 24 is set. #TVM needs more
  // than 30 bytes and bit 0 of byte 23.
  if (is("#SPO") && (dgm.size() <= 24 || (u8(d + 24) & 1) == 0)) return;  // not a usable fix
  if (is("#TVM") && (dgm.size() <= 30 || (u8(d + 23) & 1) == 0)) return;
  // These filters run before the lock, so rejected datagrams never wait for it.
  const dist::TryLock lock(bufferMutex, kBufferWait);
  if (!lock.owns_lock()) {
    qWarning("CDataDistributor::storeSensorDatagram(): buffer busy, %s not kept", qPrintable(type));
    return;
  }
  // Example: byte 30 = 0x05 sets bits 0 and 2. Two copies are kept, with byte 7 changed to give
  // types "#TV0" and "#TV2", each replacing its own earlier copy.
  if (is("#TVM")) {
    // One kept "#TV0" ... "#TV6" per set bit of byte 30, each a whole copy.
    const uint8_t sensors = u8(d + 30);
    for (int b = 0; b <= 6; ++b) {
      if ((sensors & (1u << b)) == 0) continue;
      QByteArray copy = dgm;
      copy[7] = static_cast<char>('0' + b);
      removeOldestLocked(typeOf(copy));
      storeLocked(copy);
    }
    return;
  }
  removeOldestLocked(type);
  storeLocked(dgm);
}

// Returns a pointer into the buffer, valid only while bufferMutex is held. buildStatusRecord holds
// it for all its look-ups. The match is the oldest entry of that type.
QByteArray* CDataDistributor::findDatagram(const QString& type) {
  const QByteArray wanted = type.toLatin1();
  if (wanted.size() != 4) return nullptr;
  for (auto& entry : keptDatagrams)
    if (std::memcmp(entry.second.constData() + 4, wanted.constData(), 4) == 0) return &entry.second;
  return nullptr;
}

// If the lock is not taken within kBufferWait, the buffer stays as it was.
void CDataDistributor::deallocateAllNewFmt() {
  try {
    const dist::TryLock lock(bufferMutex, kBufferWait);
    if (lock.owns_lock()) keptDatagrams.clear();
  } catch (const std::exception& e) {
    qCritical("CDataDistributor::deallocateAllNewFmt(): Standard exception: %s", e.what());
  } catch (...) {
    qCritical("CDataDistributor::deallocateAllNewFmt(): Unknown exception.");
  }
}

// ---------------------------------------------------------------------------
// Chain operations (feed thread)

int CDataDistributor::depthsReady() {
  // -1 when there is no computation or no beams; otherwise 0, whether or not a record is queued.
  // The beam count is capped at kMaxBeams.
  if (depthComputation == nullptr) return -1;
  const int count = std::min(depthComputation->beamCount, kMaxBeams);
  if (count < 1) return -1;
  if (!binaryXyzEnabled) return 0;
  // The next ping overwrites the results: the record is made from a copy.
  m_xyz->post([target = depthComputation,
                results = std::vector<S_oneDepth_RT>(depthComputation->beams, depthComputation->beams + count)] {
    try {
      // Exceptions are caught inside the task, so one failed record does not stop the strand for
      // later pings.
      sendBinaryXyz(target, results);
    } catch (const std::exception& e) {
      qCritical("CDataDistributor::depthsReady(): XYZ record: %s", e.what());
    } catch (...) {
      qCritical("CDataDistributor::depthsReady(): XYZ record: unknown exception");
    }
  });
  return 0;
}

void CDataDistributor::waitForXyzTasks() {
  // Blocks until every XYZ task posted so far has run.
  if (m_xyz) m_xyz->drain();
}

// Both waits share one deadline; false if either runs out. The counts are flushed in full
// afterwards in either case.
bool CDataDistributor::waitPendingRequests(std::chrono::steady_clock::time_point deadline) {
  bool done = true;
  if (m_gateway && !m_gateway->client->waitIdle(deadline)) {
    done = false;
    qWarning("CDataDistributor::waitPendingRequests(): %zu depth-data upload(s) still wait for the gateway",
             m_gateway->client->pending());
  }
  if (m_xyz && !m_xyz->drain(deadline)) {
    done = false;
    qWarning("CDataDistributor::waitPendingRequests(): XYZ records still being written");
  }
  reportHeldBack(true);
  return done;
}

int CDataDistributor::datagramArrived() {
  // Rejected or ignored datagrams return 0. -1 is returned only when an exception was caught.
  if (!distributionStarted || owner == nullptr || distributionStopped) return 0;
  try {
    const char* dgm = owner->datagram;
    const int32_t held = owner->datagramLength;
    // The first four bytes are the little-endian length, which must lie between 20 and the bytes
    // held. Example: 100 bytes held with a length field of 120 is rejected.
    if (dgm == nullptr || held < 20 || u32(dgm) < 20 || u32(dgm) > static_cast<uint32_t>(held)) return 0;
    // Shared by the buffer, the slots and the sends; the entry's array when
    // the datagram came in one (no copy).
    const QByteArray* entry = owner->currentDatagramBytes();
    // The entry's array is shared when its size equals the length field. Otherwise exactly that
    // many bytes are copied, which leaves out any trailing bytes.
    const QByteArray bytes = entry != nullptr && static_cast<uint32_t>(entry->size()) == u32(dgm)
                                 ? *entry
                                 : QByteArray(dgm, static_cast<int>(u32(dgm)));
    const QString type = typeOf(bytes);
    const auto is = [&type](const char* t) { return type == QLatin1String(t); };

    // Only handleMrz handles #MRZ, because none of the branches below match it.
    if (is("#MRZ")) handleMrz(bytes);

    if (is("#SPO")) {
      storeByRule(bytes, type);
    } else if (is("#SVP")) {
      qDebug("CDataDistributor::datagramArrived SVP Data recevied");
      sendMessageMainApp(bytes, PROTOCOL_UDP);
      storeByRule(bytes, type);
    } else if (is("#MWC")) {
      // With singlePartitionOnly set, #MWC is kept only when it is a single partition.
      if (!singlePartitionOnly || dist::singlePartition(bytes.constData(), bytes.size())) storeByRule(bytes, type);
    } else if (is("#TVM") || is("#SCL") || is("#SVT") || is("#SDE") || is("#IOP")) {
      storeByRule(bytes, type);
    } else if (is("#IIP")) {
      sendMessageMainApp(bytes, PROTOCOL_UDP);
      storeByRule(bytes, type);
    } else if (is("#XXX")) {
      // #XXX goes to the number display only and is not stored on this path.
      sendMessageNumDisp(bytes, PROTOCOL_UDP);
    }
    return 0;
  } catch (const std::exception& e) {
    qCritical("CDataDistributor::datagramArrived(): Standard exception: %s", e.what());
  } catch (...) {
    qCritical("CDataDistributor::datagramArrived(): Unknown exception.");
  }
  return -1;
}

// The old fan is swapped out under the lock and released after it, so its release does not hold up
// readers of the slots.
void CDataDistributor::placeInSlot(tagFanInfo& slot, tagFanInfo&& fan) {
  tagFanInfo old;
  {
    std::lock_guard<std::mutex> lock(m_slotMutex);
    std::swap(old, slot);
    slot = std::move(fan);
  }
  old.release();  // outside the lock
}

// Every #MRZ is queued for upload first, before the partition filter and the size check. The ping
// summary is taken here on the feed thread and kept for the status record.
void CDataDistributor::handleMrz(const QByteArray& dgm) {
  sendMessageMainApp(dgm, PROTOCOL_HTTP_POST);
  const SPingSummary summary = depthComputation != nullptr ? depthComputation->pingSummary : SPingSummary();
  {
    std::lock_guard<std::mutex> lock(m_slotMutex);
    m_lastSummary = summary;
  }
  if (singlePartitionOnly && !dist::singlePartition(dgm.constData(), dgm.size())) return;
  // The common part must hold its fixed bytes plus four more before the counter and fan fields are
  // read.
  if (dgm.size() < mrz::commonPart + mrz::cp::fixedBytes + 4) {
    qWarning("CDataDistributor::datagramArrived(): #MRZ of %d bytes has no common part", static_cast<int>(dgm.size()));
    return;
  }
  const char* common = dgm.constData() + mrz::commonPart;
  const uint16_t counter = vhall::le::u16(common + mrz::cp::pingCounter);
  const uint8_t fanIndex = u8(common + mrz::cp::fanIndex);
  const bool dual = u8(common + mrz::cp::numRxTransducers) >= 2;
  {
    std::lock_guard<std::mutex> lock(m_slotMutex);
    dualHead = dual;
  }
  tagFanInfo fan{dgm, summary};

  // Single head: fan index 0 goes to slot 0 and any other index to slot 1, and that head's
  // sentences are sent.
  if (!dual) {
    storeByRule(dgm, QStringLiteral("#MRZ"));
    const int head = fanIndex == 0 ? 0 : 1;
    placeInSlot(head == 0 ? fanSlot0 : fanSlot1, std::move(fan));
    sendDepthSentences(head);
    sendVtqel31(head);
    return;
  }

  // Dual head: wait for the other head's fan of the same ping.
  const auto other = std::find_if(pendingFans.begin(), pendingFans.end(), [&](const tagFanInfo& p) {
    const char* c = p.datagram.constData() + mrz::commonPart;
    return vhall::le::u16(c + mrz::cp::pingCounter) == counter && (u8(c + mrz::cp::fanIndex) != 0) == (fanIndex == 0);
  });
  if (other == pendingFans.end()) {
    // New fans go to the front, so pop_back drops the oldest unmatched one once eight are waiting.
    if (pendingFans.size() >= 8) pendingFans.pop_back();  // the oldest goes
    pendingFans.push_front(std::move(fan));
    return;
  }
  tagFanInfo partner = std::move(*other);
  pendingFans.erase(other);
  // Slot 0 gets fan index 0, whichever of the two arrived first.
  tagFanInfo& first = fanIndex == 0 ? fan : partner;
  tagFanInfo& second = fanIndex == 0 ? partner : fan;
  // Copied before the move, which would empty first.datagram. Only fan 0 is kept as the buffer's
  // #MRZ.
  const QByteArray keptFan0 = first.datagram;
  placeInSlot(fanSlot0, std::move(first));
  placeInSlot(fanSlot1, std::move(second));
  storeByRule(keptFan0, QStringLiteral("#MRZ"));
  sendDepthSentences(0);
  sendDepthSentences(1);
  // Head value 2 asks for the record of both heads together.
  sendVtqel31(2);
}

// ---------------------------------------------------------------------------
// Sends

bool CDataDistributor::sendUdp(const QHostAddress& host, uint16_t port, const QByteArray& data) {
  // Returns what the shared UDP sender reports.
  return vhall::udp_out::shared().send(host.toString().toStdString(), port, data.constData(),
                                       static_cast<size_t>(data.size()));
}

// Returns 0 before start, -2 without a main-app port (this also blocks HTTP posts), and 0 for
// empty data or after stop.
qint64 CDataDistributor::sendMessageMainApp(QByteArray data, CDataDistributor::EProtocolType protocol, bool) {
  if (!distributionStarted) return 0;
  if (mainAppPort == 0) return -2;
  if (data.isEmpty() || distributionStopped) return 0;
  switch (protocol) {
    case PROTOCOL_UDP: {
      // Datagrams of 65000 bytes or more are skipped with 0 and do not reach the edge port either.
      if (data.size() >= 65000) return 0;
      // Cleared so that a failure that leaves errno at 0 is reported as "no address".
      errno = 0;
      const bool ok = sendUdp(mainAppAddress, mainAppPort, data);
      if (!ok) {
        const int error = errno;
        qWarning("Error sending datagram: %s type:%s Size to send: %d", error != 0 ? std::strerror(error) : "no address",
                 qPrintable(typeOf(data)), static_cast<int>(data.size()));
      }
      // Copied to the edge port even when the send to the main app failed.
      sendMessageEdge(data, DATA_MAINAPP);
      return ok ? data.size() : -1;
    }
    case PROTOCOL_PINGDISPLAY_TCP:
      if (!pingDisplayServer) return 0;
      pingDisplayServer->write(data.toStdString());
      return data.size();
    case PROTOCOL_HTTP_POST:
      // Returns the size as soon as the upload is queued or refused. Its outcome comes later
      // through UploadCompletion.
      postDepthData(data);
      return data.size();
  }
  return 0;
}

qint64 CDataDistributor::sendMessageNumDisp(QByteArray data, CDataDistributor::EProtocolType protocol, bool bAscii) {
  if (!distributionStarted) return 0;
  // Only UDP is accepted. bAscii selects the ASCII port, otherwise the status port is used.
  if (data.isEmpty() || distributionStopped || protocol != PROTOCOL_UDP) return -1;
  const bool ok = sendUdp(localAddress, bAscii ? asciiPort : statusPort, data);
  sendMessageEdge(data, DATA_OTHER);
  return ok ? data.size() : -1;
}

qint64 CDataDistributor::sendMessageEdge(QByteArray data, CDataDistributor::EDataType) {
  // Always to loopback on kEdgePort. -1 if the send fails.
  return vhall::udp_out::shared().send("127.0.0.1", kEdgePort, data.constData(), static_cast<size_t>(data.size()))
             ? data.size()
             : -1;
}

// The mutex serialises callers around the cached head and completion. Uploads are counted as given
// up once stopUploads has run, and as dropped when the client refuses them.
void CDataDistributor::postDepthData(const QByteArray& datagram) {
  Gateway* g = m_gateway.get();
  if (g == nullptr) return;
  std::lock_guard<std::mutex> lock(g->mutex);
  const uint64_t generation = m_missionGeneration.load();
  if (generation != g->generation || !g->head) {
    // The mission changed: the head and the replies' texts of its uploads.
    const QString mission = currentMissionId();
    // The origin is "PAVR" in mode 0 and "BRQ" in every other mode. It appears in the reply
    // alerts.
    const QString origin = distributorMode == 0 ? QStringLiteral("PAVR") : QStringLiteral("BRQ");
    try {
      web::uri_builder path("gridbuilder/depthdata");
      path.append_query("misson_id", mission.toStdString());  // percent-encoded
      g->head = g->client->head("POST", path.to_string(), "application/octet-stream");
      g->completion = std::make_shared<UploadCompletion>(g->uploads, origin, mission);
      g->generation = generation;
    } catch (const std::exception& e) {
      // After a failure the head is cleared, so the next post tries again; this datagram is not
      // sent.
      g->head.reset();
      qCritical("CDataDistributor::sendMessageMainApp(): ERROR::exception: %s", qUtf8Printable(gatewayText(e.what())));
      return;
    }
  }
  Uploads& uploads = *g->uploads;
  // Once the uploads are stopped (the mission is about to be signed off)
  // nothing is queued: the upload is counted as given up.
  if (uploads.stopped) {
    ++uploads.givenUp;
    return;
  }
  // The datagram's bytes are shared with the request, not copied.
  if (g->client->send(gateway::Request{g->head, datagram, g->completion})) {
    // Drops not yet told: the next line is due once the interval is over.
    if (uploads.dropped.load(std::memory_order_relaxed) != 0) reportHeldBack(false);
    return;
  }
  // stopUploads may have closed the client between the check above and send. A refusal then counts
  // as given up, not as dropped.
  if (uploads.stopped) {
    ++uploads.givenUp;
    return;
  }
  // The warning this leads to relates the drop to the PAVR_UPLOAD_QUEUE_MB byte bound.
  ++uploads.dropped;
  reportHeldBack(false);
}

// Returns how many queued uploads were cut. Flushing with all=true logs the cut, any earlier
// give-ups and all held alerts at once.
std::size_t CDataDistributor::stopUploads() {
  Gateway* g = m_gateway.get();
  if (g == nullptr) return 0;
  // Before the client closes: a send it refuses is then counted as given up.
  g->uploads->stopped = true;
  const std::size_t cut = g->client->close();
  g->uploads->givenUp += cut;
  reportHeldBack(true);
  return cut;
}

// With all=false, drops are logged at most once per interval, each line with the total since the
// last one. With all=true the interval is bypassed, and give-ups and every held alert are written
// too.
void CDataDistributor::reportHeldBack(bool all) {
  Gateway* g = m_gateway.get();
  if (g == nullptr) return;
  Uploads& uploads = *g->uploads;
  // One line per interval at most, with every drop since the last line.
  uint64_t ignored = 0;
  const bool tell =
      uploads.dropped.load() != 0 && (all || uploads.warnings.pass("dropped", gateway::Clock::now(), ignored));
  if (const uint64_t n = tell ? uploads.dropped.exchange(0) : 0) {
    LOG4CPLUS_WARN_FMT(distributorLogger(),
                       "CDataDistributor::sendMessageMainApp(): %llu depth-data upload(s) dropped: %.1f MB wait for "
                       "the gateway, the bound is %.1f MB (PAVR_UPLOAD_QUEUE_MB)",
                       static_cast<unsigned long long>(n), static_cast<double>(g->client->bytesWaiting()) / (1 << 20),
                       static_cast<double>(g->client->settings().maxBytes) / (1 << 20));
  }
  // Give-ups are logged only when flushing (all=true). Until then they add up.
  if (const uint64_t n = all ? uploads.givenUp.exchange(0) : 0) {
    LOG4CPLUS_WARN_FMT(distributorLogger(),
                       "CDataDistributor::stopUploads(): %llu depth-data upload(s) given up: the uploads stop before "
                       "the mission is signed off",
                       static_cast<unsigned long long>(n));
  }
  // Reports alerts held back by the gate. With all=true, every held one is taken, whether or not
  // its interval is over.
  for (const auto& held : uploads.alerts.takeHeld(gateway::Clock::now(), all))
    LOG4CPLUS_WARN_FMT(distributorLogger(),
                       "CDataDistributor::sendMessageMainApp(): %llu alert(s) held back (one per %lld ms): %s",
                       static_cast<unsigned long long>(held.second),
                       static_cast<long long>(uploads.alerts.interval().count()), held.first.c_str());
}

// Static so completions can call it after the distributor is gone. Only replies whose body reads
// as Fails or Value raise an alert; other bodies pass silently.
void CDataDistributor::handleDepthDataReply(const gateway::Outcome& reply, const QString& origin,
                                            const QString& mission, gateway::OncePerInterval* alertGate) {
  if (!reply.replied) return;
  // An alert goes unless one of its text was raised within the interval;
  // its log line goes with it (an error reply to every upload would
  // otherwise write one line per ping).
  const auto passes = [alertGate](const QString& text) {
    if (alertGate == nullptr) return true;
    uint64_t heldBefore = 0;
    const std::string line = text.toStdString();
    if (!alertGate->pass(MessageSystem::MessageKey(text).toStdString(), gateway::Clock::now(), heldBefore, line))
      return false;
    if (heldBefore > 0)
      LOG4CPLUS_WARN_FMT(distributorLogger(),
                         "CDataDistributor::sendMessageMainApp(): %llu alert(s) held back (one per %lld ms): %s",
                         static_cast<unsigned long long>(heldBefore),
                         static_cast<long long>(alertGate->interval().count()), line.c_str());
    return true;
  };
  // Alert texts are cut to MessageSystem::kMaxTextLength, and gateway texts to 800 by gatewayText.
  const auto alertText = [](const QString& raw) { return MessageSystem::CleanText(raw, MessageSystem::kMaxTextLength); };
  try {
    const gateway::BodyRead json = gateway::readJson(reply.contentTypeIfAny(), reply.body);
    if (json.kind == gateway::BodyRead::Fails) {
      const QString text = gatewayText(json.text);
      const QString alert =
          alertText(QStringLiteral("%1(%2) encountered an exception sending data to Gateway: %3").arg(origin, mission, text));
      if (passes(alert)) {
        qCritical("CDataDistributor::sendMessageMainApp(): ERROR::exception: %s", qUtf8Printable(text));
        MessageSystem::instance()->PostAlert(3, QString(), alert);
      }
    } else if (json.kind == gateway::BodyRead::Value) {
      const QString text = gatewayText(json.text);
      const QString alert =
          alertText(QStringLiteral("%1(%2) error response from Gateway: gridbuilder/depthdata(%3)").arg(origin, mission, text));
      if (passes(alert)) {
        MessageSystem::instance()->PostAlert(3, QString(), alert);
        qDebug("CDataDistributor::sendMessageMainApp(): %s", qUtf8Printable(text));
      }
    }
  } catch (const std::exception& e) {
    qCritical("CDataDistributor::sendMessageMainApp(): ERROR::exception: %s", e.what());
  } catch (...) {
    qCritical("CDataDistributor::sendMessageMainApp(): ERROR::exception: unknown");
  }
}

// ---------------------------------------------------------------------------
// Depth sentences of a completed ping (built and timed in DepthSentences.h)

namespace {

// Pairs a slot's datagram with its summary for the depth_sentences functions.
depth_sentences::HeadSlot headSlot(const CDataDistributor::tagFanInfo& fan) { return {fan.datagram, fan.summary}; }

}  // namespace

void CDataDistributor::resetSentenceTimes() { depth_sentences::resetTimes(); }

void CDataDistributor::sendDepthSentences(int head) {
  // tokenText is passed as the callback through which depth_sentences reads its tokens.
  depth_sentences::sendDepthSentences(depthComputation, currentTimeMs(), head, dualHead, headSlot(fanSlot0),
                                      headSlot(fanSlot1), sounderType, &CDataDistributor::tokenText);
}

void CDataDistributor::sendVtqel31(int head) {
  // The head argument is 0 or 1 for a single fan, or 2 for a pair (see handleMrz).
  depth_sentences::sendVtqel31(depthComputation, currentTimeMs(), head, headSlot(fanSlot0), headSlot(fanSlot1),
                               sounderType, sounderSerial);
}

QByteArray CDataDistributor::buildVtqel31(uint16_t type, uint16_t serial, int32_t soundings, int32_t validSoundings,
                                          int32_t nadirCm, int32_t txDepthCm, int32_t swathCm, int32_t portCm,
                                          int32_t starboardCm, float tide, float geoid, float vref,
                                          int32_t minDepthCm, int32_t maxDepthCm) {
  depth_sentences::Vtqel31Fields f;
  f.soundings = soundings;
  f.validSoundings = validSoundings;
  f.nadirCm = nadirCm;
  f.txDepthCm = txDepthCm;
  f.swathCm = swathCm;
  f.portCm = portCm;
  f.starboardCm = starboardCm;
  f.tide = tide;
  f.geoid = geoid;
  f.vref = vref;
  f.minDepthCm = minDepthCm;
  f.maxDepthCm = maxDepthCm;
  return QByteArray::fromStdString(depth_sentences::vtqel31(type, serial, f));
}

// Checks the flag again on the XYZ thread, before records are written.
void CDataDistributor::sendBinaryXyz(CmakeDepths* owner, const std::vector<S_oneDepth_RT>& results) {
  if (!binaryXyzEnabled) return;
  depth_sentences::sendXyz(owner, results.data(), results.size());
}

// mpdBuffer carries state from one call to the next.
QByteArray CDataDistributor::buildMpd(const QByteArray& mrz) { return depth_sentences::mpdOfNewFan(mrz, mpdBuffer); }

// ---------------------------------------------------------------------------
// Status record (built in StatusRecord.h from what is gathered here)

float CDataDistributor::soundSpeedAtTransducer(const QByteArray& svp, float depth) {
  return mnd::soundSpeedAtTransducer(svp, depth);
}

// All fields are copied under m_slotMutex. The head-specific fields are filled only when both
// slots hold a readable #MRZ; otherwise they stay default.
mnd::Heads CDataDistributor::takeSlotSnapshot() {
  mnd::Heads s;
  std::lock_guard<std::mutex> lock(m_slotMutex);
  s.dualHead = dualHead;
  s.current = m_lastSummary;
  const auto v0 = dist::viewMrz(fanSlot0.datagram.constData(), static_cast<uint32_t>(fanSlot0.datagram.size()));
  const auto v1 = dist::viewMrz(fanSlot1.datagram.constData(), static_cast<uint32_t>(fanSlot1.datagram.size()));
  s.bothHeads = v0.readable() && v1.readable();
  if (s.bothHeads) {
    s.head0Counter = v0.pingCounter();
    // Four raw bytes of head 1's starboard coverage angle are copied as they are.
    std::memcpy(s.head1CoverageAngle, v1.pingInfo + dist::kStarboardCoverageAngle, 4);
    s.head0 = fanSlot0.summary;
    s.head1 = fanSlot1.summary;
  }
  return s;
}

// Runs under bufferMutex, from buildStatusRecord. A ping is relayed only once:
// lastPingDisplayCounter filters repeats.
void CDataDistributor::relayToPingDisplay(int clients, bool dual) {
  if (!dual) {
    QByteArray* mrz = findDatagram(QStringLiteral("#MRZ"));
    const dist::MrzView v =
        mrz != nullptr ? dist::viewMrz(mrz->constData(), static_cast<uint32_t>(mrz->size())) : dist::MrzView();
    if (clients != 0 && v.readable() && v.pingCounter() != lastPingDisplayCounter) {
      lastPingDisplayCounter = v.pingCounter();
      sendMessageMainApp(*mrz, PROTOCOL_PINGDISPLAY_TCP);
    }
  } else {
    const QByteArray* mst = findDatagram(QStringLiteral("#MST"));
    const auto counterOf = [](const QByteArray& d) {
      // The counter is the little-endian u16 at offset 26, or -1 when the datagram is shorter than
      // 28 bytes.
      return d.size() >= 28 ? int32_t{vhall::le::u16(d.constData() + 26)} : -1;
    };
    if (mst != nullptr && !stave0.datagram.isEmpty() && !stave1.datagram.isEmpty()) {
      const int32_t c0 = counterOf(stave0.datagram), c1 = counterOf(stave1.datagram), m = counterOf(*mst);
      // Example: stave counters 17 and 17, #MST 17, last sent 16: both staves are written and 17
      // is remembered. Any mismatch sends nothing.
      if (c0 >= 0 && c0 == c1 && c0 == m && c0 != lastPingDisplayCounter) {
        lastPingDisplayCounter = c0;
        sendMessageMainApp(stave0.datagram, PROTOCOL_PINGDISPLAY_TCP);
        sendMessageMainApp(stave1.datagram, PROTOCOL_PINGDISPLAY_TCP);
      }
    }
  }
  // #MSC goes to the main app over UDP, once per tick while there are clients.
  const QByteArray* msc = findDatagram(QStringLiteral("#MSC"));
  if (msc != nullptr && clients != 0) sendMessageMainApp(*msc, PROTOCOL_UDP);
}

// The header is written even when the buffer lock is busy. The result is then false and the record
// is not sent.
bool CDataDistributor::buildStatusRecord(char* r) {
  std::memset(r, 0, mnd::kLength);
  mnd::writeHeader(r, static_cast<uint8_t>(sounderSerial.load()), sounderType.load());
  const dist::TryLock lock(bufferMutex, kBufferWait);
  if (!lock.owns_lock()) return false;

  const QByteArray* scl = findDatagram(QStringLiteral("#SCL"));
  if (scl != nullptr) {
    // Eight bytes from offset 12 of the kept #SCL become the record's time. Without #SCL both
    // fields are mnd::kNoTime.
    std::memcpy(r + mnd::kTimeSeconds, scl->constData() + 12, 8);
  } else {
    mnd::writeTime(r, mnd::kNoTime, mnd::kNoTime);
  }
  const mnd::Heads heads = takeSlotSnapshot();
  const mnd::FindKept find = [this](const QString& type) { return findDatagram(type); };
  if (distributorMode == 1) {
    // The client count is stored for other readers and decides whether relayToPingDisplay sends
    // anything.
    const int clients = pingDisplayClients != nullptr ? pingDisplayClients->clientCount() : 0;
    pingDisplayClientCount = clients;
    relayToPingDisplay(clients, heads.dualHead);
    IPingDisplayProvider* const provider = pingDisplayClients;
    mnd::ProjectPosition project;
    // Without a provider the projection stays empty for fillModeOne.
    if (provider != nullptr)
      project = [provider](double latitude, double longitude, double& x, double& y) {
        return provider->projectPosition(latitude, longitude, x, y);
      };
    mnd::fillModeOne(r, find, clients, project, positionX, positionY, positionTide, m_badSections);
    // Mode 1 keeps #MRZ for 60 s in cleanBufferNewFmt.
    mrzMaxAgeMs = 60000;
    return true;
  }

  const int32_t ageLimitMs = mnd::fillModeZero(r, find, heads, static_cast<uint8_t>(sounderSerial.load()),
                                               sounderType.load(), kMaxMrzAgeMs, m_badSections);
  // A negative result leaves the previous age limit in place.
  if (ageLimitMs >= 0) mrzMaxAgeMs = ageLimitMs;
  return true;
}

// Modes other than 0 and 1 send nothing. The record wraps m_record without a copy and goes to the
// status port and to the edge port.
void CDataDistributor::reportTimeoutNewFmt() {
  if (distributorMode != 0 && distributorMode != 1) return;
  try {
    if (!buildStatusRecord(m_record.data()) || !distributionStarted || distributionStopped) return;
    const QByteArray record = QByteArray::fromRawData(m_record.data(), mnd::kLength);
    sendUdp(localAddress, statusPort, record);
    sendMessageEdge(record, DATA_OTHER);
  } catch (const std::exception& e) {
    qCritical("CDataDistributor::reportTimeoutNewFmt(): Standard exception: %s", e.what());
  } catch (...) {
    qCritical("CDataDistributor::reportTimeoutNewFmt(): Unknown exception.");
  }
}
