#pragma once
// The fidelity suite: tests written against the Win32 API only, built both
// against the stand-in (platform/win32) and, with mingw-w64, against the
// real Windows headers to run under Wine. Where the two disagree, the
// stand-in is wrong. This header is all the two builds share: the wide
// literal macro, a few helpers and a small test harness (no GoogleTest on
// the Windows side).
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shlobj.h>
#include <knownfolders.h>
#define FID_WINDOWS 1
#define FID_WIDE(text) L##text
#define W(text) FID_WIDE(text)
#define FID_DLL ".dll"
#else
#include "platform/win32/win32.h"
#define FID_WINDOWS 0
#define FID_WIDE(text) u##text
#define W(text) FID_WIDE(text)
#define FID_DLL ".so"
#endif

using FidString = std::basic_string<WCHAR>;

namespace fid {

struct Test {
  const char* group;
  const char* name;
  void (*body)();
};
std::vector<Test>& Registry();
struct Registrar {
  Registrar(const char* group, const char* name, void (*body)()) { Registry().push_back({group, name, body}); }
};

// Thrown to leave a test: after a failed requirement, or to skip it.
struct Abort {};
struct Skipped {
  std::string reason;
};

void Fail(const char* file, int line, const std::string& what);
bool UnderWine();

// Printable forms for failure messages.
inline std::string Show(const FidString& s) {
  std::string out = "\"";
  for (WCHAR c : s) out += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
  return out + "\"";
}
inline std::string Show(const WCHAR* s) { return s ? Show(FidString(s)) : std::string("(null)"); }
inline std::string Show(const std::string& s) { return "\"" + s + "\""; }
inline std::string Show(const char* s) { return s ? Show(std::string(s)) : std::string("(null)"); }
template <typename T>
std::string Show(const T& v) {
  std::ostringstream o;
  if constexpr (std::is_pointer_v<T>)
    o << reinterpret_cast<const void*>(v);
  else if constexpr (std::is_enum_v<T>)
    o << static_cast<long long>(v);
  else if constexpr (std::is_integral_v<T> && (sizeof(T) == 1 || std::is_same_v<T, WCHAR>))
    o << static_cast<int>(v);
  else
    o << v;
  return o.str();
}

template <typename A, typename B>
bool CheckEq(const char* file, int line, const char* ea, const char* eb, const A& a, const B& b) {
  bool same;
  if constexpr (std::is_integral_v<A> && std::is_integral_v<B>)
    same = static_cast<unsigned long long>(a) == static_cast<unsigned long long>(b);
  else
    same = a == b;
  if (!same) Fail(file, line, std::string(ea) + " == " + eb + " (" + Show(a) + " vs " + Show(b) + ")");
  return same;
}

// The folder the test program lives in, with a trailing separator.
FidString ProgramFolder();
// A fresh empty folder for one test (with a trailing separator); removed,
// with what it holds, when the object goes away.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const FidString& path() const { return path_; }
  FidString operator/(const FidString& name) const { return path_ + name; }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

 private:
  FidString path_;
};

// Whole-file helpers over CreateFileW/ReadFile/WriteFile.
bool WriteText(const FidString& path, const std::string& text);
std::string ReadText(const FidString& path);

}  // namespace fid

#define FID_CAT2(a, b) a##b
#define FID_CAT(a, b) FID_CAT2(a, b)
#define FID_TEST(group, name)                                                                  \
  static void fid_##group##_##name();                                                          \
  static ::fid::Registrar FID_CAT(fid_reg_, __LINE__)(#group, #name, &fid_##group##_##name); \
  static void fid_##group##_##name()

#define FID_CHECK(cond) ((cond) ? (void)0 : ::fid::Fail(__FILE__, __LINE__, #cond))
#define FID_REQUIRE(cond)                          \
  do {                                             \
    if (!(cond)) {                                 \
      ::fid::Fail(__FILE__, __LINE__, #cond);      \
      throw ::fid::Abort{};                        \
    }                                              \
  } while (0)
// As FID_CHECK, giving the outcome.
#define FID_CHECK_RESULT(cond) ((cond) ? true : (::fid::Fail(__FILE__, __LINE__, #cond), false))
#define FID_EQ(a, b) ::fid::CheckEq(__FILE__, __LINE__, #a, #b, (a), (b))
#define FID_REQUIRE_EQ(a, b) \
  do {                       \
    if (!FID_EQ(a, b)) throw ::fid::Abort{}; \
  } while (0)
// The last error after a failing call.
#define FID_ERROR(code) FID_EQ(GetLastError(), static_cast<DWORD>(code))

// Wine is wrong here: the test says why and is skipped under Wine.
#define FID_SKIP_UNDER_WINE(reason) \
  do {                              \
    if (::fid::UnderWine()) throw ::fid::Skipped{reason}; \
  } while (0)
// The behaviour has no counterpart that Wine can run; the test body is
// compiled for the stand-in only.
#define FID_NATIVE_ONLY(reason)                    \
  do {                                             \
    if (FID_WINDOWS) throw ::fid::Skipped{reason}; \
  } while (0)
