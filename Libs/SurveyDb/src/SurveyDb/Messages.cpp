/*
 * Logs numbered operator messages into the survey database and announces each new entry.
 * LogMessageArgs takes the catalogue text from a per-number cache or the database, formats it with
 * the arguments, shortens it and stores it with a UTC time stamp; LogMessageNumber stores the
 * number alone. Each stored entry that the database does not suppress calls NotifyNewMessage,
 * which hands the notice to the set notifier or sends one datagram through a socket set up once
 * per process. Message types live in a per-number cache, filled on demand or in bulk by
 * LoadMessageTypes over a separate ODBC connection; the destructor deletes the cached records and
 * texts.
 */
#include "SurveyDb/Messages.h"

#include "Platform/SurveyDbSetup.h"
#include "SurveyDb/DBoperations.h"

#include <sql.h>
#include <sqlext.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

// The 11 bytes have no terminating NUL, so they are always passed with sizeof and never as a C
// string.
const char kNewMessageNotice[11] = {'$', 'V', 'T', 'Q', 'E', 'L', ',', '3', '2', '\n', '\r'};

namespace {

// The process-wide notice socket and destination, set up by the first notice.
struct NoticeSocket {
  std::once_flag once;
  int fd = -1;
  sockaddr_in destination{};
  bool valid = false;

  void setUp(const std::string& address) {
    // call_once runs this once per process, so the first address wins for every logger, and a
    // failed setup is never retried: valid stays false and every later send is dropped.
    std::call_once(once, [&] {
      const size_t colon = address.rfind(':');
      if (colon == std::string::npos) return;
      const std::string host = address.substr(0, colon);
      char* end = nullptr;
      const long port = std::strtol(address.c_str() + colon + 1, &end, 10);
      if (!end || *end != '\0' || port <= 0 || port > 65535) return;
      destination.sin_family = AF_INET;
      destination.sin_port = htons(static_cast<uint16_t>(port));
      // Only "localhost" is mapped; any other host must already be a dotted IPv4 address, since
      // inet_pton does no name lookup.
      if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &destination.sin_addr) != 1) return;
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_ANY);
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
      valid = true;
    });
  }
  void send(const char* bytes, size_t length) {
    if (!valid) return;
    ::sendto(fd, bytes, length, 0, reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
  }
};

NoticeSocket& noticeSocket() {
  static NoticeSocket socket;
  return socket;
}

struct MessageTime {
  int date;
  int time;
  int ms;
};

MessageTime now() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  const time_t seconds = tv.tv_sec;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // Packs the UTC time into integers: hour 14, minute 7 and second 9 give time 140709, and the
  // date is YYYYMMDD as one number.
  return {(utc.tm_year + 1900) * 10000 + (utc.tm_mon + 1) * 100 + utc.tm_mday,
          utc.tm_hour * 10000 + utc.tm_min * 100 + utc.tm_sec, static_cast<int>(tv.tv_usec / 1000)};
}

}  // namespace

CMessages::CMessages() = default;

CMessages::~CMessages() {
  // The maps own their records, each allocated with new in LookupMessageType, LoadMessageTypes or
  // LogMessageArgs.
  for (auto& entry : m_types) delete entry.second;
  for (auto& entry : m_texts) delete entry.second;
}

void CMessages::SetNotifier(CMessageNotifier* notifier) {
  m_notifier = notifier;
  // The two notice routes exclude each other: setting one clears the other.
  m_notifyAddress.clear();
}

void CMessages::SetNotifyAddress(const char* address) {
  m_notifyAddress = address ? address : "";
  m_notifier = nullptr;
}

void CMessages::NotifyNewMessage() {
  if (m_notifier) {
    m_notifier->Notify(kNewMessageNotice, sizeof kNewMessageNotice);
    return;
  }
  if (m_notifyAddress.empty()) return;
  NoticeSocket& socket = noticeSocket();
  socket.setUp(m_notifyAddress);
  socket.send(kNewMessageNotice, sizeof kNewMessageNotice);
}

void CMessages::LogMessageArgs(int number, const std::vector<FormatArg>& args) {
  const MessageTime t = now();
  std::string catalogue;
  // Only found texts are cached, so a number without catalogue text queries the database on every
  // call and formats an empty catalogue.
  auto cached = m_texts.find(number);
  if (cached != m_texts.end()) {
    catalogue = *cached->second;
  } else if (m_db) {
    if (char* text = m_db->GetMessageText(number, m_language)) {
      catalogue = text;
      m_texts[number] = new std::string(catalogue);
      std::free(text);
    }
  }
  std::string text = CheckedFormat(catalogue.c_str(), args);
  // The stored text is at most 398 bytes.
  if (text.size() > 398) text.resize(398);
  LookupMessageType(number);
  if (!m_db) return;
  bool suppressed = false;
  // A negative stamp or a suppression by the database ends the call with no text row and no
  // notice; otherwise the stamp ties the text row to the entry.
  const int stamp = m_db->InsertArrivedMessage(t.date, t.time, t.ms, number, text, false, &suppressed);
  if (stamp < 0 || suppressed) return;
  m_db->InsertArrivedMessageString(t.date, stamp, m_language, text.c_str());
  NotifyNewMessage();
}

void CMessages::LogMessageNumber(int number) {
  LookupMessageType(number);
  if (!m_db) return;
  const MessageTime t = now();
  bool suppressed = false;
  // A number-only entry is stored with a single blank as its text and the flag set.
  const int stamp = m_db->InsertArrivedMessage(t.date, t.time, t.ms, number, " ", true, &suppressed);
  if (stamp < 0 || suppressed) return;
  NotifyNewMessage();
}

int CMessages::LookupMessageType(int number) {
  auto it = m_types.find(number);
  if (it == m_types.end()) {
    int type = 0, logging = 0;
    if (m_db) m_db->GetMessageType(number, type, logging);
    // A zero from the database, or no database or row at all, becomes 1, so a record made here
    // never holds 0.
    auto* record = new tagMessageType{type == 0 ? 1 : type, logging == 0 ? 1 : logging};
    it = m_types.emplace(number, record).first;
  }
  // The token is read on every call, so a changed logging switch takes effect at once: below 1
  // selects type, otherwise typeLogging.
  const int loggingOn = m_db ? m_db->ReadTokenInt("MAIN_W_LOGGING_STATUS_ON_OFF") : 0;
  return loggingOn < 1 ? it->second->type : it->second->typeLogging;
}

int CMessages::LoadMessageTypes() {
  m_language = 3;
  // A connection of its own, plain ODBC.
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  const char* statement = "select number, type, typeLogging from messages where lang=1";
  auto report = [&](SQLSMALLINT kind, SQLHANDLE handle) {
    SQLCHAR state[6] = {};
    SQLCHAR message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (handle) SQLGetDiagRec(kind, handle, 1, state, &native, message, sizeof message, &length);
    std::fprintf(stderr, "%s\n%s\n%s\n%s\n", message, kind == SQL_HANDLE_STMT ? statement : "", state, "");
  };
  // The do/while(false) lets each failure break to the shared cleanup below; handles are reset to
  // null on failure so they are not freed twice.
  do {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
      env = SQL_NULL_HENV;
      break;
    }
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
      dbc = SQL_NULL_HDBC;
      break;
    }
    const std::string password = platform::surveyDbPassword();
    if (!SQL_SUCCEEDED(SQLConnect(dbc, (SQLCHAR*)platform::kSurveyDsn, SQL_NTS, (SQLCHAR*)platform::kSurveyDbUser,
                                  SQL_NTS, (SQLCHAR*)password.c_str(), SQL_NTS))) {
      report(SQL_HANDLE_DBC, dbc);  // the diagnostics never hold the password
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      dbc = SQL_NULL_HDBC;
      break;
    }
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt))) {
      stmt = SQL_NULL_HSTMT;
      report(SQL_HANDLE_DBC, dbc);
    } else {
      SQLINTEGER number = 0, type = 0, logging = 0;
      SQLLEN ind[3] = {};
      SQLBindCol(stmt, 1, SQL_C_SLONG, &number, 0, &ind[0]);
      SQLBindCol(stmt, 2, SQL_C_SLONG, &type, 0, &ind[1]);
      SQLBindCol(stmt, 3, SQL_C_SLONG, &logging, 0, &ind[2]);
      if (!SQL_SUCCEEDED(SQLExecDirect(stmt, (SQLCHAR*)statement, SQL_NTS))) {
        report(SQL_HANDLE_STMT, stmt);
      } else {
        for (;;) {
          // Reset before each fetch so a NULL column, which leaves its bound variable untouched,
          // reads as 0.
          number = type = logging = 0;
          SQLRETURN rc = SQLFetch(stmt);
          if (rc == SQL_NO_DATA) break;
          if (!SQL_SUCCEEDED(rc)) {
            report(SQL_HANDLE_STMT, stmt);
            break;
          }
          auto it = m_types.find(number);
          // An existing record is overwritten in place, keeping its pointer; loaded values are
          // stored as they are, 0 included.
          if (it != m_types.end()) {
            *it->second = tagMessageType{type, logging};
          } else {
            m_types[number] = new tagMessageType{type, logging};
          }
        }
      }
      SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    }
    SQLDisconnect(dbc);
  } while (false);
  if (dbc != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
  // Returns 0 whatever happens; failures only reach stderr.
  return 0;
}

std::list<CMessageList> CMessages::GetMessageList(int dateFrom, int msFrom, int dateTo, int msTo) {
  std::list<CMessageList> out;
  if (!m_db) return out;
  // Milliseconds since midnight become HHMMSS and milliseconds: 50429123 is 50429 s, giving 140029
  // and 123.
  auto split = [](int stamp, int& hhmmss, int& ms) {
    const int seconds = stamp / 1000;
    hhmmss = seconds / 3600 * 10000 + seconds / 60 % 60 * 100 + seconds % 60;
    ms = stamp % 1000;
  };
  int fromTime, fromMs, toTime, toMs;
  split(msFrom, fromTime, fromMs);
  split(msTo, toTime, toMs);
  for (const CMessagesInDatabase& record : m_db->GetArrivedMessages(dateFrom, fromTime, fromMs, dateTo, toTime, toMs)) {
    CMessageList item;
    item.dateYYYYMMDD = record.dateYYYYMMDD;
    item.timeHHMMSS = record.timeHHMMSS;
    item.milliseconds = record.milliseconds;
    item.type = record.type;
    item.number = record.number;
    // At most 299 bytes are copied, so the 300-byte buffer always stays terminated and longer
    // texts are cut.
    const size_t n = strnlen(record.text, sizeof item.text - 1);
    std::memcpy(item.text, record.text, n);
    item.text[n] = '\0';
    out.push_back(item);
  }
  return out;
}

int64_t CMessages::GetCorrectedTime() {
  const int64_t ms = GetCorrectedTimeMs();
  // Rounds toward minus infinity: -1500 ms gives -1 - 1 = -2 seconds rather than -1.
  return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
}

int64_t CMessages::GetCorrectedTimeMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
