#pragma once
// The grid engine as the replay benchmark needs it: an HTTP/1.1 server on
// 127.0.0.1 that answers every request at once (200; the sign-up with "{}"),
// keeps connections open as long as the client does, reads bodies by
// Content-Length or in chunks, and counts what it received instead of
// keeping it: each depth-data upload is checked to be one whole "#MRZ" and
// counted by its ping counter and fan index. Several threads, each with its
// own listening socket on the port (the kernel spreads the connections).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace replay {

class GridEngineStub {
 public:
  using Clock = std::chrono::steady_clock;

  struct Counts {
    std::uint64_t uploads = 0;        // well-formed depth-data uploads
    std::uint64_t badUploads = 0;     // depth-data requests whose body is not one whole "#MRZ"
    std::uint64_t otherRequests = 0;  // sign-up, logging status and the like
    std::uint64_t connections = 0;    // accepted
    std::uint64_t protocolErrors = 0; // requests that could not be read as HTTP/1.1
    std::uint64_t bodyBytes = 0;      // of the uploads
    Clock::time_point lastUpload{};
  };

  explicit GridEngineStub(std::uint16_t port, int threads = 2);  // throws std::runtime_error
  ~GridEngineStub();
  GridEngineStub(const GridEngineStub&) = delete;
  GridEngineStub& operator=(const GridEngineStub&) = delete;

  Counts counts() const;
  // Uploads received of (ping counter, fan index 0 or 1), summed over all
  // threads; other fan indexes are counted in `uploads` only.
  std::uint32_t uploadsOf(std::uint16_t counter, int fan) const;
  // Processor time of the stub's threads (seconds).
  double cpuSeconds() const;

 private:
  struct Worker;
  std::vector<std::unique_ptr<Worker>> m_workers;
};

}  // namespace replay
