/*
 * Routes vhall datagrams that an owner hands over through datagramArrived on the feed thread. It
 * keeps the latest of each type in a time-keyed buffer guarded by bufferMutex with timed
 * try-locks. Some types are forwarded over UDP to the main application, the number display or the
 * loopback edge port. #MRZ pings go through handleMrz: each is posted to the HTTP gateway,
 * dual-head fans are paired by ping counter, fan slots are filled and depth sentences sent. init
 * must run first: it builds the gateway, moves the object to its worker thread and starts it.
 * initJob then creates the status and cleaning timers there, plus a ping-display TCP server on its
 * own io thread in mode 1. The destructor waits for the chained XYZ tasks, stops the timers on the
 * worker and joins the ping-display thread.
 */
#include "vuzoZER_RT/DataDistributor.h"

#include "vuzoZER_RT/DepthSentences.h"
#include "vuzoZER_RT/DistributorFields.h"
#include "vuzoZER_RT/PAVR_Main.h"
#include "vuzoZER_RT/StatusRecord.h"
#include "vuzoZER_RT/TsanHints.h"

#include <MessageSystem/MessageSystem.h>
#include <SurveyDb/GetToken.h>
#include <SurveyDb/PlainIni.h>
#include <SurveyDb/StringHelpers.h>
#include <pusocktcp/tcp_server.h>
#include <vhall/udp_out.h>
#include <vhall/udp_ports.h>

#include <cpprest/http_client.h>
#include <cpprest/json.h>

#include <boost/asio/io_context.hpp>

#include <QDateTime>
#include <QDebug>
#include <QSettings>
#include <QTimer>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

using vhall::le::u32;
using vhall::le::u8;

// These are static, so every instance shares them. The constructor can set binaryXyzEnabled from a
// token, and init sets mpdProtocol from the MPDTCP environment variable.
std::atomic<bool> CDataDistributor::binaryXyzEnabled{false};
std::atomic<int> CDataDistributor::mpdProtocol{0};

namespace {

log4cplus::Logger distributorLogger() { return log4cplus::Logger::getInstance("DATADISTRIBUTOR"); }

// Set by setTokenStore; while null, tokenStore falls back to its own store.
std::atomic<CGetToken*> gTokenStoreInUse{nullptr};

// Returns the installed store, or a function-local one created on the first call that finds none.
CGetToken& tokenStore() {
  if (CGetToken* store = gTokenStoreInUse.load()) return *store;
  static CGetToken ownStore;
  return ownStore;
}

// Reply and exception texts of the gateway as they go into an alert and a log line.
QString gatewayText(const std::string& text) { return MessageSystem::CleanText(QString::fromStdString(text), 800); }

// Bytes 4 to 7 of a vhall datagram hold its type, e.g. "#MRZ"; the caller must make sure at least
// 8 bytes exist.
QString typeOf(const QByteArray& dgm) { return QString::fromLatin1(dgm.constData() + 4, 4); }

}  // namespace

// The depth-data uploads: one HTTP client for all of them, and the state that
// their continuations share (they hold no reference to the distributor).
struct CDataDistributor::Gateway {
  // Every gateway request times out after 10 s.
  static web::http::client::http_client_config config() {
    web::http::client::http_client_config c;
    c.set_timeout(std::chrono::seconds(10));
    return c;
  }
  explicit Gateway(const web::uri& base) : client(base, config()) {}

  web::http::client::http_client client;
  // Counts posts from postDepthData until their last continuation runs; postDepthData never lets
  // it stay above kMaxPostsInFlight.
  std::atomic<int> inFlight{0};
  std::atomic<bool> silent{false};    // the last request got no reply
  std::atomic<bool> dropping{false};  // uploads are being dropped for want of replies
};

// The XYZ tasks, each run after the one before, so the records keep the ping order.
struct CDataDistributor::Tasks {
  std::mutex mutex;
  // Starts as an already finished task, so the first continuation runs at once.
  pplx::task<void> xyz = pplx::task_from_result();
};

// ---------------------------------------------------------------------------
// Construction and set-up

CDataDistributor::CDataDistributor(CmakeDepths* computation)
    : depthComputation(computation), m_tasks(std::make_unique<Tasks>()), m_record(mnd::kLength, 0) {
  name = QStringLiteral("DataDistributor");
  if (computation != nullptr) m_lastSummary = computation->pingSummary;

  hiResTail = 0;
  // The HIRESTAIL environment variable overrides 0, a GUI ini value that parses as an int
  // overrides both, and the result is raised to at least 1. For example, an env value of "0" with
  // no ini value gives 1.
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
  // Being static, the flag is only ever set here, never cleared, so it stays set for later
  // instances.
  if (tokenInt("BINARY_XYZ_DIST") == 1) binaryXyzEnabled = true;
  LOG4CPLUS_INFO(log, "               Binary XYZ output in DataDistrib status is: "
                          << (binaryXyzEnabled ? "true" : "false"));
}

CDataDistributor::~CDataDistributor() {
  // Pool tasks read the main object: they finish before it goes.
  waitForXyzTasks();
  if (workerThread.isRunning()) {
    // The timers belong to the worker thread: they are stopped there, after
    // whatever was queued before (a stopJob).
    // Nothing is handed over through the queued call (no captured values, no
    // promise made here): Qt's queued calls are not visible to ThreadSanitizer.
    if (QThread::currentThread() != &workerThread) {
      // A blocking queued call runs stopTimers on the worker after the slots already queued, and
      // returns only when it is done. Calling it this way from the worker itself would deadlock,
      // hence the direct call there.
      QMetaObject::invokeMethod(this, &CDataDistributor::stopTimers, Qt::BlockingQueuedConnection);
    } else {
      stopTimers();
    }
    workerThread.quit();
    workerThread.wait();
  } else if (thread() == QThread::currentThread()) {
    stopTimers();
  }
  // The worker's last act was a stopTimers (see there).
  tsan::acquire(&workerThread);
  // The io_context is stopped and its thread joined before the server is destroyed, and the server
  // before the io_context it was built on.
  if (pingDisplayIo) pingDisplayIo->stop();
  if (m_pingDisplayThread.joinable()) m_pingDisplayThread.join();
  pingDisplayServer.reset();
  pingDisplayIo.reset();
}

// Returns 0 when init made no gateway.
int CDataDistributor::uploadsInFlight() const { return m_gateway ? m_gateway->inFlight.load() : 0; }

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
  mpdProtocol = qEnvironmentVariableIsSet("MPDTCP") ? 1 : 0;

  QString host = mainAppAddress.toString();
  // An IPv6 literal needs brackets inside the URI.
  if (mainAppAddress.protocol() == QAbstractSocket::IPv6Protocol) host = QLatin1Char('[') + host + QLatin1Char(']');
  // If the URI cannot be built, m_gateway stays empty and postDepthData does nothing.
  try {
    m_gateway = std::make_shared<Gateway>(
        web::uri(("http://" + host + ":" + QString::number(kGatewayPort) + "/v1/qelgridengine/api").toStdString()));
  } catch (const std::exception& e) {
    qCritical("CDataDistributor::init(): no gateway address from \"%s\": %s", qUtf8Printable(mainAppHost), e.what());
  }

  // From here on, the object's queued slots and its timers run on workerThread.
  moveToThread(&workerThread);
  // Until this is set, datagramArrived and the sends return 0.
  distributionStarted = true;
  qDebug("Start DataDistributeThread");
  workerThread.start(QThread::InheritPriority);
}

void CDataDistributor::setMissionId(QString id) {
  // postDepthData reads the mission from other threads, hence the lock.
  std::lock_guard<std::mutex> lock(m_missionMutex);
  missionId = std::move(id);
}

QString CDataDistributor::currentMissionId() const {
  std::lock_guard<std::mutex> lock(m_missionMutex);
  return missionId;
}

void CDataDistributor::setTokenStore(CGetToken* store) { gTokenStoreInUse.store(store); }
int CDataDistributor::tokenInt(const char* name) { return tokenStore().getTokValueInt(name); }
std::string CDataDistributor::tokenText(const char* name) { return tokenStore().getTokValueStr(name); }

int64_t CDataDistributor::currentTimeMs() const { return QDateTime::currentMSecsSinceEpoch(); }

// ---------------------------------------------------------------------------
// Slots of the worker thread

void CDataDistributor::initJob(uint16_t iSoundertype, uint16_t iSerialnumber) {
  sounderType = iSoundertype;
  sounderSerial = iSerialnumber;
  // The timers belong to this thread: they stop with it, whoever ends it.
  connect(QThread::currentThread(), &QThread::finished, this, [this] { stopTimers(); },
          Qt::DirectConnection);
  // The null checks keep a repeated initJob from making second timers: status every 500 ms,
  // cleaning every 2000 ms.
  if (statusTimer == nullptr) {
    statusTimer = new QTimer(this);
    statusTimer->setInterval(500);
    connect(statusTimer, &QTimer::timeout, this, &CDataDistributor::reportTimeoutNewFmt);
    statusTimer->start();
  }
  if (cleanTimer == nullptr) {
    cleanTimer = new QTimer(this);
    cleanTimer->setInterval(2000);
    connect(cleanTimer, &QTimer::timeout, this, &CDataDistributor::cleanBufferNewFmt);
    cleanTimer->start();
  }
  // The ping-display server runs only in mode 1.
  if (distributorMode == 1) startPingDisplay();
}

void CDataDistributor::startPingDisplay() {
  if (pingDisplayTimer == nullptr) {
    bool ok = false;
    // PDTIMER sets the interval in ms; 500 is used when it is unset or not a number.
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
  if (m_pingDisplayThread.joinable()) m_pingDisplayThread.join();
  pingDisplayServer.reset();
  pingDisplayIo = std::make_unique<boost::asio::io_context>();
  pingDisplayServer = std::make_unique<wexa::pusocktcp::tcp_server>(*pingDisplayIo);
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
  const uint16_t port = vhall::port_for_model(sounderType, sounderSerial, vhall::kPortKindPingDisplay);
  qDebug("Start pingdisp tcp server on port %u", static_cast<unsigned>(port));
  try {
    // The server listens on loopback only.
    pingDisplayServer->start("127.0.0.1:" + std::to_string(port));
  } catch (const std::exception& e) {
    qCritical("CDataDistributor::initJob(): ping-display server not started: %s", e.what());
    // On failure no io thread starts and the server is gone, so PROTOCOL_PINGDISPLAY_TCP sends
    // return 0.
    pingDisplayServer.reset();
    pingDisplayIo.reset();
    return;
  }
  // The raw pointer stays valid for the thread's life, because every reset of pingDisplayIo comes
  // after a stop and a join.
  boost::asio::io_context* io = pingDisplayIo.get();
  m_pingDisplayThread = std::thread([io] {
    try {
      io->run();
    } catch (const std::exception& e) {
      qCritical("CDataDistributor::runPingDisplayIo(): %s", e.what());
    }
  });
}

void CDataDistributor::stopTimers() {
  // Each timer is stopped, deleted and nulled, so a second call (from the destructor and again at
  // the thread's end) skips them.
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

void CDataDistributor::stopJob() {
  // Once this is set, datagramArrived and the sends return early; the kept buffer is then cleared.
  distributionStopped = true;
  deallocateAllNewFmt();
  stopTimers();
  // log4cplus stays up: it is the whole process's, shut down at its exit.
}

void CDataDistributor::reportTimeoutNewFmtPD() {
  // The tail resolution is at least 1, so the ping display sends nothing here.
  if (hiResTail != 0) return;
}

void CDataDistributor::processDatagram(int descriptor, QByteArray data) {
  // Only remembers the descriptor and logs the size; the data is not used.
  socketDescriptor = descriptor;
  qDebug("CDataDistributor::processDatagram: Received %d bytes on socket %d", static_cast<int>(data.size()), descriptor);
}

void CDataDistributor::cleanBufferNewFmt() {
  try {
    // Waits at most kBufferWait; if the buffer stays busy, this tick does nothing.
    const dist::TryLock lock(bufferMutex, kBufferWait);
    if (!lock.owns_lock()) return;
    const uint64_t now = static_cast<uint64_t>(currentTimeMs());
    for (auto it = keptDatagrams.begin(); it != keptDatagrams.end(); ++it) {
      const char* type = it->second.constData() + 4;
      uint64_t limit = 0;
      if (std::memcmp(type, "#MRZ", 4) == 0) {
        const int32_t mrzLimit = mrzMaxAgeMs.load();
        // An #MRZ uses mrzMaxAgeMs when it is at least 20000. Otherwise the limit is 0 in mode 1,
        // so any #MRZ older than 0 ms goes, and 20000 in other modes. For example, a 5000 setting
        // in mode 0 gives 20000.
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
      // The key is the store time in ms. An entry stored at 1000, checked at now 12001 with limit
      // 10000, has age 11001, which exceeds the limit, so it is erased.
      if (now - static_cast<uint64_t>(it->first) > limit) {
        keptDatagrams.erase(it);
        // Erasing invalidates it, so the loop must stop. With the 2000 ms timer, at most one
        // expired entry is dropped per tick.
        break;  // one entry per tick
      }
    }
  } catch (const std::exception& e) {
    qCritical("CDataDistributor::cleanBufferNewFmt(): Standard exception: %s", e.what());
  } catch (...) {
    qCritical("CDataDistributor::cleanBufferNewFmt(): Unknown exception.");
  }
}

// ---------------------------------------------------------------------------
// Kept datagrams

void CDataDistributor::storeLocked(const QByteArray& dgm) {
  const int64_t key = currentTimeMs();
  keptDatagrams.emplace_hint(keptDatagrams.lower_bound(key), key, dgm);  // before older ones of the same key
}

void CDataDistributor::removeOldestLocked(const QString& type) {
  const QByteArray wanted = type.toLatin1();
  for (auto it = keptDatagrams.begin(); it != keptDatagrams.end(); ++it) {
    // Compares the type bytes 4 to 7, and only 4-character types can match. Iterating in key
    // order, the first match removed is the oldest.
    if (std::memcmp(it->second.constData() + 4, wanted.constData(), 4) == 0 && wanted.size() == 4) {
      keptDatagrams.erase(it);
      return;
    }
  }
}

void CDataDistributor::storeDatagram(const QByteArray& dgm) {
  const dist::TryLock lock(bufferMutex, kBufferWait);
  // Datagrams under 20 bytes are not kept, and a busy buffer drops the datagram without a warning.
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

void CDataDistributor::storeSensorDatagram(const QByteArray& dgm) {
  if (dgm.size() >= 20) storeByRule(dgm, typeOf(dgm));
}

void CDataDistributor::storeByRule(const QByteArray& dgm, const QString& type) {
  if (dgm.size() < 20) return;  // shorter than a vhall header
  const auto is = [&type](const char* t) { return type.compare(QLatin1String(t), Qt::CaseInsensitive) == 0; };
  const char* d = dgm.constData();
  // An #SPO is kept only if byte 24 exists with its low bit set; a #TVM needs byte 30 to exist and
  // the low bit of byte 23 set.
  if (is("#SPO") && (dgm.size() <= 24 || (u8(d + 24) & 1) == 0)) return;  // not a usable fix
  if (is("#TVM") && (dgm.size() <= 30 || (u8(d + 23) & 1) == 0)) return;
  const dist::TryLock lock(bufferMutex, kBufferWait);
  if (!lock.owns_lock()) {
    qWarning("CDataDistributor::storeSensorDatagram(): buffer busy, %s not kept", qPrintable(type));
    return;
  }
  if (is("#TVM")) {
    // One kept "#TV0" ... "#TV6" per set bit of byte 30, each a whole copy.
    const uint8_t sensors = u8(d + 30);
    for (int b = 0; b <= 6; ++b) {
      // Byte 7 is the last type character. Byte 30 = 0x05 stores "#TV0" and "#TV2", each replacing
      // the older entry of its own type.
      if ((sensors & (1u << b)) == 0) continue;
      QByteArray copy = dgm;
      copy[7] = static_cast<char>('0' + b);
      removeOldestLocked(typeOf(copy));
      storeLocked(copy);
    }
    return;
  }
  // For all other types, one entry per type is kept: the older one is removed before the new one
  // is stored.
  removeOldestLocked(type);
  storeLocked(dgm);
}

QByteArray* CDataDistributor::findDatagram(const QString& type) {
  const QByteArray wanted = type.toLatin1();
  // Takes no lock itself; the pointer points into keptDatagrams and becomes invalid when that
  // entry is erased.
  if (wanted.size() != 4) return nullptr;
  for (auto& entry : keptDatagrams)
    if (std::memcmp(entry.second.constData() + 4, wanted.constData(), 4) == 0) return &entry.second;
  return nullptr;
}

void CDataDistributor::deallocateAllNewFmt() {
  try {
    const dist::TryLock lock(bufferMutex, kBufferWait);
    // If the lock is not obtained, the buffer is left as it is.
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
  // Returns -1 when there is no computation or no beam, and 0 otherwise, whether or not a task was
  // queued. The beam count is capped at kMaxBeams.
  if (depthComputation == nullptr) return -1;
  const int count = std::min(depthComputation->beamCount, kMaxBeams);
  if (count < 1) return -1;
  if (!binaryXyzEnabled) return 0;
  // The next ping overwrites the results: the task gets its own copy.
  auto results = std::make_shared<const std::vector<S_oneDepth_RT>>(depthComputation->beams,
                                                                      depthComputation->beams + count);
  // The raw pointer must outlive the queued tasks; the destructor's waitForXyzTasks ensures this.
  CmakeDepths* target = depthComputation;
  std::lock_guard<std::mutex> lock(m_tasks->mutex);
  // Each task continues the last one under the lock, so two callers cannot both continue the same
  // task and records leave in ping order.
  m_tasks->xyz = m_tasks->xyz.then([target, results](pplx::task<void> previous) {
    try {
      previous.get();
      sendBinaryXyz(target, *results);
    } catch (const std::exception& e) {
      qCritical("CDataDistributor::depthsReady(): XYZ record: %s", e.what());
    } catch (...) {
      qCritical("CDataDistributor::depthsReady(): XYZ record: unknown exception");
    }
  });
  return 0;
}

void CDataDistributor::waitForXyzTasks() {
  pplx::task<void> last;
  {
    std::lock_guard<std::mutex> lock(m_tasks->mutex);
    // The task is copied under the lock and waited on outside it, so depthsReady is not blocked
    // meanwhile.
    last = m_tasks->xyz;
  }
  last.wait();
}

bool CDataDistributor::waitPendingRequests(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    bool xyzDone = false;
    {
      std::lock_guard<std::mutex> lock(m_tasks->mutex);
      xyzDone = m_tasks->xyz.is_done();
    }
    // Polls every 5 ms, never sleeping past the deadline. Returns true once the XYZ chain is done
    // and no upload is in flight, false at the deadline.
    if (xyzDone && uploadsInFlight() == 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const std::chrono::steady_clock::duration poll = std::chrono::milliseconds(5);
    std::this_thread::sleep_for(std::min(deadline - now, poll));
  }
}

int CDataDistributor::datagramArrived() {
  // Returns 0 before init, without an owner, or after stopJob.
  if (!distributionStarted || owner == nullptr || distributionStopped) return 0;
  try {
    const char* dgm = owner->datagram;
    const int32_t held = owner->datagramLength;
    // The first u32 is the datagram's own length. It must be at least 20 and no more than the held
    // bytes: held 100 with a declared 120 is ignored.
    if (dgm == nullptr || held < 20 || u32(dgm) < 20 || u32(dgm) > static_cast<uint32_t>(held)) return 0;
    const QByteArray bytes(dgm, static_cast<int>(u32(dgm)));  // shared by the buffer, the slots and the sends
    const QString type = typeOf(bytes);
    const auto is = [&type](const char* t) { return type == QLatin1String(t); };

    // After handleMrz, none of the branches below match, so #MRZ ends here.
    if (is("#MRZ")) handleMrz(bytes);

    if (is("#SPO")) {
      storeByRule(bytes, type);
    } else if (is("#SVP")) {
      qDebug("CDataDistributor::datagramArrived SVP Data recevied");
      sendMessageMainApp(bytes, PROTOCOL_UDP);
      storeByRule(bytes, type);
    } else if (is("#MWC")) {
      // With singlePartitionOnly set, only single-partition #MWC datagrams are kept.
      if (!singlePartitionOnly || dist::singlePartition(bytes.constData(), bytes.size())) storeByRule(bytes, type);
    } else if (is("#TVM") || is("#SCL") || is("#SVT") || is("#SDE") || is("#IOP")) {
      storeByRule(bytes, type);
    } else if (is("#IIP")) {
      sendMessageMainApp(bytes, PROTOCOL_UDP);
      storeByRule(bytes, type);
    } else if (is("#XXX")) {
      // #XXX goes to the number display's status port and is not stored here.
      sendMessageNumDisp(bytes, PROTOCOL_UDP);
    }
    return 0;
  } catch (const std::exception& e) {
    qCritical("CDataDistributor::datagramArrived(): Standard exception: %s", e.what());
  } catch (...) {
    qCritical("CDataDistributor::datagramArrived(): Unknown exception.");
  }
  // -1 is returned only after an exception.
  return -1;
}

void CDataDistributor::placeInSlot(tagFanInfo& slot, tagFanInfo&& fan) {
  tagFanInfo old;
  {
    std::lock_guard<std::mutex> lock(m_slotMutex);
    // The previous fan moves into old and is released after the lock is dropped, so releasing it
    // does not block other slot users.
    std::swap(old, slot);
    slot = std::move(fan);
  }
  old.release();  // outside the lock
}

void CDataDistributor::handleMrz(const QByteArray& dgm) {
  // Every #MRZ is posted to the gateway before any check below.
  sendMessageMainApp(dgm, PROTOCOL_HTTP_POST);
  const SPingSummary summary = depthComputation != nullptr ? depthComputation->pingSummary : SPingSummary();
  {
    std::lock_guard<std::mutex> lock(m_slotMutex);
    m_lastSummary = summary;
  }
  if (singlePartitionOnly && !dist::singlePartition(dgm.constData(), dgm.size())) return;
  // A datagram too short to hold the common part is warned about and neither stored nor sent.
  if (dgm.size() < mrz::commonPart + mrz::cp::fixedBytes + 4) {
    qWarning("CDataDistributor::datagramArrived(): #MRZ of %d bytes has no common part", static_cast<int>(dgm.size()));
    return;
  }
  const char* common = dgm.constData() + mrz::commonPart;
  const uint16_t counter = vhall::le::u16(common + mrz::cp::pingCounter);
  const uint8_t fanIndex = u8(common + mrz::cp::fanIndex);
  // Two or more receive transducers means dual head.
  const bool dual = u8(common + mrz::cp::numRxTransducers) >= 2;
  {
    std::lock_guard<std::mutex> lock(m_slotMutex);
    dualHead = dual;
  }
  tagFanInfo fan{dgm, summary};

  if (!dual) {
    storeByRule(dgm, QStringLiteral("#MRZ"));
    // Single head: fan index 0 goes to slot 0, any other index to slot 1.
    const int head = fanIndex == 0 ? 0 : 1;
    placeInSlot(head == 0 ? fanSlot0 : fanSlot1, std::move(fan));
    sendDepthSentences(head);
    sendVtqel31(head);
    return;
  }

  // Dual head: wait for the other head's fan of the same ping.
  const auto other = std::find_if(pendingFans.begin(), pendingFans.end(), [&](const tagFanInfo& p) {
    const char* c = p.datagram.constData() + mrz::commonPart;
    // Matches a pending fan with the same ping counter and the opposite head: an index of 0 seeks
    // a nonzero one, and a nonzero index seeks 0.
    return vhall::le::u16(c + mrz::cp::pingCounter) == counter && (u8(c + mrz::cp::fanIndex) != 0) == (fanIndex == 0);
  });
  if (other == pendingFans.end()) {
    // The newest fan is at the front and at most 8 wait; a ninth pushes out the back one.
    if (pendingFans.size() >= 8) pendingFans.pop_back();  // the oldest goes
    pendingFans.push_front(std::move(fan));
    return;
  }
  tagFanInfo partner = std::move(*other);
  pendingFans.erase(other);
  tagFanInfo& first = fanIndex == 0 ? fan : partner;
  tagFanInfo& second = fanIndex == 0 ? partner : fan;
  // Fan 0 is copied before it moves into its slot, because first is moved from afterwards.
  const QByteArray keptFan0 = first.datagram;
  placeInSlot(fanSlot0, std::move(first));
  placeInSlot(fanSlot1, std::move(second));
  storeByRule(keptFan0, QStringLiteral("#MRZ"));
  sendDepthSentences(0);
  sendDepthSentences(1);
  // Head 2 is used once both fans of the ping are placed.
  sendVtqel31(2);
}

// ---------------------------------------------------------------------------
// Sends

bool CDataDistributor::sendUdp(const QHostAddress& host, uint16_t port, const QByteArray& data) {
  return vhall::udp_out::shared().send(host.toString().toStdString(), port, data.constData(),
                                       static_cast<size_t>(data.size()));
}

qint64 CDataDistributor::sendMessageMainApp(QByteArray data, CDataDistributor::EProtocolType protocol, bool) {
  if (!distributionStarted) return 0;
  // Returns 0 before init, when empty or after stop; -2 without a port; -1 on a failed UDP send;
  // otherwise the size.
  if (mainAppPort == 0) return -2;
  if (data.isEmpty() || distributionStopped) return 0;
  switch (protocol) {
    case PROTOCOL_UDP: {
      // Datagrams of 65000 bytes or more are skipped and 0 is returned.
      if (data.size() >= 65000) return 0;
      // errno is cleared first, so a failure that sets no errno logs "no address".
      errno = 0;
      const bool ok = sendUdp(mainAppAddress, mainAppPort, data);
      if (!ok) {
        const int error = errno;
        qWarning("Error sending datagram: %s type:%s Size to send: %d", error != 0 ? std::strerror(error) : "no address",
                 qPrintable(typeOf(data)), static_cast<int>(data.size()));
      }
      // The edge copy goes out even when the send to the main application failed.
      sendMessageEdge(data, DATA_MAINAPP);
      return ok ? data.size() : -1;
    }
    case PROTOCOL_PINGDISPLAY_TCP:
      if (!pingDisplayServer) return 0;
      pingDisplayServer->write(data.toStdString());
      // Returns the size without knowing whether any client received it.
      return data.size();
    case PROTOCOL_HTTP_POST:
      postDepthData(data);
      // The post is asynchronous: the size is returned before any reply.
      return data.size();
  }
  return 0;
}

qint64 CDataDistributor::sendMessageNumDisp(QByteArray data, CDataDistributor::EProtocolType protocol, bool bAscii) {
  if (!distributionStarted) return 0;
  // Only UDP is handled here; any other protocol returns -1.
  if (data.isEmpty() || distributionStopped || protocol != PROTOCOL_UDP) return -1;
  // bAscii picks the ASCII port, otherwise the status port is used.
  const bool ok = sendUdp(localAddress, bAscii ? asciiPort : statusPort, data);
  sendMessageEdge(data, DATA_OTHER);
  return ok ? data.size() : -1;
}

qint64 CDataDistributor::sendMessageEdge(QByteArray data, CDataDistributor::EDataType) {
  return vhall::udp_out::shared().send("127.0.0.1", kEdgePort, data.constData(), static_cast<size_t>(data.size()))
             ? data.size()
             : -1;
}

void CDataDistributor::postDepthData(const QByteArray& datagram) {
  // The local shared_ptr travels into the continuations, so the Gateway lives as long as any
  // request.
  const std::shared_ptr<Gateway> gateway = m_gateway;
  if (!gateway) return;
  // fetch_add returns the earlier count. At the limit the increment is undone and the upload
  // dropped, with one warning until a reply clears dropping.
  if (gateway->inFlight.fetch_add(1) >= kMaxPostsInFlight) {
    gateway->inFlight.fetch_sub(1);
    if (!gateway->dropping.exchange(true))
      qWarning("CDataDistributor::sendMessageMainApp(): %d depth-data uploads wait for the gateway; further ones are "
               "dropped until it answers",
               kMaxPostsInFlight);
    return;
  }
  // The continuation gets its own copies of what it reads.
  const QString mission = currentMissionId();
  const QString origin = distributorMode == 0 ? QStringLiteral("PAVR") : QStringLiteral("BRQ");
  try {
    web::uri_builder path("gridbuilder/depthdata");
    path.append_query("misson_id", mission.toStdString());  // percent-encoded
    web::http::http_request request(web::http::methods::POST);
    request.set_request_uri(path.to_uri());
    request.set_body(std::vector<unsigned char>(datagram.begin(), datagram.end()));  // application/octet-stream
    tsan::ignoringAccesses([&] { return gateway->client.request(request); })
        .then([gateway, mission, origin](pplx::task<web::http::http_response> sent) {
          web::http::http_response response;
          try {
            response = sent.get();
          } catch (const std::exception& e) {
            // Only the first failure after a reply is logged, until a later reply clears silent.
            if (!gateway->silent.exchange(true))
              qWarning("CDataDistributor::sendMessageMainApp(): no reply from the gateway: %s",
                       qUtf8Printable(gatewayText(e.what())));
            return pplx::task_from_result();
          } catch (...) {
            if (!gateway->silent.exchange(true))
              qWarning("CDataDistributor::sendMessageMainApp(): no reply from the gateway: unknown error");
            return pplx::task_from_result();
          }
          if (gateway->silent.exchange(false)) qInfo("CDataDistributor::sendMessageMainApp(): the gateway answers again");
          gateway->dropping = false;
          return handleDepthDataReply(response, origin, mission);
        })
        .then([gateway](pplx::task<void> done) {
          try {
            done.get();
          } catch (...) {
          }
          gateway->inFlight.fetch_sub(1);
        });
  } catch (const std::exception& e) {
    // A synchronous throw leaves no continuation, so the count is decremented here instead.
    gateway->inFlight.fetch_sub(1);
    qCritical("CDataDistributor::sendMessageMainApp(): ERROR::exception: %s", qUtf8Printable(gatewayText(e.what())));
  }
}

pplx::task<void> CDataDistributor::handleDepthDataReply(const web::http::http_response& reply, const QString& origin,
                                                        const QString& mission) {
  pplx::task<web::json::value> body;
  try {
    body = reply.extract_json();
  } catch (...) {
    // A synchronous throw from extract_json becomes a failed task, so a single continuation
    // handles both failure paths.
    body = pplx::task_from_exception<web::json::value>(std::current_exception());
  }
  return body.then([origin, mission](pplx::task<web::json::value> replied) {
    try {
      web::json::value json;
      try {
        json = replied.get();
      } catch (const std::exception& e) {
        const QString text = gatewayText(e.what());
        qCritical("CDataDistributor::sendMessageMainApp(): ERROR::exception: %s", qUtf8Printable(text));
        MessageSystem::instance()->PostAlert(
            3, QString(), QStringLiteral("%1(%2) encountered an exception sending data to Gateway: %3").arg(origin, mission, text));
      }
      // Any reply body that parses as non-null JSON is raised as a level-3 gateway error alert;
      // after a failed parse json stays null and only the exception alert is sent.
      if (!json.is_null()) {
        const QString text = gatewayText(json.serialize());
        MessageSystem::instance()->PostAlert(
            3, QString(), QStringLiteral("%1(%2) error response from Gateway: gridbuilder/depthdata(%3)").arg(origin, mission, text));
        qDebug("CDataDistributor::sendMessageMainApp(): %s", qUtf8Printable(text));
      }
    } catch (...) {
      qCritical("CDataDistributor::sendMessageMainApp(): ERROR::exception: unknown");
    }
  });
}
