#pragma once
// Redirects a standard stream into the debug console: every text written to
// the stream is emitted as updateText, one signal per line. The static Qt
// message handler writes each Qt message to standard output (the console in
// debug mode) and logs it on logger "PAVR".
//
//   Q_DebugStream* out = new Q_DebugStream(std::cout);
//   QObject::connect(out, &Q_DebugStream::updateText, console, &QPlainTextEdit::appendPlainText,
//                    Qt::QueuedConnection);
//   qInstallMessageHandler(Q_DebugStream::myQDebugMessageHandler);

#include <QObject>
#include <QString>

#include <ostream>
#include <streambuf>

class Q_DebugStream : public QObject, public std::basic_streambuf<char> {
  Q_OBJECT

 public:
  explicit Q_DebugStream(std::ostream& stream);
  ~Q_DebugStream() override;

  static void myQDebugMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

 Q_SIGNALS:
  void updateText(QString text);

 protected:
  int overflow(int ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::ostream& m_stream;
  std::streambuf* m_oldBuffer;
};
