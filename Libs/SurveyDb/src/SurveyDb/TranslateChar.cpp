#include "SurveyDb/TranslateChar.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

std::map<unsigned char, std::string>& latin1Map() {
  static std::map<unsigned char, std::string> map;
  return map;
}

std::once_flag gLatin1Once;

const char* const kEscapes[14] = {"!!AE", "!!ae", "!!OE", "!!oe", "!!AA", "!!aa", "!!o-",
                                  "!!u-", "!!n-", "!!e-", "!!i-", "!!a-", "!!u_", "!!o_"};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CTranslateChar::CTranslateChar(const char* path) : m_table{}, m_work{}, m_work2{}, m_enabled(false), m_changed(false) {
  if (!path) return;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return;
  const size_t got = std::fread(m_table, 1, sizeof m_table, file);
  std::fclose(file);
  m_enabled = got == sizeof m_table;
}

const char* CTranslateChar::Translate(const char* text) {
  if (!text || !m_enabled || std::strlen(text) > 1999) return text;
  std::memset(m_work, 0, sizeof m_work);
  std::strcpy(m_work, text);
  do {
    m_changed = false;
    for (int i = 0; i < 14; ++i) {
      char* hit = std::strstr(m_work, kEscapes[i]);
      if (!hit) continue;
      const size_t before = static_cast<size_t>(hit - m_work);
      std::memcpy(m_work2, m_work, before);
      m_work2[before] = static_cast<char>(m_table[i]);
      std::strcpy(m_work2 + before + 1, hit + 4);
      std::strcpy(m_work, m_work2);
      m_changed = true;
    }
  } while (m_changed);
  return m_work;
}

void BuildLatin1Map() {
  std::call_once(gLatin1Once, [] {
    static const unsigned char kLetters[] = {161, 191, 193, 196, 197, 198, 201, 205, 209,
                                             211, 214, 216, 218, 220, 223, 225, 228, 229,
                                             230, 233, 237, 241, 243, 246, 248, 250, 252};
    auto& map = latin1Map();
    for (unsigned char b : kLetters) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u00%02X", b);
      map[b] = escape;
    }
  });
}

std::string EncodeLatin1(const std::string& text) {
  const auto& map = latin1Map();
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b > 127) {
      auto it = map.find(b);
      if (it != map.end()) {
        out += it->second;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

std::string DecodeEscapes(const std::string& text) {
  // One walk over the text that does what EncodeLatin1 followed by the
  // decoding of its escapes does, byte for byte, with one difference: a
  // backslash followed by a byte above 127 drops the backslash, and that
  // byte goes through the Latin-1 map like any other (its letter in UTF-8,
  // or nothing), instead of being emitted raw, which is not UTF-8.
  const auto& map = latin1Map();
  std::string out;
  out.reserve(text.size());
  auto emit = [&out](unsigned code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c > 127) {
      if (map.count(c) != 0) emit(c);  // its escape "\u00XX" decodes to this code
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next == 'u') {
        size_t j = i + 2;
        unsigned code = 0;
        int digits = 0;
        while (digits < 4 && j < text.size() && hexValue(text[j]) >= 0) {
          code = code * 16 + static_cast<unsigned>(hexValue(text[j]));
          ++j;
          ++digits;
        }
        emit(digits == 0 ? 'u' : code);
        i = j;
      } else if (next > 127) {
        ++i;  // the byte is taken on its own at the next step
      } else {
        out.push_back(static_cast<char>(next));
        i += 2;
      }
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}
