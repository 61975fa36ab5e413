/*
 * Sets the module name to "SideScan"; its datagramArrived skips the base dispatch and returns 0.
 */
#include "vuzoZER_RT/SideScan.h"

CSideScan::CSideScan() { name = QStringLiteral("SideScan"); }

CSideScan::~CSideScan() = default;

int CSideScan::datagramArrived() { return 0; }
