/*
 * Defines the subscription classes with bodies that do no work: both distributeDatagram overrides
 * return 0, fnReadSubscription returns false, and initJob and stopJob return at once.
 */
#include "vuzoZER_RT/DatagramSubscribe.h"

CBaseSubscribe::CBaseSubscribe(QObject* parent) : QObject(parent) {}

CBaseSubscribe::~CBaseSubscribe() = default;

int32_t CBaseSubscribe::distributeDatagram(QString, QByteArray) { return 0; }

// Only stores the owner, sounder type and serial; no subscriptions are read here.
CDatagramSubscribe::CDatagramSubscribe(uint16_t soundertype, uint8_t serialnumber, QObject* ownerObject)
    : owner(ownerObject), sounderType(soundertype), sounderSerial(serialnumber) {}

CDatagramSubscribe::~CDatagramSubscribe() = default;

int32_t CDatagramSubscribe::distributeDatagram(QString, QByteArray) { return 0; }

bool CDatagramSubscribe::fnReadSubscription(uint16_t, uint8_t) { return false; }

void CDatagramSubscribe::initJob() {}

void CDatagramSubscribe::stopJob() {}
