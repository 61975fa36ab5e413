/*
 * Supplies the survey database's password and file location, and writes the unixODBC configuration
 * that reaches it. writeOdbcConfig writes the driver file first and then the data-source file. It
 * sets ODBCSYSINI and ODBCINI only after both files are written, so a failure leaves the
 * environment as it was.
 */
#include "Platform/SurveyDbSetup.h"

#include "Platform/Paths.h"

#include <cstdlib>
#include <fstream>

namespace platform {

std::string surveyDbPassword() {
  const char* value = std::getenv("VQELDB_PASSWORD");
  return value ? std::string(value) : std::string("quibex4");
}

std::string surveyDbFile() { return mapWindowsPath("C:\\ProgramData\\Varnholt\\vqel\\vqel.db"); }

bool writeOdbcConfig(const std::string& folder, const std::string& dbFile, const std::string& dsn,
                     const std::string& driverPath, bool setEnvironment) {
  std::string dir = folder;
  if (dir.empty()) return false;
  // The slash lets file names be appended to dir directly, while ODBCSYSINI below gets folder
  // exactly as passed.
  if (dir.back() != '/') dir.push_back('/');
  {
    std::ofstream inst(dir + "odbcinst.ini", std::ios::trunc);
    inst << "[SQLite3]\nDescription=SQLite3 ODBC Driver\nDriver=" << driverPath
         << "\nSetup=" << driverPath << "\nUsageCount=1\n";
    // This check comes after the writes because a failed open or a failed write both leave the
    // stream failed.
    if (!inst) return false;
  }
  {
    std::ofstream ini(dir + "odbc.ini", std::ios::trunc);
    ini << "[" << dsn << "]\nDescription=Survey database\nDriver=SQLite3\nDatabase=" << dbFile
        << "\nTimeout=10000\nSyncPragma=NORMAL\n";
    if (!ini) return false;
  }
  if (setEnvironment) {
    ::setenv("ODBCSYSINI", folder.c_str(), 1);
    ::setenv("ODBCINI", (dir + "odbc.ini").c_str(), 1);
  }
  return true;
}

}  // namespace platform
