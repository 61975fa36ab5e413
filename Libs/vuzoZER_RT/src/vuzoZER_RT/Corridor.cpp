// Corridor control of the depth computation.
#include "vuzoZER_RT/makeDepths.h"

void CmakeDepths::fnUpdateNMEA() {}

void CmakeDepths::fnCorridorResetWidth() {}
