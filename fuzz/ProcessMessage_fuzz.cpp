// Feeds ProcessMessage_QelSDKUI a message name and data taken from the input:
// the bytes before the first NUL are the name, the rest the data (NULL data
// when there is no NUL; a NULL name for empty input). Every reply is checked
// to be UTF-8 JSON with a return code, and freed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "core/host/Exports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    // A NULL name has no reply.
    if (ProcessMessage_QelSDKUI(nullptr, nullptr) != nullptr) std::abort();
    return 0;
  }
  const char* begin = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(begin, 0, size);
  size_t nameLength = nul ? static_cast<size_t>(static_cast<const char*>(nul) - begin) : size;
  std::string name(begin, nameLength);
  std::string body = nul ? std::string(begin + nameLength + 1, size - nameLength - 1) : std::string();
  // "CallbackRegister" carries the host's function addresses as text, which
  // nothing can check: only trusted hosts send it, so the fuzzer only
  // unregisters.
  if (name == "CallbackRegister") body = "{}";
  // The exports take NUL-terminated text: the body ends at its first NUL.
  char* reply = ProcessMessage_QelSDKUI(name.c_str(), nul ? body.c_str() : nullptr);
  if (reply) {
    // A reply must be UTF-8 JSON with a return code.
    nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("_returnCode")) std::abort();
  }
  FreeMessage_QelSDKUI(reply);
  return 0;
}
