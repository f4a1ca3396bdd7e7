/*
 * Compiles a pattern, ignoring case unless Init is told otherwise, and searches texts for it.
 */
#include "core/runtime/StdStringMatcherRegExS.h"

namespace Tessaron::QELDesktopSDK {

StdStringMatcherRegExS::StdStringMatcherRegExS(const char* pattern) { Init(pattern, false); }

StdStringMatcherRegExS::~StdStringMatcherRegExS() = default;

void StdStringMatcherRegExS::Init(const char* pattern, bool caseSensitive) {
  auto flags = std::regex::ECMAScript;
  if (!caseSensitive) flags |= std::regex::icase;
  // std::regex must not be given a null pointer, so null is replaced first.
  regex_.assign(pattern ? pattern : "", flags);
}

int StdStringMatcherRegExS::Match(const std::string& text) { return std::regex_search(text, regex_) ? 0 : 1; }

}  // namespace Tessaron::QELDesktopSDK
