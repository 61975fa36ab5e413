/*
 * Turns text written to a standard stream into updateText signals, split at line ends, and sends
 * each Qt message both to standard output and to log4cplus logger "PAVR" at a level chosen from
 * its type.
 */
#include "PAVRv2/Q_DebugStream.h"

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <QStringList>

#include <iostream>

Q_DebugStream::Q_DebugStream(std::ostream& stream) : m_stream(stream), m_oldBuffer(stream.rdbuf()) {
  // The stream now writes through this object; the destructor puts the saved buffer back.
  m_stream.rdbuf(this);
}

Q_DebugStream::~Q_DebugStream() { m_stream.rdbuf(m_oldBuffer); }

int Q_DebugStream::overflow(int ch) {
  // Only single characters reach overflow: a newline gives an empty line, and any other character
  // is dropped. Returning ch, not EOF, keeps the stream out of its failed state.
  if (ch == '\n') Q_EMIT updateText(QString());
  return ch;
}

std::streamsize Q_DebugStream::xsputn(const char* s, std::streamsize n) {
  const QString text = QString::fromUtf8(s, int(n));
  if (!text.contains(QLatin1Char('\n'))) {
    Q_EMIT updateText(text);
  } else {
    // Each piece between newlines is one signal. For example, "a\nb\n" gives "a", "b" and a
    // trailing empty "".
    for (const QString& piece : text.split(QLatin1Char('\n'))) Q_EMIT updateText(piece);
  }
  return n;
}

void Q_DebugStream::myQDebugMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const QByteArray utf8 = message.toUtf8();
  std::cout.write(utf8.constData(), utf8.size());
  std::cout.flush();
  static const log4cplus::Logger logger = log4cplus::Logger::getInstance("PAVR");
  // The log gets the local 8-bit encoding, while standard output gets UTF-8.
  const std::string text = message.toLocal8Bit().toStdString();
  switch (type) {
    case QtWarningMsg:
      LOG4CPLUS_WARN(logger, text);
      break;
    case QtCriticalMsg:
      LOG4CPLUS_ERROR(logger, text);
      break;
    case QtFatalMsg:
      LOG4CPLUS_FATAL(logger, text);
      break;
    default:
      LOG4CPLUS_DEBUG(logger, text);
      break;
  }
}
