// The token store: cache built from the survey database (Qt's SQLite driver),
// lookups through the JSON cache under the cross-process lock.

#include "SurveyDb/GetToken.h"

#include "Platform/SafeFile.h"
#include "SurveyDbFixture.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using surveydb_fixture::SurveyDb;

namespace {

// Qt warnings of the store, collected.
std::mutex gWarningsMutex;
std::vector<std::string> gWarnings;
void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type != QtWarningMsg) return;
  std::lock_guard<std::mutex> lock(gWarningsMutex);
  gWarnings.push_back(text.toStdString());
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qInstallMessageHandler(collect);
    gWarnings.clear();
    CGetToken::setLockRetry(100, 100);
  }
  void TearDown() override { qInstallMessageHandler(nullptr); }

  static std::string cacheWith(const std::string& tokens) {
    return "{\n    \"lastsave\": \"20260101_120000\",\n    \"tokens\": [" + tokens + "],\n    \"version\": \"1\"\n}\n";
  }
  static std::string token(const std::string& name, int type, const std::string& value) {
    return "{\"Descr\": \"\", \"Name\": \"" + name + "\", \"Type\": " + std::to_string(type) + ", \"Value\": \"" +
           value + "\"}";
  }
  std::string missingList() { return SurveyDb::readFile(CGetToken::missingListFile()); }
  bool warned(const std::string& text) {
    for (const auto& w : gWarnings)
      if (w == text) return true;
    return false;
  }
  SurveyDb fx;
};

TEST_F(TokenTest, BuildsTheCacheFromTheDatabaseInItsExactForm) {
  fx.addToken("TAIL_ID", 3, "Tail id");
  fx.addToken("A_FLOAT", 0.1, "A float \xC3\xA6");
  fx.addToken("BIG_FLOAT", 1234567.0);
  fx.addToken("TALKER", "GP");
  CGetToken store;
  EXPECT_EQ(store.getTokValueInt("TAIL_ID"), 3);

  const QString json = QString::fromStdString(SurveyDb::readFile(CGetToken::cacheFile()));
  const QRegularExpression stamp("\"lastsave\": \"\\d{8}_\\d{6}\"");
  ASSERT_TRUE(stamp.match(json).hasMatch()) << json.toStdString();
  QString rest = json;
  rest.replace(stamp, "\"lastsave\": \"X\"");
  const char* expected =
      "{\n"
      "    \"lastsave\": \"X\",\n"
      "    \"tokens\": [\n"
      "        {\n"
      "            \"Descr\": \"A float \xC3\xA6\",\n"
      "            \"Name\": \"A_FLOAT\",\n"
      "            \"Type\": 1,\n"
      "            \"Value\": \"0.1\"\n"
      "        },\n"
      "        {\n"
      "            \"Descr\": \"\",\n"
      "            \"Name\": \"BIG_FLOAT\",\n"
      "            \"Type\": 1,\n"
      "            \"Value\": \"1.23457e+06\"\n"
      "        },\n"
      "        {\n"
      "            \"Descr\": \"Tail id\",\n"
      "            \"Name\": \"TAIL_ID\",\n"
      "            \"Type\": 2,\n"
      "            \"Value\": \"3\"\n"
      "        },\n"
      "        {\n"
      "            \"Descr\": \"\",\n"
      "            \"Name\": \"TALKER\",\n"
      "            \"Type\": 3,\n"
      "            \"Value\": \"GP\"\n"
      "        }\n"
      "    ],\n"
      "    \"version\": \"1\"\n"
      "}\n";
  EXPECT_EQ(rest.toStdString(), expected);
  EXPECT_FALSE(fx.query("SELECT 1").empty());
}

TEST_F(TokenTest, LookupsByKindAndMissingList) {
  SurveyDb::writeFile(CGetToken::cacheFile(),
                      cacheWith(token("NUM", 2, "12") + "," + token("BAD", 2, "12x") + "," + token("TXT", 3, "GP") +
                                "," + token("ODD", 7, "1")));
  CGetToken store;
  struct Case {
    const char* name;
    int asInt;
    std::string asStr;
  };
  for (const Case& c : {Case{"NUM", 12, ""}, Case{"BAD", 0, ""}, Case{"TXT", 0, "GP"}, Case{"num", 0, ""},
                        Case{"ODD", 0, ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.getTokValueInt(c.name), c.asInt);
    EXPECT_EQ(store.getTokValueStr(c.name), c.asStr);
  }
  // Again through the same getters: each line once per store. The list
  // belongs to this run's data folder, so the test passes when repeated.
  store.getTokValueStr("NUM");
  store.getTokValueInt("num");
  EXPECT_EQ(missingList(),
            "getTokValueStr missing token NUM\n"
            "getTokValueStr missing token BAD\n"
            "getTokValueInt missing token TXT\n"
            "getTokValueInt missing token num\n"
            "getTokValueStr missing token num\n"
            "getTokValueInt missing token ODD\n"
            "getTokValueStr missing token ODD\n");
  EXPECT_TRUE(warned("CGetToken - Not found NUM"));
  // The next start (another store on the same list) adds only what is new:
  // the list does not grow by the same lines at every start.
  const std::string listed = missingList();
  for (int start = 0; start < 3; ++start) {
    CGetToken next;
    next.getTokValueStr("NUM");
    next.getTokValueInt("ODD");
    if (start == 2) next.getTokValueInt("NEW");
  }
  EXPECT_EQ(missingList(), listed + "getTokValueInt missing token NEW\n");
}

TEST_F(TokenTest, ChangesByOthersAreSeenAtTheNextLookup) {
  const std::string path = CGetToken::cacheFile();
  SurveyDb::writeFile(path, cacheWith(token("NUM", 2, "12")));
  CGetToken store;
  EXPECT_EQ(store.getTokValueInt("NUM"), 12);
  // Rewritten in place at once: same size, possibly the same time stamp.
  SurveyDb::writeFile(path, cacheWith(token("NUM", 2, "13")));
  EXPECT_EQ(store.getTokValueInt("NUM"), 13);
  EXPECT_EQ(store.getTokValueInt("NUM"), 13);

  // On a file system with one-second time stamps a rewrite within the same
  // second keeps size and time: rewritten in place, and written aside and
  // renamed over the cache (as the store itself writes), each with the old
  // time stamp put back.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  SurveyDb::writeFile(path, cacheWith(token("NUM", 2, "14")));
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(store.getTokValueInt("NUM"), 14);
  SurveyDb::writeFile(path + ".new", cacheWith(token("NUM", 2, "15")));
  ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  EXPECT_EQ(store.getTokValueInt("NUM"), 15);
}

// The settings folder replaced while the process runs (restored from a
// backup, another survey set-up moved in): the next lookup reads the new one.
TEST_F(TokenTest, ReplacedSettingsFolderIsSeen) {
  SurveyDb::writeFile(CGetToken::cacheFile(), cacheWith(token("NUM", 2, "12")));
  CGetToken store;
  ASSERT_EQ(store.getTokValueInt("NUM"), 12);
  std::string folder = fx.dataFolder();
  folder.pop_back();
  ASSERT_EQ(::rename(folder.c_str(), (folder + ".old").c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  SurveyDb::writeFile(CGetToken::cacheFile(), cacheWith(token("NUM", 2, "34")));
  EXPECT_EQ(store.getTokValueInt("NUM"), 34);
}

TEST_F(TokenTest, EmptyAndBrokenCaches) {
  SurveyDb::writeFile(CGetToken::cacheFile(), cacheWith(""));
  {
    CGetToken store;  // no tokens and no database: set-up fails, the store answers 0
    EXPECT_EQ(store.getTokValueInt("NUM"), 0);
    EXPECT_EQ(store.getTokValueStr("TXT"), "");
    EXPECT_EQ(missingList(), "");  // a failed read writes no list line
    EXPECT_TRUE(warned("CGetToken - read failed"));

    SurveyDb::writeFile(CGetToken::cacheFile(), "[1, 2]");
    EXPECT_EQ(store.getTokValueInt("NUM"), 0);
    EXPECT_FALSE(platform::existsNoFollow(CGetToken::cacheFile()));  // deleted for a writer to make anew
    EXPECT_TRUE(warned("CGetToken - isObject is false"));
    EXPECT_EQ(store.getTokValueInt("NUM"), 0);
    EXPECT_TRUE(warned("Couldn't open file."));
  }
  // A database without tokens: nothing is written over the missing cache.
  CGetToken store;
  EXPECT_TRUE(warned("No tokens in database"));
  EXPECT_FALSE(platform::existsNoFollow(CGetToken::cacheFile()));
  EXPECT_FALSE(store.saveJson());
}

TEST_F(TokenTest, GivesUpWhenAnotherProcessHoldsTheLock) {
  SurveyDb::writeFile(CGetToken::cacheFile(), cacheWith(token("NUM", 2, "12")));
  CGetToken store;
  ASSERT_EQ(store.getTokValueInt("NUM"), 12);
  // Another open handle on the lock file: excluded like another process.
  const int other = platform::openNoFollow(CGetToken::lockFile(), O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(platform::tryLockRange(other, 0, 256));
  CGetToken::setLockRetry(100, 2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store.getTokValueInt("NUM"), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(warned("File lock failed. Giving up after 100 tries"));
  EXPECT_EQ(missingList(), "");
  // Released within the tries: the lookup waits for it (tries enough for a
  // release that comes late on a busy machine).
  CGetToken::setLockRetry(5000, 2);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::unlockRange(other, 0, 256);
  });
  EXPECT_EQ(store.getTokValueInt("NUM"), 12);
  release.join();
  ::close(other);
}

TEST_F(TokenTest, LockFileDeletedOrReplacedIsOpenedAnew) {
  const std::string lock = CGetToken::lockFile();
  SurveyDb::writeFile(CGetToken::cacheFile(), cacheWith(token("NUM", 2, "12")));
  CGetToken store;
  ASSERT_EQ(store.getTokValueInt("NUM"), 12);  // the store now has the lock file open

  // Deleted (temp clean-up) and made anew by another process, which holds the lock:
  // the store must wait for that file, not lock the one it still has open.
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  const int other = platform::openNoFollow(lock, O_RDWR | O_CREAT);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(platform::tryLockRange(other, 0, 256));
  CGetToken::setLockRetry(100, 2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store.getTokValueInt("NUM"), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_TRUE(warned("File lock failed. Giving up after 100 tries"));
  CGetToken::setLockRetry(5000, 2);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::unlockRange(other, 0, 256);
  });
  EXPECT_EQ(store.getTokValueInt("NUM"), 12);
  release.join();
  ::close(other);

  // Deleted and not made again: the lookup creates it.
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  EXPECT_EQ(store.getTokValueInt("NUM"), 12);
  EXPECT_TRUE(platform::existsNoFollow(lock));

  // Replaced by a link: not followed, no lock, no read.
  const std::string victim = fx.root() + "/victim";
  SurveyDb::writeFile(victim, "keep");
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0);
  EXPECT_EQ(store.getTokValueInt("NUM"), 0);
  EXPECT_TRUE(warned("Error creating handle to new file."));
  EXPECT_EQ(SurveyDb::readFile(victim), "keep");
}

TEST_F(TokenTest, ReadersNeverSeeAHalfWrittenCache) {
  // Another process rewrites the cache in place (emptied, then written) while
  // holding the lock; lookups on several threads see one whole version or the other.
  const std::string path = CGetToken::cacheFile();
  const std::string versions[2] = {cacheWith(token("NUM", 2, "1") + "," + token("PAD", 3, std::string(4000, 'p'))),
                                   cacheWith(token("NUM", 2, "2"))};
  SurveyDb::writeFile(path, versions[0]);
  CGetToken store;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        const int v = store.getTokValueInt("NUM");
        if (v != 1 && v != 2) ++bad;
      }
    });
  const int fd = platform::openNoFollow(CGetToken::lockFile(), O_RDWR | O_CREAT);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 200; ++i) {
    while (!platform::tryLockRange(fd, 0, 256)) std::this_thread::yield();
    const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    const std::string& text = versions[i % 2];
    for (size_t done = 0; done < text.size(); done += 512) {
      ASSERT_GT(::write(out, text.data() + done, std::min<size_t>(512, text.size() - done)), 0);
      if (done == 0) std::this_thread::yield();
    }
    ::close(out);
    platform::unlockRange(fd, 0, 256);
  }
  stop = true;
  for (auto& r : readers) r.join();
  ::close(fd);
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(platform::existsNoFollow(path));
  EXPECT_FALSE(warned("CGetToken - isObject is false"));
}

TEST_F(TokenTest, TempFilesAreNotFollowed) {
  const std::string victim = fx.root() + "/victim";
  SurveyDb::writeFile(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), CGetToken::lockFile().c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), CGetToken::missingListFile().c_str()), 0);
  SurveyDb::writeFile(CGetToken::cacheFile(), cacheWith(token("NUM", 2, "12")));
  CGetToken store;
  EXPECT_EQ(store.getTokValueInt("NUM"), 0);  // no lock, no read
  EXPECT_TRUE(warned("Error creating handle to new file."));
  EXPECT_EQ(store.getTokValueStr("NUM"), "");
  EXPECT_EQ(SurveyDb::readFile(victim), "keep");
}

}  // namespace
