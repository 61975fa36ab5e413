/*
 * XOR of the bytes before '*', kept in one byte: 0 to 255.
 */
#include "vuzoZER_RT/common/NmeaChecksum.h"

int NmeaChecksum(const char* text) {
  if (!text) return 0;
  unsigned char sum = 0;
  for (const char* c = text; *c != '\0' && *c != '*'; ++c) sum ^= static_cast<unsigned char>(*c);
  return sum;
}
