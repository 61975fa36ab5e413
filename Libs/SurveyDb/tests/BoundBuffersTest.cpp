// Row loops over a driver that leaves the bound buffer of a NULL column as it
// was, which ODBC allows (it only sets the indicator): a row with a NULL
// column must not show the value of the row fetched before it. The SQLite
// driver that the system uses fills such buffers with zeros, so this program
// replaces the ODBC calls with a small in-memory driver of its own: canned
// result sets chosen by a part of the statement text.

#include "SurveyDb/DBoperations.h"

#include <gtest/gtest.h>

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fakeodbc {

// One column value of a canned row: NULL, a number or a text.
struct Value {
  enum Kind { Null, Number, Text } kind = Null;
  long long number = 0;
  std::string text;
};
Value N() { return Value{}; }
Value I(long long v) { return Value{Value::Number, v, {}}; }
Value T(const std::string& v) { return Value{Value::Text, 0, v}; }
using Row = std::vector<Value>;

// Result sets by a part of the statement text; other statements give no rows.
std::vector<std::pair<std::string, std::vector<Row>>> results;

struct Binding {
  SQLSMALLINT type;
  SQLPOINTER target;
  SQLLEN size;
  SQLLEN* indicator;
};
struct Statement {
  std::string sql;
  std::map<int, Binding> columns;
  const std::vector<Row>* rows = nullptr;
  std::size_t next = 0;
};

const std::vector<Row>* RowsFor(const std::string& sql) {
  for (const auto& r : results)
    if (sql.find(r.first) != std::string::npos) return &r.second;
  static const std::vector<Row> none;
  return &none;
}

}  // namespace fakeodbc

// The ODBC calls of the survey-database object, answered in memory. The
// program's own definitions take the place of the driver manager's.
extern "C" {

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT HandleType, SQLHANDLE, SQLHANDLE* OutputHandle) {
  if (HandleType == SQL_HANDLE_STMT)
    *OutputHandle = new fakeodbc::Statement();
  else
    *OutputHandle = new int(HandleType);
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT HandleType, SQLHANDLE Handle) {
  if (HandleType == SQL_HANDLE_STMT)
    delete static_cast<fakeodbc::Statement*>(Handle);
  else
    delete static_cast<int*>(Handle);
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }
SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) { return SQL_SUCCESS; }
SQLRETURN SQL_API SQLConnect(SQLHDBC, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT, SQLCHAR*, SQLSMALLINT) {
  return SQL_SUCCESS;
}
SQLRETURN SQL_API SQLDisconnect(SQLHDBC) { return SQL_SUCCESS; }
SQLRETURN SQL_API SQLEndTran(SQLSMALLINT, SQLHANDLE, SQLSMALLINT) { return SQL_SUCCESS; }
// No database file behind this driver.
SQLRETURN SQL_API SQLGetInfo(SQLHDBC, SQLUSMALLINT, SQLPOINTER, SQLSMALLINT, SQLSMALLINT*) { return SQL_ERROR; }
SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*, SQLCHAR*, SQLSMALLINT,
                                SQLSMALLINT*) {
  return SQL_NO_DATA;
}

SQLRETURN SQL_API SQLPrepare(SQLHSTMT StatementHandle, SQLCHAR* StatementText, SQLINTEGER TextLength) {
  auto* st = static_cast<fakeodbc::Statement*>(StatementHandle);
  const char* text = reinterpret_cast<const char*>(StatementText);
  st->sql = TextLength == SQL_NTS ? std::string(text) : std::string(text, std::size_t(TextLength));
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLBindParameter(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLSMALLINT, SQLULEN,
                                   SQLSMALLINT, SQLPOINTER, SQLLEN, SQLLEN*) {
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLExecute(SQLHSTMT StatementHandle) {
  auto* st = static_cast<fakeodbc::Statement*>(StatementHandle);
  st->rows = fakeodbc::RowsFor(st->sql);
  st->next = 0;
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT StatementHandle, SQLCHAR* StatementText, SQLINTEGER TextLength) {
  SQLPrepare(StatementHandle, StatementText, TextLength);
  return SQLExecute(StatementHandle);
}

SQLRETURN SQL_API SQLBindCol(SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType,
                             SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN* StrLen_or_Ind) {
  auto* st = static_cast<fakeodbc::Statement*>(StatementHandle);
  st->columns[ColumnNumber] = fakeodbc::Binding{TargetType, TargetValue, BufferLength, StrLen_or_Ind};
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT StatementHandle, SQLSMALLINT* ColumnCount) {
  auto* st = static_cast<fakeodbc::Statement*>(StatementHandle);
  *ColumnCount = SQLSMALLINT(st->columns.size());
  return SQL_SUCCESS;
}

// A NULL column sets only its indicator; its buffer keeps what it held.
SQLRETURN SQL_API SQLFetch(SQLHSTMT StatementHandle) {
  auto* st = static_cast<fakeodbc::Statement*>(StatementHandle);
  if (st->rows == nullptr || st->next >= st->rows->size()) return SQL_NO_DATA;
  const fakeodbc::Row& row = (*st->rows)[st->next++];
  for (const auto& [column, b] : st->columns) {
    const fakeodbc::Value& v = std::size_t(column) <= row.size() ? row[std::size_t(column) - 1] : fakeodbc::Value{};
    if (v.kind == fakeodbc::Value::Null) {
      if (b.indicator) *b.indicator = SQL_NULL_DATA;
      continue;
    }
    switch (b.type) {
      case SQL_C_SLONG: *static_cast<std::int32_t*>(b.target) = std::int32_t(v.number); break;
      case SQL_C_ULONG: *static_cast<std::uint32_t*>(b.target) = std::uint32_t(v.number); break;
      case SQL_C_DOUBLE: *static_cast<double*>(b.target) = double(v.number); break;
      case SQL_C_CHAR: {
        const std::size_t n = std::min(v.text.size(), std::size_t(b.size) - 1);
        std::memcpy(b.target, v.text.data(), n);
        static_cast<char*>(b.target)[n] = '\0';
        break;
      }
      default: return SQL_ERROR;
    }
    if (b.indicator) *b.indicator = v.kind == fakeodbc::Value::Text ? SQLLEN(v.text.size()) : 0;
  }
  return SQL_SUCCESS;
}

}  // extern "C"

namespace {

using fakeodbc::I;
using fakeodbc::N;
using fakeodbc::T;

class BoundBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/pavr_boundbuffers_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(folder));
    m_folder = folder;
    ::setenv("ProgramData", m_folder.c_str(), 1);  // the error log's temp folder lives below it
    fakeodbc::results.clear();
    db.reset(new CDBoperations("Fake"));
    ASSERT_EQ(0, db->OpenDatabase("VQELDB", "qeluser", "secret", nullptr));
  }
  void TearDown() override {
    db.reset();
    fakeodbc::results.clear();
    std::system(("rm -rf '" + m_folder + "'").c_str());
  }
  std::unique_ptr<CDBoperations> db;
  std::string m_folder;
};

TEST_F(BoundBuffers, VersionOfTheLastRow) {
  fakeodbc::results = {{"FROM qel_version", {{I(4), T("4.2 survey set-up")}, {I(5), N()}}}};
  int version = -1;
  char* name = nullptr;
  ASSERT_EQ(0, db->GetDbVersion(version, name));
  EXPECT_EQ(5, version);
  EXPECT_STREQ("", name);
  delete[] name;

  fakeodbc::results = {{"FROM qel_version", {{I(4), T("4.2")}, {N(), T("4.3")}}}};
  ASSERT_EQ(0, db->GetDbVersion(version, name));
  EXPECT_EQ(0, version);
  EXPECT_STREQ("4.3", name);
  delete[] name;
}

TEST_F(BoundBuffers, DatagramDistributionRows) {
  fakeodbc::results = {{"FROM datagram_dist, brq_parameters",
                        {{I(1), I(60), I(101), T("#MRZ"), T("192.0.2.77"), I(4000), I(1), I(2), I(3), I(1)},
                         {I(2), I(60), I(101), T("#SPO"), N(), N(), N(), N(), N(), N()}}}};
  tagDatagramDist* rows = nullptr;
  int count = 0;
  ASSERT_EQ(0, db->GetDatagramDistribution(60, 101, rows, count));
  ASSERT_EQ(2, count);
  EXPECT_STREQ("192.0.2.77", rows[0].ip);
  EXPECT_EQ(4000u, rows[0].port);
  EXPECT_STREQ("#SPO", rows[1].datagram);
  EXPECT_STREQ("", rows[1].ip);
  EXPECT_EQ(0u, rows[1].port);
  EXPECT_EQ(0, rows[1].udp_tcp);
  EXPECT_EQ(0, rows[1].distr_mode);
  EXPECT_EQ(0, rows[1].distr_param);
  EXPECT_EQ(0, rows[1].intern);
  std::free(rows);
}

TEST_F(BoundBuffers, DisabledPopupRows) {
  fakeodbc::results = {{"FROM disabled_popup_mess, users",
                        {{I(1), I(5), I(1234), T("a long message of the first pop-up")}, {I(1), N(), I(99), N()}}}};
  tagDisabledPopup* rows = nullptr;
  int count = 0;
  ASSERT_EQ(0, db->GetDisabledPopups("VT user", rows, count));
  ASSERT_EQ(2, count);
  EXPECT_STREQ("a long message of the first pop-up", rows[0].message);
  EXPECT_EQ(99, rows[1].number);
  EXPECT_EQ(0, rows[1].type);
  EXPECT_STREQ("", rows[1].message);
  std::free(rows);
}

TEST_F(BoundBuffers, ArrivedMessageRows) {
  // Both tokens of the read (logging status, language) as integers of 1.
  fakeodbc::results = {
      {"from token_value", {{I(7)}}},
      {"select id from integer_values", {{I(7)}}},
      {"select value from integer_values", {{I(1)}}},
      {"FROM arrivedMessages, messages",
       {{I(20240101), I(1000), I(1), I(2), I(586), T("the text of the first message")},
        {I(20240101), I(2000), N(), N(), I(587), N()}}},
  };
  const std::list<CMessagesInDatabase> messages = db->GetArrivedMessages(20240101, 0, 0, 20240101, 235959, 999);
  ASSERT_EQ(2u, messages.size());
  EXPECT_EQ(2, messages.front().type);
  EXPECT_STREQ("the text of the first message", messages.front().text);
  EXPECT_EQ(587, messages.back().number);
  EXPECT_EQ(0, messages.back().type);
  EXPECT_STREQ("", messages.back().text);
}

}  // namespace
