#pragma once
// What the system tests share besides the process harness: each runs in a
// network namespace of its own, which ctest makes (`unshare -n`); run
// directly, they skip themselves.

#include "process_harness/process_harness.h"
#include "vhall_source/vhall_source.h"
#include "vhall_writer/vhall_writer.h"

#include "Platform/Paths.h"

#include <gtest/gtest.h>

#define REQUIRE_NETNS() \
  if (!netpeers::in_private_netns()) GTEST_SKIP() << "runs in its own network namespace (ctest)"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

// A stream of `count` pings of the system's sounder (model 60 in the header),
// 0.2 s apart, each after its fix.
inline vhall_source::source_config SounderConfig(std::size_t count) {
  vhall_source::source_config cfg;
  cfg.count = count;
  cfg.rate_hz = 0;
  cfg.sounder_id = 60;
  cfg.system_id = 2;
  return cfg;
}

// The demo survey's raw-data folder, made as the survey system's logger
// makes it before it announces a file there.
inline bool MakeRawFolder(const process_harness::Scene& scene) {
  return platform::makePath(scene.fx.dataFolder() + "qeldata/raw/DemoSurvey");
}

// The telegram that announces raw file "line_000<line>.all" in that folder.
inline std::string RawFileTelegram(int line) {
  return "$VTQEL,1,QEL,C:\\qeldata\\raw\\DemoSurvey\\line_000" + std::to_string(line) + ".all\n\r";
}

// Announces raw-data file 1 in that folder (made first) and waits for its
// track trigger, which comes once the process has set up for the pings; then
// takes the sounder's connection. Not valid when a step failed.
inline netpeers::tcp_stream StartFileAndAcceptSounder(const process_harness::Scene& scene,
                                                      process_harness::UdpCollector& mainApp,
                                                      netpeers::tcp_listener& source) {
  using namespace std::chrono_literals;
  if (!MakeRawFolder(scene) || !process_harness::SendTelegram(RawFileTelegram(1)) ||
      !mainApp.received().wait_for(process_harness::kTrackTrig, 5s))
    return netpeers::tcp_stream();
  return source.accept(10s);
}

// Runs a command; its standard output.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Little-endian fields of a file or datagram the process wrote.
inline std::uint32_t U32(const std::string& bytes, std::size_t offset) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}
inline std::int32_t I32(const std::string& bytes, std::size_t offset) { return static_cast<std::int32_t>(U32(bytes, offset)); }
inline double F64(const std::string& bytes, std::size_t offset) {
  double v = 0;
  std::memcpy(&v, bytes.data() + offset, 8);
  return v;
}

// The ship track of the synthetic sounder's straight line: the header (1, 1,
// course 45°, speed 500 cm/s), then the thinned fixes, which are the line's
// first and last, latitude in 2e7 and longitude in 1e7 units.
inline void ExpectStraightLineTrack(const std::string& track, double firstLat, double firstLon, double lastLat,
                                    double lastLon) {
  ASSERT_EQ(48u, track.size());
  EXPECT_EQ(1u, U32(track, 0));
  EXPECT_EQ(1u, U32(track, 4));
  EXPECT_EQ(45u, U32(track, 8));
  EXPECT_EQ(500u, U32(track, 12));
  EXPECT_NEAR(double(std::int32_t(firstLat * 2e7)), double(I32(track, 16)), 1.0) << "first fix";
  EXPECT_NEAR(double(std::int32_t(firstLon * 1e7)), double(I32(track, 20)), 1.0) << "first fix";
  EXPECT_NEAR(double(std::int32_t(lastLat * 2e7)), double(I32(track, 32)), 1.0) << "last fix";
  EXPECT_NEAR(double(std::int32_t(lastLon * 1e7)), double(I32(track, 36)), 1.0) << "last fix";
}

// The same from the "#SPO" fixes sent (latitude and longitude at bytes 40 and 48).
inline void ExpectStraightLineTrack(const std::string& track, const std::string& firstFix, const std::string& lastFix) {
  ExpectStraightLineTrack(track, F64(firstFix, 40), F64(firstFix, 48), F64(lastFix, 40), F64(lastFix, 48));
}
