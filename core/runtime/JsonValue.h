#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/QELString.h"

namespace Tessaron::QELDesktopSDK {

enum class JsonType : std::uint32_t { Null = 0, Object = 1, String = 2, Number = 3, Boolean = 4, Array = 5 };

// The library's JSON value tree. An empty handle is JSON null; a non-empty
// handle owns one node. Copies are deep. Text goes through nlohmann-json.
class JsonValue {
 public:
  // Parsing refuses nesting deeper than this (the result is a parse failure),
  // so outside input cannot exhaust the stack of the recursive operations.
  static constexpr int kMaxParseDepth = 1000;

  JsonValue() noexcept;
  JsonValue(int v);
  JsonValue(std::int64_t v);
  JsonValue(std::uint64_t v);
  JsonValue(long long v) : JsonValue(static_cast<std::int64_t>(v)) {}
  JsonValue(unsigned long long v) : JsonValue(static_cast<std::uint64_t>(v)) {}
  JsonValue(unsigned int v) : JsonValue(static_cast<std::uint64_t>(v)) {}
  JsonValue(double v);
  JsonValue(bool v);
  JsonValue(const char* text);
  JsonValue(const std::string& text);
  JsonValue(std::string&& text);
  JsonValue(const QELString& text);
  JsonValue(const std::u16string& wide);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  JsonValue& operator=(const char* text);
  // Exact overloads, so `v = 0` stores a number rather than taking 0 as a
  // null text pointer.
  JsonValue& operator=(int v) { return *this = JsonValue(v); }
  JsonValue& operator=(std::int64_t v) { return *this = JsonValue(v); }
  JsonValue& operator=(long long v) { return *this = JsonValue(v); }
  JsonValue& operator=(double v) { return *this = JsonValue(v); }
  JsonValue& operator=(bool v) { return *this = JsonValue(v); }
  void MoveAssignInline(JsonValue& other) noexcept;
  void SetEmptyObject();
  ~JsonValue();

  JsonType Type() const;
  bool IsNull() const { return node_ == nullptr; }
  bool IsObject() const;
  bool IsString() const;
  bool IsArray() const;
  bool IsNumber() const;
  bool IsBool() const;
  size_t Size() const;
  bool AsBool() const;
  bool IsFalse() const { return !AsBool(); }
  double AsDouble() const;
  // Conversions truncate toward zero and clamp to the target range; NaN is 0.
  int AsInt() const;
  std::int64_t AsInt64() const;
  void AsString(QELString& out) const;
  void AsStdString(std::string& out) const;
  std::string AsStdString() const;
  const std::string& TextRef() const;  // the text field, "" for none

  bool operator==(const JsonValue& o) const { return Compare(*this, o) == 0; }
  bool operator!=(const JsonValue& o) const { return Compare(*this, o) != 0; }

  JsonValue& operator[](const char* key);
  JsonValue& operator[](const std::string& key);
  JsonValue& operator[](const QELString& key);
  const JsonValue& Get(const char* key) const;
  const JsonValue& Get(const std::string& key) const;
  const JsonValue& Get(const QELString& key) const;
  bool HasMember(const char* key) const;
  bool HasMember(const std::string& key) const;
  bool HasMember(const QELString& key) const { return HasMember(key.ToStdString()); }
  bool RemoveMember(const char* key);
  bool RemoveMember(const std::string& key);
  bool RemoveMember(const QELString& key) { return RemoveMember(key.ToStdString()); }

  JsonValue& operator[](int index);
  const JsonValue& At(int index) const;
  int Insert(const JsonValue& value, bool unique = false);
  JsonValue FindKeyOf(const JsonValue& value) const;
  bool Merge(const JsonValue& other, bool overwrite);
  void GetMemberNames(std::set<QELString>& out) const;
  void GetMemberNamesArray(JsonValue& out) const;
  std::vector<std::string> MemberNames() const;

  void ToString(QELString& out, bool pretty) const;
  std::string ToStdString(bool pretty = false) const;
  bool Parse(const QELString& text);
  bool Parse(std::string_view text);
  // Without these, a C text or std::string would match two overloads.
  bool Parse(const std::string& text) { return Parse(std::string_view(text)); }
  bool Parse(const char* text) { return Parse(std::string_view(text ? text : "")); }

  static int Compare(const JsonValue& a, const JsonValue& b);

  // The process-wide null that read accessors return for a miss.
  static const JsonValue& SharedNull();

  struct Node;

 private:
  Node& Ensure();
  std::unique_ptr<Node> node_;
  friend struct JsonValueAccess;
};

void JsonArrayToStringVector(const JsonValue& array, std::vector<QELString>& out);

}  // namespace Tessaron::QELDesktopSDK
