#pragma once

#include <cstdint>

// The proxy library's C interface as the kit defines it, plus the test-only
// controls of this double.
extern "C" {

struct VornProxyRequest {
  const char* url;
  const char* user;
  const char* password;
  std::uint8_t flag;
  std::uint8_t unused[7];
};

struct VornProxyResult {
  const char* user;
  const char* password;
  const char* server;
  const char* port;
  std::uint32_t authScheme;
  std::uint32_t unused;
};

int vornGetProxyInfo(const VornProxyRequest* request, VornProxyResult* result);

// Test controls. Every answer is `code`; with code 0 the texts are filled
// (a null text stays null, as a faulty library might leave it).
void vornTestSetAnswer(int code, const char* server, const char* port, const char* user, const char* password,
                       std::uint32_t authScheme);
int vornTestCallCount();
// The URL and flag of the last request.
const char* vornTestLastUrl();
int vornTestLastFlag();
void vornTestReset();
}
