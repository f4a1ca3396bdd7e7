#pragma once

#include <memory>
#include <string>

namespace Tessaron::QELDesktopSDK {

// The kit's UTF-8 string value. An empty handle is the empty string; the
// UTF-16 copy is made on first request and dropped when the text changes.
class QELString {
 public:
  QELString() = default;
  QELString(const char* text);  // NOLINT: implicit, as the kit's interfaces use it
  QELString(const std::string& text);
  QELString(const std::u16string& wide);
  QELString(const QELString& other);
  QELString(QELString&& other) noexcept = default;
  QELString& operator=(const QELString& other);
  QELString& operator=(QELString&& other) noexcept = default;
  ~QELString();

  void Set(const char* text);
  void SetWide(const char16_t* wide);

  const char* c_str() const;
  const char16_t* w_str() const;
  size_t Length() const;
  bool IsEmpty() const { return Length() == 0; }
  char FirstChar() const;
  std::string ToStdString() const;
  std::u16string ToStdWString() const;

  static int Compare(const QELString& a, const QELString& b);
  static void Concat(QELString& out, const QELString& a, const QELString& b);
  QELString& Append(const QELString& b);
  QELString& operator+=(const QELString& b) { return Append(b); }

  bool operator==(const QELString& o) const { return Compare(*this, o) == 0; }
  bool operator!=(const QELString& o) const { return Compare(*this, o) != 0; }
  bool operator<(const QELString& o) const { return Compare(*this, o) < 0; }

 private:
  struct Holder {
    std::string text;
    mutable std::u16string wide;
    mutable bool wideValid = false;
  };
  std::unique_ptr<Holder> holder_;
};

}  // namespace Tessaron::QELDesktopSDK
