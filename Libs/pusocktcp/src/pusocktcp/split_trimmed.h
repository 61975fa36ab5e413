#pragma once

#include <string>
#include <vector>

namespace wexa::pusocktcp {

// Splits at every delimiter; an empty piece between two delimiters stays in
// the list, a delimiter at the very end yields no empty last piece, nothing is
// trimmed. An empty text gives no piece.
std::vector<std::string> split(const std::string& text, char delimiter);

// split, with white space trimmed from both ends of each piece.
std::vector<std::string> split_trimmed(const std::string& text, char delimiter);

// White space (blank, tab, CR, LF, FF, VT) removed from both ends.
std::string trim(const std::string& text);

}  // namespace wexa::pusocktcp
