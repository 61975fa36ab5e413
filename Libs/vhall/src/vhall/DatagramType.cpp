/*
 * Reads the four-character type field at offset 4 of a datagram.
 */
#include "vhall/DatagramType.h"

QString DatagramType(const QByteArray& bytes)
{
    if (bytes.isNull() || bytes.size() < 8)
        return QString();
    return QString::fromLatin1(bytes.constData() + 4, 4);
}
