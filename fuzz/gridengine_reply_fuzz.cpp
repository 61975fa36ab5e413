// The grid engine's HTTP replies as the process reads them: a reply (status,
// Content-Type, body) as the gateway client hands a received one over, read
// by the reply handling of the data distributor's depth-data upload
// (CDataDistributor::handleDepthDataReply, whose alerts go out by UDP), of
// the gateway client's logged requests (handleLoggedReply) or of its sign-off
// (handleSignoffReply). The oracle of how a body reads is cpprestsdk's own
// reader over the same reply. Checked:
// - gateway::readJson and readText give the kind and text the library's
//   readers give;
// - no handling throws;
// - a logged request runs its 200 action exactly for a 200 answer and marks
//   the request answered;
// - a depth-data reply raises exactly one alert when the body reads as JSON
//   that is not null, or cannot be read, and none otherwise; the alert is one
//   line "$VTQEL,470,<key>,<ms>,3,QEL Message,<text>" LF CR with the md5 key of
//   its text, a text without CR, LF, NUL, '$' or '*', of the upload's origin
//   and mission, and at most 800 characters of the gateway's text;
// - a logged request's other answers log one response line when their body
//   reads as JSON that is not null, one exception line when it cannot be
//   read, nothing else; the sign-off logs its response line when the body
//   reads as text, else its exception line.
//
// Input: byte 0 the handling (0: depth data, 1: logged request, 2: sign-off),
// bytes 1-2 the status (little-endian), byte 3 the Content-Type (one of the
// list below, none, or the next byte's count of the bytes that follow), then
// the body.
#include "FuzzSupport.h"

#include "PAVRv2/GridEngineClient.h"
#include "vuzoZER_RT/distributor/DataDistributor.h"
#include "vuzoZER_RT/distributor/GatewayHttp.h"
#include "vuzoZER_RT/distributor/GatewayReply.h"
#include "netpeers/netpeers.h"

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

#include <QCryptographicHash>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

const char* const kContentTypes[] = {"application/json",
                                     "application/json; charset=utf-8",
                                     "application/json; charset=UTF-16",
                                     "application/json; charset=utf-16le",
                                     "application/json; charset=utf-16be",
                                     "text/plain",
                                     "text/plain; charset=utf-16",
                                     "text/json",
                                     "application/x-json",
                                     "application/octet-stream",
                                     "application/json; charset=latin1",
                                     "application/json; charset=us-ascii"};
constexpr size_t kNamedTypes = sizeof kContentTypes / sizeof kContentTypes[0];

// The reply as cpprestsdk's client hands a received one over: headers set,
// the body written into the message's stream, then the message completed.
web::http::http_response received(uint16_t status, const std::string* contentType, const std::string& body) {
  web::http::http_response r(status);
  if (contentType != nullptr) r.headers().add(web::http::header_names::content_type, *contentType);
  auto impl = r._get_impl();
  impl->_prepare_to_receive_data();
  auto buffer = impl->outstream().streambuf();
  if (!body.empty()) buffer.putn_nocopy(reinterpret_cast<const uint8_t*>(body.data()), body.size()).wait();
  buffer.close(std::ios_base::out).wait();
  impl->_complete(body.size());
  return r;
}

std::mutex gLogMutex;
QStringList gLog;
void keepLog(QtMsgType, const QMessageLogContext&, const QString& text) {
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog << text;
}
QStringList takeLog() {
  std::lock_guard<std::mutex> lock(gLogMutex);
  QStringList out;
  out.swap(gLog);
  return out;
}

void checkAlert(const std::string& sentence) {
  if (std::getenv("FUZZ_SHOW_LOGS") != nullptr) std::fprintf(stderr, "gridengine_reply_fuzz: alert %s\n", sentence.c_str());
  const std::string head = "$VTQEL,470,";
  fuzz::check(sentence.compare(0, head.size(), head) == 0);
  fuzz::check(sentence.size() >= head.size() + 2 && sentence.compare(sentence.size() - 2, 2, "\n\r") == 0);
  const std::string body = sentence.substr(head.size(), sentence.size() - head.size() - 2);
  // key, ms, level, title, then the text (which may hold commas).
  const std::string::size_type c1 = body.find(','), c2 = body.find(',', c1 + 1), c3 = body.find(',', c2 + 1),
                               c4 = body.find(',', c3 + 1);
  fuzz::check(c4 != std::string::npos);
  const std::string key = body.substr(0, c1), ms = body.substr(c1 + 1, c2 - c1 - 1);
  fuzz::check(body.substr(c2 + 1, c3 - c2 - 1) == "3" && body.substr(c3 + 1, c4 - c3 - 1) == "QEL Message");
  fuzz::check(!ms.empty() && ms.find_first_not_of("0123456789") == std::string::npos);
  const std::string text = body.substr(c4 + 1);
  fuzz::check(text.find_first_of(std::string("\r\n\0$*", 5)) == std::string::npos);
  const std::string origin = "PAVR(Mission A) ";
  fuzz::check(text.compare(0, origin.size(), origin) == 0);
  const std::string response = "error response from Gateway: gridbuilder/depthdata(";
  const std::string exception = "encountered an exception sending data to Gateway: ";
  const std::string rest = text.substr(origin.size());
  if (rest.compare(0, response.size(), response) == 0) {
    fuzz::check(rest.back() == ')' && rest.size() - response.size() - 1 <= 800);
  } else {
    fuzz::check(rest.compare(0, exception.size(), exception) == 0 && rest.size() - exception.size() <= 800);
  }
  // The key: the md5 of the text's UTF-8 (the sentence carries it in
  // Latin-1, the same bytes when it is ASCII without a '?', which stands for
  // any character beyond Latin-1).
  fuzz::check(key.size() == 32 && key.find_first_not_of("0123456789abcdef") == std::string::npos);
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && text.find('?') == std::string::npos)
    fuzz::check(QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5).toHex().toStdString() ==
                key);
}

// The reply as the gateway client hands it over.
gateway::Outcome outcome(uint16_t status, const std::string* contentType, const std::string& body) {
  gateway::Outcome o;
  o.replied = true;
  o.status = status;
  o.hasContentType = contentType != nullptr;
  if (contentType != nullptr) o.contentType = *contentType;
  o.body = body;
  return o;
}

// How the reply's body reads, as JSON or as text, by the library's readers:
// the kind, and the JSON serialised, the text or the failure's text.
enum class Read { Null, Value, Fails };
struct Reading {
  Read kind = Read::Null;
  std::string text;
};
Reading asJson(uint16_t status, const std::string* contentType, const std::string& body) {
  try {
    const web::json::value v = received(status, contentType, body).extract_json().get();
    return v.is_null() ? Reading{} : Reading{Read::Value, v.serialize()};
  } catch (const std::exception& e) {
    return {Read::Fails, e.what()};
  } catch (...) {
    return {Read::Fails, "unknown"};
  }
}
Reading asText(uint16_t status, const std::string* contentType, const std::string& body) {
  try {
    return {Read::Value, received(status, contentType, body).extract_string().get()};
  } catch (const std::exception& e) {
    return {Read::Fails, e.what()};
  } catch (...) {
    return {Read::Fails, "unknown"};
  }
}

// The gateway client's own reader reads as the library's does.
void checkSameReading(const gateway::BodyRead& read, const Reading& library) {
  const Read kind = read.kind == gateway::BodyRead::Null ? Read::Null
                    : read.kind == gateway::BodyRead::Value ? Read::Value
                                                            : Read::Fails;
  fuzz::check(kind == library.kind && read.text == library.text);
}

// The lines logged that start with the text.
int linesStarting(const QStringList& log, const std::string& start) {
  int n = 0;
  for (const QString& line : log) n += line.startsWith(QString::fromStdString(start)) ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp(fuzz::kPrivateNetwork);
  static auto* alerts = new netpeers::udp_listener(4817);
  static const bool logged = [] {
    qInstallMessageHandler(keepLog);
    return true;
  }();
  (void)logged;
  if (size < 4) return 0;
  const int handling = data[0] % 3;
  const uint16_t status = static_cast<uint16_t>(data[1] | (data[2] << 8));
  size_t pos = 4;
  std::string type;
  const std::string* contentType = nullptr;
  if (data[3] < kNamedTypes) {
    type = kContentTypes[data[3]];
    contentType = &type;
  } else if (data[3] == kNamedTypes && pos < size) {
    const size_t count = data[pos++];
    const size_t n = std::min(count, size - pos);
    type.assign(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    contentType = &type;
  }
  const std::string body(reinterpret_cast<const char*>(data + pos), size - pos);
  alerts->drain();
  takeLog();

  switch (handling) {
    case 0: {
      const Reading reading = asJson(status, contentType, body);
      checkSameReading(gateway::readJson(contentType, body), reading);
      const Read json = reading.kind;
      CDataDistributor::handleDepthDataReply(outcome(status, contentType, body), "PAVR", "Mission A");
      const std::vector<std::string> sent = alerts->drain();
      fuzz::check(sent.size() == (json == Read::Null ? 0u : 1u));
      for (const std::string& s : sent) checkAlert(s);
      break;
    }
    case 1: {
      const Read json = status == 200 ? Read::Null : asJson(status, contentType, body).kind;
      int oks = 0;
      bool answered = false;
      const std::string prefix = "gateway_set_log_status()";
      CGridEngineClient::handleLoggedReply(prefix, outcome(status, contentType, body), [&oks] { ++oks; }, &answered);
      fuzz::check(answered && oks == (status == 200 ? 1 : 0));
      const QStringList log = takeLog();
      fuzz::check(linesStarting(log, prefix + ": response: ") == (json == Read::Value ? 1 : 0));
      fuzz::check(linesStarting(log, prefix + ": ERROR::exception: ") == (json == Read::Fails ? 1 : 0));
      break;
    }
    default: {
      const Reading reading = asText(status, contentType, body);
      checkSameReading(gateway::readText(contentType, body), reading);
      const Read text = reading.kind;
      CGridEngineClient::handleSignoffReply(outcome(status, contentType, body));
      const QStringList log = takeLog();
      fuzz::check(linesStarting(log, "gateway_signoff(): response: ") == (text == Read::Value ? 1 : 0));
      fuzz::check(linesStarting(log, "gateway_signoff(): ERROR::exception: ") == (text == Read::Fails ? 1 : 0));
      break;
    }
  }
  return 0;
}
