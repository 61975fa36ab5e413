#pragma once

#include <string>
#include <vector>

namespace vhall {

// Splits at every delimiter; an empty piece between two delimiters stays in
// the list, a delimiter at the very end yields no empty last piece, nothing is
// trimmed. An empty text gives no piece.
std::vector<std::string> split(const std::string& text, char delimiter);

}  // namespace vhall
