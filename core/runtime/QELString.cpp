/*
 * Implements a UTF-8 string whose holder is absent for a null string and present for an empty one.
 * Text given as UTF-16 is converted to UTF-8 on entry, and the setters invalidate the cached wide
 * copy that w_str builds on demand. Copies duplicate the text but not that cache.
 */
#include "core/runtime/QELString.h"

#include "core/runtime/StringUtils.h"

namespace Tessaron::QELDesktopSDK {

QELString::QELString(const char* text) { Set(text); }

QELString::QELString(const std::string& text) : holder_(std::make_unique<Holder>()) { holder_->text = text; }

QELString::QELString(const std::u16string& wide) : holder_(std::make_unique<Holder>()) {
  WideToUtf8(wide, holder_->text);
}

QELString::QELString(const QELString& other) {
  if (other.holder_) {
    holder_ = std::make_unique<Holder>();
    holder_->text = other.holder_->text;
  }
}

QELString& QELString::operator=(const QELString& other) {
  if (this == &other) return *this;
  if (!other.holder_) {
    holder_.reset();
  } else {
    // The new holder is complete before the old one is released, so a failed allocation leaves
    // this string as it was.
    auto h = std::make_unique<Holder>();
    h->text = other.holder_->text;
    holder_ = std::move(h);
  }
  return *this;
}

QELString::~QELString() = default;

void QELString::Set(const char* text) {
  if (text == nullptr) {
    holder_.reset();
    return;
  }
  if (!holder_) holder_ = std::make_unique<Holder>();
  holder_->text = text;
  holder_->wide.clear();
  holder_->wideValid = false;
}

void QELString::SetWide(const char16_t* wide) {
  if (wide == nullptr) {
    holder_.reset();
    return;
  }
  if (!holder_) holder_ = std::make_unique<Holder>();
  WideToUtf8(std::u16string(wide), holder_->text);
  holder_->wide.clear();
  holder_->wideValid = false;
}

const char* QELString::c_str() const { return holder_ ? holder_->text.c_str() : nullptr; }

const char16_t* QELString::w_str() const {
  if (!holder_) return nullptr;
  // The first call fills the cache although the method is const. The returned pointer is good only
  // until the text is changed or the string is destroyed.
  if (!holder_->wideValid) {
    Utf8ToWide(holder_->text, holder_->wide);
    holder_->wideValid = true;
  }
  return holder_->wide.c_str();
}

size_t QELString::Length() const { return holder_ ? holder_->text.size() : 0; }

char QELString::FirstChar() const { return Length() ? holder_->text[0] : 0; }

std::string QELString::ToStdString() const { return holder_ ? holder_->text : std::string(); }

std::u16string QELString::ToStdWString() const {
  const char16_t* w = w_str();
  return w ? std::u16string(holder_->wide) : std::u16string();
}

int QELString::Compare(const QELString& a, const QELString& b) {
  // This must come before the holder checks: a null string and "" are equal, yet the next line
  // would rank the null one lower.
  if (a.IsEmpty() && b.IsEmpty()) return 0;
  if (!a.holder_) return -1;
  if (!b.holder_) return 1;
  return a.holder_->text.compare(b.holder_->text);
}

void QELString::Concat(QELString& out, const QELString& a, const QELString& b) {
  // The joined text is built apart from out, which lets Append pass the same object as both out
  // and a.
  std::string s = a.ToStdString() + b.ToStdString();
  out = QELString(s);
}

QELString& QELString::Append(const QELString& b) {
  Concat(*this, *this, b);
  return *this;
}

}  // namespace Tessaron::QELDesktopSDK
