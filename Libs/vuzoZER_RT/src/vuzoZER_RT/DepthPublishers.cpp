// Publishers of the depth sentences, for builds that do not have the depth
// computation's own outlets (StatusSentences.cpp): distributor.cmake compiles
// this file only when that one is missing. Same declarations, same effect:
// the relay through the main object, then the local UDP ports.

#include "vuzoZER_RT/DepthSentences.h"

#include <vhall/udp_out.h>

#include <QString>

#include <algorithm>
#include <limits>

namespace {

void sendLocal(uint16_t port, const QByteArray& bytes) {
  sockaddr_in to;
  if (vhall::udp_out::make_address("127.0.0.1", port, to))
    vhall::udp_out::shared().send(to, bytes.constData(), static_cast<size_t>(bytes.size()));
}

}  // namespace

void publishVtqel31(CmakeDepths* owner, const QByteArray& text) {
  if (owner != nullptr) owner->datagramSubscrArrived(QStringLiteral("$VTQEL_31"), text);
  sendLocal(4002, text);
}

void publishDepthSentences(CmakeDepths* owner, int32_t head, const QByteArray& dbs, const QByteArray& dpt) {
  const bool relayed = owner != nullptr && head >= 0 && head <= 2;
  const bool first = head == 0;
  if (relayed) owner->datagramSubscrArrived(first ? QStringLiteral("$DPT0") : QStringLiteral("$DPT1"), dpt);
  sendLocal(4310, dpt);
  if (relayed) owner->datagramSubscrArrived(first ? QStringLiteral("$DBS0") : QStringLiteral("$DBS1"), dbs);
  sendLocal(4310, dbs);
  sendLocal(4410, dpt);
}

void publishXyz(CmakeDepths* owner, const char* bytes, uint32_t length) {
  if (owner == nullptr || (bytes == nullptr && length != 0)) return;
  const uint32_t size = std::min<uint32_t>(length, static_cast<uint32_t>(std::numeric_limits<int>::max()));
  owner->datagramSubscrArrived(QStringLiteral("XYZ"), QByteArray(bytes, static_cast<int>(size)));
}
