#include "hostkit/tag_text.h"

#include <cstdio>

namespace hostkit {

std::string TagChars(tav::Tag tag) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto c = static_cast<unsigned char>(tag >> shift);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    }
  }
  return text;
}

// Built in place: "\"" + text + "\"" is what g++ 12 warns of wrongly
// (-Wrestrict).
std::string TagText(tav::Tag tag) {
  std::string text = TagChars(tag);
  text.insert(text.begin(), '"');
  text.push_back('"');
  return text;
}

}  // namespace hostkit
