/*
 * Reads a recorded raw-data file one datagram at a time into a single fixed buffer and passes each
 * valid datagram to the virtual datagramArrived hook. processFile calls fileStarted first,
 * requires rawFileOpen to be set already, and then runs readFile. readFile stops after 50
 * datagrams, at end of file, or after repeated failures. bytesConsumed marks where the next
 * datagram should start, and whenever tellg disagrees the stream is seeked back there.
 */
#include "vuzoZER_RT/depths/vuzoZER_Qt.h"

#include <VHUtils/CVhallUtils.h>
#include <vhall/le_bytes.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {
log4cplus::Logger readerLogger() { return log4cplus::Logger::getInstance("vuzoZER_Qt"); }
}  // namespace

vuzoZER_Qt::vuzoZER_Qt(QObject* parent)
    : QObject(parent), datagramBuffer(new char[kDatagramBufferSize]) {
  datagram = datagramBuffer.get();
  // Clears the 24-byte minimum datagram, so headerTimeMs on a buffer that was never filled reads 0
  // seconds and 0 nanoseconds.
  std::memset(datagram, 0, 24);
}

vuzoZER_Qt::~vuzoZER_Qt() = default;

int vuzoZER_Qt::datagramArrived() { return 0; }
int vuzoZER_Qt::fileStarted(const char*) { return 0; }
int vuzoZER_Qt::fileFinished() { return 0; }

int64_t vuzoZER_Qt::headerTimeMs(const char* dgm) {
  if (dgm == nullptr) return 0;
  // Example: 5 s and 250,000,000 ns give 5000 + 250 = 5250 ms.
  return static_cast<int64_t>(vhall::le::u32(dgm + 12)) * 1000 + vhall::le::u32(dgm + 16) / 1000000;
}

int vuzoZER_Qt::processFile() {
  fileStarted(rawFileName);
  if (!rawFileOpen) return -1;
  readerRunning = true;
  lastReadResult = readFile();
  return lastReadResult;
}

int vuzoZER_Qt::readFile() {
  int count = 0;
  while (readerRunning.load()) {
    if (rawFile.good() && !rawFile.is_open()) {
      LOG4CPLUS_ERROR(readerLogger(), "VuzoZer_Qt:readFile: not able to read file\n");
      return -7;
    }
    if (readRetries > 8) {
      readRetries = 0;
      return -8;
    }
    if (rawFile.eof()) {
      // Clearing the end-of-file state lets a later call read again from bytesConsumed.
      rawFile.clear();
      return -1;
    }
    const int64_t position = static_cast<int64_t>(rawFile.tellg());
    // Example: a failed read leaves tellg at -1 while bytesConsumed is 4096, so the stream is
    // cleared and moved back to 4096.
    if (position != bytesConsumed) {
      char text[128];
      std::snprintf(text, sizeof text, "VuzoZer_Qt:readFile: File pointer is out of sync. FP:%" PRId64
                    " BR:%" PRId64 "\n", position, bytesConsumed);
      LOG4CPLUS_WARN(readerLogger(), text);
      std::this_thread::sleep_for(std::chrono::milliseconds(resyncPauseMs));
      rawFile.clear();
      rawFile.seekg(bytesConsumed);
      if (rawFile.fail()) {
        ++readRetries;
        continue;
      }
    }
    if (!rawFile.read(datagram, 4)) continue;  // short read: end of file on the next pass
    const uint32_t length = vhall::le::u32(datagram);
    // A datagram holds at least its header and trailer and must fit the buffer;
    // anything else counts as a failed read (the resync brings the reader back
    // here, and the retry limit ends it).
    if (length < 24 || length > static_cast<uint32_t>(kDatagramBufferSize)) {
      ++readRetries;
      continue;
    }
    if (!rawFile.read(datagram + 4, static_cast<std::streamsize>(length) - 4)) {
      ++readRetries;
      continue;
    }
    readRetries = 0;
    // Advances only after a whole datagram is read, so a partial read is retried from that
    // datagram's start.
    bytesConsumed += length;
    // A datagram that fails the check is still consumed and resets the retry count, but it is
    // neither counted nor announced.
    if (!CVhallUtils::isDgmLengthValid(datagram, length)) {
      LOG4CPLUS_ERROR(readerLogger(), "VuzoZer_Qt:readFile: ERROR: Failed to verify ZQ-datagram on file.");
    } else {
      ++count;
      fileDatagramLength = static_cast<int32_t>(length);
      datagramLength = static_cast<int32_t>(length);
      datagramArrived();
    }
    // readerRunning stays set, so the next call continues from bytesConsumed.
    if (count >= 50) return 0;
  }
  return 0;
}
