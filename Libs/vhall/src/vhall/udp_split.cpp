/*
 * Forwards vhall::split unchanged to the pusocktcp split and returns its pieces.
 */
#include "vhall/udp_split.h"

#include <pusocktcp/split_trimmed.h>

namespace vhall {

std::vector<std::string> split(const std::string& text, char delimiter) {
  return wexa::pusocktcp::split(text, delimiter);
}

}  // namespace vhall
