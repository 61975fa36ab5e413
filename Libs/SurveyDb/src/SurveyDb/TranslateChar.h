#pragma once
// Conversions of operator message texts read from the survey database:
// CTranslateChar replaces the "!!" escapes of language-3 texts by bytes of
// "translate.bin"; DecodeEscapes turns Latin-1 letters and "\u" escapes of
// other languages into UTF-8.

#include <string>

class CTranslateChar {
 public:
  // Reads up to 100 bytes of the table from path; a missing or short file
  // leaves the translator disabled (texts pass unchanged).
  explicit CTranslateChar(const char* path);
  virtual ~CTranslateChar() = default;

  CTranslateChar(const CTranslateChar&) = delete;
  CTranslateChar& operator=(const CTranslateChar&) = delete;

  // The translated text, held in the translator until the next call, or text
  // itself when there is nothing to do (disabled, or longer than 1999 characters).
  const char* Translate(const char* text);

  bool IsEnabled() const { return m_enabled; }

 private:
  unsigned char m_table[100];
  char m_work[2000];
  char m_work2[2000];
  bool m_enabled;
  bool m_changed;
};

// Each byte above 127 that has an entry in the Latin-1 escape map becomes its
// "\u00XX" escape; every other byte is copied.
std::string EncodeLatin1(const std::string& text);

// EncodeLatin1, then "\u" escapes below U+0800 to UTF-8; other bytes above 127
// are dropped. A backslash before a byte above 127 is dropped and the byte
// taken as above, so the result is always UTF-8.
std::string DecodeEscapes(const std::string& text);

// Fills the process-wide Latin-1 escape map (27 letters); runs once per process,
// whichever thread calls first.
void BuildLatin1Map();
