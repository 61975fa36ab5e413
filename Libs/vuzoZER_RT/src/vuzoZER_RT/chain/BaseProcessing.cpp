/*
 * Default behaviour of a chain module. datagramArrived reads the type from bytes 4 to 7 of the
 * owner's current datagram and routes it to one handle* method. Each handle* method by default
 * dumps the datagram through handleDatagramDefault. openDumpFile creates the dump file, and
 * fileStarted and fileFinished both close it, so it must be opened again for each raw-data file.
 * Until then every dump write returns -1.
 */
#include "vuzoZER_RT/chain/BaseProcessing.h"

#include "vuzoZER_RT/chain/PAVR_Main.h"

#include <vhall/le_bytes.h>

#include <cstring>

CBaseProcessing::CBaseProcessing(QObject* parent) : QObject(parent) {}

CBaseProcessing::~CBaseProcessing() = default;

int CBaseProcessing::datagramArrived() {
  // With fewer than 8 bytes there is no type field, so the datagram is treated like an unknown
  // type and returns 0.
  if (owner == nullptr || owner->datagramLength < 8) return 0;
  const char* dgm = owner->datagram;
  // The type string is exactly 4 characters, so contains() with a 4-character tag only matches
  // when the two are equal.
  const QString type = QString::fromLatin1(dgm + 4, 4);
  int result = 0;
  if (type.contains(QLatin1String("#SPO"))) {
    result = handleSPO(dgm);
  } else if (type.contains(QLatin1String("#MRZ"))) {
    result = handleMRZ(dgm);
  } else if (type.contains(QLatin1String("#SVP"))) {
    result = handleSVP(dgm);
  } else if (type.contains(QLatin1String("#IIP"))) {
    result = handleIIP(dgm);
  } else if (type.contains(QLatin1String("#IOP"))) {
    result = handleIOP(dgm);
  } else {
    // An unknown type returns before the failure check and never reaches the log.
    return 0;
  }
  if (result < 0) {
    Q_EMIT msgToLogfile(
        QStringLiteral("CBaseProcessing::datagramArrived - WARNING : Handling of datagram '%1' failed").arg(type));
  }
  return result;
}

int CBaseProcessing::depthsReady() { return 0; }

int CBaseProcessing::fileStarted(const char*) {
  closeDumpFile();
  return 0;
}

int CBaseProcessing::fileFinished() {
  closeDumpFile();
  return 0;
}

int CBaseProcessing::reservedOperation() { return 0; }

bool CBaseProcessing::reservedCheck() { return true; }

void CBaseProcessing::closeDumpFile() { dumpFile.reset(); }  // QFile closes itself

bool CBaseProcessing::openDumpFile(const QString& path) {
  dumpFile = std::make_unique<QFile>(path);
  return dumpFile->open(QIODevice::WriteOnly);
}

bool CBaseProcessing::writeDump(const char* data, int length) {
  // Dereferences dumpFile without a check; both callers first confirm that it exists and is open.
  return dumpFile->write(data, length) == length;
}

int CBaseProcessing::writeDumpRecord(const char* data, int length) {
  // A length of 65535 passes, while 65536 or 0 returns -1 before any byte is written.
  if (!dumpFile || !dumpFile->isOpen() || data == nullptr || length < 1 || length > kMaxDumpLength) return -1;
  char prefix[4];
  vhall::le::put_u32(prefix, static_cast<uint32_t>(length));
  if (!writeDump(prefix, 4) || !writeDump(data, length)) return -1;
  // For example, 100 data bytes give 104: the 4-byte prefix plus the data.
  return 4 + length;
}

int CBaseProcessing::writeDumpDatagram(const char* data, int length) {
  if (owner == nullptr || owner->datagramLength < 8) return -1;
  if (!dumpFile || !dumpFile->isOpen() || data == nullptr || length < 1 || length > kMaxDumpLength) return -1;
  // The prefix is the owner's current type tag, whatever bytes data holds.
  if (!writeDump(owner->datagram + 4, 4) || !writeDump(data, length)) return -1;
  return 4 + length;
}

int CBaseProcessing::handleMRZ(const char* dgm) {
  handleDatagramDefault(dgm);
  return 0;
}
int CBaseProcessing::handleSPO(const char* dgm) {
  handleDatagramDefault(dgm);
  return 0;
}
int CBaseProcessing::handleSVP(const char* dgm) {
  handleDatagramDefault(dgm);
  return 0;
}
int CBaseProcessing::handleIIP(const char* dgm) {
  handleDatagramDefault(dgm);
  return 0;
}
int CBaseProcessing::handleIOP(const char* dgm) {
  handleDatagramDefault(dgm);
  return 0;
}

int CBaseProcessing::handleDatagramDefault(const char* dgm) {
  if (dgm == nullptr) return -1;
  // Dumps fileDatagramLength bytes, not datagramLength. The dump result is ignored, so a missing
  // dump file still gives 0.
  if (owner != nullptr) writeDumpDatagram(dgm, owner->fileDatagramLength);
  return 0;
}
