#pragma once
// Test helpers shared by the edge-link and alert tests: an event-loop spin with
// a time limit, the python3 oracle that decodes a POST body, and a cloud
// connector posting to a capture server.

#include "LumarixConnector/EdgeConnector.h"
#include "LumarixConnector/LumarixConnector.h"
#include "netpeers/http_capture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QTemporaryFile>
#include <QVariant>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ostream>

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace edgetest {

// Processes Qt events of this thread until cond holds; false after the time
// limit. The default limit only ends a wait for something that never comes:
// on a busy machine (and under the thread sanitizer) the hundreds of uploads
// some tests wait for take several seconds.
inline bool spinUntil(const std::function<bool()>& cond, int timeoutMs = 60000) {
  QElapsedTimer timer;
  timer.start();
  while (!cond()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Records every emission of one signal, on whatever thread it is emitted.
class Spy {
 public:
  template <class Obj, class... Args>
  Spy(Obj* sender, void (Obj::*signal)(Args...)) : m_log(std::make_shared<Log>()) {
    auto log = m_log;
    QObject::connect(sender, signal, [log](Args... args) {
      std::lock_guard<std::mutex> lock(log->mutex);
      log->calls.append(QVariantList{QVariant::fromValue(args)...});
    });
  }
  int size() const { return calls().size(); }
  bool isEmpty() const { return size() == 0; }
  QVariantList operator[](int i) const { return calls().value(i); }
  QVariantList last() const { return calls().value(size() - 1); }
  QList<QVariantList> calls() const {
    std::lock_guard<std::mutex> lock(m_log->mutex);
    return m_log->calls;
  }

 private:
  struct Log {
    std::mutex mutex;
    QList<QVariantList> calls;
  };
  std::shared_ptr<Log> m_log;
};

// The envelope and record of a POST body as the python3 json/cbor2 oracle reads them
// (an empty object, and a test failure, when the oracle cannot run or fails).
inline QJsonObject decodeEdgeBody(const std::string& body) {
  QTemporaryFile file;
  if (!file.open()) {
    ADD_FAILURE() << "edge oracle: no temporary file";
    return {};
  }
  file.write(body.data(), static_cast<qint64>(body.size()));
  file.flush();
  const char* python = std::getenv("PAVR_PYTHON3");
  const char* source = std::getenv("PAVR_SOURCE_DIR");
  if (!python || !source) {
    ADD_FAILURE() << "edge oracle: PAVR_PYTHON3 and PAVR_SOURCE_DIR are set by ctest";
    return {};
  }
  const std::string command = std::string(python) + " '" + source + "/Libs/LumarixConnector/tests/edge_oracle.py' '" +
                              file.fileName().toStdString() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "edge oracle: cannot run " << command;
    return {};
  }
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) {
    ADD_FAILURE() << "edge oracle failed on: " << body;
    return {};
  }
  return QJsonDocument::fromJson(QByteArray::fromStdString(out)).object();
}

// A cloud connector with vessel "V1" whose edge connector posts to a capture
// server on this thread's event loop.
class EdgeSide {
 public:
  EdgeSide() {
    edge.setHost(QHostAddress::LocalHost);
    edge.setHostPort(capture.port());
    edge.setUrlPath("edge");
    connector.setEdgeConnector(&edge);
    connector.setVesselId("V1");
    QObject::connect(&edge, &CEdgeConnector::edgeUploadFinished, [this](const QString&) { ++finished; });
  }
  // The decoded posts once n have arrived and their replies ended (a failure unless exactly n).
  std::vector<QJsonObject> posts(std::size_t n) {
    EXPECT_TRUE(spinUntil([&] { return capture.requests().size() >= n && finished >= static_cast<int>(n); }))
        << capture.requests().size() << " of " << n;
    spinUntil([] { return false; }, 50);
    EXPECT_EQ(capture.requests().size(), n);
    std::vector<QJsonObject> out;
    for (const auto& r : capture.requests()) out.push_back(decodeEdgeBody(r.body));
    return out;
  }
  // The payload of a decoded post as UTF-8 text.
  static QString payload(const QJsonObject& post) {
    return QString::fromUtf8(QByteArray::fromHex(post["data_hex"].toString().toLatin1()));
  }

  netpeers::http_capture capture;
  CEdgeConnector edge;
  CLumarixConnector connector;
  int finished = 0;
};

}  // namespace edgetest
