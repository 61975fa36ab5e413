/*
 * Builds the little-endian datagrams the emulators send, frames datagrams out of a command
 * client's byte stream, reads the listen and sender settings from the environment, and turns an
 * age in milliseconds into a display text with a colour code. datagramHead lays out bytes 0..19,
 * which makeTextDatagram and makeAckDatagram share; each then fills its own fields and the
 * trailing size.
 */
#include "LandEmulator/LandDatagrams.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QIODevice>
#include <QtEndian>

namespace {

// Writes 4 bytes at offset at; the array must already be at least at + 4 bytes long.
void putLe32(QByteArray& bytes, int at, quint32 value) { qToLittleEndian(value, bytes.data() + at); }

// The common head of the datagrams made here: size, type, 0, system id, sounder id, time.
QByteArray datagramHead(int size, const QByteArray& type, quint16 sounderId, quint8 systemId) {
  // Zero-filled, so every byte not written here or by the caller stays 0, such as byte 8 and, in a
  // text datagram, bytes 20..25.
  QByteArray bytes(size, '\0');
  putLe32(bytes, 0, static_cast<quint32>(size));
  // The type is cut or zero-padded to exactly 4 bytes.
  bytes.replace(4, 4, type.leftJustified(4, '\0', true));
  bytes[9] = static_cast<char>(systemId);
  qToLittleEndian(sounderId, bytes.data() + 10);
  // Example: 5123 ms after the epoch gives 5 seconds and 123000000 nanoseconds.
  const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
  putLe32(bytes, 12, static_cast<quint32>(nowMs / 1000));
  putLe32(bytes, 16, static_cast<quint32>(nowMs % 1000) * 1000000u);
  return bytes;
}

}  // namespace

namespace landemu {

QHostAddress listenAddressSetting() {
  const QString text = qEnvironmentVariable("PAVR_LANDEMU_ADDRESS").trimmed();
  // An unset or blank variable means loopback only.
  if (text.isEmpty()) return QHostAddress(QHostAddress::LocalHost);
  const QHostAddress address(text);
  if (address.isNull()) {
    qWarning() << "PAVR_LANDEMU_ADDRESS is not an address:" << text << "- listening on 127.0.0.1";
    return QHostAddress(QHostAddress::LocalHost);
  }
  return address;
}

QList<QHostAddress> allowedSendersSetting() {
  QList<QHostAddress> senders;
  // Empty items, as in "a,,b" or after a trailing comma, are skipped; unparsable ones are warned
  // about and left out.
  const QStringList items = qEnvironmentVariable("PAVR_LANDEMU_SENDERS").split(QLatin1Char(','), Qt::SkipEmptyParts);
  for (const QString& item : items) {
    const QHostAddress address(item.trimmed());
    if (address.isNull())
      qWarning() << "PAVR_LANDEMU_SENDERS: not an address:" << item;
    else
      senders.append(address);
  }
  return senders;
}

bool isAllowedSender(const QHostAddress& sender, const QList<QHostAddress>& configured) {
  if (sender.isNull()) return false;
  // An IPv4 peer of a dual-stack socket arrives as ::ffff:a.b.c.d.
  bool mapped = false;
  // toIPv4Address also succeeds for a plain IPv4 address, so both forms end up as plain IPv4
  // before the checks.
  const quint32 v4 = sender.toIPv4Address(&mapped);
  const QHostAddress plain = mapped ? QHostAddress(v4) : sender;
  if (plain.isLoopback()) return true;
  for (const QHostAddress& allowed : configured)
    if (plain.isEqual(allowed, QHostAddress::TolerantConversion)) return true;
  return false;
}

StreamRead readDatagrams(QIODevice& device, QByteArray& buffer, const std::function<bool(const QByteArray&)>& take,
                         quint32& badLength) {
  while (device.bytesAvailable() > 0) {
    if (buffer.size() < 4) {
      buffer += device.read(4 - buffer.size());
      if (buffer.size() < 4) break;  // the length waits for all its 4 bytes
    }
    // The length is taken from buffer on every call, so a datagram split across reads is checked
    // again when its rest arrives.
    const quint32 length = qFromLittleEndian<quint32>(buffer.constData());
    if (length < kMinWireLength || length > kMaxWireLength) {
      badLength = length;
      return StreamRead::BadLength;
    }
    // Reads only up to the datagram's end, so the next datagram's bytes stay in the device for the
    // next round. Example: length 12 with 10 bytes available takes 4 bytes, then 6 more; buffer
    // holds 10 < 12, so the result is Waiting, and the next call reads the last 2 and passes all
    // 12 bytes to take.
    buffer += device.read(static_cast<qint64>(length) - buffer.size());
    if (static_cast<quint32>(buffer.size()) < length) return StreamRead::Waiting;
    // buffer is emptied before take runs, so the next datagram starts clean even when take stops
    // the loop.
    const QByteArray datagram = buffer;
    buffer.clear();
    if (!take(datagram)) return StreamRead::Stopped;
  }
  return StreamRead::Done;
}

}  // namespace landemu

QByteArray makeTextDatagram(quint16 sounderId, quint8 systemId, const QString& type, const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  // Example: text "abc" gives n = 3 and size 34: the head at 0..19, zeros at 20..25, the text at
  // 26..28, a zero at 29 and the size at 30..33.
  const int size = utf8.size() + 31;
  // A type shorter than 4 characters becomes "#PXX"; a longer one keeps its first 4 Latin-1 bytes.
  const QByteArray typeBytes = type.size() < 4 ? QByteArrayLiteral("#PXX") : type.toLatin1().left(4);
  QByteArray bytes = datagramHead(size, typeBytes, sounderId, systemId);
  bytes.replace(26, utf8.size(), utf8);
  putLe32(bytes, size - 4, static_cast<quint32>(size));
  return bytes;
}

QByteArray makeAckDatagram(quint16 sounderId, quint8 systemId, const QByteArray& ackedType) {
  constexpr int kSize = 40;
  QByteArray bytes = datagramHead(kSize, QByteArrayLiteral("#IAR"), sounderId, systemId);
  // Byte 20 holds the value 1 and bytes 24..27 the acknowledged type; the rest, up to the size at
  // 36, stays zero.
  putLe32(bytes, 20, 1);
  bytes.replace(24, 4, ackedType.leftJustified(4, '\0', true));
  putLe32(bytes, 36, kSize);
  return bytes;
}

QString ageText(qint64 ms, bool fresh) {
  QString text;
  // Example: 90000 ms, not fresh, gives "90 seconds" and then ";Y", since it is above 32000 but at
  // most 120000; 5400000 ms gives "1 hours;R;Y", because the division truncates.
  if (ms < 2000)
    text = QCoreApplication::translate("CPuLandEmulator", "Now");
  else if (ms < 120000)
    text = QCoreApplication::translate("CPuLandEmulator", "%1 seconds").arg(ms / 1000);
  else if (ms < 3600000)
    text = QCoreApplication::translate("CPuLandEmulator", "%1 minutes").arg(ms / 60000);
  else
    text = QCoreApplication::translate("CPuLandEmulator", "%1 hours").arg(ms / 3600000);
  // fresh forces ";G" whatever the age.
  if (fresh || ms <= 32000) return text + QStringLiteral(";G");
  if (ms <= 120000) return text + QStringLiteral(";Y");
  return text + QStringLiteral(";R;Y");
}
