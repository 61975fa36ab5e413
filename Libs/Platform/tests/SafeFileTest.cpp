#include "Platform/SafeFile.h"
#include "Platform/SurveyDbSetup.h"

#include <flock_holder/flock_holder.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <memory>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/pavr_safefile_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

TEST(SafeFile, NeverFollowsALink) {
  TempDir dir;
  const std::string target = dir.path + "/target";
  const std::string link = dir.path + "/link";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  for (const char* mode : {"r", "w", "a", "r+", "w+", "a+"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(platform::fopenNoFollow(link, mode), nullptr);
  }
  EXPECT_LT(platform::openNoFollow(link, O_RDWR | O_CREAT | O_TRUNC), 0);
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");  // the link's target was not emptied
  EXPECT_TRUE(platform::existsNoFollow(link));

  std::FILE* f = platform::fopenNoFollow(dir.path + "/plain", "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SafeFile, WriteNoReplaceNeverWritesThroughWhatIsThere) {
  TempDir dir;
  const std::string target = dir.path + "/target";
  { std::ofstream(target) << "keep"; }
  const std::string path = dir.path + "/index.json";
  const std::string temp = path + ".locked";
  // A temporary name taken by a link (or left by a crash) is removed, not written through.
  ASSERT_EQ(::symlink(target.c_str(), temp.c_str()), 0);
  const platform::SafeWriteResult first = platform::writeFileNoReplace(path, temp, "data", 4);
  EXPECT_TRUE(first);
  EXPECT_EQ(Read(path), "data");
  EXPECT_EQ(Read(target), "keep");
  EXPECT_FALSE(platform::existsNoFollow(temp));

  // What exists at the name stays: a file of that name, or a link planted there.
  const std::string link = dir.path + "/link.json";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  for (const std::string& taken : {path, link}) {
    SCOPED_TRACE(taken);
    const platform::SafeWriteResult again = platform::writeFileNoReplace(taken, taken + ".locked", "other", 5);
    EXPECT_EQ(again.error, EEXIST);
    EXPECT_STREQ(again.step, "rename");
    EXPECT_FALSE(platform::existsNoFollow(taken + ".locked"));
  }
  EXPECT_EQ(Read(path), "data");
  EXPECT_EQ(Read(target), "keep");

  const platform::SafeWriteResult noFolder =
      platform::writeFileNoReplace(dir.path + "/none/x", dir.path + "/none/x.t", "x", 1);
  EXPECT_EQ(noFolder.error, ENOENT);
  EXPECT_STREQ(noFolder.step, "create");
}

// The replacing write: a file at the name is replaced whole, a link there is
// replaced itself (its target keeps its bytes), a folder there stays.
TEST(SafeFile, WriteReplaceReplacesTheNameNeverWritesThrough) {
  TempDir dir;
  const std::string target = dir.path + "/target";
  { std::ofstream(target) << "keep"; }
  const std::string file = dir.path + "/index.json";
  { std::ofstream(file) << "earlier index"; }
  const std::string link = dir.path + "/link.json";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  for (const std::string& taken : {file, link}) {
    SCOPED_TRACE(taken);
    const platform::SafeWriteResult written = platform::writeFileReplace(taken, taken + ".locked", "new", 3);
    EXPECT_TRUE(written) << written.step << " " << written.error;
    struct stat st {};
    ASSERT_EQ(::lstat(taken.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(Read(taken), "new");
    EXPECT_FALSE(platform::existsNoFollow(taken + ".locked"));
  }
  EXPECT_EQ(Read(target), "keep");

  const std::string folder = dir.path + "/folder.json";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const platform::SafeWriteResult onFolder = platform::writeFileReplace(folder, folder + ".locked", "x", 1);
  EXPECT_FALSE(onFolder);
  EXPECT_STREQ(onFolder.step, "rename");
  EXPECT_FALSE(platform::existsNoFollow(folder + ".locked"));
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A temporary file goes only when no process is writing it, whatever its
// times say: of the leftovers dated an hour back and an hour ahead (a clock
// set back since, or one that ran ahead), those another process holds stay
// as they are and the others go. Other names, the bare suffix, a link and a
// folder of the temporary name stay too.
TEST(SafeFile, RemoveLeftoversTakesOnlyFilesNoProcessHolds) {
  TempDir dir;
  const std::time_t now = std::time(nullptr);
  const auto plant = [&](const std::string& name, std::time_t modified) {
    const std::string path = dir.path + "/" + name;
    { std::ofstream(path) << "left"; }
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return path;
  };
  const struct {
    const char* name;
    std::time_t modified;
    bool held;
  } cases[] = {
      {"0001_line.json.locked", now - 3600, false},
      {"0002_line.json.locked", now - 3600, true},
      {"0003_line.json.locked", now + 3600, false},
      {"0004_line.json.locked", now + 3600, true},
  };
  std::vector<std::unique_ptr<flock_holder::Holder>> holders;
  for (const auto& c : cases) {
    const std::string path = plant(c.name, c.modified);
    if (!c.held) continue;
    holders.push_back(std::make_unique<flock_holder::Holder>(path));
    ASSERT_TRUE(holders.back()->holding()) << c.name;
  }
  const std::string other = plant("0005_line.json", now - 3600);
  const std::string bare = plant(".json.locked", now - 3600);
  const std::string target = plant("target", now - 3600);
  const std::string link = dir.path + "/0006_line.json.locked";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string folder = dir.path + "/0007_line.json.locked";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);

  std::vector<std::string> removed = platform::removeLeftovers(dir.path, ".json.locked");
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"0001_line.json.locked", "0003_line.json.locked"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path + "/" + c.name;
    if (!c.held) {
      EXPECT_FALSE(platform::existsNoFollow(path));
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(Read(path), "left");
    EXPECT_EQ(st.st_mtime, c.modified);
  }
  for (const std::string& kept : {other, bare, target, link, folder}) {
    EXPECT_TRUE(platform::existsNoFollow(kept)) << kept;
  }
  EXPECT_EQ(Read(target), "left");
  EXPECT_TRUE(platform::removeLeftovers(dir.path + "/none", ".json.locked").empty());
  // Once its writer is gone, a held one is a leftover too.
  holders.clear();
  removed = platform::removeLeftovers(dir.path, ".json.locked");
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"0002_line.json.locked", "0004_line.json.locked"}));
}

// A writer that finds its temporary name held by another process writes
// nothing and says so (EBUSY at "create"): the other's file stays as it is.
// Once no process holds it, it is a leftover: removed, and the write goes
// through. The same for both writers.
TEST(SafeFile, WriterLeavesATemporaryFileAnotherProcessHolds) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "writeFileReplace" : "writeFileNoReplace");
    TempDir dir;
    const std::string path = dir.path + "/index.json";
    const std::string temp = path + ".locked";
    { std::ofstream(temp) << "theirs"; }
    const auto write = [&] {
      return replace ? platform::writeFileReplace(path, temp, "new", 3) : platform::writeFileNoReplace(path, temp, "new", 3);
    };
    {
      flock_holder::Holder holder(temp);
      ASSERT_TRUE(holder.holding());
      const platform::SafeWriteResult held = write();
      EXPECT_EQ(held.error, EBUSY);
      EXPECT_STREQ(held.step, "create");
      EXPECT_EQ(Read(temp), "theirs");
      EXPECT_FALSE(platform::existsNoFollow(path));
    }
    const platform::SafeWriteResult written = write();
    EXPECT_TRUE(written) << written.step << " " << written.error;
    EXPECT_EQ(Read(path), "new");
    EXPECT_FALSE(platform::existsNoFollow(temp));
  }
}

// What a test does in the moment between a writer's create of its
// temporary file and its lock.
std::mutex gMomentMutex;
std::function<void(const std::string&)> gMoment;
void RunMoment(const std::string& tempPath) {
  std::lock_guard<std::mutex> lock(gMomentMutex);
  if (gMoment) gMoment(tempPath);
}
struct Moment {
  explicit Moment(std::function<void(const std::string&)> fn) {
    {
      std::lock_guard<std::mutex> lock(gMomentMutex);
      gMoment = std::move(fn);
    }
    platform::testing::setAfterTempCreated(RunMoment);
  }
  ~Moment() {
    platform::testing::setAfterTempCreated(nullptr);
    std::lock_guard<std::mutex> lock(gMomentMutex);
    gMoment = nullptr;
  }
};

// The errno of opening path for reading as the user "nobody" (0 when it
// opened), from a child process; -1 when that cannot be tried here.
int OpenErrorAsNobody(const std::string& path) {
  if (::geteuid() != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : (errno & 0x7f));
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
    return -1;
  return WEXITSTATUS(status);
}

// Until it is complete, a temporary file is its writer's user's alone:
// another local user cannot open it (and so cannot take its lock and hold
// the writer). Complete, it gets its final mode, less the umask.
TEST(SafeFile, TemporaryFileIsItsUsersAloneUntilComplete) {
  const mode_t oldMask = ::umask(022);
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "writeFileReplace" : "writeFileNoReplace");
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);  // a folder everyone may read
    const std::string path = dir.path + "/line.json";
    mode_t whileWritten = 0;
    int otherUser = -1;
    {
      Moment moment([&](const std::string& temp) {
        struct stat st {};
        if (::lstat(temp.c_str(), &st) == 0) whileWritten = st.st_mode & 07777;
        otherUser = OpenErrorAsNobody(temp);
      });
      const platform::SafeWriteResult written = replace ? platform::writeFileReplace(path, path + ".locked", "new", 3, 0644)
                                                        : platform::writeFileNoReplace(path, path + ".locked", "new", 3, 0644);
      EXPECT_TRUE(written) << written.step << " " << written.error;
    }
    EXPECT_EQ(whileWritten, 0600u);
    if (::geteuid() == 0) {
      EXPECT_EQ(otherUser, EACCES);  // as root the test can try as another user
    }
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(Read(path), "new");
  }
  ::umask(077);
  TempDir dir;
  const std::string path = dir.path + "/private.json";
  ASSERT_TRUE(platform::writeFileReplace(path, path + ".locked", "x", 1, 0644));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(oldMask);
}

// A lock that another process takes between the writer's create and its
// lock does not hold the writer: the write fails (EBUSY at "create") and
// what existed stays. The other's file is not removed without its lock; once
// let go it is a leftover, and the next write goes through.
TEST(SafeFile, WriterNeverWaitsForALockTakenBeforeIt) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "writeFileReplace" : "writeFileNoReplace");
    TempDir dir;
    const std::string path = dir.path + "/line.json";
    const std::string temp = path + ".locked";
    if (replace) std::ofstream(path) << "old";
    const auto write = [&](const char* text) {
      return replace ? platform::writeFileReplace(path, temp, text, std::strlen(text))
                     : platform::writeFileNoReplace(path, temp, text, std::strlen(text));
    };
    std::mutex holderMutex;
    std::unique_ptr<flock_holder::Holder> holder;
    bool held = false;
    {
      Moment moment([&](const std::string& created) {
        std::lock_guard<std::mutex> lock(holderMutex);
        if (holder) return;
        holder = std::make_unique<flock_holder::Holder>(created);
        held = holder->holding();
      });
      auto pending = std::async(std::launch::async, [&] { return write("new"); });
      // A bound against a writer that waits for the other process: it is let
      // go then, so that the test ends.
      if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        {
          std::lock_guard<std::mutex> lock(holderMutex);
          holder.reset();
        }
        pending.wait();
        FAIL() << "the writer waited for the lock another process held";
      }
      const platform::SafeWriteResult result = pending.get();
      ASSERT_TRUE(held);
      EXPECT_EQ(result.error, EBUSY);
      EXPECT_STREQ(result.step, "create");
      EXPECT_TRUE(platform::existsNoFollow(temp));
      if (replace) {
        EXPECT_EQ(Read(path), "old");
      } else {
        EXPECT_FALSE(platform::existsNoFollow(path));
      }
    }
    {
      std::lock_guard<std::mutex> lock(holderMutex);
      holder.reset();
    }
    const platform::SafeWriteResult again = write("again");
    EXPECT_TRUE(again) << again.step << " " << again.error;
    EXPECT_EQ(Read(path), "again");
    EXPECT_FALSE(platform::existsNoFollow(temp));
  }
}

TEST(SafeFile, OfdLockIsPerOpenHandle) {
  TempDir dir;
  const std::string lock = dir.path + "/token.lck";
  const int a = platform::openNoFollow(lock, O_RDWR | O_CREAT | O_TRUNC);
  const int b = platform::openNoFollow(lock, O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(platform::tryLockRange(a, 0, 256));
  EXPECT_FALSE(platform::tryLockRange(b, 0, 256));    // same process, other handle: excluded
  EXPECT_FALSE(platform::tryLockRange(b, 255, 1));
  EXPECT_TRUE(platform::tryLockRange(b, 256, 10));    // outside the range
  platform::unlockRange(a, 0, 256);
  EXPECT_TRUE(platform::tryLockRange(b, 0, 256));
  ::close(b);                                         // closing releases
  EXPECT_TRUE(platform::tryLockRange(a, 0, 256));
  ::close(a);
}

TEST(SurveyDbSetup, PasswordSettingAndDefault) {
  ::unsetenv("VQELDB_PASSWORD");
  EXPECT_EQ(platform::surveyDbPassword(), "quibex4");
  ::setenv("VQELDB_PASSWORD", "other", 1);
  EXPECT_EQ(platform::surveyDbPassword(), "other");
  ::unsetenv("VQELDB_PASSWORD");
  ::setenv("ProgramData", "/srv/pd", 1);
  EXPECT_EQ(platform::surveyDbFile(), "/srv/pd/Varnholt/vqel/vqel.db");
}

}  // namespace
