#pragma once
// Side scan: the first processing module of the chain.

#include "vuzoZER_RT/BaseProcessing.h"

class CSideScan : public CBaseProcessing {
  Q_OBJECT

 public:
  CSideScan();
  ~CSideScan() override;

  int datagramArrived() override;
};
