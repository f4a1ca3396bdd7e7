/*
 * Runs tables of input and expected output through the text redaction functions. The cases cover
 * what must be replaced as well as look-alikes that must come through unchanged, such as an @ in a
 * path, a mail address or escaped text with no secret key.
 */
#include "core/runtime/Redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Tessaron::QELDesktopSDK {
namespace {

TEST(RedactTest, AddressCredentialsAreReplaced) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"http://user:pw@host:80/x", "http://<redacted>@host:80/x"},
      {"see https://token@example.com and http://a:b@c/d", "see https://<redacted>@example.com and http://<redacted>@c/d"},
      {"http://host/path@not-credentials", "http://host/path@not-credentials"},
      {"mail me@example.com", "mail me@example.com"},
      {R"({"url":"http://u:p@127.0.0.1:1"})", R"({"url":"http://<redacted>@127.0.0.1:1"})"},
      {"http://<redacted>@host", "http://<redacted>@host"},
      {"://@", "://<redacted>@"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactUrlCredentials(c.text), c.expected) << c.text;
    // RedactText finishes with the address pass, and no earlier pass applies to these inputs, so
    // both functions must agree.
    EXPECT_EQ(RedactText(c.text), c.expected) << c.text;
  }
}

TEST(RedactText, SecretsInFreeTextAndInJsonCarriedAsText) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The bearer case has no quoted key, so only the scheme search can catch it. In the bare value
  // case, 1234 gets escaped quotes, which keeps the surrounding JSON string intact.
  const std::vector<Case> cases = {
      {"plain pair", R"(got {"access_token":"abc","user":"u"})", R"(got {"access_token":"<redacted>","user":"u"})"},
      {"bearer", "Authorization: Bearer abc.def", "Authorization: Bearer <redacted>"},
      {"pair inside a JSON string", R"({"logMessage":"got {\"access_token\":\"abc\",\"user\":\"u\"}"})",
       R"({"logMessage":"got {\"access_token\":\"<redacted>\",\"user\":\"u\"}"})"},
      {"bare value inside a JSON string", R"({"m":"{\"password\": 1234, \"n\":1}"})",
       R"({"m":"{\"password\": \"<redacted>\", \"n\":1}"})"},
      {"value cut off", R"({"m":"{\"id_token\":\"abc)", R"({"m":"{\"id_token\":\"<redacted>\")"},
      {"ordinary escaped text stays", R"({"m":"say \"hi\": there"})", R"({"m":"say \"hi\": there"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactText(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
