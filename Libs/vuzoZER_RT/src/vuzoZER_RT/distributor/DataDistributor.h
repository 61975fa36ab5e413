#pragma once
// The data distributor: the last processing module of the chain. For every
// datagram that reaches it on the processing feed thread it
//  - posts each "#MRZ" to the grid-engine gateway ("gridbuilder/depthdata");
//    a reply with a JSON body becomes an operator alert;
//  - pairs the fans of dual-head pings and, for each completed ping, sends the
//    depth sentences and "$VTQEL,31" (DepthSentences.h);
//  - relays "#SVP" and "#IIP" to the main application and "#XXX" to the
//    numeric-display port, each with a copy to the edge port 4002;
//  - keeps the latest datagram of each type.
// Its own thread ages the kept datagrams every 2000 ms and sends the "#MND"
// status record every 500 ms (StatusRecord.h). After each ping's depths the
// "pavr-xyz" thread sends the binary XYZ record of a copy of the results.
//
// Depth-data uploads leave the feed thread at once: each "#MRZ" is queued,
// without a copy of its bytes, for the gateway thread (GatewayHttp.h), which
// sends it once on one of its persistent connections, as many as the uploads
// waiting need up to PAVR_UPLOAD_CONNECTIONS. What waits for the
// gateway is bounded in bytes (PAVR_UPLOAD_QUEUE_MB); only uploads beyond the
// bound are dropped, counted in a warning at most once per
// PAVR_ALERT_INTERVAL_MS (what came after it in the next one, or at
// shutdown). Past half the bound, while the
// gateway answers, the feed waits up to kUploadHoldBack for room at each
// upload: a backlog worked off faster than the gateway thread can send is
// held to its pace rather than losing uploads. An operator alert of one text is
// raised at most once per PAVR_ALERT_INTERVAL_MS, the rest counted in the log;
// the debug line of an error reply goes with its alert.
// The uploads' warnings go to the logger "DATADISTRIBUTOR" (the log file).
//
// Set-up by the control object (dispatcher thread):
//   auto* d = new CDataDistributor(mainObject);
//   d->init(0, host, mainAppPort, "127.0.0.1", 4811, 4810, surveyName);  // starts workerThread
//   connect(mainObject, &CPAVR_Main::startDataDistribution, d, &CDataDistributor::initJob, Qt::QueuedConnection);
//   connect(mainObject, &CPAVR_Main::stopDataDistribution, d, &CDataDistributor::stopJob, Qt::QueuedConnection);
//   ...
//   d->waitPendingRequests(deadline);  // at shutdown: uploads and XYZ records still on their way
//   d->stopUploads();                  // then, before the sign-off: the rest is given up
//
// Threads and locks: datagramArrived and depthsReady run on the feed thread;
// initJob, stopJob and the timers on workerThread; init, setMissionId and the
// destructor on the control object's thread; the uploads' replies on the
// gateway thread; the XYZ records on a thread of their own. bufferMutex (the
// kept datagrams, always tried for 100 ms) comes before slotMutex (head
// slots, dual-head flag and the ping-summary snapshot); the feed thread never
// holds both. Only the feed thread changes the head slots and the pending
// fans, always swapping the slots under slotMutex, so it reads them without a lock.

#include "vuzoZER_RT/common/TaskStrand.h"
#include "vuzoZER_RT/chain/BaseProcessing.h"
#include "vuzoZER_RT/depths/makeDepths.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CGetToken;
class QTimer;
namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost
namespace wexa::pusocktcp {
class tcp_server;
}
namespace ZqPingMessage::Serialization {
class Zq_ping_message;
}
namespace gateway {
struct Outcome;
class OncePerInterval;
}  // namespace gateway
namespace mnd {
struct Heads;
}

// Mode 1 only: the ping display's number of clients and the projection of
// the kept position. The running system never supplies one.
class IPingDisplayProvider {
 public:
  virtual ~IPingDisplayProvider() = default;
  virtual int clientCount() = 0;
  // Map coordinates of a position (degrees); false when it cannot be projected.
  virtual bool projectPosition(double latitude, double longitude, double& x, double& y) = 0;
};

class CDataDistributor : public CBaseProcessing {
  Q_OBJECT

 public:
  // How sendMessageMainApp / sendMessageNumDisp deliver.
  enum EProtocolType { PROTOCOL_UDP = 0, PROTOCOL_PINGDISPLAY_TCP = 1, PROTOCOL_HTTP_POST = 3 };
  // Kind tag of an edge copy (the receiver ignores it).
  enum EDataType { DATA_OTHER = 0, DATA_MAINAPP = 1 };

  // One fan of a ping: a copy of its datagram and of the ping summary made
  // from it. release() drops both.
  struct tagFanInfo {
    QByteArray datagram;  // empty: no fan
    SPingSummary summary;
    void release() {
      datagram.clear();
      summary = SPingSummary();
    }
    bool holdsDatagram() const { return !datagram.isEmpty(); }
  };
  struct tagInfoStave {
    QByteArray datagram;  // never filled in this system
  };

  // Bytes of depth-data uploads that may wait for the gateway, queued and in
  // flight: $PAVR_UPLOAD_QUEUE_MB, else this (10 s of 100 "#MRZ" a second of
  // 1200 soundings, about 150 kB each). Uploads beyond it are dropped.
  static constexpr int kDefaultUploadQueueMb = 200;
  // Longest wait of the feed for room at one upload (see above).
  static constexpr std::chrono::microseconds kUploadHoldBack{2000};
  // Most persistent connections for the uploads at a time, opened while
  // uploads wait and closed again when idle: $PAVR_UPLOAD_CONNECTIONS, else
  // this (a gateway that answers in 0.5 s keeps up with 256 uploads a
  // second; the hardest sounder sends 200 "#MRZ" a second).
  static constexpr int kDefaultUploadConnections = 128;
  // Longest reply to an upload that is read: the gateway answers an upload
  // with JSON null or a short error object; a longer reply fails the upload
  // (as a reply without an answer) and closes its connection.
  static constexpr std::size_t kUploadReplyBytes = 64u << 10;
  // At most one operator alert of the same key per interval: $PAVR_ALERT_INTERVAL_MS, else this.
  static constexpr int kDefaultAlertIntervalMs = 10000;
  // Depth-data uploads queued or waiting for the gateway now, and their bytes.
  int uploadsInFlight() const;
  std::size_t uploadBytesWaiting() const;
  std::size_t uploadByteBound() const;
  // Waits for the depth-data uploads queued so far (sent and answered, or
  // failed) and the XYZ records; false when some are still pending at the
  // deadline. Then also logs what was dropped or held back and not yet told.
  bool waitPendingRequests(std::chrono::steady_clock::time_point deadline);
  // Stops the depth-data uploads for good, before the mission is signed off:
  // what waits is dropped, what is in flight is cut (its reply is not read),
  // and every later upload is refused at once. Logs the uploads given up in
  // one warning, with the drops not yet told; a later call tells only those
  // refused since. Returns how many were queued or in flight. Any thread.
  std::size_t stopUploads();
  // The longest age limit of a kept "#MRZ" the status record may set.
  static constexpr int32_t kMaxMrzAgeMs = 120000;
  // Port of the grid-engine gateway on the main application's host.
  static constexpr uint16_t kGatewayPort = 9091;
  static constexpr uint16_t kEdgePort = 4002;

  explicit CDataDistributor(CmakeDepths* depthComputation);
  ~CDataDistributor() override;

  // Stores the addresses and ports, moves the object to workerThread and starts it.
  void init(int mode, const QString& mainAppHost, uint16_t mainAppPort, const QString& localHost, uint16_t asciiPort,
            uint16_t statusPort, const QString& mission);
  // Mission (survey) name of the depth-data uploads (any thread).
  void setMissionId(QString missionId);
  QString currentMissionId() const;

  // The token store read for BINARY_XYZ_DIST and VUZOZER_NMEA_TID (the
  // process's store; without one a store of this unit is made on first use).
  static void setTokenStore(CGetToken* store);
  static int tokenInt(const char* name);
  static std::string tokenText(const char* name);

  // Chain operations (feed thread).
  int datagramArrived() override;
  int depthsReady() override;

  // Kept datagrams. findDatagram takes no lock: its callers hold bufferMutex.
  void storeDatagram(const QByteArray& datagram);
  void removeOldestOfType(const QString& type);
  void storeSensorDatagram(const QByteArray& datagram);
  QByteArray* findDatagram(const QString& type);
  void deallocateAllNewFmt();

  // Depth sentences of a completed ping (feed thread; built and timed in DepthSentences.h).
  void sendDepthSentences(int head);
  void sendVtqel31(int head);
  static QByteArray buildVtqel31(uint16_t sounderType, uint16_t sounderSerial, int32_t soundings,
                                 int32_t validSoundings, int32_t nadirCm, int32_t txDepthCm, int32_t swathCm,
                                 int32_t portCm, int32_t starboardCm, float tide, float geoid, float vref,
                                 int32_t minDepthCm, int32_t maxDepthCm);
  // The XYZ record of a copy of the ping's results, handed to the publisher (pool thread).
  static void sendBinaryXyz(CmakeDepths* owner, const std::vector<S_oneDepth_RT>& results);
  // Mode 1: the "#MPD" ping-display datagram of one "#MRZ", or an empty array.
  QByteArray buildMpd(const QByteArray& mrz);

  // The gateway's reply to one depth-data upload: its body read as JSON (as
  // it always was, Content-Type checked); a body that is not null, or one
  // that cannot be read, raises an operator alert of level 3 naming the
  // origin ("PAVR" or "BRQ") and the mission, at most one of the same text per
  // interval of the gate when one is given. A failed request raises nothing.
  static void handleDepthDataReply(const gateway::Outcome& reply, const QString& origin, const QString& mission,
                                   gateway::OncePerInterval* alertGate = nullptr);

  // Status record (StatusRecord.h). soundSpeedAtTransducer keeps the
  // process-wide flag of a profile that ended on a negative depth.
  static float soundSpeedAtTransducer(const QByteArray& svp, float depth);

  // Tests: the process-wide times of the depth sentences back to 0.
  static void resetSentenceTimes();
  // Waits for the XYZ records started so far.
  void waitForXyzTasks();

  // Not connected in this system.
  void sendZqPingDataProtobuf(const ZqPingMessage::Serialization::Zq_ping_message&) {}

 public Q_SLOTS:
  // Start and stop on workerThread (queued from the main object's
  // startDataDistribution / stopDataDistribution).
  void initJob(uint16_t iSoundertype, uint16_t iSerialnumber);
  void stopJob();
  // Status record every 500 ms; ageing of the kept datagrams every 2000 ms.
  void reportTimeoutNewFmt();
  void cleanBufferNewFmt();
  // Mode 1 ping display (sends nothing while hiResTail is at least 1).
  void reportTimeoutNewFmtPD();
  void processDatagram(int socketDescriptor, QByteArray data);
  qint64 sendMessageMainApp(QByteArray data, CDataDistributor::EProtocolType protocol, bool bAscii = false);
  qint64 sendMessageNumDisp(QByteArray data, CDataDistributor::EProtocolType protocol, bool bAscii = false);
  qint64 sendMessageEdge(QByteArray data, CDataDistributor::EDataType dataType);

 Q_SIGNALS:
  void removeFromBuffer(qulonglong key, QString type);
  void writeData(const char* data, int length);
  void operate(CDataDistributor* distributor);
  void doAgain();
  void signalSendMessageEdge(QByteArray data, CDataDistributor::EDataType dataType);

 public:
  std::atomic<bool> distributionStarted{false};
  std::vector<char> mpdBuffer;  // mode 1: "#MPD" build buffer
  int64_t socketDescriptor = 0;
  std::multimap<int64_t, QByteArray> keptDatagrams;  // arrival time (ms) -> whole datagram
  std::mutex bufferMutex;  // tried for at most kBufferWait, else the work is skipped
  static constexpr std::chrono::milliseconds kBufferWait{100};
  int distributorMode = 0;
  QHostAddress mainAppAddress;  // also the grid-engine gateway host
  uint16_t mainAppPort = 0;
  QHostAddress localAddress;
  uint16_t statusPort = 4810;
  uint16_t asciiPort = 4811;
  CmakeDepths* depthComputation = nullptr;
  IPingDisplayProvider* pingDisplayClients = nullptr;  // mode 1
  int32_t pingDisplayClientCount = 0;
  QString missionId;  // written under the mission lock; read it with currentMissionId()
  QThread workerThread;
  QTimer* statusTimer = nullptr;
  QTimer* pingDisplayTimer = nullptr;
  QTimer* cleanTimer = nullptr;
  std::atomic<uint16_t> sounderSerial{0};  // set by initJob; the main object passes 16 bits
  std::atomic<uint16_t> sounderType{0};
  double positionX = 0.0;  // mode 1: the kept position, projected
  double positionY = 0.0;
  double positionTide = -9999.0;
  std::atomic<int32_t> mrzMaxAgeMs{0};
  std::unique_ptr<wexa::pusocktcp::tcp_server> pingDisplayServer;  // mode 1
  std::unique_ptr<boost::asio::io_context> pingDisplayIo;
  bool singlePartitionOnly = false;
  std::atomic<bool> distributionStopped{false};
  int32_t hiResTail = 1;
  bool dualHead = false;
  std::list<tagFanInfo> pendingFans;  // newest first, at most 8
  tagFanInfo fanSlot0;
  tagFanInfo fanSlot1;
  std::list<tagInfoStave> staves;  // never filled in this system
  tagInfoStave stave0;
  tagInfoStave stave1;
  int32_t lastPingDisplayCounter = -1;

  // BINARY_XYZ_DIST equalled 1 when a distributor was constructed (never cleared).
  static std::atomic<bool> binaryXyzEnabled;
  // 1 when MPDTCP was set at init.
  static std::atomic<int> mpdProtocol;

 protected:
  // Milliseconds since the epoch: keys of the kept datagrams, their ageing and
  // the depth-sentence times (tests replace it).
  virtual int64_t currentTimeMs() const;

 private:
  struct Gateway;
  struct Uploads;
  struct UploadCompletion;

  // The store rule by type (T compared without regard to case), remove and
  // store in one locked section.
  void storeByRule(const QByteArray& datagram, const QString& type);
  void storeLocked(const QByteArray& datagram);
  void removeOldestLocked(const QString& type);
  void handleMrz(const QByteArray& datagram);
  void placeInSlot(tagFanInfo& slot, tagFanInfo&& fan);
  void postDepthData(const QByteArray& datagram);
  // Logs the uploads dropped and the alerts held back that no line told yet
  // (all: whatever their interval).
  void reportHeldBack(bool all);
  bool sendUdp(const QHostAddress& host, uint16_t port, const QByteArray& data);
  void stopTimers();
  void startPingDisplay();
  mnd::Heads takeSlotSnapshot();
  // Whether a record was built (the buffer lock was free).
  bool buildStatusRecord(char* record);
  // Mode 1: the kept ping, staves and "#MSC" to the ping display.
  void relayToPingDisplay(int clients, bool dualHead);

  std::mutex m_slotMutex;
  SPingSummary m_lastSummary;  // the depth computation's summary after the last "#MRZ"
  mutable std::mutex m_missionMutex;
  std::atomic<uint64_t> m_missionGeneration{0};
  std::unique_ptr<Gateway> m_gateway;
  std::unique_ptr<TaskStrand> m_xyz;
  std::thread m_pingDisplayThread;
  std::vector<char> m_record;  // the "#MND" record, built in place
  uint32_t m_badSections = 0;  // sections logged as unreadable (worker thread)
};
