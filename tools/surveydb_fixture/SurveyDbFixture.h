#pragma once
// A throw-away survey data folder for tests and the demo:
//   - a temp root with "ProgramData" (data folder <root>/pd/Varnholt/vqel/)
//     and PAVR_TEMP_DIR (<root>/temp/) pointing into it,
//   - the survey database <data folder>vqel.db made from db/vqel_schema.sql,
//   - odbcinst.ini/odbc.ini for the data source "VQELDB" in <root>/odbc with
//     ODBCSYSINI/ODBCINI set,
// and helpers to put rows in and read them back (sqlite3 library, every value bound).
// The root is /tmp/pavr_surveydb_<pid> (unixODBC reads its configuration
// folder once per process): one fixture at a time per process.
//
//   surveydb_fixture::SurveyDb fx;            // set up; removed again by the destructor
//   fx.addToken("TAIL_ID", 3);
//   fx.addMessage(586, 3, "Started %s", 2, 4);
//   auto rows = fx.query("select number from arrivedMessages");

#include <string>
#include <vector>

namespace surveydb_fixture {

// One bound value of a statement.
struct Value {
  enum Kind { Null, Int, Real, Text } kind = Null;
  long long i = 0;
  double d = 0;
  std::string s;
  Value() = default;
  Value(int v) : kind(Int), i(v) {}
  Value(long long v) : kind(Int), i(v) {}
  Value(double v) : kind(Real), d(v) {}
  Value(const char* v) : kind(Text), s(v) {}
  Value(std::string v) : kind(Text), s(std::move(v)) {}
};

using Row = std::vector<std::string>;  // every column as text ("" for NULL)

// A settings-file value (as written in the file) that ended a process reading
// it with QSettings::IniFormat (found by fuzzing): a "@Variant(...)" list of
// about 10^9 items, std::bad_alloc at the first look at its section.
constexpr char kCraftedIniValue[] = "@Variant(\\0\\0\\0\\tn@Variant(\\0\\0\\0\\x7f)";

class SurveyDb {
 public:
  // withDatabase false: folders and environment only (no vqel.db, no ODBC files).
  explicit SurveyDb(bool withDatabase = true);
  ~SurveyDb();
  SurveyDb(const SurveyDb&) = delete;
  SurveyDb& operator=(const SurveyDb&) = delete;

  const std::string& root() const { return m_root; }
  const std::string& dataFolder() const { return m_data; }  // ends with '/'
  const std::string& tempFolder() const { return m_temp; }  // ends with '/'
  const std::string& dbFile() const { return m_db; }

  // Runs one statement with bound values; throws std::runtime_error on failure.
  void exec(const std::string& sql, const std::vector<Value>& values = {});
  // Runs a query; every row as texts.
  std::vector<Row> query(const std::string& sql, const std::vector<Value>& values = {});

  // Rows of the usual tables.
  void addProcess(int pid, const std::string& processName, int brqId, int soundertype, int serialnumber);
  void addProcessParameters(int pid, const std::string& path, const std::string& argument, const std::vector<int>& eight,
                            const std::string& gridAction, const std::string& comment);
  void addDatagramDist(int confId, int soundertype, int serialnumber, const std::string& datagram,
                       const std::string& ip, int port, int udpTcp, int mode, int param, int intern);
  // Tokens: the name as given, a new value id, optional description of language 3.
  void addToken(const std::string& name, int value, const std::string& description = "");
  void addToken(const std::string& name, double value, const std::string& description = "");
  void addToken(const std::string& name, const char* value, const std::string& description = "");
  void addMessage(int number, int lang, const std::string& text, int type, int typeLogging);

  // Writes a whole file (created or replaced), with a modification time later
  // than the file it replaces: a reader that watches size and time sees it.
  static void writeFile(const std::string& path, const std::string& content);
  // A "gui.ini" text with kCraftedIniValue under every key the system reads
  // and under one it does not read.
  static std::string craftedGuiIni();
  static std::string readFile(const std::string& path);

 private:
  int nextId();
  void addTokenRow(const std::string& name, const std::string& table, const Value& value, const std::string& description);

  std::string m_root, m_data, m_temp, m_db;
  int m_lastId = 1000;
};

}  // namespace surveydb_fixture
