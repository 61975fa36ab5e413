/*
 * Reads survey configuration, tokens and operator messages over ODBC, and records message
 * arrivals. A CDBconnection owns the environment and connection handles. OpenDatabase creates it,
 * preloads the message numbers and, when the driver reports a database name, also opens a SQLite
 * handle on that name. Each query builds a BoundSql with makeSql and runs through a Statement on
 * the object's single m_hstmt: allocate, bind the result columns, execute, then fetch, with every
 * return code stored in m_lastResult. Failures are written to a log file that is opened on the
 * first write. Most public methods take the recursive mutex, and the Locked variants expect it to
 * be held already.
 */
#include "SurveyDb/DBoperations.h"

#include "Platform/Paths.h"
#include "Platform/SafeFile.h"
#include "SurveyDb/DebugOutput.h"
#include "SurveyDb/StringHelpers.h"
#include "SurveyDb/TranslateChar.h"

#include <sqlite3.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Step codes that begin each error-log line and tell which stage failed.
constexpr int kStepExecute = 505;
constexpr int kStepAlloc = 506;
constexpr int kStepBind = 508;
constexpr int kStepColumns = 509;

// SQL_NO_DATA does not count as success here; callers that accept it test for it separately.
bool succeeded(int rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Copies src into a fixed buffer, cut to size - 1 characters.
void copyText(char* dst, size_t size, const char* src) {
  // A zero size writes nothing, not even a terminator, and a null src gives an empty text.
  // Example: size 4 with "abcdef" gives "abc".
  if (size == 0) return;
  if (!src) src = "";
  const size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// The attribute lets the compiler check each caller's format string against its arguments.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  return text;
}

// A statement whose texts are bound parameters. The template marks each text
// slot with '?' between single quotes, as the statement would show it with the
// value pasted in; the log shows it that way (line breaks made blanks).
struct BoundSql {
  std::string sql;
  std::string display;
  std::vector<std::string> texts;
};

// Each quoted '?' consumes the next text. Once the texts run out, further '?' slots stay as
// literal characters in both sql and display. Example: "name = '?'" with {"A\nB"} gives sql "name
// = ?" and display "name = 'A B'".
BoundSql makeSql(const std::string& tmpl, std::vector<std::string> texts = {}) {
  BoundSql q;
  q.texts = std::move(texts);
  size_t next = 0;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    if (tmpl.compare(pos, 3, "'?'") == 0 && next < q.texts.size()) {
      q.sql += "?";
      std::string shown = q.texts[next++];
      for (char& c : shown)
        if (c == '\n' || c == '\r' || c == '\0') c = ' ';
      q.display += "'" + shown + "'";
      pos += 3;
    } else {
      q.sql.push_back(tmpl[pos]);
      q.display.push_back(tmpl[pos]);
      ++pos;
    }
  }
  return q;
}


}  // namespace

// ---------------------------------------------------------------- CDBconnection

CDBconnection::~CDBconnection() {
  // When disconnecting returns an error, the connection's work is committed and the disconnect is
  // tried again before the handles are freed.
  if (m_hdbc != SQL_NULL_HDBC) {
    SQLRETURN rc = SQLDisconnect(m_hdbc);
    if (rc == SQL_ERROR) {
      SQLEndTran(SQL_HANDLE_DBC, m_hdbc, SQL_COMMIT);
      SQLDisconnect(m_hdbc);
    }
  }
  FreeHandles();
  delete[] m_dsn;
  delete[] m_user;
  delete[] m_password;
}

// Resetting each handle to null makes repeated calls harmless; Connect calls this before each
// attempt and again on every failure.
void CDBconnection::FreeHandles() {
  // The connection before its environment, each once.
  if (m_hdbc != SQL_NULL_HDBC) {
    SQLFreeHandle(SQL_HANDLE_DBC, m_hdbc);
    m_hdbc = SQL_NULL_HDBC;
  }
  if (m_henv != SQL_NULL_HENV) {
    SQLFreeHandle(SQL_HANDLE_ENV, m_henv);
    m_henv = SQL_NULL_HENV;
  }
}

// The old text is freed only after the copy has been made, so a null text or a failed allocation
// leaves the slot as it was and returns -1.
static int replaceText(char*& slot, const char* text) {
  if (!text) return -1;
  const size_t length = std::strlen(text);
  char* copy = new (std::nothrow) char[length + 1];
  if (!copy) return -1;
  std::memcpy(copy, text, length + 1);
  delete[] slot;
  slot = copy;
  return 0;
}

int CDBconnection::SetDsn(const char* text) { return replaceText(m_dsn, text); }
int CDBconnection::SetUser(const char* text) { return replaceText(m_user, text); }
int CDBconnection::SetPassword(const char* text) { return replaceText(m_password, text); }

int CDBconnection::Connect() {
  // All three texts must be set first; a Set call that failed leaves its slot null.
  if (!m_dsn || !m_user || !m_password) return -1;
  FreeHandles();
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_henv);
  m_lastResult = rc;
  if (!succeeded(rc)) {
    // Reset so that FreeHandles does not free a handle that was never allocated.
    m_henv = SQL_NULL_HENV;
    return -1;
  }
  rc = SQLSetEnvAttr(m_henv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  m_lastResult = rc;
  if (!succeeded(rc)) {
    FreeHandles();
    return -1;
  }
  rc = SQLAllocHandle(SQL_HANDLE_DBC, m_henv, &m_hdbc);
  m_lastResult = rc;
  if (!succeeded(rc)) {
    m_hdbc = SQL_NULL_HDBC;
    FreeHandles();
    return -1;
  }
  // Login and connection timeouts of 10 seconds. Their return codes are not checked, so a driver
  // that refuses them still goes on to connect.
  SQLSetConnectAttr(m_hdbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(10), 0);
  SQLSetConnectAttr(m_hdbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(10), 0);
  rc = SQLConnect(m_hdbc, reinterpret_cast<SQLCHAR*>(m_dsn), static_cast<SQLSMALLINT>(std::strlen(m_dsn)),
                  reinterpret_cast<SQLCHAR*>(m_user), static_cast<SQLSMALLINT>(std::strlen(m_user)),
                  reinterpret_cast<SQLCHAR*>(m_password), static_cast<SQLSMALLINT>(std::strlen(m_password)));
  m_lastResult = rc;
  if (!succeeded(rc)) {
    FreeHandles();
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- statements

// One statement in progress on the object's statement handle. Every failing
// step writes its step line to the error log; the handle is freed on exit.
struct CDBoperations::Statement {
  CDBoperations& db;
  BoundSql q;
  std::vector<SQLLEN> textLengths;
  std::vector<SQLLEN> columnLengths;
  bool logExecution = true;

  Statement(CDBoperations& owner, BoundSql sql) : db(owner), q(std::move(sql)) {
    textLengths.resize(q.texts.size());
    columnLengths.resize(16);
  }
  ~Statement() { Free(); }

  bool Fail(int step) {
    db.LastFailed(step, q.display);
    return false;
  }
  bool Alloc() {
    // Frees any handle still open on the owner, so a second Statement in the same method takes
    // over from the first.
    Free();
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, db.m_hdbc, &db.m_hstmt);
    db.m_lastResult = rc;
    if (!succeeded(rc)) {
      db.m_hstmt = SQL_NULL_HSTMT;
      return Fail(kStepAlloc);
    }
    return true;
  }
  bool Bind(int column, SQLSMALLINT cType, SQLPOINTER target, SQLLEN size, int step = kStepBind) {
    // The column's length or NULL indicator goes into columnLengths at that column's index, which
    // must stay valid until the last fetch.
    SQLRETURN rc = SQLBindCol(db.m_hstmt, static_cast<SQLUSMALLINT>(column), cType, target, size,
                              &columnLengths[static_cast<size_t>(column)]);
    db.m_lastResult = rc;
    return succeeded(rc) ? true : Fail(step);
  }
  bool BindInt(int column, int32_t* v, int step = kStepBind) { return Bind(column, SQL_C_SLONG, v, 0, step); }
  bool BindUInt(int column, uint32_t* v, int step = kStepBind) { return Bind(column, SQL_C_ULONG, v, 0, step); }
  bool BindDouble(int column, double* v, int step = kStepBind) { return Bind(column, SQL_C_DOUBLE, v, 0, step); }
  bool BindText(int column, char* buf, size_t size, int step = kStepBind) {
    return Bind(column, SQL_C_CHAR, buf, static_cast<SQLLEN>(size), step);
  }
  // Prepares, binds the texts and executes. Returns the execution's code;
  // a failure (anything but success, success with information or no data) is
  // logged unless the caller handles it silently (logExecution false).
  SQLRETURN Execute(bool noDataIsFailure = false) {
    SQLRETURN rc = SQLPrepare(db.m_hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(q.sql.c_str())),
                              static_cast<SQLINTEGER>(q.sql.size()));
    db.m_lastResult = rc;
    if (!succeeded(rc)) {
      if (logExecution) Fail(kStepExecute);
      return SQL_ERROR;
    }
    for (size_t i = 0; i < q.texts.size(); ++i) {
      std::string& text = q.texts[i];
      // The length excludes the terminator, while the buffer size includes it. ODBC reads the
      // length pointer when the statement executes, which is why these lengths live in the
      // Statement rather than in locals.
      textLengths[i] = static_cast<SQLLEN>(text.size());
      rc = SQLBindParameter(db.m_hstmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                            SQL_VARCHAR, text.size() + 1, 0, const_cast<char*>(text.data()),
                            static_cast<SQLLEN>(text.size() + 1), &textLengths[i]);
      db.m_lastResult = rc;
      if (!succeeded(rc)) {
        if (logExecution) Fail(kStepExecute);
        return SQL_ERROR;
      }
    }
    rc = SQLExecute(db.m_hstmt);
    db.m_lastResult = rc;
    // SQL_NO_DATA, which is returned for instance when an UPDATE or DELETE matches no rows, passes
    // unless noDataIsFailure is set. In that case it is returned as SQL_ERROR, so that callers
    // testing succeeded() fail.
    if (!succeeded(rc) && (rc != SQL_NO_DATA || noDataIsFailure)) {
      if (logExecution) Fail(kStepExecute);
      return rc == SQL_NO_DATA ? SQL_ERROR : rc;
    }
    return rc;
  }
  SQLRETURN Fetch() {
    // The raw code is returned so callers can tell the end of the rows (SQL_NO_DATA) apart from an
    // error.
    SQLRETURN rc = SQLFetch(db.m_hstmt);
    db.m_lastResult = rc;
    return rc;
  }
  void Free() {
    if (db.m_hstmt != SQL_NULL_HSTMT) {
      SQLFreeHandle(SQL_HANDLE_STMT, db.m_hstmt);
      db.m_hstmt = SQL_NULL_HSTMT;
    }
  }
};

// ---------------------------------------------------------------- CDBoperations

CDBoperations::CDBoperations(const char* name) {
  // The name is cut to the size of m_name; it is used in the log-file name and the SQLite
  // messages.
  copyText(m_name, sizeof m_name, name);
  m_translator = new CTranslateChar("translate.bin");
}

CDBoperations::~CDBoperations() {
  // Deleting the connection disconnects it and frees its handles. m_hdbc holds that same handle,
  // so it is cleared to keep it from pointing at a freed handle.
  delete m_connection;
  m_connection = nullptr;
  m_hdbc = SQL_NULL_HDBC;
  if (m_sqlite) {
    sqlite3_close(m_sqlite);  // the library stays initialised: other handles may be open
    m_sqlite = nullptr;
  }
  if (m_errorLog) std::fclose(m_errorLog);
  delete m_translator;
}

int CDBoperations::LastFailed(int step, const std::string& statement) {
  // The line reads "step (code): " followed by the shown statement, or "step: (SQL_NO_DATA): " for
  // a missing row. The method expects the mutex to be held and always returns -1, so callers can
  // return its result directly.
  if (m_lastResult == SQL_NO_DATA)
    std::snprintf(m_errorPrefix, sizeof m_errorPrefix, "%d: (SQL_NO_DATA): ", step);
  else
    std::snprintf(m_errorPrefix, sizeof m_errorPrefix, "%d (%d): ", step, m_lastResult);
  std::string line = m_errorPrefix;
  if (!statement.empty()) line += statement;
  line += "\n";
  WriteLogLocked(line.c_str());
  return -1;
}

int CDBoperations::ReportResult(int step, const char* statement) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Looks only at the code of the last ODBC call: success, success with information and no data
  // all return 0 and log nothing.
  if (succeeded(m_lastResult) || m_lastResult == SQL_NO_DATA) return 0;
  std::snprintf(m_errorPrefix, sizeof m_errorPrefix, "%d (%d): ", step, m_lastResult);
  std::string line = m_errorPrefix;
  if (statement) line += statement;
  line += "\n";
  WriteLogLocked(line.c_str());
  return -1;
}

void CDBoperations::WriteLog(const char* text) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  WriteLogLocked(text);
}

void CDBoperations::WriteLogLocked(const char* text) {
  // On the first write, the log picks the first free name among 40 numbered files, or deletes
  // number 0 when all 40 exist. It then removes the next number so that a single gap moves around
  // the ring. Example: files 0 to 5 exist, so 6 is opened and 7 removed, and the next run finds 7
  // free.
  if (!m_errorLog) {
    auto path = [this](int n) { return platform::mapWindowsPath(format("c:\\Temp\\db_%s_%d.txt", m_name, n)); };
    int chosen = -1;
    for (int n = 0; n < 40; ++n) {
      if (!platform::existsNoFollow(path(n))) {
        chosen = n;
        break;
      }
    }
    if (chosen < 0) {
      ::remove(path(0).c_str());
      chosen = 0;
    }
    const std::string file = path(chosen);
    m_errorLog = platform::fopenNoFollow(file, "w");
    // If the file cannot be opened, this text is dropped and the next write tries again.
    if (!m_errorLog) return;
    copyText(m_errorLogPath, sizeof m_errorLogPath, file.c_str());
    ::remove(path((chosen + 1) % 40).c_str());
  }
  if (text) std::fputs(text, m_errorLog);
  // Each write is flushed, so the log is complete up to the last line if the process stops.
  std::fflush(m_errorLog);
}

int CDBoperations::OpenDatabase(const char* dsn, const char* user, const char* password, const char* logName) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!dsn || !user || !password) return -1;
  // Reopening replaces any earlier connection; the log name changes only after the new connection
  // succeeds.
  delete m_connection;
  m_hdbc = SQL_NULL_HDBC;
  m_connection = new CDBconnection();
  if (m_connection->SetDsn(dsn) != 0 || m_connection->SetUser(user) != 0 || m_connection->SetPassword(password) != 0)
    return -1;
  if (m_connection->Connect() != 0 || m_connection->Handle() == SQL_NULL_HDBC) return -1;
  m_hdbc = m_connection->Handle();
  if (logName) copyText(m_name, sizeof m_name, logName);

  BuildLatin1Map();

  {
    // Every message number of language 3 gets stamp 0 and text " ". InsertArrivedMessage treats a
    // stamp of 0 the same as a number it has never seen.
    Statement st(*this, makeSql("SELECT number FROM messages WHERE lang=3 ORDER BY number"));
    int32_t number = 0;
    if (!st.Alloc() || !st.BindInt(1, &number)) return -1;
    SQLRETURN rc = st.Execute();
    if (!succeeded(rc) && rc != SQL_NO_DATA) return -1;
    if (succeeded(rc)) {
      for (;;) {
        number = 0;  // a NULL number leaves the buffer as it was
        rc = st.Fetch();
        if (rc == SQL_NO_DATA) break;
        if (!succeeded(rc)) return st.Fail(kStepExecute), -1;
        m_stamps[number] = 0;
        m_texts[number] = " ";
      }
    }
  }

  // The window in which InsertArrivedMessage suppresses a repeated message (10 seconds).
  m_repeatWindowMs = 10000;
  if (m_sqlite) {
    sqlite3_close(m_sqlite);  // the handle of an earlier opening
    m_sqlite = nullptr;
  }

  char dbName[1000] = {};
  SQLSMALLINT length = 0;
  // Only a plain SQL_SUCCESS with a non-empty name opens the SQLite handle. A failure to open it
  // is reported on stderr but does not make OpenDatabase fail.
  SQLRETURN rc = SQLGetInfo(m_hdbc, SQL_DATABASE_NAME, dbName, sizeof dbName, &length);
  if (rc == SQL_SUCCESS && dbName[0] != '\0') {
    sqlite3* handle = nullptr;
    // FULLMUTEX opens the SQLite connection in serialized mode; the busy timeout makes a locked
    // database wait up to 10 s instead of failing at once.
    if (sqlite3_open_v2(dbName, &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "SQLite specific, %s: Can't open database %s: %s\n", m_name, dbName,
                   handle ? sqlite3_errmsg(handle) : "out of memory");
      sqlite3_close(handle);
    } else {
      std::fprintf(stderr, "SQLite specific, %s: Opened database %s successfully\n", m_name, dbName);
      if (sqlite3_busy_timeout(handle, 10000) != SQLITE_OK)
        std::fprintf(stderr, "SQLite specific, %s: Can't set timeout for database %s: %s\n", m_name, dbName,
                     sqlite3_errmsg(handle));
      else
        std::fprintf(stderr, "SQLite specific, %s: Setting timeout %dms for database %s\n", m_name, 10000, dbName);
      m_sqlite = handle;
    }
  }
  return 0;
}

// Every row is read and the last one is kept; with no rows, version is -1 and the name is empty.
// The caller owns versionName, which is allocated with new[].
int CDBoperations::GetDbVersion(int& version, char*& versionName) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_hdbc == SQL_NULL_HDBC) return -1;
  Statement st(*this, makeSql("SELECT current_version,current_versionname FROM qel_version"));
  int32_t number = 0;
  char name[200] = {};
  if (!st.Alloc() || !st.BindInt(1, &number, kStepAlloc) || !st.BindText(2, name, sizeof name)) return -1;
  SQLRETURN rc = st.Execute();
  if (!succeeded(rc) && rc != SQL_NO_DATA) return -1;
  SQLSMALLINT columns = 0;
  rc = SQLNumResultCols(m_hstmt, &columns);
  m_lastResult = rc;
  if (!succeeded(rc)) return st.Fail(kStepColumns), -1;
  int32_t lastNumber = -1;
  std::string lastName;
  for (;;) {
    // A NULL column leaves its buffer as it was: clear it for every row.
    number = 0;
    std::memset(name, 0, sizeof name);
    rc = st.Fetch();
    if (rc == SQL_NO_DATA) break;
    if (!succeeded(rc)) return st.Fail(kStepExecute), -1;
    lastNumber = number;
    lastName = name;
  }
  // The statement is released before the name is allocated, so an allocation failure leaves no
  // open handle.
  st.Free();
  char* text = new (std::nothrow) char[lastName.size() + 1];
  if (!text) return -1;
  std::memcpy(text, lastName.c_str(), lastName.size() + 1);
  version = lastNumber;
  versionName = text;
  return 0;
}

// Only the first row is read. With no row, type and serial number are 0 and the method still
// returns 0.
int CDBoperations::GetSounderIdentity(tagSounderIdentity& identity, const char* processName) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Statement st(*this, makeSql("SELECT DISTINCT soundertype, serialnumber FROM brq_parameters, pavr_parameters, process "
                              "WHERE brq_parameters.id = pavr_parameters.brq_process_id AND pavr_parameters.id = "
                              "(SELECT pid FROM process WHERE processname = '?' ) ",
                              {processName ? processName : ""}));
  int32_t type = 0, serial = 0;
  if (!st.Alloc() || !st.BindInt(1, &type) || !st.BindInt(2, &serial)) return -1;
  SQLRETURN rc = st.Execute();
  if (!succeeded(rc) && rc != SQL_NO_DATA) return -1;
  if (succeeded(rc)) {
    rc = st.Fetch();
    if (!succeeded(rc) && rc != SQL_NO_DATA) return st.Fail(kStepExecute), -1;
  }
  identity.soundertype = type;
  identity.serialnumber = serial;
  return 0;
}

int CDBoperations::GetProcessParameters(tagProcessParameters& p, const char* processName) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Statement st(*this,
               makeSql("select pavr_path, pavr_argument_str, grid_num_of_cells_x, grid_num_of_cells_y, "
                       "grid_size_of_cells_x, grid_size_of_cells_y, max_interpol_seconds, max_interpol_meters, "
                       "ping_interval_treshold, best_fit_plane_index, grid_action, comment from "
                       "pavr_all_parameters_v where processname=upper('?')",
                       {processName ? processName : ""}));
  char path[100] = {}, argument[100] = {}, action[50] = {}, comment[101] = {};
  int32_t v[8] = {};
  if (!st.Alloc() || !st.BindText(1, path, sizeof path) || !st.BindText(2, argument, sizeof argument)) return -1;
  for (int i = 0; i < 8; ++i)
    if (!st.BindInt(3 + i, &v[i])) return -1;
  if (!st.BindText(11, action, sizeof action) || !st.BindText(12, comment, sizeof comment)) return -1;
  // Exactly one row is required: no row, whether at execution or at the fetch, is logged and
  // returns -1. The texts are then cut to the sizes of the target fields.
  SQLRETURN rc = st.Execute(true);
  if (!succeeded(rc)) return -1;
  rc = st.Fetch();
  if (!succeeded(rc)) return st.Fail(kStepExecute), -1;
  copyText(p.pavr_path, sizeof p.pavr_path, path);
  copyText(p.pavr_argument_str, sizeof p.pavr_argument_str, argument);
  p.grid_num_of_cells_x = v[0];
  p.grid_num_of_cells_y = v[1];
  p.grid_size_of_cells_x = v[2];
  p.grid_size_of_cells_y = v[3];
  p.max_interpol_seconds = v[4];
  p.max_interpol_meters = v[5];
  p.ping_interval_treshold = v[6];
  p.best_fit_plane_index = v[7];
  copyText(p.grid_action, sizeof p.grid_action, action);
  copyText(p.comment, sizeof p.comment, comment);
  return 0;
}

// The numbers are pasted into the SQL text with format. The rows go into a calloc buffer that the
// caller must release with free; with no rows, rows is null, count is 0 and the method returns 0.
int CDBoperations::GetDatagramDistribution(int soundertype, int serialnumber, tagDatagramDist*& rows, int& count) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Statement st(*this, makeSql(format(
                          "SELECT conf_id, datagram_dist.soundertype, datagram_dist.serialnumber, datagram, ip, port, "
                          "udp_tcp, distr_mode, distr_param, intern FROM datagram_dist, brq_parameters WHERE "
                          "brq_parameters.soundertype = %i AND brq_parameters.serialnumber = %i AND "
                          "(brq_parameters.soundertype = datagram_dist.soundertype AND brq_parameters.serialnumber = "
                          "datagram_dist.serialnumber)",
                          soundertype, serialnumber)));
  tagDatagramDist row{};
  if (!st.Alloc() || !st.BindUInt(1, &row.conf_id) || !st.BindUInt(2, &row.soundertype) ||
      !st.BindUInt(3, &row.serialnumber) || !st.BindText(4, row.datagram, sizeof row.datagram) ||
      !st.BindText(5, row.ip, sizeof row.ip) || !st.BindUInt(6, &row.port) || !st.BindInt(7, &row.udp_tcp) ||
      !st.BindInt(8, &row.distr_mode) || !st.BindInt(9, &row.distr_param) || !st.BindInt(10, &row.intern))
    return -1;
  SQLRETURN rc = st.Execute();
  if (!succeeded(rc) && rc != SQL_NO_DATA) return -1;
  std::vector<tagDatagramDist> all;
  if (succeeded(rc)) {
    for (;;) {
      // Each row is cleared before it is fetched, because a NULL column leaves its buffer
      // unchanged.
      row = tagDatagramDist{};
      rc = st.Fetch();
      if (rc == SQL_NO_DATA) break;
      if (!succeeded(rc)) return st.Fail(kStepExecute), -1;
      // sendTiming is not part of the query and always starts at 0.
      row.sendTiming = 0;
      all.push_back(row);
    }
  }
  st.Free();
  count = static_cast<int>(all.size());
  rows = nullptr;
  if (all.empty()) return 0;
  rows = static_cast<tagDatagramDist*>(std::calloc(all.size(), sizeof(tagDatagramDist)));
  if (!rows) return -1;
  std::memcpy(rows, all.data(), all.size() * sizeof(tagDatagramDist));
  return 0;
}

int CDBoperations::RegisterProcess(int pid, const char* processName) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const std::string name = processName ? processName : "";
  {
    // Earlier rows for the name are deleted before the insert; a delete that matches nothing is
    // not an error.
    Statement st(*this, makeSql("DELETE FROM pid_list WHERE proc_name = '?'", {name}));
    if (!st.Alloc()) return -1;
    SQLRETURN rc = st.Execute();
    if (!succeeded(rc) && rc != SQL_NO_DATA) return -1;
  }
  Statement st(*this, makeSql(format("INSERT INTO pid_list(pid, proc_name) values(%i, '?')", pid), {name}));
  if (!st.Alloc()) return -1;
  SQLRETURN rc = st.Execute(true);
  if (!succeeded(rc)) return -1;
  return 0;
}

// Looks valueId up in one value table: found = the id read, or -1. Only a
// failed allocation or binding is logged; a failed execution just means
// "not in this table".
int CDBoperations::LookupValueTable(const char* table, int valueId, int& found) {
  found = -1;
  Statement st(*this, makeSql(format("select id from %s where id ='%i'", table, valueId)));
  int32_t id = -1;
  if (!st.Alloc() || !st.BindInt(1, &id)) return -1;
  // A failed execution here only means "not in this table", so it is not logged.
  st.logExecution = false;
  SQLRETURN rc = st.Execute();
  // Only a plain SQL_SUCCESS counts as a hit; success with information leaves found at -1.
  if (rc == SQL_SUCCESS) {
    rc = st.Fetch();
    if (succeeded(rc)) found = id;
  }
  return 0;
}

int CDBoperations::ReadToken(const char* name, tagTokenValue& value) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return ReadTokenLocked(name, value);
}

int CDBoperations::ReadTokenLocked(const char* name, tagTokenValue& value) {
  // Resolves the token to a value id, then probes the float, integer and varchar tables in that
  // order. The first table that holds the id sets type 1, 2 or 3, and the value is then read from
  // it. A missing token or a missing row returns -1 without logging.
  SURVEYDB_DEBUG(QString("Get token ") + QString::fromLocal8Bit(name ? name : ""));
  int32_t valueId = -1;
  {
    Statement st(*this, makeSql("select value_id from token_value where token=upper('?')", {name ? name : ""}));
    if (!st.Alloc() || !st.BindInt(1, &valueId)) return -1;
    SQLRETURN rc = st.Execute();
    if (!succeeded(rc) && rc != SQL_NO_DATA) return -1;
    if (rc == SQL_NO_DATA) return -1;
    rc = st.Fetch();
    if (rc == SQL_NO_DATA) return -1;
    if (!succeeded(rc)) return st.Fail(kStepExecute), -1;
  }
  static const char* const kTables[3] = {"float_values", "integer_values", "varchar_values"};
  int kind = 0;
  for (int i = 0; i < 3 && kind == 0; ++i) {
    int found = -1;
    if (LookupValueTable(kTables[i], valueId, found) != 0) return -1;
    if (found == valueId) kind = i + 1;
  }
  if (kind == 0) return -1;

  Statement st(*this, makeSql(format("select value from %s where id='%i'", kTables[kind - 1], valueId)));
  double d = 0;
  int32_t n = 0;
  char text[300] = {};
  if (!st.Alloc()) return -1;
  // The result column is bound to a buffer of the kind that was found; a text value is cut to the
  // size of stringValue.
  bool bound = kind == 1 ? st.BindDouble(1, &d) : kind == 2 ? st.BindInt(1, &n) : st.BindText(1, text, sizeof text);
  if (!bound) return -1;
  SQLRETURN rc = st.Execute(true);
  if (!succeeded(rc)) return -1;
  rc = st.Fetch();
  if (!succeeded(rc)) return st.Fail(kStepExecute), -1;
  value.type = kind;
  if (kind == 1)
    value.floatValue = d;
  else if (kind == 2)
    value.intValue = n;
  else
    copyText(value.stringValue, sizeof value.stringValue, text);
  return 0;
}

int CDBoperations::ReadTokenInt(const char* name) {
  tagTokenValue value{};
  // A missing token or one of another kind gives 0, which cannot be told apart from a stored 0.
  if (ReadToken(name, value) != 0 || value.type != TOKEN_INTEGER) return 0;
  return value.intValue;
}

// ---------------------------------------------------------------- operator messages

char* CDBoperations::GetMessageText(int number, int language) {
  // The result is a 400-byte calloc buffer that the caller frees with free. Language 3 passes
  // through the translator and other languages through DecodeEscapes. A missing message becomes an
  // error text containing its number.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  char mess[400] = {};
  {
    Statement st(*this, makeSql(format("select mess from messages where lang = %d and number = %d", language, number)));
    if (!st.Alloc() || !st.BindText(1, mess, sizeof mess)) return nullptr;
    SQLRETURN rc = st.Execute();
    if (!succeeded(rc) && rc != SQL_NO_DATA) return nullptr;
    rc = succeeded(rc) ? st.Fetch() : SQL_NO_DATA;
    // A text longer than the column arrives cut, with information: it counts.
    if (!succeeded(rc))
      copyText(mess, sizeof mess, format("**** Error retrieving message no: %d from database ****\r\n", number).c_str());
  }
  char* result = static_cast<char*>(std::calloc(400, 1));
  if (!result) return nullptr;
  if (language == 3)
    copyText(result, 400, m_translator->Translate(mess));
  else
    copyText(result, 400, DecodeEscapes(mess).c_str());
  return result;
}

int CDBoperations::GetMessageType(int number, int& type, int& typeLogging) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  type = 0;
  typeLogging = 0;
  // No language is given in the query, so type and typeLogging come from the first row returned
  // for the number.
  Statement st(*this, makeSql(format("select type,typeLogging from messages where number = %d", number)));
  uint32_t t = 0, tl = 0;
  if (!st.Alloc() || !st.BindUInt(1, &t, kStepAlloc) || !st.BindUInt(2, &tl, kStepAlloc)) return -1;
  SQLRETURN rc = st.Execute(true);
  if (!succeeded(rc)) return -1;
  rc = st.Fetch();
  if (!succeeded(rc)) return st.Fail(kStepExecute), -1;
  type = static_cast<int>(t);
  typeLogging = static_cast<int>(tl);
  return 0;
}

int CDBoperations::InsertArrivedMessage(int date, int timeHHMMSS, int milliseconds, int number, std::string text,
                                        bool noText, bool* suppressed) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (suppressed) *suppressed = false;
  // HHMMSS to milliseconds since midnight: 123456 with 789 ms gives ((12*60+34)*60+56)*1000+789 =
  // 45296789.
  const int hh = timeHHMMSS / 10000;
  const int mm = timeHHMMSS / 100 % 100;
  const int ss = timeHHMMSS % 100;
  int stamp = ((hh * 60 + mm) * 60 + ss) * 1000 + milliseconds;
  // A stamp equal to the previous arrival's is moved up 1 ms, so that consecutive arrivals get
  // distinct keys.
  if (stamp == m_lastStamp) stamp += 1;
  // A stamp pushed onto 86400000, one full day, is pulled back to 86399999.
  if (stamp >= 86400000) stamp -= 1;

  bool recordText = false;
  auto found = m_stamps.find(number);
  if (found != m_stamps.end() && found->second != 0) {
    // Within the repeat window of the last recorded arrival of this number, an arrival with no
    // text, or with the same text as recorded, is suppressed and returns 0. A different text is
    // logged and recorded. Outside the window the arrival is logged but its text is not recorded.
    if (std::abs(found->second - stamp) < m_repeatWindowMs) {
      if (noText) {
        if (suppressed) *suppressed = true;
        return 0;
      }
      auto known = m_texts.find(number);
      const std::string& recorded = known != m_texts.end() ? known->second : std::string(" ");
      if (recorded == text) {
        if (suppressed) *suppressed = true;
        return 0;
      }
      recordText = true;
    }
  } else {
    recordText = !noText;
  }

  Statement st(*this, makeSql(format("INSERT INTO arrivedMessages(dateYYYYMMDD,millisecSinceMidnight,number) "
                                     "values (%d,%d,%d)",
                                     date, stamp, number)));
  if (!st.Alloc()) return -1;
  SQLRETURN rc = st.Execute(true);
  if (!succeeded(rc)) return -1;
  // Only an arrival that is in the log counts for the repeat rules.
  m_lastStamp = stamp;
  m_stamps[number] = stamp;
  if (recordText) m_texts[number] = text;
  // Returns the stamp that was stored, so the caller can use the same key for the message's string
  // row.
  return stamp;
}

int CDBoperations::InsertArrivedMessageString(int date, int stamp, int language, const char* text) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  std::string mess = text ? text : "";
  // The text is cut to 400 bytes before it is bound.
  if (mess.size() > 400) mess.resize(400);
  Statement st(*this, makeSql(format("INSERT INTO arrivedMessagesString(dateYYYYMMDD,millisecSinceMidnight,lang,mess) "
                                     "values (%d,%d,%d,'?')",
                                     date, stamp, language),
                              {mess}));
  if (!st.Alloc()) return -1;
  SQLRETURN rc = st.Execute(true);
  return succeeded(rc) ? 0 : -1;
}

std::list<CMessagesInDatabase> CDBoperations::GetArrivedMessages(int dateFrom, int timeFrom, int msFrom, int dateTo,
                                                                 int timeTo, int msTo) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  std::list<CMessagesInDatabase> none;
  // Both are integer tokens: one of another kind reads as 0, never as a
  // number made of its text or float bytes.
  tagTokenValue token{};
  const int logging = ReadTokenLocked("MAIN_W_LOGGING_STATUS_ON_OFF", token) == 0 && token.type == TOKEN_INTEGER
                          ? token.intValue
                          : 0;
  token = tagTokenValue{};
  if (ReadTokenLocked("felmar_lang", token) != 0) return none;
  const int language = token.type == TOKEN_INTEGER ? token.intValue : 0;
  // The reverse of the HHMMSS conversion used when inserting: 123456 with 789 ms gives 45296789.
  auto toStamp = [](int hhmmss, int ms) {
    return hhmmss / 10000 * 3600000 + hhmmss / 100 % 100 * 60000 + hhmmss % 100 * 1000 + ms;
  };
  const int fromStamp = toStamp(timeFrom, msFrom);
  const int toStampValue = toStamp(timeTo, msTo);

  auto readList = [&](const std::string& sql, std::list<CMessagesInDatabase>& out) -> bool {
    Statement st(*this, makeSql(sql));
    uint32_t v[5] = {};
    char mess[400] = {};
    if (!st.Alloc()) return false;
    for (int i = 0; i < 5; ++i)
      if (!st.BindUInt(i + 1, &v[i], kStepAlloc)) return false;
    if (!st.BindText(6, mess, sizeof mess)) return false;
    SQLRETURN rc = st.Execute();
    if (!succeeded(rc) && rc != SQL_NO_DATA) return false;
    if (rc == SQL_NO_DATA) return true;
    for (;;) {
      // A NULL column leaves its buffer as it was: clear them for every row.
      std::memset(v, 0, sizeof v);
      std::memset(mess, 0, sizeof mess);
      rc = st.Fetch();
      if (rc == SQL_NO_DATA) break;
      if (!succeeded(rc)) return st.Fail(kStepExecute);
      const int date = static_cast<int>(v[0]);
      const int stamp = static_cast<int>(v[1]);
      // The SQL filters by whole days; arrivals on the first and last day that lie outside the
      // time bounds are dropped here.
      if ((date == dateFrom && stamp < fromStamp) || (date == dateTo && stamp > toStampValue)) continue;
      CMessagesInDatabase record;
      record.dateYYYYMMDD = date;
      const int seconds = stamp / 1000;
      // 45296789 ms gives seconds 45296, which becomes 12*10000+34*100+56 = 123456 with 789 ms
      // left over.
      record.timeHHMMSS = seconds / 3600 * 10000 + seconds / 60 % 60 * 100 + seconds % 60;
      record.milliseconds = stamp % 1000;
      // The logging status token selects the column: below 1 uses messages.type, otherwise
      // messages.typeLogging.
      record.type = static_cast<int>(logging < 1 ? v[2] : v[3]);
      record.number = static_cast<int>(v[4]);
      if (language == 3)
        copyText(record.text, sizeof record.text, m_translator->Translate(mess));
      else
        copyText(record.text, sizeof record.text, DecodeEscapes(mess).c_str());
      out.push_back(record);
    }
    return true;
  };

  std::list<CMessagesInDatabase> first, second;
  if (!readList(format("SELECT arrivedMessages.dateYYYYMMDD, arrivedMessages.millisecSinceMidnight, messages.type, "
                       "messages.typeLogging,  messages.number,  messages.mess FROM arrivedMessages, messages WHERE "
                       "arrivedMessages.number = messages.number AND messages.lang = %d and "
                       "arrivedMessages.dateYYYYMMDD >= %d AND arrivedMessages.dateYYYYMMDD <= %d ORDER BY "
                       "arrivedMessages.dateYYYYMMDD, arrivedMessages.millisecSinceMidnight",
                       language, dateFrom, dateTo),
                first))
    return none;
  if (!readList(format("select distinct arrivedMessagesString.dateYYYYMMDD, "
                       "arrivedMessagesString.millisecSinceMidnight, messages.type, messages.typeLogging, "
                       "messages.number,  arrivedMessagesString.mess from arrivedMessagesString, messages, "
                       "arrivedMessages where arrivedMessagesString.lang = %d and arrivedMessages.number = "
                       "messages.number and arrivedMessagesString.dateYYYYMMDD = arrivedMessages.dateYYYYMMDD and "
                       "arrivedMessagesString.millisecSinceMidnight = arrivedMessages.millisecSinceMidnight and "
                       "arrivedMessagesString.dateYYYYMMDD >= %d and arrivedMessagesString.dateYYYYMMDD <= %d order "
                       "by arrivedMessagesString.dateYYYYMMDD, arrivedMessagesString.millisecSinceMidnight",
                       language, dateFrom, dateTo),
                second))
    return none;

  // A string record with the same date and time replaces the catalogue text. Each string record is
  // used once, because it is erased when matched.
  for (CMessagesInDatabase& record : first) {
    for (auto it = second.begin(); it != second.end(); ++it) {
      if (it->dateYYYYMMDD == record.dateYYYYMMDD && it->timeHHMMSS == record.timeHHMMSS &&
          it->milliseconds == record.milliseconds) {
        copyText(record.text, sizeof record.text, it->text);
        second.erase(it);  // the matched record, not the first one
        break;
      }
    }
  }
  return first;
}

int CDBoperations::DeleteDisabledPopups(const char* userName) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Statement st(*this, makeSql("DELETE FROM disabled_popup_mess WHERE EXISTS (SELECT * FROM users WHERE users.name = "
                              "'?' AND users.id = disabled_popup_mess.id)",
                              {userName ? userName : ""}));
  if (!st.Alloc()) return -1;
  SQLRETURN rc = st.Execute();
  return (succeeded(rc) || rc == SQL_NO_DATA) ? 0 : -1;
}

int CDBoperations::DisablePopup(const char* userName, const tagDisabledPopup& popup) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  int32_t userId = 0;
  {
    // The user must exist; an unknown name is logged and returns -1.
    Statement st(*this, makeSql("SELECT id FROM users WHERE name = '?' ", {userName ? userName : ""}));
    if (!st.Alloc() || !st.BindInt(1, &userId)) return -1;
    SQLRETURN rc = st.Execute(true);
    if (!succeeded(rc)) return -1;
    rc = st.Fetch();
    if (!succeeded(rc)) return st.Fail(kStepExecute), -1;
  }
  char message[sizeof popup.message + 1] = {};
  // The copy is cut to sizeof popup.message - 1 characters, so the bound text always ends with a
  // terminator.
  copyText(message, sizeof popup.message, popup.message);
  Statement st(*this, makeSql(format("INSERT INTO disabled_popup_mess (id, type, number, message) VALUES(%i, %i, %i, "
                                     "'?') ",
                                     userId, popup.type, popup.number),
                              {message}));
  if (!st.Alloc()) return -1;
  SQLRETURN rc = st.Execute();
  return (succeeded(rc) || rc == SQL_NO_DATA) ? 0 : -1;
}

int CDBoperations::GetDisabledPopups(const char* userName, tagDisabledPopup*& rows, int& count) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  Statement st(*this, makeSql("SELECT disabled_popup_mess.id, type, number, message FROM disabled_popup_mess, users "
                              "WHERE users.name = '?' AND users.id = disabled_popup_mess.id",
                              {userName ? userName : ""}));
  tagDisabledPopup row{};
  if (!st.Alloc() || !st.BindInt(1, &row.id) || !st.BindInt(2, &row.type) || !st.BindInt(3, &row.number) ||
      !st.BindText(4, row.message, sizeof row.message))
    return -1;
  SQLRETURN rc = st.Execute();
  if (!succeeded(rc) && rc != SQL_NO_DATA) return -1;
  std::vector<tagDisabledPopup> all;
  if (succeeded(rc)) {
    for (;;) {
      // Each row is cleared before it is fetched, because a NULL column leaves its buffer
      // unchanged. As with datagram rows, the result is a calloc buffer that the caller frees, and
      // it is null when there are no rows.
      row = tagDisabledPopup{};
      rc = st.Fetch();
      if (rc == SQL_NO_DATA) break;
      if (!succeeded(rc)) return st.Fail(kStepExecute), -1;
      all.push_back(row);
    }
  }
  st.Free();
  count = static_cast<int>(all.size());
  rows = nullptr;
  if (all.empty()) return 0;
  rows = static_cast<tagDisabledPopup*>(std::calloc(all.size(), sizeof(tagDisabledPopup)));
  if (!rows) return -1;
  std::memcpy(rows, all.data(), all.size() * sizeof(tagDisabledPopup));
  return 0;
}
