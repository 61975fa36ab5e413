#pragma once
// Ping position calculator: holds "#MRZ" pings until position fixes ("#SPO")
// before and after the ping time are queued, writes the position interpolated
// between the two fixes into the ping and hands the ping on with
// `processFinished`.
//
// The queues own their datagrams (QByteArray values); every hand-on is a copy
// of its own, so a receiver neither frees nor shares the queued bytes. All
// queue work (queueing, release pass, buffer check) is serialised by one
// process-wide mutex; signals are emitted after that mutex is released, so a
// receiver connected directly may call back into the calculator.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <log4cplus/logger.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

class CCalcPingPos : public QObject {
  Q_OBJECT

 public:
  // A queued ping longer than this (its leading uint32 length) is never handed on.
  static constexpr std::uint32_t kMaxReleaseLength = 800000;
  // Fixes farther than this from the time given to checkBuffers are removed.
  static constexpr std::uint64_t kFixKeepNs = 10000000000ULL;

  explicit CCalcPingPos(QObject* parent = nullptr);
  ~CCalcPingPos() override;

  // Queues a copy of a whole "#MRZ" under (ping counter, fan index), or of a
  // "#SPO" whose status bit 0 marks a usable fix under its header time. A key
  // or time already queued keeps the datagram queued first. Damaged
  // datagrams and other types are logged and not queued. True when queued.
  bool addDatagram(const QByteArray& datagram);

  // Position of the ping between the fix before and the fix after, and the
  // heading from the one fix to the other. 0, or -1 (out-values untouched).
  int calcPingPos(const QByteArray& ping, const QByteArray& fixBefore, const QByteArray& fixAfter,
                  double* latitude, double* longitude, double* heading);

  // Hands on, unprocessed, every queued ping whose header time differs from
  // `time` (ns) by more than the age limit, and removes it from the queue.
  void freeDepthBuff(quint64 time);

  // Settings, for set-up before use (a direct calcPingPos reads them
  // without the pass mutex).
  // Ellipsoid of the heading's metric scales (default WGS 84).
  void setEllipsoid(double semiMajorAxis, double inverseFlattening);
  // Largest gap between the fixes, and between a fix and the ping, that is
  // interpolated across (default 10 s).
  void setGapLimitSeconds(quint64 seconds);
  // Age after which a ping still waiting for fixes is handed on unprocessed
  // (default 10 s).
  void setAgeLimitNs(quint64 nanoseconds);

  std::size_t queuedPings() const;
  std::size_t queuedFixes() const;
  // Header time of the last ping handed on with fixes on both sides (0: none).
  quint64 lastReleasedTime() const;

 Q_SIGNALS:
  // A ping handed on: the whole datagram and its byte count.
  void processFinished(const QByteArray& datagram, int length);
  void processError(const QString& text, const QByteArray& datagram, int length);
  void start();

 public Q_SLOTS:
  // Removes fixes far from `time` (ns) and ages out waiting pings.
  void checkBuffers(qulonglong time);
  void doInterpol();
  // One release pass over the queued pings.
  void doInterpol2();

 private:
  using PingKey = std::pair<std::int32_t, std::int32_t>;

  // Both run under the process-wide mutex and collect what they hand on.
  void releasePass(std::vector<QByteArray>& released);
  void ageOutPings(quint64 time, std::vector<QByteArray>& released);
  void emitReleased(const std::vector<QByteArray>& released);
  std::uint64_t gapLimitNs() const;

  log4cplus::Logger m_logger;
  std::map<std::uint64_t, QByteArray> m_fixes;  // "#SPO" by header time
  std::map<PingKey, QByteArray> m_pings;        // "#MRZ" by (ping counter, fan index)
  mutable std::mutex m_releaseTimeMutex;
  std::uint64_t m_lastReleasedTime = 0;
  double m_semiMajorAxis;
  double m_inverseFlattening;
  std::uint64_t m_gapLimitSeconds = 10;
  std::uint64_t m_ageLimitNs = 10000000000ULL;
};
