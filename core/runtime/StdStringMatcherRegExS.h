#pragma once

#include <regex>
#include <string>

namespace Tessaron::QELDesktopSDK {

// An ECMAScript regular expression over UTF-8 text, searched anywhere in
// the text. An invalid expression throws std::regex_error to the caller.
class StdStringMatcherRegExS {
 public:
  explicit StdStringMatcherRegExS(const char* pattern);
  virtual ~StdStringMatcherRegExS();

  void Init(const char* pattern, bool caseSensitive);
  // 0 when the expression is found in the text, 1 otherwise.
  virtual int Match(const std::string& text);

 private:
  std::regex regex_;
};

}  // namespace Tessaron::QELDesktopSDK
