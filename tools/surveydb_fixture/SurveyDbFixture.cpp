/*
 * Builds a throw-away survey set-up under /tmp/pavr_surveydb_<pid>: folders, environment
 * variables, an SQLite survey database made from the schema script, and the ODBC files that point
 * the data source at it. Every statement goes through `run`, which opens its own connection, binds
 * the values, collects every row as text and closes the connection again, so no connection stays
 * open between calls. The token, process and message helpers build on `exec` and share the id
 * counter `m_lastId`. `writeFile` keeps per-path modification times in process-wide state, so
 * settings readers notice each rewrite.
 */
#include "SurveyDbFixture.h"

#include "Platform/Paths.h"
#include "Platform/SurveyDbSetup.h"

#include <sqlite3.h>

#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#ifndef PAVR_SCHEMA_FILE
#define PAVR_SCHEMA_FILE ""
#endif

namespace surveydb_fixture {

namespace {

// Loaded once by the constructor and written into the ODBC configuration as the driver of the
// survey data source.
const char* const kDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

// Prefers the schema script in the source tree named by $PAVR_SOURCE_DIR when that file can be
// opened; otherwise it uses the path fixed at build time.
std::string schemaPath() {
  if (const char* src = std::getenv("PAVR_SOURCE_DIR")) {
    std::string p = std::string(src) + "/db/vqel_schema.sql";
    if (std::ifstream(p).good()) return p;
  }
  return PAVR_SCHEMA_FILE;
}

// Owns one SQLite connection for the length of a scope; the destructor closes it, including when a
// statement throws.
struct Db {
  sqlite3* h = nullptr;
  explicit Db(const std::string& file) {
    // The database file is created when it is missing.
    if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      // A failed open can still leave a handle that holds the error text; it is closed before the
      // exception is thrown.
      std::string msg = h ? sqlite3_errmsg(h) : "out of memory";
      sqlite3_close(h);
      throw std::runtime_error("cannot open " + file + ": " + msg);
    }
    // Waits up to 10 s for a lock held by another connection to the same file, instead of failing
    // at once with SQLITE_BUSY.
    sqlite3_busy_timeout(h, 10000);
  }
  ~Db() { sqlite3_close(h); }
};

// Opens a new connection for each statement. Values are bound by position, so the n-th value fills
// the n-th "?" (SQLite numbers these from 1).
std::vector<Row> run(const std::string& file, const std::string& sql, const std::vector<Value>& values) {
  Db db(file);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db.h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(db.h) + " in " + sql);
  for (size_t i = 0; i < values.size(); ++i) {
    const int n = static_cast<int>(i + 1);
    const Value& v = values[i];
    switch (v.kind) {
      case Value::Null: sqlite3_bind_null(st, n); break;
      case Value::Int: sqlite3_bind_int64(st, n, v.i); break;
      case Value::Real: sqlite3_bind_double(st, n, v.d); break;
      // SQLITE_TRANSIENT makes SQLite copy the text, so `v` does not need to outlive the
      // statement.
      case Value::Text: sqlite3_bind_text(st, n, v.s.data(), static_cast<int>(v.s.size()), SQLITE_TRANSIENT); break;
    }
  }
  std::vector<Row> rows;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Row row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      // Each column is read as text with its byte count, so embedded NUL bytes are kept; a NULL
      // column becomes "".
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "", t ? sqlite3_column_bytes(st, c) : 0);
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  // Any result other than SQLITE_DONE means the loop stopped on an error. The statement is
  // finalized before this check, so it is released in both cases.
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("step failed: ") + sqlite3_errmsg(db.h) + " in " + sql);
  return rows;
}

}  // namespace

SurveyDb::SurveyDb(bool withDatabase) {
  // unixODBC reads its configuration folder once per process, so every
  // fixture of a process uses the same root (emptied and made anew).
  m_root = "/tmp/pavr_surveydb_" + std::to_string(::getpid());
  // Removes whatever an earlier fixture of the same process left behind, because mkdir below fails
  // on an existing folder.
  std::system(("rm -rf '" + m_root + "'").c_str());
  if (::mkdir(m_root.c_str(), 0700) != 0) throw std::runtime_error("cannot create " + m_root);
  // Keep the ODBC driver loaded for the life of the process, so that the
  // leak checker can name the driver's and the installer library's own allocations.
  static void* driver = ::dlopen(kDriver, RTLD_NOW | RTLD_GLOBAL);
  // The function-local statics make both dlopen calls run only on the first construction.
  static void* installer = ::dlopen("libodbcinst.so.2", RTLD_NOW | RTLD_GLOBAL);
  (void)driver;
  (void)installer;
  ::setenv("ProgramData", (m_root + "/pd").c_str(), 1);
  ::setenv("PAVR_TEMP_DIR", (m_root + "/temp/").c_str(), 1);
  // The environment variables set just above must already be in place here; the platform paths are
  // derived from them.
  m_data = platform::dataFolder();
  // Strips the trailing '/' of the data folder before creating the path.
  platform::makePath(m_data.substr(0, m_data.size() - 1));
  m_temp = platform::tempFolder();
  m_db = platform::surveyDbFile();
  // Without a database, the set-up stops after the folders and the environment; there is no
  // vqel.db and no ODBC files.
  if (!withDatabase) return;

  std::ifstream in(schemaPath());
  if (!in) throw std::runtime_error("schema file not found: " + schemaPath());
  std::stringstream schema;
  schema << in.rdbuf();
  {
    Db db(m_db);
    char* error = nullptr;
    // sqlite3_exec runs the whole script, one statement after another, and stops at the first
    // error.
    if (sqlite3_exec(db.h, schema.str().c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string msg = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("schema failed: " + msg);
    }
  }
  // The ODBC files are written after the scope above has closed the schema connection.
  const std::string odbc = m_root + "/odbc";
  platform::makePath(odbc);
  if (!platform::writeOdbcConfig(odbc, m_db, platform::kSurveyDsn, kDriver)) throw std::runtime_error("cannot write odbc.ini");
}

SurveyDb::~SurveyDb() {
  // Only deletes a path with the fixture's own prefix, so an empty or foreign root is never
  // removed.
  if (!m_root.empty() && m_root.rfind("/tmp/pavr_surveydb_", 0) == 0)
    std::system(("rm -rf '" + m_root + "'").c_str());
}

void SurveyDb::exec(const std::string& sql, const std::vector<Value>& values) { run(m_db, sql, values); }

std::vector<Row> SurveyDb::query(const std::string& sql, const std::vector<Value>& values) {
  return run(m_db, sql, values);
}

// The first id handed out is 1001.
int SurveyDb::nextId() { return ++m_lastId; }

void SurveyDb::addProcess(int pid, const std::string& processName, int brqId, int soundertype, int serialnumber) {
  exec("INSERT INTO process(pid, processname) VALUES(?, ?)", {pid, processName});
  // INSERT OR IGNORE lets several processes share one sounder row; when a row already exists, the
  // first one written is kept.
  exec("INSERT OR IGNORE INTO brq_parameters(id, soundertype, serialnumber) VALUES(?, ?, ?)",
       {brqId, soundertype, serialnumber});
  exec("INSERT OR IGNORE INTO pavr_parameters(id, brq_process_id) VALUES(?, ?)", {pid, brqId});
}

void SurveyDb::addProcessParameters(int pid, const std::string& path, const std::string& argument,
                                    const std::vector<int>& v, const std::string& gridAction,
                                    const std::string& comment) {
  // The order of the eight values is cells x, cells y, cell size x, cell size y, seconds, metres,
  // ping interval threshold, best-fit plane index.
  if (v.size() != 8) throw std::invalid_argument("eight integers expected");
  // This is an UPDATE of the row made by addProcess; for an unknown pid it changes nothing and
  // raises no error.
  exec("UPDATE pavr_parameters SET pavr_path=?, pavr_argument_str=?, grid_num_of_cells_x=?, grid_num_of_cells_y=?, "
       "grid_size_of_cells_x=?, grid_size_of_cells_y=?, max_interpol_seconds=?, max_interpol_meters=?, "
       "ping_interval_treshold=?, best_fit_plane_index=?, grid_action=?, comment=? WHERE id=?",
       {path, argument, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], gridAction, comment, pid});
}

void SurveyDb::addDatagramDist(int confId, int soundertype, int serialnumber, const std::string& datagram,
                               const std::string& ip, int port, int udpTcp, int mode, int param, int intern) {
  // No columns are named, so the ten values must follow the table's column order.
  exec("INSERT INTO datagram_dist VALUES(?,?,?,?,?,?,?,?,?,?)",
       {confId, soundertype, serialnumber, datagram, ip, port, udpTcp, mode, param, intern});
}

void SurveyDb::addTokenRow(const std::string& name, const std::string& table, const Value& value,
                           const std::string& description) {
  // A token with a description takes two ids from the counter. Example: the first token without a
  // description gets 1001; a following token with one gets 1002, and its text gets 1003.
  const int id = nextId();
  Value descriptionId;
  if (!description.empty()) {
    const int textId = nextId();
    exec("INSERT INTO descriptions(id, description) VALUES(?, ?)", {textId, description});
    exec("INSERT INTO descriptions_language(id, language, description_id) VALUES(?, 3, ?)", {id, textId});
    descriptionId = Value(id);
  }
  // The table name is pasted into the SQL because SQLite cannot bind identifiers; only the three
  // typed value tables are passed in here.
  exec("INSERT INTO " + table + "(id, value) VALUES(?, ?)", {id, value});
  exec("INSERT INTO token_value(value_id, token, description_id) VALUES(?, ?, ?)", {id, name, descriptionId});
}

void SurveyDb::addToken(const std::string& name, int value, const std::string& description) {
  addTokenRow(name, "integer_values", Value(value), description);
}
void SurveyDb::addToken(const std::string& name, double value, const std::string& description) {
  addTokenRow(name, "float_values", Value(value), description);
}
void SurveyDb::addToken(const std::string& name, const char* value, const std::string& description) {
  addTokenRow(name, "varchar_values", Value(value), description);
}

void SurveyDb::addMessage(int number, int lang, const std::string& text, int type, int typeLogging) {
  exec("INSERT INTO messages(number, lang, mess, type, typeLogging) VALUES(?, ?, ?, ?, ?)",
       {number, lang, text, type, typeLogging});
}

namespace {

// Returns the modification time in milliseconds, or -1 when the file cannot be stat'ed.
long long modifiedMs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace

void SurveyDb::writeFile(const std::string& path, const std::string& content) {
  // QSettings takes a file of the same size and modification time (to the
  // millisecond) as the one it read before as unchanged: a file rewritten
  // here gets a time later than the one it replaces and than the last one
  // written to the same path, so that a reader sees every rewrite.
  static std::mutex mutex;
  static std::map<std::string, long long> lastWritten;
  std::lock_guard<std::mutex> lock(mutex);
  // The baseline is the later of the file's current time and the last time this process gave the
  // same path, so two writes within one millisecond still move forward.
  long long before = modifiedMs(path);
  if (const auto it = lastWritten.find(path); it != lastWritten.end()) before = std::max(before, it->second);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  long long written = modifiedMs(path);
  // Example: the old file has time 5000 ms and the new write also lands at 5000; the time is then
  // set to 5001. Access time is left as it is (UTIME_OMIT).
  if (written >= 0 && written <= before) {
    written = before + 1;
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(written / 1000), (written % 1000) * 1000000}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  // The map is recorded while the mutex is still held, so concurrent writers of the same path are
  // serialised.
  lastWritten[path] = written;
}

std::string SurveyDb::craftedGuiIni() {
  const std::string v = kCraftedIniValue;
  return "[RUNTIME]\nActiveSounder=" + v + "\nGRIDENGINE=" + v + "\nSideIPPort=" + v + "\nSONAR_CELLS=" + v +
         "\n[REMOTESETTINGS]\nSENDFILE_QUARANTINE_SEC=" + v + "\n[DECIMATIONS]\nRT_DEPTH_ALONG=" + v +
         "\nRT_DEPTH_ACROSS=" + v + "\n[PARAMSETUP]\nHiResTail=" + v + "\n[Window]\ngeometry=" + v + "\n";
}

// A file that cannot be opened yields an empty string.
std::string SurveyDb::readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace surveydb_fixture
