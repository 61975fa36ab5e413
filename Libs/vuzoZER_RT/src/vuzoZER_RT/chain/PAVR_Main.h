#pragma once
// The processing main object: takes every datagram from the processing feed
// thread (handleDatagram), passes it at once or through the ping position
// interpolation, runs the depth computation on it and hands it to the chain
// of processing modules in the order they were added. It also relays derived
// records to the subscription sender and holds the objects that the control
// object creates around it (side scan, depth tail, data distributor,
// subscription sender).
//
// Lock order: gProcessingMutex (taken by the callers), then
// datagramEntryMutex (taken by handleDatagram), then the modules' own locks.

#include "vuzoZER_RT/chain/PingInterpolation.h"
#include "vuzoZER_RT/depths/makeDepths.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

class CBaseProcessing;
class CDataDistributor;
class CDatagramSubscribe;
class CDBoperations;
class CDepthTail;
class CGridEngine;
class CMessages;
class CSideScan;

// Taken by handleDatagram for the whole call (process-wide, not recursive).
extern std::mutex datagramEntryMutex;

class CPAVR_Main : public CmakeDepths {
  Q_OBJECT

 public:
  // Shortest datagram the entry takes: its header.
  static constexpr int32_t kMinDatagramLength = 20;

  // processName: "PAVR_<model>_<serial>", for example "PAVR_ZQ60_101".
  explicit CPAVR_Main(const QString& processName, QObject* parent = nullptr);
  ~CPAVR_Main() override;

  // Model id and serial number of a process name ("PAVR_ZQ50C_7" gives 55
  // and 7). A name of fewer than three "_" parts gives 0 and 0 (logged).
  static void modelAndSerialFromName(const QString& processName, int32_t& model, int32_t& serial);

  // Keeps the database object for the modules and reads MRZ_INTERPOLATE:
  // returns whether datagrams pass at once (the token equals 1).
  bool setDbOperations(CDBoperations* db);
  void setMessageLog(CMessages* messages);

  // The chain: modules get this object as owner and its database object and
  // message logger; they are called in the order they were added. The chain
  // owns its modules (deleted with this object) unless they are removed.
  void addProcessing(CBaseProcessing* module);
  // Unlinks the first node holding the module; the module is not deleted.
  void removeProcessing(CBaseProcessing* module);
  // The modules in chain order.
  int chainLength() const;
  CBaseProcessing* chainModule(int index) const;

  // Mission (survey) name for the data distributor, when there is one.
  void setMissionId(const QString& missionId);
  // Corridor control: full swath again; a route sentence (APB or XTE).
  void resetCorridor();
  // Keeps at most kNmeaTextSize - 1 bytes of the sentence (nmeaLength is the
  // count kept) and evaluates it.
  void updateNmea(const char* text, int length);

  // The datagram entry (processing feed thread, under gProcessingMutex).
  // A datagram shorter than its header or its own length field, or longer
  // than the current-datagram buffer, is refused with a log line. Returns 0.
  int handleDatagram(const char* datagram, int length);
  // The same for a datagram held in a shared array: while it is passed on,
  // currentDatagramBytes() gives the array, so that the modules that keep or
  // send the datagram share its storage instead of copying it.
  int handleDatagram(const QByteArray& datagram);
  // During the fan-out of a datagram that came in a shared array (and passes
  // on at once, not from the interpolation's own copy): that array, holding
  // exactly the current datagram; else null. Feed thread only.
  const QByteArray* currentDatagramBytes() const { return m_currentBytes; }
  // The datagram the feed will hand in after the current one, when it has it
  // already: its soundings' positions are projected meanwhile (see
  // projectAhead). Only where datagrams pass at once: the position
  // interpolation holds pings and rewrites their positions (see
  // expectRelease; it also announces the second head of a pair itself, while
  // the feed is behind). Feed thread,
  // under gProcessingMutex, before the current datagram's handleDatagram.
  void expectNext(const char* datagram, int length);
  // With the position interpolation: a ping the feed will hand in, with the
  // ping after it (when not null) and the fixes the feed will hand in before
  // the ping leaves, when it has them already: the positions of its soundings
  // are projected meanwhile, from the position the ping will most likely
  // leave with (CPingInterpolation::predictPosition). Same thread and lock as
  // expectNext.
  void expectRelease(const char* ping, int length, const char* following, int followingLength,
                     const CPingInterpolation::ComingFix* coming, std::size_t comingCount);
  // Whether pings wait for the fix after them (MRZ_INTERPOLATE not 1).
  bool interpolatesPositions() const { return !mrzDirect; }

  // Fan-outs over the chain.
  int datagramArrived() override;
  int depthsReady() override;
  int fileStarted(const char* fileName) override;
  int fileFinished() override;

  // Position interpolation of the pings (unless MRZ_INTERPOLATE is 1).
  CPingInterpolation& interpolation() { return m_interpolation; }
  // At the end of processing: the pings still waiting for a later fix are
  // passed on with the positions they came with. The number passed on.
  std::size_t passOnWaitingPings();

  // Read and written directly by the control object.
  CGridEngine* gridEngine = nullptr;  // never set in this system
  CDepthTail* depthTail = nullptr;
  CSideScan* sideScan = nullptr;
  CDBoperations* dbOperations = nullptr;
  CMessages* messageLog = nullptr;
  int32_t modelId = 0;
  int32_t serialNumber = 0;
  std::atomic<bool> rawFileActive{false};  // set outside gProcessingMutex by the file jobs
  CDataDistributor* dataDistributor = nullptr;
  CDatagramSubscribe* datagramSubscribe = nullptr;
  bool mrzDirect = false;  // MRZ_INTERPOLATE == 1: no interpolation
  QString processingName;  // given to each module before its datagramArrived (empty)

 public Q_SLOTS:
  void startVuzoZer();
  void TESTFN(QString qstrDgm);
  void receiveTerminateSignal();
  // Relay of a derived record to the subscription sender (called directly on
  // the producing thread; does nothing before a sender exists).
  void datagramSubscrArrived(QString qstrDgmType, QByteArray qarrDgm) override;

 Q_SIGNALS:
  void msgToLogfile(const QString& msg);
  void vuzoZerLineFinished(int);
  void terminateGE();
  void startDatagramSubscribe();
  void stopDatagramSubscribe();
  // Queued to the data distributor's initJob on its own thread. The serial
  // number travels in 16 bits.
  void startDataDistribution(uint16_t iSoundertype, uint16_t iSerialnumber);
  void stopDataDistribution();

 private:
  struct ChainNode {
    ChainNode* next = nullptr;
    CBaseProcessing* module = nullptr;
  };

  // Copies a whole datagram into the current-datagram buffer and runs the
  // fan-out (the caller has checked the length).
  void passOn(const char* dgm, int32_t length);
  int enter(const char* dgm, int length, const QByteArray* shared);

  ChainNode* m_chainHead = nullptr;
  QByteArray m_entryBytes;  // the shared array of the datagram at the entry, if any
  const QByteArray* m_currentBytes = nullptr;
  CPingInterpolation m_interpolation;
  // The pings last announced by expectRelease (header time, receiver): the
  // interpolation does not announce them again.
  std::array<std::pair<uint64_t, int>, 8> m_announced{};
  std::size_t m_announcedNext = 0;
  static std::pair<uint64_t, int> announceKey(const char* ping);
};
