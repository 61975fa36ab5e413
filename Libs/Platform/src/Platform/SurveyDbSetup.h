#pragma once
// Where the survey database lives on this host and how it is reached.
//
// The database is one SQLite file, "C:\ProgramData\Varnholt\vqel\vqel.db" on
// the workstation, "<data folder>vqel.db" here. It is reached through the
// unixODBC data source "VQELDB" (SQLite ODBC driver) and, by the token store,
// directly. The password is a setting and is never logged or printed.

#include <string>

namespace platform {

// The ODBC data source and user of the survey database.
inline constexpr const char* kSurveyDsn = "VQELDB";
inline constexpr const char* kSurveyDbUser = "qeluser";

// $VQELDB_PASSWORD, else the built-in default.
std::string surveyDbPassword();

// Host path of the survey database file ("<data folder>vqel.db").
std::string surveyDbFile();

// Writes "odbcinst.ini" (driver "SQLite3" = driverPath) and "odbc.ini" (data
// source dsn on dbFile) into folder. With setEnvironment, ODBCSYSINI and
// ODBCINI point at them. False when a file cannot be written.
bool writeOdbcConfig(const std::string& folder, const std::string& dbFile,
                     const std::string& dsn = kSurveyDsn,
                     const std::string& driverPath = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so",
                     bool setEnvironment = true);

}  // namespace platform
