#pragma once
// Position of each ping interpolated in time between the position fixes
// ("#SPO") before and after it. Every "#MRZ" waits in a queue until a usable
// fix later than its ping time has arrived; it then leaves with the
// interpolated latitude and longitude written into it and lat_long_info 2.
// A usable fix feeds the queue and is then passed on too, after the pings it
// released; every other datagram is passed on at once. The first head of a
// dual-head ping waits for its partner and leaves just before it with the
// same position. The pings that one pass releases leave in the order of
// their ping times (header times); the ping counter and fan index identify a
// ping and decide only between equal times, so that a counter wrap, a source
// that starts again at another counter or a stray counter never reorders
// them.
//
// Nothing waits for ever: a ping that has had no later fix for 10 s of ping
// or fix time, or a first head whose partner has not come within that time,
// is passed on with the position it came with.
//
// The sounder's clock can step (back, as a replay starts again or its time
// source switches from GPS time to UTC, or forward). A datagram more than
// 10 s off the clock (behind the newest of its kind, or ahead of both kinds)
// is kept apart as one of another timeline: its fixes are not queued with
// this timeline's, its pings wait marked as its own. A step is a timeline
// that goes on: of each kind the current timeline carries (had within its
// last 10 s), two times in a row, or 10 s of its own time. Then the pings
// waiting from before the step leave at once, in their order, each with a
// position of its own timeline (interpolated between the fixes from before
// the step around it, else the one it came with), the fixes from before the
// step go, and the other timeline's fixes and pings become the queue. When
// the current timeline goes on instead, the datagrams kept apart were strays
// (late, corrupt): their pings wait as late ones (or, ahead of the clock,
// leave as they came) and their fixes are not queued. Both queues are
// bounded; the pings the bound passes on are counted in a warning at most
// once per 10 s of ping or fix time.
//
// Used on the processing feed thread only (under the datagram entry mutex).

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

class CPingInterpolation {
 public:
  // Receives every datagram that leaves (whole; length from its own field).
  using PassOn = std::function<void(const char* datagram, int32_t length)>;

  // Widest gap between the fixes, and between a fix and the ping, that still
  // interpolates: 10^19 ns (unsigned; no real gap reaches it).
  static constexpr uint64_t kGapLimitNs = 10000000000ULL * 1000000000ULL;
  // A ping longer than this is not queued (dropped with a warning).
  static constexpr uint32_t kMaxPingLength = 800000;
  // Fixes further than this from the newest fix are pruned; pings that waited
  // this long are passed on as they came.
  static constexpr uint64_t kWindowNs = 10000000000ULL;
  // Bounds of the queues: the oldest fix is dropped, the oldest ping passed on
  // as it came (both with a warning). The count of pings holds 20 s of the
  // hardest sounder (200 "#MRZ" a second), twice the longest a ping waits;
  // the bytes are the memory guard.
  static constexpr std::size_t kMaxFixes = 4096;
  static constexpr std::size_t kMaxPings = 4096;
  static constexpr std::size_t kMaxPingBytes = 128u * 1024u * 1024u;
  // The pings that the bound passed on are told at the next usable fix, or
  // once they have gone on for this long, in one warning at most this often
  // (ping or fix time).
  static constexpr uint64_t kBoundWarningIntervalNs = 10000000000ULL;

  // The shortest "#SPO" taken as a fix, and the bytes of one kept (up to
  // the end of its longitude).
  static constexpr int kSpoMinLength = 60, kFixBytes = 56;

  explicit CPingInterpolation(PassOn passOn);

  // Told, right before a first head leaves, of its second head, which leaves
  // next with its position written (so that work on it can begin early).
  void setAnnounce(PassOn announce) { m_announce = std::move(announce); }
  ~CPingInterpolation();
  CPingInterpolation(const CPingInterpolation&) = delete;
  CPingInterpolation& operator=(const CPingInterpolation&) = delete;

  // One whole datagram whose own length field is at least 20 and at most
  // `length`: "#MRZ" is queued; a usable "#SPO" is queued and passed on (a
  // repeat of a queued time, or an unusable one, only dropped); anything else
  // passed on.
  void queueDatagram(const char* datagram, int32_t length);

  // One release pass (run after every usable fix).
  void releaseInterpolatedPings();

  // At the end of processing, when no later fix will come: every queued ping
  // passed on with the position it came with (a first head just before its
  // partner, as the 10 s rule passes them), and the pings that the bound
  // passed on and no warning told yet counted in one. The number passed on.
  std::size_t passOnAll();

  // Position of the ping between the fix before and the fix after: 0, or -1
  // when it cannot be interpolated (missing out-value, a time of 0, fixes out
  // of order or not "#SPO", a gap above the limit, a non-finite fix value).
  // The longitude takes the short way across ±180°.
  static int interpolatePingPosition(const char* ping, const char* fixBefore, const char* fixAfter,
                                     double* latitude, double* longitude);

  // A fix still to come: a whole "#SPO" and the bytes held of it.
  struct ComingFix {
    const char* datagram;
    int32_t length;
  };
  static constexpr std::size_t kMaxComingFixes = 4;
  // The position `ping` would most likely leave with if the `coming` fixes
  // (the first kMaxComingFixes) were the fixes to come before it leaves, and
  // `following`, when not null, the ping after it: the position
  // interpolated between the fixes around its time among the queued and the
  // coming ones, or for a first head around the time of its second head,
  // which must then be `following`. False when it would not be
  // interpolated so (not a readable ping, no usable fix after its time, a
  // first head without its partner). Nothing is queued; work on the ping may
  // begin early with it (a guess: its results must be checked).
  bool predictPosition(const char* ping, int32_t pingLength, const char* following, int32_t followingLength,
                       const ComingFix* coming, std::size_t comingCount, double* latitude,
                       double* longitude) const;

  // Removes the fixes more than kWindowNs from the reference time (either
  // way), except the last fix at or before the oldest queued ping.
  void pruneSpoQueue(uint64_t referenceNs);

  // Header time: seconds × 10^9 + nanoseconds.
  static uint64_t headerTimeNs(const char* datagram);

  std::size_t queuedFixes() const { return m_fixes.size(); }
  std::size_t queuedPings() const { return m_pings.size(); }
  // The memory the queued pings hold (what the byte bound counts).
  std::size_t queuedPingBytes() const { return m_pingBytes; }
  uint64_t lastReleasedTimeNs() const { return m_lastReleasedNs; }

 private:
  using Bytes = std::vector<char>;
  // Pings wait in the order of their header time, then ping counter, then
  // fan index. A ping is identified by its counter and fan index: one of the
  // same identity that is still queued is found through m_queuedIds.
  using PingKey = std::tuple<uint64_t, uint16_t, uint8_t>;  // header time, ping counter, fan index
  using PingId = uint32_t;                                  // ping counter × 256 + fan index
  static PingId idOf(uint16_t counter, uint8_t fan) { return static_cast<PingId>(counter) << 8 | fan; }
  struct QueuedPing {
    Bytes bytes;
    uint64_t timeNs = 0;
    uint32_t pingInfoOffset = 0;
    bool firstHead = false;   // head 0 of a dual-head ping: leaves with its partner
    bool secondHead = false;  // head 1 of a dual-head ping
    bool other = false;       // of another timeline than the current one
  };
  using PingMap = std::map<PingKey, QueuedPing>;
  using PingIndex = std::unordered_map<PingId, PingMap::iterator>;
  // A fix: its time and the bytes up to its position (all that is read of it).
  struct Fix {
    uint64_t timeNs = 0;
    std::array<char, kFixBytes> bytes{};
  };
  using FixQueue = std::deque<Fix>;  // ordered by time, one fix per time

  void queuePing(const char* dgm, uint32_t length);
  // The queued head 0 of the pair whose head 1 is `second`, or end; the
  // queued head 1 of the pair whose head 0 is `first`, or end.
  PingMap::iterator firstHeadOf(PingMap::iterator second);
  PingMap::iterator secondHeadOf(PingMap::iterator first);
  void queueFix(const char* dgm, uint32_t length, int32_t held);
  // Datagrams of one timeline in a row: how many fix times and ping times
  // (the heads of one ping count once), and the span of their times.
  struct Run {
    uint32_t fixes = 0;
    uint32_t pings = 0;
    uint64_t lastFixNs = 0;
    uint64_t lastPingNs = 0;
    uint64_t lowNs = UINT64_MAX;
    uint64_t highNs = 0;
    void note(uint64_t timeNs, bool fix);
  };
  // True when the header time of a ping or a usable fix lies off the
  // sounder's clock (a datagram of another timeline); notes it, and leaves
  // the other timeline as strays when the current one goes on.
  bool offClock(uint64_t timeNs, bool fix);
  // The run is a timeline that goes on (see the class comment).
  bool goesOn(const Run& run) const;
  // Follows the other timeline when it goes on: true when it did.
  bool followIfItGoesOn();
  void leaveOtherAsStrays();
  // The other timeline's queued pings become the current timeline's.
  void takeOtherPings();
  // Queues a fix in its place in `fixes` (one per time; the oldest gives way
  // at the bound): false for a repeated time.
  bool insertFix(FixQueue& fixes, uint64_t timeNs, const char* dgm);
  // Takes the ping out of the queue and passes it on; the next entry.
  PingMap::iterator passOnPing(PingMap::iterator it);
  // Passes on the ping, a second head with its waiting first head just
  // before it, with the position interpolated between the fixes, when both
  // are given and it can be, else as it came; the next entry.
  PingMap::iterator releasePing(PingMap::iterator it, const Fix* before, const Fix* after);
  // Passes on the pings of the current timeline (with `others`, of any)
  // whose times lie in [fromNs, toNs), in their order, a first head with its
  // partner when that one leaves too, else on its own. Each leaves as it
  // came, or, when `interpolate`, interpolated between the fixes around it
  // when there are.
  void passOnRange(uint64_t fromNs, uint64_t toNs, bool interpolate = false, bool others = false);
  // Passes on, as they came, the pings more than kWindowNs older than the
  // reference (a first head before its partner).
  void passOnStale(uint64_t referenceNs);
  void passOnOldest(uint64_t nowNs);
  // The oldest queued ping of the current timeline, or end.
  PingMap::const_iterator oldestCurrent() const;
  // Tells, in one warning, how many pings the bound passed on since the last
  // one; unless `now`, only once kBoundWarningIntervalNs has passed since then.
  void tellBoundPassed(uint64_t nowNs, bool now);
  // The fixes a ping at timeNs is interpolated between: the last before it
  // (the first fix when none is earlier) and the first after it; false when
  // no fix is after it.
  bool fixesAround(uint64_t timeNs, const Fix*& before, const Fix*& after) const;
  FixQueue::iterator firstFixFrom(uint64_t timeNs);   // first fix at or after
  FixQueue::iterator firstFixAfter(uint64_t timeNs);  // first fix after
  FixQueue::const_iterator firstFixFrom(uint64_t timeNs) const;
  FixQueue::const_iterator firstFixAfter(uint64_t timeNs) const;
  static void writePosition(QueuedPing& ping, double latitude, double longitude);
  Bytes takeBuffer(const char* data, std::size_t length);
  void giveBack(Bytes&& bytes);

  PassOn m_passOn;
  PassOn m_announce;
  FixQueue m_fixes;
  PingMap m_pings;
  PingIndex m_queuedIds;  // the identity of every queued ping
  std::size_t m_pingBytes = 0;
  uint64_t m_lastReleasedNs = 0;
  // The sounder's clock: the newest header times of the usable fixes and of
  // the pings of the current timeline.
  uint64_t m_newestFixNs = 0;
  uint64_t m_newestPingNs = 0;
  // Datagrams off that clock, within kWindowNs of one another: another
  // timeline, until it goes on (a step) or the current one does (strays).
  struct Other {
    bool seen = false;
    uint64_t newestFixNs = 0;
    uint64_t newestPingNs = 0;
    FixQueue fixes;
    Run run;             // since the current timeline's last datagram
    uint64_t datagrams = 0;
  } m_other;
  std::size_t m_otherPings = 0;  // queued pings of the other timeline
  Run m_currentRun;              // since the other timeline's last datagram
  uint64_t m_strayRuns = 0;
  uint64_t m_droppedFixes = 0;
  // The pings that the bound passed on: all, and those no warning told yet,
  // the first of them (counter, time) and the time of the last warning.
  uint64_t m_forcedPings = 0;
  uint64_t m_forcedUntold = 0;
  uint16_t m_forcedFirstCounter = 0;
  uint64_t m_forcedFirstNs = 0;
  bool m_boundTold = false;
  uint64_t m_boundToldNs = 0;
  std::vector<Bytes> m_spare;  // buffers of pings that left, for reuse
};
