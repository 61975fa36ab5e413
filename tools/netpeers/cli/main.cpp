// netpeers: network peers on 127.0.0.1 for the demo and black-box tests.
//
//   netpeers source --port P [--repeat N] [--pause-ms M] [--clients K] FILE...
//       Fake datagram source: listens on 127.0.0.1:P (0: ephemeral, printed
//       as "port P" on the first line); for each of K clients (default 1) it
//       sends the files' bytes N times (default 1), pausing M ms after each
//       file, then waits until the client leaves.
//   netpeers udp-listen --port P [--count N] [--timeout-ms T]
//       Prints "port P", then each datagram received on 127.0.0.1:P as one line, with
//       control bytes escaped (\n, \r, \0, \xHH), until N datagrams arrived or
//       none came for T ms (default 5000).
//   netpeers udp-send --port P TEXT
//       Sends TEXT (with \n, \r, \t, \\ and \xHH unescaped) as one datagram.
//   netpeers frames --port P [--count N] [--timeout-ms T] [--out DIR]
//       Connects to 127.0.0.1:P and reads length-framed records (uint32
//       little-endian byte count, then the bytes); prints "frame I SIZE" for
//       each and, with --out, writes it to DIR/frame_I.bin.
//   netpeers http-stub --port P [--mode reply|close|hold] [--delay-ms M]
//                      [--status S] [--body TEXT] [--body-bytes N] [--seq-offset O]
//                      [--threads K] [--backlog B] [--idle-close-ms I]
//       HTTP/1.1 stand-in (a grid-engine gateway, say) on 127.0.0.1:P (0:
//       ephemeral; "port P" on the first line), the fast stub of
//       netpeers/http_stub.h on K threads (default 1). Every request is read whole;
//       then it is answered with S (default 200) and TEXT (default empty,
//       Content-Type application/json) after M ms (mode reply, the default),
//       its connection is closed without an answer (close), or it is never
//       answered (hold); --body-bytes N answers N bytes of "x" instead of
//       TEXT. B (default 4096) is the listening socket's queue of
//       connections not yet accepted; a connection idle I ms after a reply
//       is closed. Requests are counted, not kept; with --seq-offset the
//       32-bit little-endian number at that offset of each body names it,
//       and numbers that come again are counted as repeats. At the end of standard
//       input, or on SIGTERM, prints
//         "requests N bytes B unique U repeated R connections C cpu_ms T"
//       and exits.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "netpeers/http_stub.h"
#include "netpeers/netpeers.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

using netpeers::milliseconds;

struct args {
  std::map<std::string, std::string> options;
  std::vector<std::string> rest;
  long num(const std::string& key, long fallback) const {
    const auto it = options.find(key);
    return it == options.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
  }
};

args parse(int argc, char** argv) {
  args a;
  for (int i = 2; i < argc; ++i) {
    const std::string s = argv[i];
    if (s.rfind("--", 0) == 0 && i + 1 < argc) {
      a.options[s] = argv[++i];
    } else {
      a.rest.push_back(s);
    }
  }
  return a;
}

std::string escape(const std::string& bytes) {
  std::string out;
  char hex[8];
  for (unsigned char c : bytes) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\\') out += "\\\\";
    else if (c == 0) out += "\\0";
    else if (c < 0x20 || c >= 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    const char n = text[++i];
    if (n == 'n') out += '\n';
    else if (n == 'r') out += '\r';
    else if (n == 't') out += '\t';
    else if (n == '0') out += '\0';
    else if (n == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += n;
    }
  }
  return out;
}

int run_source(const args& a) {
  std::vector<std::string> files;
  for (const auto& path : a.rest) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cerr << "netpeers source: cannot read " << path << "\n";
      return 2;
    }
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  netpeers::tcp_listener listener(static_cast<std::uint16_t>(a.num("--port", 0)));
  std::cout << "port " << listener.port() << std::endl;
  const long clients = a.num("--clients", 1);
  for (long k = 0; k < clients; ++k) {
    auto client = listener.accept(milliseconds(a.num("--accept-timeout-ms", 600000)));
    if (!client.valid()) {
      std::cerr << "netpeers source: no client\n";
      return 1;
    }
    for (long r = 0; r < a.num("--repeat", 1); ++r) {
      for (const auto& bytes : files) {
        if (!client.send_all(bytes)) break;
        std::this_thread::sleep_for(milliseconds(a.num("--pause-ms", 0)));
      }
    }
    client.wait_closed(milliseconds(a.num("--linger-ms", 600000)));
  }
  return 0;
}

int run_udp_listen(const args& a) {
  netpeers::udp_listener listener(static_cast<std::uint16_t>(a.num("--port", 0)));
  std::cout << "port " << listener.port() << std::endl;
  const long count = a.num("--count", -1);
  for (long n = 0; count < 0 || n < count; ++n) {
    const auto d = listener.receive(milliseconds(a.num("--timeout-ms", 5000)));
    if (!d) return count < 0 ? 0 : 1;
    std::cout << escape(*d) << std::endl;
  }
  return 0;
}

int run_udp_send(const args& a) {
  if (a.rest.empty()) return 2;
  netpeers::udp_listener socket;
  return socket.send_to(static_cast<std::uint16_t>(a.num("--port", 0)), unescape(a.rest[0])) ? 0 : 1;
}

int run_frames(const args& a) {
  auto stream = netpeers::tcp_connect(static_cast<std::uint16_t>(a.num("--port", 0)));
  if (!stream.valid()) {
    std::cerr << "netpeers frames: cannot connect\n";
    return 1;
  }
  const auto timeout = milliseconds(a.num("--timeout-ms", 5000));
  const long count = a.num("--count", -1);
  const auto out = a.options.find("--out");
  for (long i = 0; count < 0 || i < count; ++i) {
    const std::string head = stream.read_exact(4, timeout);
    if (head.size() < 4) return count < 0 ? 0 : 1;
    const std::uint32_t size = static_cast<unsigned char>(head[0]) | (static_cast<unsigned char>(head[1]) << 8) |
                               (static_cast<unsigned char>(head[2]) << 16) |
                               (static_cast<std::uint32_t>(static_cast<unsigned char>(head[3])) << 24);
    const std::string body = stream.read_exact(size, timeout);
    if (body.size() < size) return 1;
    std::cout << "frame " << i << " " << size << std::endl;
    if (out != a.options.end()) {
      std::ofstream(out->second + "/frame_" + std::to_string(i) + ".bin", std::ios::binary) << body;
    }
  }
  return 0;
}

std::atomic<bool> g_terminated{false};
extern "C" void on_term(int) { g_terminated = true; }

int run_http_stub(const args& a) {
  netpeers::http_stub::answer answer;
  const auto mode = a.options.find("--mode");
  const std::string m = mode == a.options.end() ? "reply" : mode->second;
  if (m == "close") answer.what = netpeers::http_stub::answer::action::close;
  else if (m == "hold") answer.what = netpeers::http_stub::answer::action::hold;
  else if (m != "reply") {
    std::cerr << "netpeers http-stub: unknown mode " << m << "\n";
    return 2;
  }
  answer.status = static_cast<int>(a.num("--status", 200));
  answer.content_type = "application/json";
  const auto body = a.options.find("--body");
  if (body != a.options.end()) answer.body = unescape(body->second);
  if (a.num("--body-bytes", 0) > 0) answer.body.assign(static_cast<std::size_t>(a.num("--body-bytes", 0)), 'x');
  answer.delay = milliseconds(a.num("--delay-ms", 0));

  const long offset = a.num("--seq-offset", -1);
  std::mutex mutex;
  std::size_t unique = 0, repeated = 0;
  std::vector<bool> seen;
  netpeers::http_stub::options o;
  o.port = static_cast<std::uint16_t>(a.num("--port", 0));
  o.threads = static_cast<int>(std::max(1L, a.num("--threads", 1)));
  o.body_prefix = offset < 0 ? 0 : static_cast<std::size_t>(offset) + 4;
  o.backlog = static_cast<int>(a.num("--backlog", 4096));
  o.idle_close = milliseconds(a.num("--idle-close-ms", 0));
  netpeers::http_stub stub(
      o, [answer](std::string_view) { return answer; },
      [&](const netpeers::http_stub::seen& r) {
        if (offset < 0 || r.body_start.size() < static_cast<std::size_t>(offset) + 4) return;
        const auto* p = reinterpret_cast<const unsigned char*>(r.body_start.data() + offset);
        const std::uint32_t seq = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        std::lock_guard<std::mutex> lock(mutex);
        if (seq >= seen.size()) seen.resize(std::max<std::size_t>(seq + 1, seen.size() * 2));
        if (seen[seq]) {
          ++repeated;
        } else {
          seen[seq] = true;
          ++unique;
        }
      });
  ::signal(SIGTERM, on_term);
  std::cout << "port " << stub.port() << std::endl;
  while (!g_terminated) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[256];
    if (::read(0, chunk, sizeof chunk) <= 0) break;
  }
  stub.stop();
  const netpeers::http_stub::counts t = stub.totals();
  std::lock_guard<std::mutex> lock(mutex);
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  const long long cpu_ms = (self.ru_utime.tv_sec + self.ru_stime.tv_sec) * 1000LL +
                           (self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1000;
  std::cout << "requests " << t.requests << " bytes " << t.body_bytes << " unique " << unique << " repeated "
            << repeated << " connections " << t.connections << " cpu_ms " << cpu_ms << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: netpeers source|udp-listen|udp-send|frames|http-stub [options]\n";
    return 2;
  }
  const std::string command = argv[1];
  const args a = parse(argc, argv);
  try {
    if (command == "source") return run_source(a);
    if (command == "udp-listen") return run_udp_listen(a);
    if (command == "udp-send") return run_udp_send(a);
    if (command == "frames") return run_frames(a);
    if (command == "http-stub") return run_http_stub(a);
  } catch (const std::exception& e) {
    std::cerr << "netpeers " << command << ": " << e.what() << "\n";
    return 1;
  }
  std::cerr << "netpeers: unknown command " << command << "\n";
  return 2;
}
