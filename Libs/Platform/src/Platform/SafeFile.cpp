#include "Platform/SafeFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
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
  const int flags = O_WRONLY | O_CREAT | O_EXCL;
  int fd = openNoFollow(tempPath, flags, mode);
  if (fd < 0 && errno == EEXIST) {
    // Left by a write that did not finish (or planted there): never written
    // through, only removed (a link goes, its target stays).
    ::unlink(tempPath.c_str());
    fd = openNoFollow(tempPath, flags, mode);
  }
  if (fd < 0) return fail("create", errno);
  const char* step = nullptr;
  int error = 0;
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
  if (step != nullptr) {
    ::unlink(tempPath.c_str());
    return fail(step, error);
  }
  // rename(2) replaces the name itself: a link at path is replaced, never written through.
  const int renamed =
      replace ? (::rename(tempPath.c_str(), path.c_str()) == 0 ? 0 : errno) : renameNoReplace(tempPath, path);
  if (renamed != 0) {
    ::unlink(tempPath.c_str());
    return fail("rename", renamed);
  }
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

std::vector<std::string> removeLeftovers(const std::string& folder, const std::string& suffix, std::time_t before) {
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
    if (st.st_mtime >= before) continue;  // may be another writer's, still on its way
    // unlinkat removes the name: had it become a link meanwhile, the link goes, not its target.
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) removed.push_back(name);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace platform
