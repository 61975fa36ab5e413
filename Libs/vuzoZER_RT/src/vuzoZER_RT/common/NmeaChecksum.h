#pragma once
// Checksum of NMEA-style sentences.

// XOR of all characters of the text up to the first '*' or its end, 0 to 255.
// Callers pass the sentence without its leading '$'. Null gives 0.
int NmeaChecksum(const char* text);
