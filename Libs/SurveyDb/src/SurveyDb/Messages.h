#pragma once
// The message logger: logs operator messages by number into the survey
// database's message log (repeats suppressed by the database object) and
// announces each new entry to the survey system with the 11-byte notice
// "$VTQEL,32" LF CR, one UDP datagram to the notice address.
//
//   CMessages log;
//   log.SetDatabase(&db);            // before the first message
//   log.LoadMessageTypes();
//   log.SetNotifyAddress("127.0.0.1:4002");
//   log.LogMessage(845, "Syntax error", telegram);   // catalogue text as format
//   log.LogMessageNumber(586);

#include "SurveyDb/CheckedFormat.h"

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

class CDBoperations;

struct tagMessageType {
  int32_t type;
  int32_t typeLogging;
};

// One logged message for the alert service.
class CMessageList {
 public:
  CMessageList() = default;
  virtual ~CMessageList() = default;
  int32_t dateYYYYMMDD = 0;
  int32_t timeHHMMSS = 0;
  int32_t milliseconds = 0;
  int32_t type = 0;
  int32_t number = 0;
  char text[300] = {};
};

// Receives the notice bytes in place of the UDP send.
class CMessageNotifier {
 public:
  virtual ~CMessageNotifier() = default;
  virtual void Notify(const char* bytes, int length) = 0;
};

class CMessages {
 public:
  CMessages();
  virtual ~CMessages();
  CMessages(const CMessages&) = delete;
  CMessages& operator=(const CMessages&) = delete;

  virtual void SetNotifier(CMessageNotifier* notifier);
  virtual void NotifyNewMessage();

  void SetDatabase(CDBoperations* db) { m_db = db; }
  int LoadMessageTypes();
  // "host:port"; the first notice of the process fixes the destination of all loggers.
  void SetNotifyAddress(const char* address);

  // Logs message number with its catalogue text formatted by the arguments
  // (applied only when they match the text's conversions; see CheckedFormat).
  template <class... Args>
  void LogMessage(int number, const Args&... args) {
    LogMessageArgs(number, std::vector<FormatArg>{FormatArg(args)...});
  }
  void LogMessageArgs(int number, const std::vector<FormatArg>& args);
  void LogMessageNumber(int number);
  int LookupMessageType(int number);
  std::list<CMessageList> GetMessageList(int dateFrom, int msFrom, int dateTo, int msTo);
  // The current time in seconds since 1970-01-01 UTC, and the same clock in
  // milliseconds (one reading gives both the second and its milliseconds).
  int64_t GetCorrectedTime();
  int64_t GetCorrectedTimeMs();

  int Language() const { return m_language; }

 private:
  CDBoperations* m_db = nullptr;
  CMessageNotifier* m_notifier = nullptr;
  std::string m_notifyAddress;
  int32_t m_language = 0;
  std::map<int, tagMessageType*> m_types;
  std::map<int, std::string*> m_texts;
};

// The notice bytes: "$VTQEL,32" LF CR.
extern const char kNewMessageNotice[11];
