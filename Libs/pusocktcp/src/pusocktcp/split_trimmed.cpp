/*
 * Pure string helpers with no shared state: split cuts text at the delimiter, trim strips white
 * space from both ends, and split_trimmed runs split and then trims each piece.
 */
#include "pusocktcp/split_trimmed.h"

namespace wexa::pusocktcp {

std::string trim(const std::string& text) {
  static const char* const kBlanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  // Text that is empty or all blanks gives an empty string.
  if (first == std::string::npos) return std::string();
  const auto last = text.find_last_not_of(kBlanks);
  // For "  ab " first is 2 and last is 3, so two characters, "ab", are kept.
  return text.substr(first, last - first + 1);
}

std::vector<std::string> split(const std::string& text, char delimiter) {
  std::vector<std::string> pieces;
  std::string::size_type start = 0;
  // Stopping once start reaches the end is why "a," gives only "a", with no empty last piece.
  while (start < text.size()) {
    const auto pos = text.find(delimiter, start);
    if (pos == std::string::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  return pieces;
}

std::vector<std::string> split_trimmed(const std::string& text, char delimiter) {
  std::vector<std::string> pieces = split(text, delimiter);
  for (auto& piece : pieces) piece = trim(piece);
  return pieces;
}

}  // namespace wexa::pusocktcp
