// The reading of the gateway's reply bodies (gateway::readJson, readText)
// against the reading they replace: cpprestsdk's own readers over the reply
// as its client hands a received one over. Same kind and same text for every
// Content-Type, charset and body of the table. And the idle time of a
// Keep-Alive header. The readers take a Content-Type and a body: nothing of
// the gateway client.

#include "vuzoZER_RT/distributor/GatewayReply.h"

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

// The reply as cpprestsdk's client hands a received one over: headers set,
// the body written into the message's stream, then the message completed.
web::http::http_response libraryReply(const std::string* type, const std::string& body) {
  web::http::http_response reply(500);
  if (type != nullptr) reply.headers().add(web::http::header_names::content_type, *type);
  auto impl = reply._get_impl();
  impl->_prepare_to_receive_data();
  auto buffer = impl->outstream().streambuf();
  if (!body.empty()) buffer.putn_nocopy(reinterpret_cast<const uint8_t*>(body.data()), body.size()).wait();
  buffer.close(std::ios_base::out).wait();
  impl->_complete(body.size());
  return reply;
}

template <class Read>
gateway::BodyRead libraryRead(gateway::BodyRead out, const Read& read) {
  try {
    read(out);
  } catch (const std::exception& e) {
    out.kind = gateway::BodyRead::Fails;
    out.text = e.what();
  }
  return out;
}

// As the replies were read before: extract_json and extract_string, without
// ignoring the Content-Type.
gateway::BodyRead libraryJson(const std::string* type, const std::string& body) {
  if (type == nullptr || body.empty()) return gateway::BodyRead{};
  return libraryRead(gateway::BodyRead{}, [&](gateway::BodyRead& out) {
    const web::json::value v = libraryReply(type, body)._get_impl()->_extract_json(false);
    if (!v.is_null()) {
      out.kind = gateway::BodyRead::Value;
      out.text = v.serialize();
    }
  });
}

gateway::BodyRead libraryText(const std::string* type, const std::string& body) {
  gateway::BodyRead out;
  out.kind = gateway::BodyRead::Value;
  if (type == nullptr || body.empty()) return out;
  return libraryRead(out,
                     [&](gateway::BodyRead& into) { into.text = libraryReply(type, body)._get_impl()->extract_string(false); });
}

std::string utf16le(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}
std::string utf16be(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

TEST(GatewayReplyReading, SameAsTheLibrarysReaders) {
  const std::vector<const char*> types = {
      nullptr,  // no Content-Type
      "",
      "application/json",
      "Application/JSON",
      "  application/json  ",
      "application/json; charset=utf-8",
      "application/json;charset=UTF-8",
      "application/json; charset=\"utf-8\"",
      "application/json; charset = utf-8 ;",
      "application/json; Charset=utf-8; boundary=x",
      "application/json; boundary=x; charset=utf-16",
      "application/json; charset",
      "application/json; charset=\"\"",
      "application/json; charset=\" utf-16le \"",
      "application/json; charset=utf-16",
      "application/json; charset=UTF-16LE",
      "application/json; charset=utf-16be",
      "application/json; charset=iso-8859-1",
      "application/json; charset=latin1",
      "application/json; charset=us-ascii",
      "application/json; charset=ascii",
      "application/json; charset=windows-1252",
      "application/x-json",
      "application/javascript",
      "application/x-javascript",
      "text/json",
      "text/x-json",
      "text/javascript",
      "text/x-javascript",
      "text/plain",
      "text/plain; charset=utf-8",
      "text/plain; charset=utf-16",
      "text/plain; charset=us-ascii",
      "TEXT/csv",
      "textual/thing",
      "application/xml",
      "application/atom+xml",
      "application/http",
      "message/http",
      "application/x-www-form-urlencoded",
      "multipart/form-data",
      "application/octet-stream",
      ";charset=utf-8",
  };
  const std::vector<std::string> bodies = {
      "",
      "{\"code\":1}",
      "null",
      "  [1, 2.5, \"x\"]  ",
      "\"just a text\"",
      "not json",
      "{\"msg\":\"caf\xc3\xa9\"}",
      "{\"msg\":\"caf\xe9\"}",
      "{\"msg\":\"\\u00e9\\ud83d\\ude00\"}",
      std::string("{\"a\":\"\0\"}", 9),
      "\xff\xfe" + utf16le(u"{\"msg\":\"caf\u00e9\"}"),
      "\xfe\xff" + utf16be(u"{\"msg\":\"caf\u00e9\"}"),
      utf16le(u"{\"code\":2}"),
      utf16be(u"{\"code\":2}"),
      utf16be(u"{\"code\":3}") + "!",           // an odd byte at the end
      utf16le(u"\"\xd800\"") + utf16be(u"\"\xdc00\""),  // surrogates out of place
  };
  for (const char* type : types) {
    for (const std::string& body : bodies) {
      const std::string typeText = type != nullptr ? type : "";
      const std::string* contentType = type != nullptr ? &typeText : nullptr;
      SCOPED_TRACE(std::string("Content-Type ") + (type != nullptr ? "\"" + std::string(type) + "\"" : "none") +
                   ", body of " + std::to_string(body.size()) + " bytes: " + body);
      const gateway::BodyRead json = gateway::readJson(contentType, body);
      const gateway::BodyRead oldJson = libraryJson(contentType, body);
      EXPECT_EQ(json.kind, oldJson.kind) << json.text << " / " << oldJson.text;
      EXPECT_EQ(json.text, oldJson.text);
      const gateway::BodyRead text = gateway::readText(contentType, body);
      const gateway::BodyRead oldText = libraryText(contentType, body);
      EXPECT_EQ(text.kind, oldText.kind) << text.text << " / " << oldText.text;
      EXPECT_EQ(text.text, oldText.text);
    }
  }
}

// The idle time a gateway's Keep-Alive header gives: the parameter named
// "timeout", whatever the order of the parameters, and no other whose name
// merely holds that word.
TEST(GatewayReplyReading, KeepAliveTimeoutIsAParameterOfItsOwn) {
  struct Case {
    const char* value;
    std::optional<int> seconds;
  };
  const std::vector<Case> cases = {
      {"timeout=5, max=100", 5},
      {"max=100, timeout=3", 3},
      {"Timeout = 7", 7},
      {"timeout=0", 0},
      {"timeout=12x", 12},
      {"notimeout=0", std::nullopt},
      {"notimeout=0, timeout=4", 4},
      {"max=3; timeout=5", 5},
      {"x-timeout=2", std::nullopt},
      {"x-timeout=2, max=5", std::nullopt},
      {"timeouts=3", std::nullopt},
      {"max=5", std::nullopt},
      {"timeout", std::nullopt},
      {"timeout=", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto idle = gateway::keepAliveTimeout(c.value);
    ASSERT_EQ(idle.has_value(), c.seconds.has_value());
    if (idle) {
      EXPECT_EQ(*idle, std::chrono::seconds(*c.seconds));
    }
  }
}

}  // namespace
