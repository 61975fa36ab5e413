#include "netpeers/http_capture.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace netpeers {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads more bytes into buffer; false on end of stream, error or stop.
bool read_more(int fd, std::string& buffer, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 50);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string http_request::header(const std::string& name) const {
  for (const auto& h : headers)
    if (::strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  return std::string();
}

http_capture::http_capture(std::uint16_t port) : m_listener(port) {
  m_acceptor = std::thread([this] { accept_loop(); });
}

http_capture::~http_capture() { stop(); }

void http_capture::stop() {
  m_stop = true;
  if (m_acceptor.joinable()) m_acceptor.join();
  std::vector<std::thread> clients;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    clients.swap(m_clients);
  }
  for (auto& t : clients) t.join();
  m_listener.close();
}

void http_capture::set_reply(int status, std::string body) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status = status;
  m_body = std::move(body);
}

bool http_capture::wait_requests(std::size_t n, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, timeout, [&] { return m_requests.size() >= n; });
}

std::vector<http_request> http_capture::requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

void http_capture::accept_loop() {
  while (!m_stop) {
    tcp_stream stream = m_listener.accept(milliseconds(50));
    if (!stream.valid()) continue;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clients.emplace_back([this, s = std::move(stream)]() mutable { serve(std::move(s)); });
  }
}

void http_capture::serve(tcp_stream stream) {
  std::string buffer;
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!read_more(stream.fd(), buffer, m_stop)) return;
    http_request request;
    std::size_t line_end = buffer.find("\r\n");
    const std::string first = buffer.substr(0, line_end);
    const auto sp1 = first.find(' ');
    const auto sp2 = first.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end + 2;
    while (pos < head_end) {
      const std::size_t end = buffer.find("\r\n", pos);
      const std::string line = buffer.substr(pos, end - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
      pos = end + 2;
    }
    const std::size_t length = std::strtoul(request.header("Content-Length").c_str(), nullptr, 10);
    const std::size_t body_start = head_end + 4;
    while (buffer.size() < body_start + length)
      if (!read_more(stream.fd(), buffer, m_stop)) return;
    request.body = buffer.substr(body_start, length);
    buffer.erase(0, body_start + length);

    std::string reply;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_requests.push_back(request);
      reply = "HTTP/1.1 " + std::to_string(m_status) + " " + reason(m_status) +
              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(m_body.size()) + "\r\n\r\n" +
              m_body;
    }
    m_cv.notify_all();
    if (!stream.send_all(reply)) return;
  }
}

}  // namespace netpeers
