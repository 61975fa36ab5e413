#pragma once
// Datagrams and texts the land emulators make, and their settings.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>

class QIODevice;

namespace landemu {

// Where local clients find the emulated processing unit's records: UDP to 127.0.0.1:1999.
constexpr quint16 kLocalBroadcastPort = 1999;
// The command port when the broadcast record gives none; telnet is the command port + 1300.
constexpr int kDefaultCommandPort = 2012;
constexpr int kTelnetPortOffset = 1300;

// Settings (environment, read when an emulator is made):
//   PAVR_LANDEMU_ADDRESS  address the emulators' servers and UDP inputs listen on (default 127.0.0.1)
//   PAVR_LANDEMU_SENDERS  comma-separated addresses besides loopback whose UDP telegrams are
//                         relayed to the vessel (default none)
QHostAddress listenAddressSetting();
QList<QHostAddress> allowedSendersSetting();
// Loopback (IPv4, IPv6 or IPv4-mapped) or one of the configured addresses.
bool isAllowedSender(const QHostAddress& sender, const QList<QHostAddress>& configured);

// A command client's stream: datagrams of a little-endian 32-bit length (the
// whole datagram's, these 4 bytes included) and the rest. A length outside
// these limits cannot be framed (the length and the type at least, at most
// what a datagram of the stream may hold).
constexpr quint32 kMinWireLength = 8;
constexpr quint32 kMaxWireLength = 0x4FFFF;

enum class StreamRead {
  Done,       // every byte the device held was read; buffer holds the start of the next datagram, if any
  Waiting,    // as Done, and a datagram whose length is known waits for more bytes
  Stopped,    // take returned false
  BadLength,  // a length outside the limits (in badLength); the rest was not read
};
// Reads the whole datagrams the device holds now, one after the other.
// buffer carries the part of the next datagram read so far from one call to
// the next; each whole datagram goes to take, whose false stops the reading.
StreamRead readDatagrams(QIODevice& device, QByteArray& buffer, const std::function<bool(const QByteArray&)>& take,
                         quint32& badLength);

}  // namespace landemu

// A vhall text datagram (little-endian): size n + 31, the type's first 4
// bytes ("#PXX" when shorter), 0, system id, sounder id, the time in seconds
// and nanoseconds (whole milliseconds), 6 zero bytes, the text in UTF-8 (n
// bytes), a zero byte and the size again.
QByteArray makeTextDatagram(quint16 sounderId, quint8 systemId, const QString& type, const QString& text);

// The 40-byte acknowledgement "#IAR" of a datagram of the given 4 type bytes.
QByteArray makeAckDatagram(quint16 sounderId, quint8 systemId, const QByteArray& ackedType);

// An age as text with its colour code: "Now", "%1 seconds", "%1 minutes" or
// "%1 hours", then ";G" (fresh or at most 32 s), ";Y" (at most 2 min) or ";R;Y".
QString ageText(qint64 ms, bool fresh);
