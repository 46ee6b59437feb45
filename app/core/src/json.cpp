/*
 * Tells whether brackets in raw JSON text nest deeper than a limit, using one counter and no
 * recursion, so callers can refuse such text before they build a tree from it.
 */
#include "korvid/appcore/json.h"

namespace korvid::appcore {

bool jsonTooDeep(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so the quote in \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[': case '{':
        if (++depth > limit) return true;
        break;
      case ']': case '}':
        // A stray closer at depth zero is ignored, which keeps the unsigned counter from wrapping
        // round.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

}  // namespace korvid::appcore
