#pragma once
// Tide for a ping time: a list of real-time tide values (one per tide line
// received on the command socket) and a list of predicted values (read from the
// survey's "predictedtide.tide"), interpolated linearly over gaps of at most two
// hours.
//
// Both lists are process-wide and shared by the tide job (dispatcher thread),
// the start-wait job, the processing feed thread and the status-record timer:
// every list has its own mutex, taken once per look-up and once per change.

#include <cstdint>
#include <mutex>
#include <string>

// "No value" of the interpolation.
constexpr int32_t kNoTideValue = -999999;
// Largest gap bridged between two tide records, and beyond the ends of a list.
constexpr int64_t kTideBridgeMs = 7200000;

class CTideclass {
 public:
  virtual ~CTideclass() = default;
};

// One tide value.
class CTideRec : public CTideclass {
 public:
  CTideRec(int64_t key, int32_t centimetres) : timeMs(key), tideCm(centimetres) {}

  int64_t timeMs;  // see tideTimeMs
  int32_t tideCm;
  CTideRec* next = nullptr;
  CTideRec* prev = nullptr;
};

// A list of tide records, kept in ascending time (records of equal time stay in
// the order they were added). The members below the mutex are guarded by it.
class CTidelist {
 public:
  CTidelist() = default;
  CTidelist(const CTidelist&) = delete;
  CTidelist& operator=(const CTidelist&) = delete;
  virtual ~CTidelist();

  std::mutex& mutex() const { return m_mutex; }

  // The following need the caller to hold mutex().
  // Inserts a record at its place in time; forgets the cached result.
  void addLocked(int64_t timeMs, int32_t tideCm);
  // Deletes every record; cursor and cache are reset (the added count is kept).
  void clearLocked();
  // Exchanges the records (with cursor and cache reset on both sides).
  void swapRecordsLocked(CTidelist& other);
  bool emptyLocked() const { return first == nullptr; }

  // Locking forms.
  void add(int64_t timeMs, int32_t tideCm);
  void clear();
  bool hasRecords() const;
  int32_t size() const;

  int32_t addedCount = 0;     // records ever added (not reset by clear)
  CTideRec* first = nullptr;
  CTideRec* last = nullptr;
  CTideRec* cursor = nullptr;  // the record that began the last bracketing pair found
  int32_t cachedCm = 0;
  int64_t cachedKey = 0;
  bool cacheValid = false;

 private:
  mutable std::mutex m_mutex;
};

extern CTidelist predictedTides;
extern CTidelist realtimeTides;

// Calendar date (YYYYMMDD) and time (hhmmss), taken as UTC, in milliseconds
// since 1970, plus extraMs.
int64_t tideTimeMs(int32_t date, int32_t time, int64_t extraMs);

// Tide in centimetres at the time key. 0, or kNoTideValue (cm untouched).
// The caller holds list.mutex().
int interpolateTide(int64_t key, CTidelist& list, int32_t& cm);

// Interpolation in one list (locks it); kNoTideValue when the list is empty or
// has no value for the time.
int tideFromPredicted(int32_t date, int32_t time, int32_t& cm);
int tideFromRealtime(int32_t date, int32_t time, int32_t& cm);

// The tide for a time: the real-time value when the real-time list gives one,
// else the predicted value. 0, or kNoTideValue.
int tideForTime(int32_t date, int32_t time, int32_t& cm);

bool hasPredictedTide();
bool hasRealtimeTide();

// One tide line ("$xxTIDE,YYYYMMDDhhmm[ss],<metres>*hh"): adds a record to
// realtimeTides and, with a log path, appends it to that file.
// 0, or -1 when the line is refused (logged with its reason).
int parseTideSentence(const std::string& line, const char* logPath);

// Replaces predictedTides by the records of the file. 0, or -1 when the file
// cannot be opened (the list is left as it was).
int readPredictedTide(const char* path);
