#pragma once
// The grid engine as the replay benchmark needs it, on the network peers'
// fast HTTP stub (netpeers/http_stub.h): it answers every request at once
// (200; the sign-up with "{}") and counts what it received instead of keeping
// it: each depth-data upload is checked to be one whole "#MRZ" and counted by
// its ping counter and fan index.

#include <netpeers/http_stub.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace replay {

class GridEngineStub {
 public:
  using Clock = std::chrono::steady_clock;

  struct Counts {
    std::uint64_t uploads = 0;        // well-formed depth-data uploads
    std::uint64_t badUploads = 0;     // depth-data requests whose body is not one whole "#MRZ"
    std::uint64_t otherRequests = 0;  // sign-up, logging status and the like
    std::uint64_t connections = 0;    // accepted
    std::uint64_t protocolErrors = 0; // connections closed on what could not be read as HTTP/1.1
    std::uint64_t bodyBytes = 0;      // of the uploads
    Clock::time_point lastUpload{};
  };

  explicit GridEngineStub(std::uint16_t port, int threads = 2);  // throws std::runtime_error
  GridEngineStub(const GridEngineStub&) = delete;
  GridEngineStub& operator=(const GridEngineStub&) = delete;

  Counts counts() const;
  // Uploads received of (ping counter, fan index 0 or 1); other fan indexes
  // are counted in `uploads` only.
  std::uint32_t uploadsOf(std::uint16_t counter, int fan) const;
  // Processor time of the stub's threads (seconds).
  double cpuSeconds() const { return m_stub->cpu_seconds(); }

 private:
  void seen(const netpeers::http_stub::seen& request);

  mutable std::mutex m_mutex;
  Counts m_counts;  // but connections and protocol errors: the stub's
  std::unique_ptr<std::atomic<std::uint32_t>[]> m_perFan;
  std::unique_ptr<netpeers::http_stub> m_stub;  // last: its threads see the rest
};

}  // namespace replay
