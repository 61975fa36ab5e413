/*
 * The constructor only stores model, serial and subscribers-only flag; mainObject stays null.
 */
#include "vuzoZER_RT/DepthTail.h"

CDepthTail::CDepthTail(int32_t model, int32_t serial, bool subscribersOnly)
    : modelId(model), serialNumber(serial), bSubscribersOnly(subscribersOnly) {}

CDepthTail::~CDepthTail() = default;
