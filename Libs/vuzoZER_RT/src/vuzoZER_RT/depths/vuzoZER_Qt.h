#pragma once
// Root of the processing main object: holds the current datagram, which every
// processing step reads in place, the last route sentence for the corridor
// control, the announcement operations, and a reader that feeds the datagrams
// of a recorded raw-data file through the same path.

#include <QObject>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>

class vuzoZER_Qt : public QObject {
 public:
  // Size of the current-datagram buffer (30 MiB).
  static constexpr int32_t kDatagramBufferSize = 30 * 1048576;
  static constexpr int32_t kNmeaTextSize = 1024;

  explicit vuzoZER_Qt(QObject* parent = nullptr);
  ~vuzoZER_Qt() override;

  // Announcements; all three do nothing here.
  virtual int datagramArrived();
  virtual int fileStarted(const char* fileName);
  virtual int fileFinished();

  // The raw-file reader: announces the file, then reads up to 50 datagrams.
  // The result of readFile, or -1 when no raw file is open.
  int processFile();
  // Reads up to 50 whole datagrams of the raw file into the current datagram
  // and announces each: 0; -1 at end of file; -7 file not open; -8 more than 8
  // consecutive failed reads or resyncs.
  int readFile();

  // Header seconds × 1000 + header nanoseconds ÷ 1,000,000 of a datagram
  // (its first 20 bytes).
  static int64_t headerTimeMs(const char* datagram);

  // The current datagram.
  char* datagram;  // always datagramBuffer
  int32_t datagramLength = 0;

  // The last track-deviation sentence (APB or XTE) and the length given with it.
  char nmeaText[kNmeaTextSize] = {};
  int32_t nmeaLength = 0;

  // Raw-file reader state.
  std::atomic<bool> readerRunning{true};
  char rawFileName[512] = {};
  std::ifstream rawFile;
  bool rawFileOpen = false;
  int64_t bytesConsumed = 0;
  int32_t readRetries = 0;
  int32_t lastReadResult = -1;
  int32_t fileDatagramLength = 0;

 protected:
  std::unique_ptr<char[]> datagramBuffer;
  // Pause before a resync of the raw file (ms).
  int32_t resyncPauseMs = 100;
};
