#pragma once
// Publishers of the depth-sentence builders: each relays its product to the
// datagram subscribers through the main object (owner, may be null) and sends
// it to its local UDP ports. Any thread: the sends go through the shared UDP
// sender, the relay is the main object's direct call.

#include <QByteArray>

#include <cstdint>

class CmakeDepths;

// "$VTQEL,31": relayed as "$VTQEL_31", sent to 127.0.0.1:4002.
void publishVtqel31(CmakeDepths* owner, const QByteArray& text);
// DPT relayed as "$DPT0" (head 0) or "$DPT1" (heads 1 and 2) and sent to 4310;
// DBS relayed as "$DBS0"/"$DBS1" and sent to 4310; DPT sent to 4410. Other
// heads are not relayed but still sent.
void publishDepthSentences(CmakeDepths* owner, int32_t head, const QByteArray& dbs, const QByteArray& dpt);
// The binary XYZ record: relayed as "XYZ" only.
void publishXyz(CmakeDepths* owner, const char* bytes, uint32_t length);
