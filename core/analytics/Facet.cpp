/*
 * Keeps an event as one flat JSON object that the core and its attached facets write into
 * together. GetFacet makes a facet on first use and lends it the core's object; when that object
 * moves, SetJson calls OnJsonReplaced, which points the borrowing facets at the new one. ToJson
 * merges the facets' output into a copy and lists their names. Locked methods call other locked
 * methods on the same object, so the mutex has to be re-entrant.
 */
#include "core/analytics/Facet.h"

#include <utility>

#include "core/runtime/SystemUtils.h"

namespace Tessaron::QELDesktopSDK::Facet {

// ---- Base ----

Base::Base() : lock_(new StdMutex()) {}

// The copy owns its own object and mutex. A source without JSON yields an owned null value, so
// HasJson is true on the copy.
Base::Base(const Base& other) : lock_(new StdMutex()) {
  json_ = new JsonValue(other.GetJson());
  owned_ = true;
}

Base::~Base() {
  if (owned_) delete json_;
  json_ = nullptr;
  delete lock_;
}

JsonValue& Base::ToJson(JsonValue& out, const JsonValue* extra) const {
  out = GetJson();
  // Merging with false keeps the members already in out, so extra only fills gaps.
  if (extra && extra->AsBool()) out.Merge(*extra, false);
  return out;
}

void Base::FilterKeys() {
  StdMutexLock lock(lock_);
  if (!json_) return;
  // The underscore is part of the match: for "http", "http_url" is removed and "httpish" stays.
  const std::string prefix = std::string(GetName()) + "_";
  for (const std::string& name : json_->MemberNames())
    if (name.compare(0, prefix.size(), prefix) == 0) json_->RemoveMember(name);
}

void Base::SetJson(const JsonValue* json, bool own) {
  StdMutexLock lock(lock_);
  JsonValue* before = json_;
  if (!own) {
    // Passing the current pointer changes nothing, ownership included; going on would free an
    // owned object and then keep its address.
    if (json == json_) return;
    if (owned_) delete json_;
    json_ = const_cast<JsonValue*>(json);
    owned_ = false;
  } else {
    // Null with own set only asks for some JSON to exist, so present content is kept.
    if (json_ && !json) return;
    // Copied before anything is overwritten, since json may point into the object being replaced.
    JsonValue copy = json ? *json : JsonValue();
    if (owned_ && json_) {
      // Replace in place: facets attached to this one keep a valid pointer.
      *json_ = std::move(copy);
    } else {
      // The old pointer is null or borrowed here, so there is nothing to delete.
      json_ = new JsonValue(std::move(copy));
      owned_ = true;
    }
  }
  // An in-place replacement keeps the address, so attached facets need no update.
  if (json_ != before) OnJsonReplaced();
}

const JsonValue& Base::GetJson() const {
  StdMutexLock lock(lock_);
  return json_ ? *json_ : JsonValue::SharedNull();
}

JsonValue& Base::GetWritableJson() {
  StdMutexLock lock(lock_);
  if (!json_) {
    json_ = new JsonValue();
    owned_ = true;
  }
  return *json_;
}

bool Base::HasJson() const {
  StdMutexLock lock(lock_);
  return json_ != nullptr;
}

bool Base::OwnsJson() const {
  StdMutexLock lock(lock_);
  return owned_;
}

// ---- Core ----

Core::Core() = default;

Core::~Core() {
  // Facets go while the object they borrow still exists; Base frees it afterwards. The guard is
  // released at the end of this body, before Base deletes the mutex.
  StdMutexLock lock(Lock());
  DestroyFacets();
}

void Core::DestroyFacets() {
  if (!facets_) return;
  for (auto& [name, facet] : *facets_) delete facet;
  delete facets_;
  facets_ = nullptr;
}

void Core::OnJsonReplaced() {
  // Attached facets write into the core's object; follow it when it moves.
  if (!facets_) return;
  // Null is passed on as well, so facets do not keep the address of an object the core has
  // dropped.
  const JsonValue* mine = HasJson() ? &GetJson() : nullptr;
  for (auto& [name, facet] : *facets_)
    if (!facet->OwnsJson()) facet->SetJson(mine, false);
}

namespace {

// Names match exactly, case included. "core" has no entry, so a core cannot be attached to
// another.
Base* MakeFacet(const std::string& name) {
  if (name == "component") return new Component();
  if (name == "content") return new Content();
  if (name == "operation") return new Operation();
  if (name == "user") return new User();
  if (name == "entitlement") return new Entitlement();
  if (name == "product") return new Product();
  if (name == "device") return new Device();
  if (name == "geo") return new Geo();
  if (name == "http") return new Http();
  if (name == "browser") return new Browser();
  return nullptr;
}

}  // namespace

Base* Core::GetFacet(const char* name) {
  StdMutexLock lock(Lock());
  if (!facets_) facets_ = new std::map<QELString, Base*>();
  const QELString key(name ? name : "");
  auto it = facets_->find(key);
  if (it != facets_->end()) return it->second;
  Base* facet = MakeFacet(key.ToStdString());
  if (!facet) return nullptr;
  (*facets_)[key] = facet;
  // GetWritableJson creates the core's object if there is none yet, so the facet has something to
  // share.
  facet->SetJson(&GetWritableJson(), false);
  return facet;
}

JsonValue& Core::ToJson(JsonValue& out, const JsonValue* extra) const {
  StdMutexLock lock(Lock());
  JsonValue result = GetJson();
  JsonValue names;
  if (facets_) {
    for (const auto& [name, facet] : *facets_) {
      // A facet sharing the core's object adds nothing already there; its
      // computed fields (the content timing) still come through the merge.
      JsonValue part;
      facet->ToJson(part, nullptr);
      result.Merge(part, false);
      names.Insert(JsonValue(name));
    }
  }
  if (extra && extra->AsBool()) result.Merge(*extra, false);
  // Set after the merge, so a "facets" member in extra cannot replace the list. Without facets the
  // value is null, not an empty array.
  result["facets"] = std::move(names);
  out = std::move(result);
  return out;
}

void Core::CopyFrom(const Core& other) {
  // Copying onto itself would otherwise wipe the source before it is read.
  if (&other == this) return;
  StdMutexLock lock(Lock());
  // The facets borrow the JSON dropped on the next line, so they are destroyed first.
  DestroyFacets();
  SetJson(nullptr, false);
  if (!other.HasJson()) return;
  SetJson(&other.GetJson(), true);
  StdMutexLock otherLock(other.Lock());
  if (!other.facets_) return;
  facets_ = new std::map<QELString, Base*>();
  JsonValue& mine = GetWritableJson();
  for (const auto& [name, facet] : *other.facets_) {
    // The clone's fields join the copied object, and the clone then writes
    // into it as the original did: a field set later on the copy replaces
    // the copied value instead of losing to it in the merge.
    Base* clone = facet->Clone();
    mine.Merge(clone->GetJson(), false);
    // The clone owned a deep copy until now; this call frees it and borrows the shared object
    // instead.
    clone->SetJson(&mine, false);
    (*facets_)[name] = clone;
  }
}

Base* Core::Clone() const {
  Core* copy = new Core();
  copy->CopyFrom(*this);
  return copy;
}

// ---- Content ----

JsonValue& Content::ToJson(JsonValue& out, const JsonValue* extra) const {
  out = GetJson();
  // The length is worked out anew at each call and written only to out, never to the stored
  // fields. With a start tick of 1000 and a current tick of 2500 it is 1500.
  if (startTick_ != kNotStarted)
    out["content_meta"]["document_editing_length_ms"] =
        JsonValue(static_cast<std::int64_t>(GetTickCountMs() - startTick_));
  if (extra && extra->AsBool()) out.Merge(*extra, false);
  return out;
}

// ---- Field helpers ----

void SetOrRemoveField(Base& facet, const QELString& key, const JsonValue& value) {
  JsonValue& json = facet.GetWritableJson();
  if (value.IsNull())
    json.RemoveMember(key);
  else
    json[key] = value;
}

void SetOrRemoveNestedField(Base& facet, const QELString& group, const QELString& key, const QELString& value) {
  JsonValue& json = facet.GetWritableJson();
  if (key.IsEmpty()) {
    json.RemoveMember(group);
    return;
  }
  // A null c_str marks the empty handle, which means removal; "" has a pointer and is stored as a
  // value.
  if (value.c_str() != nullptr) {
    json[group][key] = JsonValue(value.ToStdString());
    return;
  }
  // Checked first because indexing a missing group would create it.
  if (!json.HasMember(group)) return;
  JsonValue& members = json[group];
  members.RemoveMember(key);
  // The last removal takes the group along, so no empty object is left in the event.
  if (members.Size() == 0) json.RemoveMember(group);
}

void SetComponentMetric(Base& facet, const QELString& key, const QELString& value) {
  SetOrRemoveNestedField(facet, "component_metrics", key, value);
}

void SetComponentAttribute(Base& facet, const QELString& key, const QELString& value) {
  SetOrRemoveNestedField(facet, "component_attributes", key, value);
}

void RemoveComponentAttribute(Base& facet, const QELString& key) {
  SetOrRemoveNestedField(facet, "component_attributes", key, QELString());
}

void GetComponentAttributes(const Base& facet, std::map<std::string, QELString>& out) {
  out.clear();
  const JsonValue& group = facet.GetJson().Get("component_attributes");
  for (const std::string& name : group.MemberNames()) {
    QELString text;
    group.Get(name).AsString(text);
    out[name] = text;
  }
}

}  // namespace Tessaron::QELDesktopSDK::Facet
