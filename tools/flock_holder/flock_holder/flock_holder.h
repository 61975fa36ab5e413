#pragma once
// Another process that holds the exclusive flock(2) lock of a file while the
// holder is in scope, as a writer holds its temporary file:
//
//   flock_holder::Holder holder(path);
//   ASSERT_TRUE(holder.holding());
//
// The child opens the file, takes the lock and says so through a pipe; it
// then waits for the other end of a second pipe to close (the holder's
// destruction, or the end of the test process) and exits. It keeps no other
// descriptor of the test process (the release pipe of another holder among
// them) and calls only system calls between fork and exit.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <climits>
#include <string>

namespace flock_holder {

class Holder {
 public:
  explicit Holder(const std::string& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(m_release, O_CLOEXEC) != 0) {
      closeBoth(ready);
      return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(ready[0]);
      ::close(m_release[1]);
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      const char taken = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 1 : 0;
      keepOnly({ready[1], m_release[0], fd});
      if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
      char byte;
      while (::read(m_release[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(m_release[0]);
    m_release[0] = -1;
    if (m_pid < 0) {
      ::close(ready[0]);
      return;
    }
    // One byte once the child has the lock (or not); none when it died.
    char taken = 0;
    ssize_t n;
    do {
      n = ::read(ready[0], &taken, 1);
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    m_holding = n == 1 && taken == 1;
  }
  ~Holder() {
    if (m_release[1] >= 0) ::close(m_release[1]);
    if (m_pid > 0) {
      int status = 0;
      while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // True while the other process holds the lock.
  bool holding() const { return m_holding; }

 private:
  // Closes every descriptor from 3 on but the given ones.
  static void keepOnly(std::initializer_list<int> keep) {
    int kept[3] = {-1, -1, -1};
    std::copy_n(keep.begin(), std::min<std::size_t>(keep.size(), 3), kept);
    std::sort(kept, kept + 3);
    unsigned from = 3;
    for (const int fd : kept) {
      if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
      if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
      from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, UINT_MAX, 0);
  }
  static void closeBoth(int (&fds)[2]) {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  pid_t m_pid = -1;
  int m_release[2] = {-1, -1};
  bool m_holding = false;
};

}  // namespace flock_holder
