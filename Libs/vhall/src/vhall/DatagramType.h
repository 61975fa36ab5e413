// Type field of a datagram held in a byte array.
#pragma once

#include <QByteArray>
#include <QString>

// The 4 characters at bytes 4 to 7 as text; an empty text when the array has
// no data or is shorter than 8 bytes.
QString DatagramType(const QByteArray& bytes);
