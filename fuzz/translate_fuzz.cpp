// The text conversions of operator message texts read from the survey
// database:
// - CTranslateChar::Translate of a language-3 text with a table read from
//   "translate.bin" (the input's first 100 bytes, or the fixture's table of
//   Latin-1 letters when the first byte is even): no "!!" escape of the table
//   is left, the text never grows, and a text without "!!" comes out as it is;
// - DecodeEscapes of a text of another language: the Latin-1 letters and the
//   "\u" escapes below U+0800 come out as UTF-8, nothing else above 127.
#include "FuzzSupport.h"

#include "SurveyDb/TranslateChar.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char* const kEscapes[14] = {"!!AE", "!!ae", "!!OE", "!!oe", "!!AA", "!!aa", "!!o-",
                                  "!!u-", "!!n-", "!!e-", "!!i-", "!!a-", "!!u_", "!!o_"};

// Every byte above 127 is part of a two-byte UTF-8 sequence (110xxxxx 10xxxxxx).
bool utf8UpTo0x7FF(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) continue;
    if ((c & 0xE0) != 0xC0 || c < 0xC2 || i + 1 >= s.size() || (static_cast<unsigned char>(s[i + 1]) & 0xC0) != 0x80)
      return false;
    ++i;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::setUp();
  static const std::string latin1Table = [] {
    const unsigned char letters[14] = {0xC6, 0xE6, 0xD8, 0xF8, 0xC5, 0xE5, 0xF6,
                                       0xFC, 0xF1, 0xE9, 0xED, 0xE1, 0xFA, 0xF3};
    std::string t(100, '\0');
    std::memcpy(t.data(), letters, sizeof letters);
    return fuzz::writeFile(fuzz::dataFolder() + "latin1.bin", t);
  }();
  static const std::unique_ptr<CTranslateChar> latin1 = std::make_unique<CTranslateChar>(latin1Table.c_str());
  static const std::string tablePath = fuzz::dataFolder() + "translate.bin";
  BuildLatin1Map();

  std::unique_ptr<CTranslateChar> own;
  CTranslateChar* translator = latin1.get();
  const uint8_t* text = data;
  size_t length = size;
  if (size > 0 && (data[0] & 1) != 0) {
    const size_t table = std::min<size_t>(size, 100);
    fuzz::writeFile(tablePath, data, table);
    own = std::make_unique<CTranslateChar>(tablePath.c_str());
    fuzz::check(own->IsEnabled() == (table == 100));
    translator = own.get();
    text += table;
    length -= table;
  }
  const std::string in(reinterpret_cast<const char*>(text), length);
  const std::string cText(in.c_str());  // as the database hands it over

  const char* out = translator->Translate(cText.c_str());
  fuzz::check(out != nullptr);
  if (!translator->IsEnabled() || cText.size() > 1999) {
    fuzz::check(out == cText.c_str());
  } else {
    const std::string result(out);
    fuzz::check(result.size() <= cText.size());
    if (cText.find("!!") == std::string::npos) fuzz::check(result == cText);
    // A table byte of 0 ends the text early; what is left holds no escape.
    for (const char* e : kEscapes) fuzz::check(result.find(e) == std::string::npos);
  }

  const std::string decoded = DecodeEscapes(in);
  fuzz::check(utf8UpTo0x7FF(decoded));
  return 0;
}
