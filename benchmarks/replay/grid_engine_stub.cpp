/*
 * Stands in for the grid engine's HTTP service: a signup target is answered with a JSON body of
 * "{}" and every other target with a default answer. Each request seen is checked. A depth-data
 * upload whose body begins with a four-byte length equal to the body size, followed by "#MRZ", is
 * counted and tallied per ping counter and fan in an atomic array; other uploads count as bad, and
 * other targets as other requests. counts() copies the tallies under the mutex and adds the HTTP
 * stub's connection totals.
 */
#include "grid_engine_stub.h"

#include <cstring>

namespace replay {

GridEngineStub::GridEngineStub(std::uint16_t port, int threads)
    : m_perFan(new std::atomic<std::uint32_t>[2 * 65536]) {
  for (std::size_t i = 0; i < 2 * 65536; ++i) m_perFan[i] = 0;
  netpeers::http_stub::answer ok;
  netpeers::http_stub::answer signedUp;
  signedUp.content_type = "application/json";
  signedUp.body = "{}";
  m_stub = std::make_unique<netpeers::http_stub>(
      netpeers::http_stub::options{port, threads, 32},
      [ok, signedUp](std::string_view target) {
        return target.find("client/signup") != std::string_view::npos ? signedUp : ok;
      },
      [this](const netpeers::http_stub::seen& r) { seen(r); });
}

void GridEngineStub::seen(const netpeers::http_stub::seen& r) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (r.target.find("gridbuilder/depthdata") == std::string_view::npos) {
    ++m_counts.otherRequests;
    return;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(r.body_start.data());
  std::uint32_t length = 0;
  // The length is copied in host byte order.
  if (r.body_start.size() >= 30) std::memcpy(&length, b, 4);
  if (r.body_start.size() < 30 || length != r.body_size || std::memcmp(b + 4, "#MRZ", 4) != 0) {
    ++m_counts.badUploads;
    return;
  }
  ++m_counts.uploads;
  m_counts.bodyBytes += r.body_size;
  m_counts.lastUpload = Clock::now();
  // The ping counter is little-endian at bytes 26–27. For example, bytes 0x34 0x12 give 0x1234.
  // Fans other than 0 and 1 are not tallied.
  const std::uint16_t counter = static_cast<std::uint16_t>(b[26] | (b[27] << 8));
  const int fan = b[29];
  if (fan == 0 || fan == 1) m_perFan[2 * std::size_t(counter) + std::size_t(fan)].fetch_add(1);
}

GridEngineStub::Counts GridEngineStub::counts() const {
  Counts all;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    all = m_counts;
  }
  const netpeers::http_stub::counts t = m_stub->totals();
  all.connections = t.connections;
  all.protocolErrors = t.protocol_errors;
  return all;
}

std::uint32_t GridEngineStub::uploadsOf(std::uint16_t counter, int fan) const {
  // fan & 1 maps any fan onto slot 0 or 1, which keeps the index in range.
  return m_perFan[2 * std::size_t(counter) + std::size_t(fan & 1)].load();
}

}  // namespace replay
