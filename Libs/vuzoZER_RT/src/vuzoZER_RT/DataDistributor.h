#pragma once
// The data distributor: the last processing module of the chain.

#include "vuzoZER_RT/BaseProcessing.h"

#include <QString>

#include <cstdint>

class CmakeDepths;

class CDataDistributor : public CBaseProcessing {
  Q_OBJECT

 public:
  explicit CDataDistributor(CmakeDepths* depthComputation);
  ~CDataDistributor() override;

  // Mission (survey) name of the depth-data uploads.
  void setMissionId(QString missionId);

 public Q_SLOTS:
  // Start and stop on the distributor's own thread (queued from the main
  // object's startDataDistribution / stopDataDistribution).
  void initJob(uint16_t iSoundertype, uint16_t iSerialnumber);
  void stopJob();

 public:
  CmakeDepths* depthComputation = nullptr;
  QString missionId;
  uint16_t sounderType = 0;
  uint16_t sounderSerial = 0;
};
