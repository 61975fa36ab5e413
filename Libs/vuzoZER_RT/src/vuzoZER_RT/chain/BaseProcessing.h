#pragma once
// The interface of a processing module. The main object (CPAVR_Main) holds
// the modules in its chain and calls them for every datagram
// (datagramArrived), every computed ping (depthsReady) and the start and end
// of a raw-data file. The default datagramArrived dispatches by the type of
// the owner's current datagram to the handle* operations; modules override
// what they need.
//
// A module may also write a dump file: length-prefixed records or datagrams
// prefixed with their type.

#include <QFile>
#include <QObject>
#include <QString>

#include <memory>

class CPAVR_Main;
class CDBoperations;
class CMessages;

class CBaseProcessing : public QObject {
  Q_OBJECT

 public:
  explicit CBaseProcessing(QObject* parent = nullptr);
  ~CBaseProcessing() override;

  // Longest record or datagram a dump operation writes.
  static constexpr int kMaxDumpLength = 65535;

 public Q_SLOTS:
  // Type dispatch of the owner's current datagram: "#SPO", "#MRZ", "#SVP",
  // "#IIP", "#IOP" go to their handler; 0 for any other type and without an
  // owner. A negative handler result is reported with msgToLogfile and returned.
  virtual int datagramArrived();
  // After the depth computation of a ping; 0.
  virtual int depthsReady();
  // Start and end of a raw-data file: close the dump file; 0.
  virtual int fileStarted(const char* fileName);
  virtual int fileFinished();
  virtual int reservedOperation();
  virtual bool reservedCheck();
  // Creates the dump file on the path (write-only); whether it opened.
  virtual bool openDumpFile(const QString& path);
  // The length as 4 little-endian bytes, then the data. Bytes written, or -1
  // (no open dump file, no data, length outside 1..65535, a failed write).
  virtual int writeDumpRecord(const char* data, int length);
  // The 4 type characters of the owner's current datagram, then the data.
  // Bytes written, or -1 as writeDumpRecord (also without an owner).
  virtual int writeDumpDatagram(const char* data, int length);
  virtual int handleMRZ(const char* datagram);
  virtual int handleSPO(const char* datagram);
  virtual int handleSVP(const char* datagram);
  virtual int handleIIP(const char* datagram);
  virtual int handleIOP(const char* datagram);
  // -1 for a null datagram; else dumps it (owner's fileDatagramLength) and 0.
  virtual int handleDatagramDefault(const char* datagram);

 Q_SIGNALS:
  void msgToLogfile(const QString& msg);
  void taskProgress(QString taskName, int curr, int max, QString error, QString info);
  void taskProgress(QString taskName, int curr, int max, QString error);
  void taskProgress(QString taskName, int curr, int max);

 public:
  QString name;
  CPAVR_Main* owner = nullptr;
  CDBoperations* dbOperations = nullptr;
  CMessages* messageLog = nullptr;
  std::unique_ptr<QFile> dumpFile;

 protected:
  // Closes and frees the dump file (start and end of a raw-data file).
  void closeDumpFile();
  // Writes all bytes to the open dump file; false on a short or failed write.
  bool writeDump(const char* data, int length);
};
