#include "vuzoZER_RT/DataDistributor.h"

CDataDistributor::CDataDistributor(CmakeDepths* depthComputation) : depthComputation(depthComputation) {
  name = QStringLiteral("DataDistributor");
}

CDataDistributor::~CDataDistributor() = default;

void CDataDistributor::setMissionId(QString id) { missionId = id; }

void CDataDistributor::initJob(uint16_t iSoundertype, uint16_t iSerialnumber) {
  sounderType = iSoundertype;
  sounderSerial = iSerialnumber;
}

void CDataDistributor::stopJob() {}
