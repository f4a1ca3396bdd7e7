#include "core/runtime/Redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Tessaron::QELDesktopSDK;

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
    EXPECT_EQ(RedactText(c.text), c.expected) << c.text;
  }
}
