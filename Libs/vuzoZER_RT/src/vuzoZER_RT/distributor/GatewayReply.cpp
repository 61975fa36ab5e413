#include "vuzoZER_RT/distributor/GatewayReply.h"

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <stdexcept>
#include <utility>

namespace gateway {

// ---------------------------------------------------------------------------
// Reply bodies as JSON or text

namespace {

// The rules are those of cpprestsdk's extract_json and extract_string, by
// which the gateway's replies were always read, without its message streams
// (whose tasks would start the library's task pool on the gateway thread).

bool sameLetters(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool oneOf(const std::string& value, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (sameLetters(value, name)) return true;
  return false;
}

void trimBlanks(std::string& text) {
  std::size_t b = 0;
  while (b < text.size() && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  text.erase(0, b);
  std::size_t e = text.size();
  while (e > 0 && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  text.erase(e);
}

bool jsonType(const std::string& type) {
  return oneOf(type, {"application/json", "application/x-json", "text/json", "text/x-json", "text/javascript",
                      "text/x-javascript", "application/javascript", "application/x-javascript"});
}

bool textualType(const std::string& type) {
  if (type.size() >= 4 && sameLetters(type.substr(0, 4), "text")) return true;
  return oneOf(type, {"message/http", "application/json", "application/xml", "application/atom+xml", "application/http",
                      "application/x-www-form-urlencoded"});
}

// The media type and the charset of a Content-Type value: the charset
// parameter when it is the first parameter, else UTF-8 for JSON and
// ISO-8859-1 for the rest.
void splitContentType(const std::string& value, std::string& type, std::string& charset) {
  const std::size_t semicolon = value.find(';');
  type = value.substr(0, semicolon);
  trimBlanks(type);
  charset = jsonType(type) ? "utf-8" : "iso-8859-1";
  if (semicolon == std::string::npos) return;
  std::string parameter = value.substr(semicolon + 1);
  trimBlanks(parameter);
  const std::size_t equals = parameter.find('=');
  if (equals == std::string::npos) return;
  std::string key = parameter.substr(0, equals);
  trimBlanks(key);
  if (!sameLetters(key, "charset")) return;
  charset = parameter.substr(equals + 1);
  while (!charset.empty() && charset.back() == ';') charset.pop_back();
  trimBlanks(charset);
  if (!charset.empty() && charset.front() == '"' && charset.back() == '"') {
    charset = charset.size() >= 2 ? charset.substr(1, charset.size() - 2) : std::string();
    trimBlanks(charset);
  }
}

// The body's bytes as 16-bit units in the order they came; an odd last byte is left out.
utf16string unitsOf(const std::string& body) {
  utf16string units(body.size() / 2, 0);
  if (!units.empty()) std::memcpy(&units[0], body.data(), units.size() * 2);
  return units;
}

utf16string swapped(utf16string units) {
  for (auto& u : units) u = static_cast<utf16char>((u << 8) | (u >> 8));
  return units;
}

// UTF-16 as UTF-8: a leading byte order mark says the order and is dropped;
// without one, the order is big-endian.
std::string fromUtf16(const std::string& body) {
  utf16string units = unitsOf(body);
  const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
  if (units.empty()) return std::string();
  if (bytes[0] == 0xFF && bytes[1] == 0xFE) return utility::conversions::utf16_to_utf8(units.substr(1));
  if (bytes[0] == 0xFE && bytes[1] == 0xFF) return utility::conversions::utf16_to_utf8(swapped(units.substr(1)));
  return utility::conversions::utf16_to_utf8(swapped(std::move(units)));
}

// The body as UTF-8 text by the reply's charset; throws for a charset that
// cannot be read. Empty when the Content-Type does not say (read as null).
enum class Want { Json, Text };
std::optional<std::string> bodyText(const std::string& contentType, const std::string& body, Want want) {
  std::string type, charset;
  splitContentType(contentType, type, charset);
  if (type.empty() || body.empty()) return std::nullopt;
  if (!(want == Want::Json ? jsonType(type) : textualType(type)))
    throw std::runtime_error("Incorrect Content-Type: must be textual to extract_string, JSON to extract_json.");
  if (charset.empty()) return std::nullopt;
  if (sameLetters(charset, "iso-8859-1")) return utility::conversions::latin1_to_utf8(body);
  if (oneOf(charset, {"utf-8", "us-ascii", "ascii"})) return body;
  if (sameLetters(charset, "utf-16")) return fromUtf16(body);
  if (sameLetters(charset, "utf-16le")) return utility::conversions::utf16_to_utf8(unitsOf(body));
  if (sameLetters(charset, "utf-16be")) return utility::conversions::utf16_to_utf8(swapped(unitsOf(body)));
  throw std::runtime_error("Charset must be iso-8859-1, utf-8, utf-16, utf-16le, or utf-16be to be extracted.");
}

// Runs a reader into `out`; what it throws makes the read fail with the
// exception's text.
template <class Read>
BodyRead readWith(BodyRead out, const Read& read) {
  try {
    read(out);
  } catch (const std::exception& e) {
    out.kind = BodyRead::Fails;
    out.text = e.what();
  } catch (...) {
    out.kind = BodyRead::Fails;
    out.text = "unknown";
  }
  return out;
}

}  // namespace

BodyRead readJson(const std::string* contentType, const std::string& body) {
  if (contentType == nullptr || body.empty()) return BodyRead{};
  return readWith(BodyRead{}, [&](BodyRead& out) {
    const std::optional<std::string> text = bodyText(*contentType, body, Want::Json);
    if (!text) return;
    const web::json::value v = web::json::value::parse(*text);
    if (!v.is_null()) {
      out.kind = BodyRead::Value;
      out.text = v.serialize();
    }
  });
}

BodyRead readText(const std::string* contentType, const std::string& body) {
  BodyRead out;
  out.kind = BodyRead::Value;
  if (contentType == nullptr || body.empty()) return out;
  return readWith(out,
                  [&](BodyRead& into) { into.text = bodyText(*contentType, body, Want::Text).value_or(std::string()); });
}

// ---------------------------------------------------------------------------
// The idle time of a Keep-Alive header

std::optional<std::chrono::steady_clock::duration> keepAliveTimeout(boost::beast::string_view value) {
  // Parameters "name=value" apart by commas (or semicolons); the first
  // named "timeout" says.
  const std::string text(value);
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find_first_of(",;", at);
    if (end == std::string::npos) end = text.size();
    const std::string parameter = text.substr(at, end - at);
    at = end + 1;
    const std::size_t equals = parameter.find('=');
    if (equals == std::string::npos) continue;
    std::string name = parameter.substr(0, equals);
    trimBlanks(name);
    if (!sameLetters(name, "timeout")) continue;
    std::size_t i = equals + 1;
    while (i < parameter.size() && (parameter[i] == ' ' || parameter[i] == '\t')) ++i;
    long long seconds = 0;
    std::size_t digits = 0;
    for (; i < parameter.size() && std::isdigit(static_cast<unsigned char>(parameter[i])) && digits < 7; ++i, ++digits)
      seconds = seconds * 10 + (parameter[i] - '0');
    if (digits == 0) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The reply budget

namespace {

// The bytes of reply bodies being read, by every client of the process.
std::atomic<std::size_t> gReplyBytes{0};

}  // namespace

bool takeReplyBytes(std::size_t least, std::size_t most, std::size_t& taken) {
  std::size_t held = gReplyBytes.load();
  do {
    const std::size_t left = held < kReplyBudget ? kReplyBudget - held : 0;
    if (left < least) return false;
    taken = std::min(most, left);
  } while (!gReplyBytes.compare_exchange_weak(held, held + taken));
  return true;
}

void giveBackReplyBytes(std::size_t bytes) { gReplyBytes -= bytes; }

}  // namespace gateway
