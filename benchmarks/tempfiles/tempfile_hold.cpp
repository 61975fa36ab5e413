// tempfile_hold: the writers of files for others (ship tracks, index files)
// against another local user. A child process running as "nobody" watches
// the folder (inotify) and, for every new "<name>.locked", opens it and tries
// to take its flock(2) lock at once; a lock it gets it holds for
// --hold-ms (default 2000) before letting go. Meanwhile this process writes
// --writes files (default 3300) through platform::writeFileReplace, one
// after another, and reports what the other user could do and how long the
// writes took:
//
//   tempfile_hold [--writes N] [--hold-ms MS] [--folder PATH]
//
// Prints: writes done, writes failed (and why), the longest write and the
// writes that took longer than 100 ms; the other user's opens that
// succeeded, those refused, and the locks it took before the writer.
// Must run as root (to start the other user's process).

#include "Platform/SafeFile.h"

#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

struct Counts {
  long opened = 0;
  long refused = 0;
  long lockedFirst = 0;
};

volatile sig_atomic_t gStop = 0;
void onTerm(int) { gStop = 1; }

// The other user's watcher: runs until SIGTERM, then writes its counts to out.
[[noreturn]] void watch(const std::string& folder, int out, int holdMs) {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  const int in = ::inotify_init1(IN_CLOEXEC);
  if (in < 0 || ::inotify_add_watch(in, folder.c_str(), IN_CREATE) < 0) ::_exit(3);
  Counts counts;
  std::map<int, std::chrono::steady_clock::time_point> held;  // descriptors whose lock is held, until when
  alignas(inotify_event) char buffer[64 * 1024];
  while (!gStop) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = held.begin(); it != held.end();) {
      if (now >= it->second) {
        ::close(it->first);
        it = held.erase(it);
      } else {
        ++it;
      }
    }
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;  // locks held are let go on time
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + event->len;
      if (event->len == 0) continue;
      const std::string name = event->name;
      if (name.size() < 7 || name.compare(name.size() - 7, 7, ".locked") != 0) continue;
      const int fd = ::open((folder + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        ++counts.refused;
        continue;
      }
      ++counts.opened;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ++counts.lockedFirst;
        held[fd] = std::chrono::steady_clock::now() + std::chrono::milliseconds(holdMs);
      } else {
        ::close(fd);
      }
    }
  }
  if (::write(out, &counts, sizeof counts) != static_cast<ssize_t>(sizeof counts)) ::_exit(4);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  long writes = 3300;
  int holdMs = 2000;
  std::string folder;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--writes") writes = std::atol(argv[i + 1]);
    else if (option == "--hold-ms") holdMs = std::atoi(argv[i + 1]);
    else if (option == "--folder") folder = argv[i + 1];
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "tempfile_hold: must run as root (it starts a process as another user)\n");
    return 2;
  }
  if (folder.empty()) {
    char name[] = "/tmp/tempfile_hold_XXXXXX";
    if (::mkdtemp(name) == nullptr) return 2;
    folder = name;
  }
  ::chmod(folder.c_str(), 0755);  // a folder every local user may read, as a track folder is
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return 2;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    watch(folder, pipeFds[1], holdMs);
  }
  ::close(pipeFds[1]);
  ::usleep(200 * 1000);  // the watch is in place

  long done = 0, failed = 0, busy = 0, slow = 0;
  double longestMs = 0;
  const std::string body(4096, 'x');
  for (long i = 0; i < writes; ++i) {
    const std::string path = folder + "/" + std::to_string(i % 100) + "_line.json";
    const auto start = std::chrono::steady_clock::now();
    const platform::SafeWriteResult r = platform::writeFileReplace(path, path + ".locked", body.data(), body.size());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    longestMs = std::max(longestMs, ms);
    if (ms > 100) ++slow;
    if (r) {
      ++done;
    } else {
      ++failed;
      if (r.error == EBUSY) ++busy;
    }
  }
  ::kill(child, SIGTERM);
  Counts counts;
  const bool read = ::read(pipeFds[0], &counts, sizeof counts) == static_cast<ssize_t>(sizeof counts);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::printf("writes: %ld done, %ld failed (%ld: another process held the temporary file)\n", done, failed, busy);
  std::printf("longest write: %.1f ms; writes longer than 100 ms: %ld\n", longestMs, slow);
  if (read) {
    std::printf("the other user: %ld temporary files opened, %ld refused, %ld locked before the writer\n",
                counts.opened, counts.refused, counts.lockedFirst);
  }
  std::system(("rm -rf '" + folder + "'").c_str());
  return 0;
}
