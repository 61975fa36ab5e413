/*
 * Holds the processing chain as a singly linked list and feeds it. enter checks each datagram
 * under datagramEntryMutex, then either passes it on at once or queues it in the ping
 * interpolation, whose callback is passOn. passOn copies the datagram into the inherited buffer
 * and calls datagramArrived, which runs the depth computation first and then each module in order.
 * File start and end and ping completion fan out the same way. expectNext and expectRelease
 * project soundings' positions early, and a small ring of announce keys stops the interpolation
 * from projecting the same ping twice.
 */
#include "vuzoZER_RT/chain/PAVR_Main.h"

#include "vuzoZER_RT/chain/BaseProcessing.h"
#include "vuzoZER_RT/common/FeedLoad.h"
#include "vuzoZER_RT/common/MrzOffsets.h"
#include "vuzoZER_RT/distributor/DataDistributor.h"
#include "vuzoZER_RT/subscribe/DatagramSubscribe.h"

#include <VHUtils/CVhallUtils.h>
#include <vhall/le_bytes.h>

#include <QMetaType>
#include <QStringList>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <cstring>
#include <exception>

std::mutex datagramEntryMutex;

namespace {

log4cplus::Logger mainLogger() { return log4cplus::Logger::getInstance("CPAVR_Main"); }

const char kModuleFailed[] = "CPAVR_Main::datagramArrived - WARNING : Failed at handling datagram";

}  // namespace

CPAVR_Main::CPAVR_Main(const QString& processName, QObject* parent)
    : CmakeDepths(parent), m_interpolation([this](const char* dgm, int32_t length) { passOn(dgm, length); }) {
  modelAndSerialFromName(processName, modelId, serialNumber);
  // The typedef names of the distributor's start signal, for connections
  // made by signature text and queued to another thread.
  qRegisterMetaType<uint16_t>("uint16_t");
  qRegisterMetaType<uint8_t>("uint8_t");
  // A subscrDatagram emission reaches datagramSubscrArrived through this object's event loop, not
  // within the emitting call.
  connect(this, &CmakeDepths::subscrDatagram, this, &CPAVR_Main::datagramSubscrArrived, Qt::QueuedConnection);
  // The second head of a pair leaves right after the first: while the feed
  // is behind, its positions are projected meanwhile.
  m_interpolation.setAnnounce([this](const char* dgm, int32_t length) {
    if (!feedload::behind()) return;
    const auto key = announceKey(dgm);
    // A ping that expectRelease already projected (same header time and receiver index) is not
    // projected a second time.
    if (std::find(m_announced.begin(), m_announced.end(), key) != m_announced.end()) return;
    projectAhead(dgm, length);
  });
}

CPAVR_Main::~CPAVR_Main() {
  // Deletes the modules still linked; a removed module is no longer reached here.
  for (ChainNode* node = m_chainHead; node != nullptr;) {
    ChainNode* next = node->next;
    delete node->module;
    delete node;
    node = next;
  }
  m_chainHead = nullptr;
}

void CPAVR_Main::modelAndSerialFromName(const QString& processName, int32_t& model, int32_t& serial) {
  model = 0;
  serial = 0;
  const QStringList parts = processName.split(QLatin1Char('_'));
  // For example "PAVR_ZQ60" splits into only two parts, so model and serial stay 0.
  if (parts.size() < 3) {
    LOG4CPLUS_ERROR(mainLogger(), "CPAVR_Main: process name \"" << processName.toStdString()
                                      << "\" is not PAVR_<model>_<serial>: model and serial number 0");
    return;
  }
  // Worked example for "PAVR_ZQ50C_7": "ZQ50C" becomes "ZQ55", mid(2) leaves "55", all digits, so
  // model is 55, and "7" gives serial 7. "PAVR_ZQ60_101" gives 60 and 101.
  QString text = parts.at(1);
  text.replace(QLatin1String("50C"), QLatin1String("55"));
  text.replace(QLatin1String("50P"), QLatin1String("51"));
  text = text.mid(2);
  int digits = 0;
  while (digits < text.size() && text.at(digits) >= QLatin1Char('0') && text.at(digits) <= QLatin1Char('9')) ++digits;
  model = text.left(digits).toInt();  // 0 when empty or too long
  serial = parts.at(2).toInt();       // 0 when not a number
}

bool CPAVR_Main::setDbOperations(CDBoperations* db) {
  dbOperations = db;
  // Any value other than 1 selects the interpolation path.
  mrzDirect = readTokenInt("MRZ_INTERPOLATE") == 1;
  return mrzDirect;
}

void CPAVR_Main::setMessageLog(CMessages* messages) { messageLog = messages; }

void CPAVR_Main::addProcessing(CBaseProcessing* module) {
  if (module == nullptr) return;
  // The database and logger pointers are copied only here, so a module added before
  // setDbOperations or setMessageLog keeps the values current at that time.
  module->owner = this;
  module->dbOperations = dbOperations;
  module->messageLog = messageLog;
  // Walks to the last link, so the modules run in the order they were added.
  ChainNode** tail = &m_chainHead;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = new ChainNode{nullptr, module};
}

void CPAVR_Main::removeProcessing(CBaseProcessing* module) {
  // Walking the links by address lets the head and inner nodes be unlinked the same way.
  for (ChainNode** link = &m_chainHead; *link != nullptr; link = &(*link)->next) {
    if ((*link)->module == module) {
      ChainNode* node = *link;
      *link = node->next;
      delete node;
      return;
    }
  }
}

int CPAVR_Main::chainLength() const {
  int n = 0;
  for (const ChainNode* node = m_chainHead; node != nullptr; node = node->next) ++n;
  return n;
}

CBaseProcessing* CPAVR_Main::chainModule(int index) const {
  const ChainNode* node = m_chainHead;
  // A negative index skips the loop and leaves index nonzero, giving null. An index past the end
  // ends with a null node, also giving null.
  for (; node != nullptr && index > 0; --index) node = node->next;
  return (node != nullptr && index == 0) ? node->module : nullptr;
}

void CPAVR_Main::setMissionId(const QString& missionId) {
  if (dataDistributor != nullptr) dataDistributor->setMissionId(missionId);
}

void CPAVR_Main::resetCorridor() { fnCorridorResetWidth(); }

void CPAVR_Main::updateNmea(const char* text, int length) {
  // One byte is kept for the terminator, so kNmeaTextSize or more bytes are cut to kNmeaTextSize -
  // 1. A null text or negative length leaves an empty string.
  const int kept = (text == nullptr || length < 0) ? 0 : std::min(length, kNmeaTextSize - 1);
  if (kept > 0) std::memcpy(nmeaText, text, static_cast<size_t>(kept));
  nmeaText[kept] = '\0';
  nmeaLength = kept;
  fnUpdateNMEA();
}

int CPAVR_Main::handleDatagram(const char* dgm, int length) { return enter(dgm, length, nullptr); }

int CPAVR_Main::handleDatagram(const QByteArray& dgm) { return enter(dgm.constData(), dgm.size(), &dgm); }

int CPAVR_Main::enter(const char* dgm, int length, const QByteArray* shared) {
  // Held across the whole pass-on, so the depth computation and all modules run under it;
  // passOnWaitingPings takes the same lock.
  std::lock_guard<std::mutex> lock(datagramEntryMutex);
  const char* why = nullptr;
  if (dgm == nullptr || length < kMinDatagramLength) {
    why = "shorter than its header";
  } else if (length > kDatagramBufferSize) {
    why = "longer than the datagram buffer";
  } else if (vhall::le::u32(dgm) > static_cast<uint32_t>(length)) {
    why = "shorter than its length field";
  } else if (vhall::le::u32(dgm) < static_cast<uint32_t>(kMinDatagramLength)) {
    why = "length field shorter than the header";
  }
  if (why != nullptr) {
    LOG4CPLUS_WARN(mainLogger(), "CPAVR_Main::handleDatagram - WARNING : Refused datagram of "
                                     << length << " bytes: " << why);
    return 0;
  }
  // The copy shares the caller's storage; passOn compares addresses against it to decide whether
  // currentDatagramBytes may expose it.
  if (shared != nullptr) m_entryBytes = *shared;
  if (mrzDirect) {
    passOn(dgm, length);
  } else {
    // Pings and fixes may be held here and passed on during later calls; other types pass on
    // within this call.
    m_interpolation.queueDatagram(dgm, length);
  }
  // Cleared before returning, so a ping released later from the interpolation's own copy never
  // matches the array.
  m_entryBytes = QByteArray();  // the entry keeps nothing
  return 0;
}

void CPAVR_Main::expectNext(const char* dgm, int length) {
  if (mrzDirect) projectAhead(dgm, length);
}

std::pair<uint64_t, int> CPAVR_Main::announceKey(const char* ping) {
  const char* common = CVhallUtils::getCommonPart(ping);
  // A ping whose common part cannot be located gets receiver -1.
  const int receiver = common != nullptr ? vhall::le::u8(common + mrz::cp::rxTransducerIndex) : -1;
  return {CPingInterpolation::headerTimeNs(ping), receiver};
}

void CPAVR_Main::expectRelease(const char* ping, int length, const char* following, int followingLength,
                               const CPingInterpolation::ComingFix* coming, std::size_t comingCount) {
  // In direct mode expectNext does the projection instead.
  if (mrzDirect) return;
  double position[2] = {0.0, 0.0};
  if (!m_interpolation.predictPosition(ping, length, following, followingLength, coming, comingCount, &position[0],
                                       &position[1])) {
    return;
  }
  projectAhead(ping, length, position);
  // The ring holds 8 keys; the ninth announcement overwrites the oldest, which the interpolation's
  // announce no longer finds.
  m_announced[m_announcedNext] = announceKey(ping);
  m_announcedNext = (m_announcedNext + 1) % m_announced.size();
}

std::size_t CPAVR_Main::passOnWaitingPings() {
  std::lock_guard<std::mutex> lock(datagramEntryMutex);
  return m_interpolation.passOnAll();
}

void CPAVR_Main::passOn(const char* dgm, int32_t length) {
  // Both paths pass at most the length enter accepted, and enter checked that length against
  // kDatagramBufferSize.
  std::memcpy(datagram, dgm, static_cast<size_t>(length));
  datagramLength = length;
  // The array is exposed only when passOn gets the entry array's own bytes; interpolation copies
  // have other addresses.
  m_currentBytes = (dgm == m_entryBytes.constData() && length == m_entryBytes.size() && length > 0)
                       ? &m_entryBytes
                       : nullptr;
  datagramArrived();
  m_currentBytes = nullptr;
}

int CPAVR_Main::datagramArrived() {
  // The depth computation runs before any module sees the datagram.
  CmakeDepths::datagramArrived();
  for (ChainNode* node = m_chainHead; node != nullptr; node = node->next) {
    CBaseProcessing* module = node->module;
    if (module == nullptr) continue;
    // processingName replaces each module's own name (such as "SideScan") before its call, so the
    // logs below show processingName.
    module->name = processingName;
    // Starts at -1, so a thrown exception also counts as a failure and gets the warning.
    int result = -1;
    try {
      result = module->datagramArrived();
    } catch (const std::exception& e) {
      LOG4CPLUS_ERROR(mainLogger(), "CPAVR_Main::datagramArrived - module \"" << module->name.toStdString()
                                        << "\": exception: " << e.what());
    } catch (...) {
      LOG4CPLUS_ERROR(mainLogger(), "CPAVR_Main::datagramArrived - module \"" << module->name.toStdString()
                                        << "\": unknown exception");
    }
    if (result < 0) {
      LOG4CPLUS_WARN(mainLogger(), kModuleFailed);
      Q_EMIT msgToLogfile(QString::fromLatin1(kModuleFailed));
    }
  }
  return 0;
}

int CPAVR_Main::depthsReady() {
  for (ChainNode* node = m_chainHead; node != nullptr; node = node->next) {
    if (node->module != nullptr) node->module->depthsReady();
  }
  // Modules are told before the base class's own depthsReady runs.
  return CmakeDepths::depthsReady();
}

int CPAVR_Main::fileStarted(const char* fileName) {
  for (ChainNode* node = m_chainHead; node != nullptr; node = node->next) {
    if (node->module != nullptr) node->module->fileStarted(fileName);
  }
  return 0;
}

int CPAVR_Main::fileFinished() {
  for (ChainNode* node = m_chainHead; node != nullptr; node = node->next) {
    if (node->module != nullptr) node->module->fileFinished();
  }
  return 0;
}

void CPAVR_Main::startVuzoZer() {}

void CPAVR_Main::TESTFN(QString qstrDgm) { (void)qstrDgm.split(QLatin1Char(',')); }

void CPAVR_Main::receiveTerminateSignal() { readerRunning = false; }

void CPAVR_Main::datagramSubscrArrived(QString qstrDgmType, QByteArray qarrDgm) {
  if (datagramSubscribe != nullptr) datagramSubscribe->distributeDatagram(qstrDgmType, qarrDgm);
}
