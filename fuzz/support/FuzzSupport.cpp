/*
 * Shared set-up and input helpers for the fuzz targets. setUp does its work once per process: it
 * makes the throw-away data folder, silences log4cplus, Qt and PROJ output unless FUZZ_SHOW_LOGS
 * asks for it, and on request creates a QCoreApplication and a private network namespace. The
 * folder is a function-local static, so it is made on first use by setUp or dataFolder and removed
 * when the process exits normally. The other functions write and read files, split fuzz input into
 * framed or kinded items, and patch a datagram's type and length fields.
 */
#include "FuzzSupport.h"

#include <Platform/Paths.h>

#include <QCoreApplication>
#include <QtGlobal>

#include <proj.h>

#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace fuzz {

namespace {

bool showLogs() {
  // Any value that is not empty and does not start with '0' turns the logs on: "1" and "yes" do,
  // while "0" and "00" do not.
  const char* v = std::getenv("FUZZ_SHOW_LOGS");
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}

void quietLogs() {
  static log4cplus::Initializer* initializer = new log4cplus::Initializer;  // for the life of the process
  (void)initializer;
  log4cplus::Logger root = log4cplus::Logger::getRoot();
  root.removeAllAppenders();
  // Every level stays enabled, so that each log line is built as in the
  // process; only the output is dropped.
  root.setLogLevel(log4cplus::ALL_LOG_LEVEL);
  if (showLogs()) {
    root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::ConsoleAppender(true)));
  } else {
    root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    // New PROJ contexts take the default context's log level.
    proj_log_level(PJ_DEFAULT_CTX, PJ_LOG_NONE);
  }
}

// The calling thread (libFuzzer runs the inputs on it) moves into a network
// namespace of its own, with the loopback up.
bool privateNetwork() {
  // A new network namespace has only a loopback interface, and it starts down, so it is brought up
  // before anything sends to 127.0.0.1.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // SIOCSIFFLAGS replaces all the flags, so the current ones are read first and IFF_UP is added to
  // them.
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

// The throw-away data folder, in memory where the host has /dev/shm (the
// settings and token store sync their files); removed at exit.
class Folder {
 public:
  Folder() {
    const bool shm = std::filesystem::is_directory("/dev/shm");
    m_root = std::string(shm ? "/dev/shm" : "/tmp") + "/pavr_fuzz_" + std::to_string(::getpid());
    // Clears anything left by an earlier run with the same process id before the environment
    // points the data and temp folders under it.
    std::filesystem::remove_all(m_root);
    ::setenv("ProgramData", (m_root + "/pd").c_str(), 1);
    ::setenv("PAVR_TEMP_DIR", (m_root + "/temp/").c_str(), 1);
    m_data = platform::dataFolder();
    // Drops the last character of the data folder, the separator that callers rely on when they
    // append a file name.
    platform::makePath(m_data.substr(0, m_data.size() - 1));
    platform::tempFolder();
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(m_root, ec);
  }
  const std::string& data() const { return m_data; }

 private:
  std::string m_root;
  std::string m_data;
};

Folder& fixture() {
  static Folder folder;
  return folder;
}

}  // namespace

void setUp(unsigned what) {
  // The lambda runs only on the first call, so flags passed on later calls have no effect.
  static const bool done = [what] {
    fixture();
    quietLogs();
    if ((what & kQtApplication) != 0) {
      // Static because QCoreApplication keeps references to argc and argv for as long as it lives.
      static int argc = 1;
      static char name[] = "fuzz";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);  // for the life of the process
    }
    // A failure is only reported; the target goes on using the host's network.
    if ((what & kPrivateNetwork) != 0 && !privateNetwork()) {
      std::fprintf(stderr,
                   "fuzz: no network namespace of our own (not root?): UDP goes to the host's loopback\n");
    }
    return true;
  }();
  (void)done;
}

const std::string& dataFolder() { return fixture().data(); }

std::string writeFile(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return path;
}

std::string writeFile(const std::string& path, const std::string& text) {
  return writeFile(path, text.data(), text.size());
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void shapeDatagram(std::vector<char>& d, const char* type, bool fixLengths) {
  if (type != nullptr && d.size() >= 8) std::memcpy(d.data() + 4, type, 4);
  // Both length fields, at offset 0 and in the last four bytes, are written little-endian. For
  // example, a 30-byte datagram gets 1E 00 00 00 at bytes 0 and 26. Datagrams under 24 bytes keep
  // their fields.
  if (fixLengths && d.size() >= 24) {
    const uint32_t size = static_cast<uint32_t>(d.size());
    for (size_t at : {size_t{0}, d.size() - 4})
      for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>(size >> (8 * i));
  }
}

std::vector<std::vector<char>> framedItems(const std::uint8_t* data, std::size_t size) {
  std::vector<std::vector<char>> items;
  std::size_t pos = 0;
  // A size past the end is cut to what is left, so size 0x0100 with 10 bytes left gives a 10-byte
  // item, and a single trailing byte is dropped.
  while (pos + 2 <= size) {
    std::size_t n = std::size_t(data[pos]) | (std::size_t(data[pos + 1]) << 8);
    pos += 2;
    n = std::min(n, size - pos);
    items.emplace_back(data + pos, data + pos + n);
    pos += n;
  }
  return items;
}

std::vector<KindedItem> kindedItems(const std::uint8_t* data, std::size_t size) {
  std::vector<KindedItem> items;
  for (std::vector<char>& item : framedItems(data, size)) {
    // An empty item has no kind byte, so it is skipped.
    if (item.empty()) continue;
    items.push_back({static_cast<std::uint8_t>(item[0]), std::vector<char>(item.begin() + 1, item.end())});
  }
  return items;
}

}  // namespace fuzz
