#pragma once
// The token store: typed configuration values of the survey system, shared
// by its processes in the JSON cache "QELTokens.json" in the settings folder
// under the cross-process lock "token.lck" (bytes 0 to 255) in the private
// temp folder. When the cache is missing the store fills it from the survey
// database. Every lookup reads the cache as it is now, by its path resolved
// at that lookup (a settings folder replaced while running is seen); only the
// parse is skipped when the bytes are those parsed last time.
//
// The process has one store, gTokenStore, built by the main-window unit:
//   CGetToken gTokenStore;             // loads the tokens
//   int tail = gTokenStore.getTokValueInt("TAIL_ID");

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>

#include "SurveyDb/DBoperations.h"  // ETokenType

struct tagToken {
  std::string description;  // UTF-8
  int32_t type = 0;         // ETokenType
  int32_t intValue = 0;
  double floatValue = 0;
  std::string stringValue;  // local 8-bit
};

class CGetToken {
 public:
  CGetToken();
  virtual ~CGetToken();
  CGetToken(const CGetToken&) = delete;
  CGetToken& operator=(const CGetToken&) = delete;

  // 0 when the cache cannot be read, the token is missing or not an integer.
  int getTokValueInt(const char* name);
  // "" when the cache cannot be read, the token is missing or not a text.
  std::string getTokValueStr(const char* name);

  int initTokens();
  bool readJson();
  bool saveJson();
  int loadTokensFromDb();
  int getTokDescription(const char* name, int language, std::string& description, int& result);
  int checkDbError(QSqlDatabase& database, int step);

  // The cache lock is tried `tries` times, `pauseMs` apart (100 and 100 ms;
  // tests shorten the pause).
  static void setLockRetry(int tries, int pauseMs);

  // Paths on this host.
  static std::string cacheFile();
  static std::string lockFile();
  static std::string missingListFile();

 private:
  int takeLock();  // the locked descriptor, or -1 after the warning
  bool openLockFile();             // (re)opens the lock file; false after the warning
  bool lockFileIsCurrent() const;  // the lock path still names the file of the kept handle
  bool readJsonLocked();
  void openMissingList();  // opens the list and notes the lines already in it
  void reportMissing(const char* function, const char* name);

  QSqlDatabase m_db;
  QString m_connectionName;
  int m_missingFd = -1;
  std::set<std::string> m_missingListed;  // lines already in the missing-token list
  std::map<std::string, tagToken> m_tokens;
  std::recursive_mutex m_mutex;

  std::string m_lockPath;  // of the kept handle
  int m_lockFd = -1;
  dev_t m_lockDev = 0;  // identity of the file behind m_lockFd
  ino_t m_lockIno = 0;
  // The cache bytes as last parsed, and the result of that parse.
  QByteArray m_parsedBytes;
  bool m_parsedValid = false;  // m_tokens holds the parse of m_parsedBytes
  bool m_parsedResult = false;
};
