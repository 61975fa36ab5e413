#pragma once
// Depth tail: the second processing module of the chain.

#include "vuzoZER_RT/BaseProcessing.h"

#include <cstdint>

class CPAVR_Main;

class CDepthTail : public CBaseProcessing {
  Q_OBJECT

 public:
  CDepthTail(int32_t modelId, int32_t serialNumber, bool bSubscribersOnly);
  ~CDepthTail() override;

  int32_t modelId = 0;
  int32_t serialNumber = 0;
  bool bSubscribersOnly = true;
  CPAVR_Main* mainObject = nullptr;
};
