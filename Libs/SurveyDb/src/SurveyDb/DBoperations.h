#pragma once
// Access object of the survey database: an ODBC data source ("VQELDB") whose
// driver keeps the database in one SQLite file. One object serves one query at
// a time (a mutex covers every public method); every failed ODBC step is
// written to the object's ring of 40 error-log files "db_<name>_<n>.txt" in
// the private temp folder. Every value placed in a statement is a bound
// parameter.
//
// Typical use (the process-wide object is named "PAVR"):
//   CDBoperations db("PAVR");
//   db.OpenDatabase(platform::kSurveyDsn, platform::kSurveyDbUser,
//                   platform::surveyDbPassword().c_str(), nullptr);

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

struct sqlite3;
class CTranslateChar;

// Kind of a token value; the same codes are used by the token cache.
enum ETokenType { TOKEN_FLOAT = 1, TOKEN_INTEGER = 2, TOKEN_STRING = 3 };

struct tagSounderIdentity {
  int32_t soundertype;
  int32_t serialnumber;
};

struct tagProcessParameters {
  char pavr_path[101];
  char pavr_argument_str[101];
  char spare_str[101];  // not read from the database; left as the caller set it
  char grid_path[101];  // not read from the database; the caller keeps the survey's grid path here
  int32_t grid_num_of_cells_x;
  int32_t grid_num_of_cells_y;
  int32_t grid_size_of_cells_x;
  int32_t grid_size_of_cells_y;
  int32_t max_interpol_seconds;
  int32_t max_interpol_meters;
  int32_t ping_interval_treshold;
  int32_t best_fit_plane_index;
  char grid_action[50];
  char comment[101];
};

struct tagDatagramDist {
  uint32_t conf_id;
  uint32_t soundertype;
  uint32_t serialnumber;
  char datagram[50];
  char ip[50];
  uint32_t port;
  int32_t udp_tcp;
  int32_t distr_mode;
  int32_t distr_param;
  int64_t sendTiming;  // 0 from the database; the subscription sender's own send schedule
  int32_t intern;
};

struct tagTokenValue {
  int32_t type;  // ETokenType
  union {
    double floatValue;
    int32_t intValue;
    char stringValue[300];
  };
};

// One logged message read back from the message log.
class CMessagesInDatabase {
 public:
  CMessagesInDatabase() = default;
  virtual ~CMessagesInDatabase() = default;
  int32_t dateYYYYMMDD = 0;
  int32_t timeHHMMSS = 0;
  int32_t milliseconds = 0;
  int32_t type = 0;
  int32_t number = 0;
  char text[400] = {};
};

struct tagDisabledPopup {
  int32_t id;  // the user's id
  int32_t type;
  int32_t number;
  char message[300];
};

// The ODBC connection of one CDBoperations.
class CDBconnection {
 public:
  CDBconnection() = default;
  virtual ~CDBconnection();
  CDBconnection(const CDBconnection&) = delete;
  CDBconnection& operator=(const CDBconnection&) = delete;

  int SetDsn(const char* text);
  int SetUser(const char* text);
  int SetPassword(const char* text);
  int Connect();

  SQLHDBC Handle() const { return m_hdbc; }
  int LastResult() const { return m_lastResult; }

 private:
  void FreeHandles();

  SQLHENV m_henv = SQL_NULL_HENV;
  int m_lastResult = 0;
  SQLHDBC m_hdbc = SQL_NULL_HDBC;
  char* m_dsn = nullptr;
  char* m_user = nullptr;
  char* m_password = nullptr;
};

class CDBoperations {
 public:
  // name: used in the error-log file names and the SQLite messages (cut to 31 characters).
  explicit CDBoperations(const char* name);
  virtual ~CDBoperations();
  CDBoperations(const CDBoperations&) = delete;
  CDBoperations& operator=(const CDBoperations&) = delete;

  // 0 or -1. logName (may be null) replaces the name.
  int OpenDatabase(const char* dsn, const char* user, const char* password, const char* logName);

  // version and a new[] text (caller delete[]s it).
  int GetDbVersion(int& version, char*& versionName);
  int GetSounderIdentity(tagSounderIdentity& identity, const char* processName);
  int GetProcessParameters(tagProcessParameters& parameters, const char* processName);
  // rows: calloc'ed array (caller frees), null when count is 0.
  int GetDatagramDistribution(int soundertype, int serialnumber, tagDatagramDist*& rows, int& count);
  int RegisterProcess(int pid, const char* processName);
  int ReadToken(const char* name, tagTokenValue& value);
  // The value of an integer token; 0 when it is missing or of another kind.
  int ReadTokenInt(const char* name);

  // ---- operator messages ----
  // A new 400-byte calloc'ed text (caller frees) or null.
  char* GetMessageText(int number, int language);
  int GetMessageType(int number, int& type, int& typeLogging);
  std::list<CMessagesInDatabase> GetArrivedMessages(int dateFrom, int timeFrom, int msFrom, int dateTo,
                                                    int timeTo, int msTo);
  // The stamp used (milliseconds since midnight; 0 at exactly midnight), 0 when
  // the arrival is suppressed as a repeat, -1 when the insert fails. suppressed
  // (optional) tells a suppressed repeat apart from an arrival at midnight.
  int InsertArrivedMessage(int date, int timeHHMMSS, int milliseconds, int number, std::string text,
                           bool noText, bool* suppressed = nullptr);
  int InsertArrivedMessageString(int date, int stamp, int language, const char* text);
  int DeleteDisabledPopups(const char* userName);
  int DisablePopup(const char* userName, const tagDisabledPopup& popup);
  int GetDisabledPopups(const char* userName, tagDisabledPopup*& rows, int& count);

  // Appends text (never used as a format) to the error log.
  void WriteLog(const char* text);
  // -1 (and a log line "step (code): statement") when the last return code is a failure.
  int ReportResult(int step, const char* statement);

  const char* Name() const { return m_name; }
  // Path of the error-log file in use ("" until the first write).
  const char* ErrorLogPath() const { return m_errorLogPath; }
  bool IsConnected() const { return m_hdbc != SQL_NULL_HDBC; }
  bool HasDirectHandle() const { return m_sqlite != nullptr; }

 private:
  struct Statement;
  friend struct Statement;

  int LastFailed(int step, const std::string& statement);
  void WriteLogLocked(const char* text);
  int ReadTokenLocked(const char* name, tagTokenValue& value);
  int LookupValueTable(const char* table, int valueId, int& found);

  CDBconnection* m_connection = nullptr;
  SQLHDBC m_hdbc = SQL_NULL_HDBC;
  SQLHSTMT m_hstmt = SQL_NULL_HSTMT;
  int32_t m_lastResult = 0;
  char m_errorPrefix[64] = {};
  int32_t m_lastStamp = 0;
  std::map<int, int> m_stamps;
  std::map<int, std::string> m_texts;
  int32_t m_repeatWindowMs = 10000;
  CTranslateChar* m_translator = nullptr;
  char m_name[32] = {};
  char m_errorLogPath[4096] = {};
  std::FILE* m_errorLog = nullptr;
  sqlite3* m_sqlite = nullptr;
  std::recursive_mutex m_mutex;
};
