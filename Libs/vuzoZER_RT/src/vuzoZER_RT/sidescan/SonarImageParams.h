#pragma once
// Sonar image parameters: what telegram 27 and the start-wait defaults hand to
// the side scan. Nine values in this order; the side scan gives them their
// meaning (image on, cell count, port and starboard limits, ...).

#include <cstdint>

class CSonarImageParams {
 public:
  virtual ~CSonarImageParams() = default;

  bool imageEnabled = false;
  int32_t value1 = 0;
  int32_t numCells = 800;
  int32_t portLimit = -5000;
  int32_t starboardLimit = 5000;
  int8_t value5 = 0;
  int8_t value6 = static_cast<int8_t>(0xFB);
  int8_t value7 = static_cast<int8_t>(0xBA);
  bool flag8 = false;
};
