#include "Platform/SafeFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int openNoFollow(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::FILE* fopenNoFollow(const std::string& path, const char* mode) {
  if (!mode || !*mode) return nullptr;
  const bool plus = std::strchr(mode, '+') != nullptr;
  int flags = 0;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: return nullptr;
  }
  const int fd = openNoFollow(path, flags, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, mode);
  if (!file) ::close(fd);
  return file;
}

bool existsNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool tryLockRange(int fd, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;  // must be 0 for OFD locks
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

void unlockRange(int fd, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  fl.l_pid = 0;
  ::fcntl(fd, F_OFD_SETLK, &fl);
}

int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A file system without the flag: a hard link fails with EEXIST as well.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // nothing taken and no error: treat as a full device
      errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the rename itself durable; a folder that cannot be opened or synced
// costs only that guarantee.
void syncFolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A temporary file is written under an exclusive flock(2) lock from its
// creation to its rename, and removed by anyone else only under that lock:
// a file whose lock can be taken is one that no process is writing, whatever
// its times say.
bool lockExclusive(int fd, bool wait) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// True when the name (relative to dirFd, not followed) is the file open as fd.
bool nameIsFile(int dirFd, const char* name, int fd) {
  struct stat byName {}, open {};
  return ::fstat(fd, &open) == 0 && ::fstatat(dirFd, name, &byName, AT_SYMLINK_NOFOLLOW) == 0 &&
         byName.st_dev == open.st_dev && byName.st_ino == open.st_ino;
}

// Removes the regular file at name (relative to dirFd) when its lock can be
// taken: a temporary file that no process is writing. 0 when removed, EBUSY
// while a process holds it, EAGAIN when the name no longer refers to the file
// locked, else the errno of the step that failed.
int removeUnheld(int dirFd, const char* name) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  int result = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result = errno;
  } else if (!S_ISREG(st.st_mode)) {
    result = EAGAIN;
  } else if (!lockExclusive(fd, false)) {
    result = errno == EWOULDBLOCK ? EBUSY : errno;
  } else if (!nameIsFile(dirFd, name, fd)) {
    // Renamed by its writer, or removed, between the open and the lock.
    result = EAGAIN;
  } else if (::unlinkat(dirFd, name, 0) != 0) {
    // Under the lock the name stays with this file: its writer renames it
    // only under its own lock, and everyone else removes it only under one.
    result = errno;
  }
  ::close(fd);
  return result;
}

// How long a writer tries for the lock of the temporary file it has just
// created. Only a sweep of this process's user can hold it then (the file is
// readable by no one else), and a sweep holds it for a moment: a lock not had
// within this fails the write instead of waiting on whoever holds it.
constexpr int kLockTries = 50;
constexpr useconds_t kLockPauseUs = 2000;

bool lockSoon(int fd) {
  for (int attempt = 0;; ++attempt) {
    if (lockExclusive(fd, false)) return true;
    if (errno != EWOULDBLOCK || attempt + 1 >= kLockTries) return false;
    ::usleep(kLockPauseUs);
  }
}

void (*gAfterTempCreated)(const std::string&) = nullptr;

// Creates tempPath afresh, without following links, readable and writable by
// this process's user alone (its final mode is set just before the rename),
// and takes its lock. Something already there is never written through: a
// link (or anything else but a regular file or a folder) is removed itself,
// a regular file only when its lock can be taken; one that another process
// holds stays (EBUSY). The descriptor, or -1 with the errno in `error`.
int createLocked(const std::string& tempPath, int& error) {
  constexpr int kAttempts = 4;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = openNoFollow(tempPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      if (gAfterTempCreated != nullptr) gAfterTempCreated(tempPath);
      if (!lockSoon(fd)) {
        error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);  // not removed without the lock: a later sweep can take it
        return -1;
      }
      if (nameIsFile(AT_FDCWD, tempPath.c_str(), fd)) return fd;
      ::close(fd);  // removed by a sweep before the lock was taken: again
      continue;
    }
    if (errno != EEXIST) {
      error = errno;
      return -1;
    }
    struct stat st {};
    int removed;
    if (::lstat(tempPath.c_str(), &st) != 0) {
      removed = errno;  // gone meanwhile (ENOENT): again
    } else if (S_ISREG(st.st_mode)) {
      removed = removeUnheld(AT_FDCWD, tempPath.c_str());
    } else if (S_ISDIR(st.st_mode)) {
      removed = EISDIR;
    } else {
      removed = ::unlink(tempPath.c_str()) == 0 ? 0 : errno;  // a link goes, its target stays
    }
    if (removed != 0 && removed != ENOENT && removed != EAGAIN) {
      error = removed;
      return -1;
    }
  }
  error = EBUSY;
  return -1;
}

// The process's file mode creation mask, read without changing it (umask(2)
// would set it for every thread meanwhile); 022 when it cannot be read.
mode_t processUmask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 022;
  mode_t mask = 022;
  char line[256];
  unsigned value = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value) & 0777;
      break;
    }
  }
  std::fclose(status);
  return mask;
}

// The write of writeFileNoReplace and writeFileReplace; they differ only in
// the rename.
SafeWriteResult writeFileSafely(const std::string& path, const std::string& tempPath, const char* data,
                                std::size_t size, mode_t mode, bool replace) {
  SafeWriteResult result;
  const auto fail = [&](const char* step, int error) {
    result.step = step;
    result.error = error != 0 ? error : EIO;
    return result;
  };
  int error = 0;
  const int fd = createLocked(tempPath, error);
  if (fd < 0) return fail("create", error);
  // A second descriptor of the same open file keeps the lock after the
  // first is closed (and its close checked), until the rename is done.
  const int hold = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (hold < 0) {
    error = errno;
    ::unlink(tempPath.c_str());
    ::close(fd);
    return fail("create", error);
  }
  const char* step = nullptr;
  if (!writeAll(fd, data, size)) {
    step = "write";
    error = errno;
  } else if (::fsync(fd) != 0) {
    step = "sync";
    error = errno;
  }
  if (::close(fd) != 0 && step == nullptr) {
    step = "close";
    error = errno;
  }
  // Complete: from here on it may be read by others (its lock still held).
  // The mode reaches the disk with the rename, which the folder's sync makes durable.
  if (step == nullptr && ::fchmod(hold, mode & ~processUmask()) != 0) {
    step = "chmod";
    error = errno;
  }
  if (step != nullptr) {
    ::unlink(tempPath.c_str());
    ::close(hold);
    return fail(step, error);
  }
  // rename(2) replaces the name itself: a link at path is replaced, never written through.
  const int renamed =
      replace ? (::rename(tempPath.c_str(), path.c_str()) == 0 ? 0 : errno) : renameNoReplace(tempPath, path);
  if (renamed != 0) ::unlink(tempPath.c_str());
  ::close(hold);
  if (renamed != 0) return fail("rename", renamed);
  syncFolderOf(path);
  return result;
}

}  // namespace

SafeWriteResult writeFileNoReplace(const std::string& path, const std::string& tempPath, const char* data,
                                   std::size_t size, mode_t mode) {
  return writeFileSafely(path, tempPath, data, size, mode, false);
}

SafeWriteResult writeFileReplace(const std::string& path, const std::string& tempPath, const char* data,
                                 std::size_t size, mode_t mode) {
  return writeFileSafely(path, tempPath, data, size, mode, true);
}

namespace testing {
void setAfterTempCreated(void (*hook)(const std::string& tempPath)) { gAfterTempCreated = hook; }
}  // namespace testing

std::vector<std::string> removeLeftovers(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> removed;
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return removed;
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return removed;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file that a writer holds stays; the name itself is removed, never followed.
    if (removeUnheld(dirFd, name.c_str()) == 0) removed.push_back(name);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace platform
