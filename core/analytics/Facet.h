#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/runtime/JsonValue.h"
#include "core/runtime/QELString.h"
#include "core/runtime/StdMutex.h"

namespace Tessaron::QELDesktopSDK::Facet {

// A named group of analytics fields. Every key a facet writes begins with
// its name and "_"; facets attached to a core share the core's object.
class Base {
 public:
  Base();
  Base(const Base& other);
  Base& operator=(const Base&) = delete;
  virtual ~Base();

  // out = this facet's fields plus the members of a non-empty extra that
  // the facet does not hold itself.
  virtual JsonValue& ToJson(JsonValue& out, const JsonValue* extra) const;
  virtual const char* GetName() const = 0;
  virtual Base* Clone() const = 0;
  // Removes this facet's own keys (name + "_") and leaves all others.
  virtual void FilterKeys();

  // own false: use json without owning it. own true: own a deep copy.
  void SetJson(const JsonValue* json, bool own);
  const JsonValue& GetJson() const;
  JsonValue& GetWritableJson();
  bool HasJson() const;
  bool OwnsJson() const;

 protected:
  // Called under the lock after the JSON pointer changed.
  virtual void OnJsonReplaced() {}
  StdMutex* Lock() const { return lock_; }

 private:
  JsonValue* json_ = nullptr;
  bool owned_ = false;
  StdMutex* lock_;
};

// The root of every event; other facets attach to it by name.
class Core : public Base {
 public:
  Core();
  Core(const Core&) = delete;
  ~Core() override;

  JsonValue& ToJson(JsonValue& out, const JsonValue* extra) const override;
  const char* GetName() const override { return "core"; }
  Base* Clone() const override;

  // The facet attached under name, made on first use; null for a name
  // no facet kind has (also "core").
  Base* GetFacet(const char* name);
  void CopyFrom(const Core& other);

 protected:
  void OnJsonReplaced() override;

 private:
  void DestroyFacets();
  std::map<QELString, Base*>* facets_ = nullptr;
};

class Content : public Base {
 public:
  static constexpr std::uint64_t kNotStarted = ~static_cast<std::uint64_t>(0);

  Content() = default;
  Content(const Content& other) : Base(other), startTick_(other.startTick_) {}
  ~Content() override = default;

  JsonValue& ToJson(JsonValue& out, const JsonValue* extra) const override;
  const char* GetName() const override { return "content"; }
  Base* Clone() const override { return new Content(*this); }

  void SetStartTick(std::uint64_t tick) { startTick_ = tick; }
  std::uint64_t GetStartTick() const { return startTick_; }

 private:
  std::uint64_t startTick_ = kNotStarted;
};

#define QEL_SIMPLE_FACET(ClassName, FacetName)                          \
  class ClassName : public Base {                                       \
   public:                                                              \
    ClassName() = default;                                              \
    ClassName(const ClassName& other) = default;                        \
    const char* GetName() const override { return FacetName; }          \
    Base* Clone() const override { return new ClassName(*this); }       \
  };

QEL_SIMPLE_FACET(Product, "product")
QEL_SIMPLE_FACET(Geo, "geo")
QEL_SIMPLE_FACET(Http, "http")
QEL_SIMPLE_FACET(Browser, "browser")
QEL_SIMPLE_FACET(Operation, "operation")
QEL_SIMPLE_FACET(Entitlement, "entitlement")
QEL_SIMPLE_FACET(Device, "device")
QEL_SIMPLE_FACET(User, "user")
QEL_SIMPLE_FACET(Component, "component")

#undef QEL_SIMPLE_FACET

// A non-null value is stored under key; a null value removes the key.
void SetOrRemoveField(Base& facet, const QELString& key, const JsonValue& value);
// json[group][key] = value's text; the empty handle removes the key (and an
// emptied group); an empty key removes the whole group.
void SetOrRemoveNestedField(Base& facet, const QELString& group, const QELString& key, const QELString& value);
void SetComponentMetric(Base& facet, const QELString& key, const QELString& value);
void SetComponentAttribute(Base& facet, const QELString& key, const QELString& value);
void RemoveComponentAttribute(Base& facet, const QELString& key);
void GetComponentAttributes(const Base& facet, std::map<std::string, QELString>& out);

}  // namespace Tessaron::QELDesktopSDK::Facet
