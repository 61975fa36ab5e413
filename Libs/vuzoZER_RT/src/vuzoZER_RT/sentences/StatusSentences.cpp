/*
 * Publishes the depth computation's output. Status lines go through the m_statusLines queue to
 * kStatusPort. Depth, quality and XYZ data are handed to the owner's datagramSubscrArrived and,
 * except for XYZ, sent directly to fixed loopback ports.
 */
#include "vuzoZER_RT/sentences/StatusSentences.h"

#include "vuzoZER_RT/common/NumberText.h"
#include "vuzoZER_RT/depths/makeDepths.h"
#include "vuzoZER_RT/sentences/LocalUdpQueue.h"

#include <QString>

#include <algorithm>
#include <limits>
#include <string>

namespace {

// The :: qualifier reaches the global pointer-and-size function rather than calling this overload
// again.
void sendLocalUdp(uint16_t port, const QByteArray& bytes) {
  ::sendLocalUdp(port, bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

void CmakeDepths::sendStatusLine(const std::string& text) const {
  // Going through the queue keeps the status lines in order, whether they are sent by the caller
  // or by the queue's thread.
  m_statusLines->send(kStatusPort, text.data(), text.size());
}

bool CmakeDepths::flushStatusLines(std::chrono::milliseconds limit) { return m_statusLines->flush(limit); }

void CmakeDepths::handOverStatusLines(bool always) { m_statusLines->handOverAlways(always); }

std::string CmakeDepths::statusPrefix() const {
  // Example: sounder 3 and system 7 give "3_7".
  return std::to_string(static_cast<uint32_t>(pingSounderId)) + "_" + std::to_string(static_cast<uint32_t>(pingSystemId));
}

void CmakeDepths::sendVerticalRefStatus(const tagPingInput& /*input*/) {
  // Every ping reports, one without soundings included: the line uses
  // nothing of the soundings, and the peers on the status port expect one
  // line per ping.
  const std::string p = statusPrefix();
  std::string& line = m_statusLine;  // kept: built without a new allocation every ping
  line.clear();
  // Each item ends in ",0$", so the three items travel as one datagram, for example
  // "3_7,TIDE,1.2,0$3_7,GEOUNDULATION,…".
  line.append(p).append(",TIDE,").append(fixedText(lastTide, 1)).append(",0$");
  line.append(p).append(",GEOUNDULATION,").append(fixedText(lastGeoid, 1)).append(",0$");
  line.append(p).append(",GEOVREF,").append(fixedText(lastVref, 1)).append(",0$");
  sendStatusLine(line);
}

void publishVtqel31(CmakeDepths* owner, const QByteArray& text) {
  if (owner != nullptr) owner->datagramSubscrArrived(QStringLiteral("$VTQEL_31"), text);
  sendLocalUdp(4002, text);
}

void publishDepthSentences(CmakeDepths* owner, int32_t head, const QByteArray& dbs, const QByteArray& dpt) {
  // Only heads 0 to 2 are relayed: head 0 under the "0" names, heads 1 and 2 under the "1" names.
  // Any head is still sent to the UDP ports.
  const bool relayed = owner != nullptr && head >= 0 && head <= 2;
  const bool first = head == 0;
  if (relayed) owner->datagramSubscrArrived(first ? QStringLiteral("$DPT0") : QStringLiteral("$DPT1"), dpt);
  // Sent in this order: DPT then DBS to 4310, then DPT again to 4410.
  sendLocalUdp(4310, dpt);
  if (relayed) owner->datagramSubscrArrived(first ? QStringLiteral("$DBS0") : QStringLiteral("$DBS1"), dbs);
  sendLocalUdp(4310, dbs);
  sendLocalUdp(4410, dpt);
}

void publishXyz(CmakeDepths* owner, const char* bytes, uint32_t length) {
  // Null bytes with length 0 pass and give an empty array.
  if (owner == nullptr || (bytes == nullptr && length != 0)) return;
  // The length is capped at INT_MAX because QByteArray takes an int size.
  const uint32_t size = std::min<uint32_t>(length, static_cast<uint32_t>(std::numeric_limits<int>::max()));
  owner->datagramSubscrArrived(QStringLiteral("XYZ"), QByteArray(bytes, static_cast<int>(size)));
}
