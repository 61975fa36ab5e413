#pragma once
// Byte offsets of the fields that processing reads within the parts of an
// "#MRZ" (common part, ping info, rx info, one sounding record), and within
// an "#SPO".

namespace mrz {
// The common part follows the header (20 bytes) and the partition (4 bytes).
constexpr int commonPart = 24;
namespace cp {
constexpr int pingCounter = 2, fansPerPing = 4, fanIndex = 5, swathsPerPing = 6, swathPosition = 7,
              txTransducerIndex = 8, rxTransducerIndex = 9, numRxTransducers = 10, fixedBytes = 12;
}
namespace pi {
constexpr int heading = 96, soundSpeed = 100, txDepth = 104, waterLevel = 108, latLongInfo = 120,
              positionSensorStatus = 121, latitude = 124, longitude = 132, ellipsoidHeight = 140, fixedBytes = 152;
}
namespace rx {
constexpr int numSoundings = 2, numValid = 4, soundingLength = 6, numExtra = 26, fixedBytes = 32;
}
namespace sd {
constexpr int index = 0, detectionType = 3, detectionMethod = 4, detectionClass = 8, quality = 16,
              detectionWindow = 28, absorption = 44, reflectivity = 48, beamAngle = 72, travelTime = 80,
              deltaLatitude = 88, deltaLongitude = 92, z = 96, y = 100, centreSample = 116, numSamples = 118,
              fixedBytes = 120;
}
}  // namespace mrz

// "#SPO", from the datagram's first byte.
namespace spo {
constexpr int sensorStatus = 24, latitude = 40, longitude = 48, speed = 56, course = 60;
}
