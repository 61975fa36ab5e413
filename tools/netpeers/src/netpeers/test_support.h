#pragma once
// Helpers for tests of asynchronous sockets: an I/O context running on its own
// thread, and a thread-safe recorder of log lines with bounded waits.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace netpeers {

// Polls the condition (every 20 ms unless told otherwise); false when it
// does not hold within the timeout.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Runs an I/O context on a thread until destroyed. Declare it before the
// socket objects that use it, so that they are destroyed first.
class io_thread {
 public:
  io_thread() : m_guard(boost::asio::make_work_guard(io)), m_thread([this] { io.run(); }) {}
  ~io_thread() { stop(); }
  // Stops the context and joins the thread (idempotent).
  void stop() {
    m_guard.reset();
    io.stop();
    if (m_thread.joinable()) m_thread.join();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
  std::thread m_thread;
};

// Collects texts from callbacks on any thread.
class recorder {
 public:
  void add(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(text);
    m_cv.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  std::size_t count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t n = 0;
    for (const auto& l : m_lines) n += (l == text);
    return n;
  }
  std::size_t count_prefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t n = 0;
    for (const auto& l : m_lines) n += (l.compare(0, prefix.size(), prefix) == 0);
    return n;
  }
  // Waits until the predicate over all lines holds; false on time-out.
  bool wait(const std::function<bool(const std::vector<std::string>&)>& pred,
            std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return pred(m_lines); });
  }
  // Waits until the text has arrived at least n times.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout, std::size_t n = 1) const {
    return wait(
        [&](const std::vector<std::string>& lines) {
          std::size_t k = 0;
          for (const auto& l : lines) k += (l == text);
          return k >= n;
        },
        timeout);
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<std::string> m_lines;
};

// Tests that need the system's fixed ports run in a network namespace of their
// own: a test outside calls run_in_private_netns with a gtest filter, which runs
// this same program again under `unshare -n` (loopback up) with only the
// filtered tests; those check in_private_netns() and skip themselves outside.
// The descriptors a process (0: this one) has open, or -1 when they cannot be counted.
inline int open_descriptors(pid_t pid = 0) {
  const std::string folder = pid == 0 ? std::string("/proc/self/fd") : "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return -1;
  int n = 0;
  while (::readdir(dir) != nullptr) ++n;
  ::closedir(dir);
  return n - 2 - (pid == 0 ? 1 : 0);  // ".", "..", and this process's own descriptor of the folder
}

inline bool in_private_netns() { return std::getenv("NETPEERS_NETNS") != nullptr; }

// Exit status of the filtered run (0 when all its tests passed).
inline int run_in_private_netns(const std::string& gtest_filter) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = '\0';
  const std::string command =
      "NETPEERS_NETNS=1 unshare -n sh -c 'ip link set lo up && exec \"$0\" --gtest_filter=\"$1\"' '" +
      std::string(self) + "' '" + gtest_filter + "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Programs (benchmarks, demos) that use the system's fixed ports: runs this
// program again with the same arguments under `unshare -n` (`unshare -rn`
// when not root), loopback up, NETPEERS_NETNS set. Returns only when that
// cannot be started (after saying why), with 1.
inline int exec_in_private_netns(int argc, char** argv) {
  ::setenv("NETPEERS_NETNS", "1", 1);
  std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>(::getuid() == 0 ? "-n" : "-rn"),
                          const_cast<char*>("sh"), const_cast<char*>("-c"),
                          const_cast<char*>("ip link set lo up && exec \"$0\" \"$@\"")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp("unshare", args.data());
  std::perror("unshare");
  return 1;
}

}  // namespace netpeers
