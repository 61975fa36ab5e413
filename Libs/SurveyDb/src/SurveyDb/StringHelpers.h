#pragma once
// Small helpers shared by the whole system: printf-style formatting into a
// string of any length, path separator clean-up, upper-casing, and the paths
// of the shared settings folder.

#include <QString>

#include <cstdarg>
#include <cstddef>
#include <string>

namespace std {

// A standard string that can format itself printf-style.
class stringEx : public string {
 public:
  stringEx() = default;
  stringEx(const string& s) : string(s) {}
  virtual ~stringEx() = default;

  // Replaces the whole content by the formatted text (see vformat).
  void format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

}  // namespace std

// Formats with an already started argument list. Texts under 160 characters
// never touch the heap; longer ones are cut to 1310719 characters. A format the
// run-time library rejects gives "".
std::string vformat(const char* fmt, va_list args);

// Every run of separators becomes one separator: '/' with toSlash, '\' without.
std::string NormalizeSeparators(const std::string& path, bool toSlash);

// Runs of '/' become one '/', runs of '\' one '\'; kinds are kept.
std::string CollapseSeparators(const std::string& path);

// Bytes from outside (a telegram, a datagram, a reply) made fit for one log
// line: nothing in them can end the line or start a forged one, nor drive a
// terminal. Control bytes and DEL become escapes ("\n", "\r", "\t", else
// "\xNN"), and so does every byte that is not part of well-formed UTF-8 or
// that encodes a C1 control or a line or paragraph separator (U+0080..U+009F,
// U+2028, U+2029); other text, UTF-8 included, is kept as it is. At most
// maxBytes of the input are taken.
std::string LogSafeText(const char* bytes, std::size_t length, std::size_t maxBytes = std::string::npos);
inline std::string LogSafeText(const std::string& text, std::size_t maxBytes = std::string::npos) {
  return LogSafeText(text.data(), text.size(), maxBytes);
}

// a-z to A-Z in place, byte by byte (C locale); every other byte unchanged.
void ToUpper(std::string& text);

// The shared settings folder: "$ProgramData/Varnholt/vqel/" (ends with '/').
QString GetProgramDataPath();

// "gui.ini" in the settings folder.
QString GetGuiIniPath();
