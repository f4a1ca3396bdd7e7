/*
 * Holds a JSON tree as handles that each own at most one heap node, and moves it to and from text.
 * A node keeps type, number, text, elements and members side by side, so several readers go by
 * what is filled and not by the type alone. Parsing streams parser events into nodes through a
 * builder, writing converts the nodes recursively to the library's value and dumps that, and
 * comparison walks two trees in step. Indexing for writing creates nodes on demand, while a read
 * that misses gives one shared null handle.
 */
#include "core/runtime/JsonValue.h"

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "core/runtime/StringUtils.h"

namespace Tessaron::QELDesktopSDK {

// The fields are not exclusive: indexing a String node by key makes it an Object yet keeps its
// text. Booleans are stored in number as 1 or 0. The ordered map fixes the order in which members
// are written and compared.
struct JsonValue::Node {
  JsonType type = JsonType::Null;
  double number = 0.0;
  std::string text;
  std::vector<JsonValue> elements;
  std::map<std::string, JsonValue> members;
};

namespace {

// Returned by reference when a lookup misses, so chained reads need no null check.
const JsonValue g_sharedNull;

// Converting an out-of-range double to an integer is undefined in C++, so the limits are tested
// before the cast. For a 32-bit int, 2147483648.0 equals hiExclusive and gives 2147483647, while
// -3.9 is first cut to -3.
template <typename T>
T ClampToInt(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // The largest value is not exactly representable for 64 bits; compare
  // against 2^(bits-1), which is.
  constexpr double hiExclusive = -lo;
  if (d <= lo) return std::numeric_limits<T>::min();
  if (d >= hiExclusive) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

bool FitsInt64(double d) { return d >= -9223372036854775808.0 && d < 9223372036854775808.0; }

}  // namespace

const JsonValue& JsonValue::SharedNull() { return g_sharedNull; }

JsonValue::Node& JsonValue::Ensure() {
  if (!node_) node_ = std::make_unique<Node>();
  return *node_;
}

JsonValue::JsonValue() noexcept = default;
JsonValue::JsonValue(int v) : JsonValue(static_cast<double>(v)) {}
// Numbers are stored as double, so integers beyond 2^53 may be rounded: 9007199254740993 is kept
// as 9007199254740992.
JsonValue::JsonValue(std::int64_t v) : JsonValue(static_cast<double>(v)) {}
JsonValue::JsonValue(std::uint64_t v) : JsonValue(static_cast<double>(v)) {}
JsonValue::JsonValue(double v) : node_(std::make_unique<Node>()) {
  node_->type = JsonType::Number;
  node_->number = v;
}
JsonValue::JsonValue(bool v) : node_(std::make_unique<Node>()) {
  node_->type = JsonType::Boolean;
  node_->number = v ? 1.0 : 0.0;
}
JsonValue::JsonValue(const char* text) : node_(std::make_unique<Node>()) {
  node_->type = JsonType::String;
  if (text) node_->text = text;
}
JsonValue::JsonValue(const std::string& text) : node_(std::make_unique<Node>()) {
  node_->type = JsonType::String;
  node_->text = text;
}
JsonValue::JsonValue(std::string&& text) : node_(std::make_unique<Node>()) {
  node_->type = JsonType::String;
  node_->text = std::move(text);
}
JsonValue::JsonValue(const QELString& text) : JsonValue(text.ToStdString()) {}
JsonValue::JsonValue(const std::u16string& wide) : JsonValue(WideToUtf8String(wide)) {}

// Copying a node copies its vector and map, which run this constructor again for each child, so
// the recursion goes as deep as the tree.
JsonValue::JsonValue(const JsonValue& other) {
  if (other.node_) node_ = std::make_unique<Node>(*other.node_);
}
JsonValue::JsonValue(JsonValue&& other) noexcept : node_(std::move(other.node_)) {}

JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this == &other) return *this;
  // Copy first: `other` may live inside this value.
  std::unique_ptr<Node> copy = other.node_ ? std::make_unique<Node>(*other.node_) : nullptr;
  node_ = std::move(copy);
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  MoveAssignInline(other);
  return *this;
}

void JsonValue::MoveAssignInline(JsonValue& other) noexcept {
  if (this == &other) return;
  // The node is taken out of other before the old tree is destroyed, because other may be a
  // descendant that goes with it. The source ends up null.
  std::unique_ptr<Node> taken = std::move(other.node_);
  node_ = std::move(taken);
}

JsonValue& JsonValue::operator=(const char* text) {
  // The replacement is built before the old node is freed, so text may point into this value's own
  // string.
  JsonValue v(text);
  node_ = std::move(v.node_);
  return *this;
}

void JsonValue::SetEmptyObject() {
  node_ = std::make_unique<Node>();
  node_->type = JsonType::Object;
}

// Defined here because deleting the owned node needs the complete Node type, which the class
// itself only declares.
JsonValue::~JsonValue() = default;

JsonType JsonValue::Type() const { return node_ ? node_->type : JsonType::Null; }
bool JsonValue::IsObject() const { return node_ && node_->type == JsonType::Object; }
bool JsonValue::IsString() const { return node_ && node_->type == JsonType::String; }
// Inserting into an existing node leaves its type alone, so filled elements count as an array
// whatever the type says.
bool JsonValue::IsArray() const { return node_ && (!node_->elements.empty() || node_->type == JsonType::Array); }
bool JsonValue::IsNumber() const { return node_ && node_->type == JsonType::Number; }
bool JsonValue::IsBool() const { return node_ && node_->type == JsonType::Boolean; }

size_t JsonValue::Size() const {
  if (!node_) return 0;
  return node_->members.empty() ? node_->elements.size() : node_->members.size();
}

bool JsonValue::AsBool() const {
  if (!node_) return false;
  if (node_->type == JsonType::Boolean) return node_->number != 0;
  if (!node_->members.empty() || !node_->elements.empty() || !node_->text.empty()) return true;
  return node_->number != 0;  // NaN reads true
}

double JsonValue::AsDouble() const { return node_ ? node_->number : 0.0; }
int JsonValue::AsInt() const { return node_ ? ClampToInt<int>(node_->number) : 0; }
std::int64_t JsonValue::AsInt64() const { return node_ ? ClampToInt<std::int64_t>(node_->number) : 0; }

void JsonValue::AsString(QELString& out) const {
  if (!node_)
    out = QELString();
  else
    out = QELString(node_->text);
}
void JsonValue::AsStdString(std::string& out) const { out = node_ ? node_->text : std::string(); }
std::string JsonValue::AsStdString() const { return node_ ? node_->text : std::string(); }
const std::string& JsonValue::TextRef() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

// Looking up a missing key adds it with a null handle and turns the node into an Object, so code
// that only reads should use Get. Elements or text already there stay.
JsonValue& JsonValue::operator[](const std::string& key) {
  Node& n = Ensure();
  n.type = JsonType::Object;
  return n.members[key];
}
JsonValue& JsonValue::operator[](const char* key) { return (*this)[std::string(key ? key : "")]; }
JsonValue& JsonValue::operator[](const QELString& key) { return (*this)[key.ToStdString()]; }

const JsonValue& JsonValue::Get(const std::string& key) const {
  if (!node_) return g_sharedNull;
  auto it = node_->members.find(key);
  return it == node_->members.end() ? g_sharedNull : it->second;
}
const JsonValue& JsonValue::Get(const char* key) const { return Get(std::string(key ? key : "")); }
const JsonValue& JsonValue::Get(const QELString& key) const { return Get(key.ToStdString()); }

bool JsonValue::HasMember(const std::string& key) const { return node_ && node_->members.count(key) != 0; }
bool JsonValue::HasMember(const char* key) const { return HasMember(std::string(key ? key : "")); }

bool JsonValue::RemoveMember(const std::string& key) {
  if (!node_) return false;
  bool erased = node_->members.erase(key) != 0;
  // Runs even when nothing was erased. With no members or elements left the whole node goes, along
  // with a number or text: removing "x" from the value 2 leaves null.
  if (Size() == 0) node_.reset();
  return erased;
}
bool JsonValue::RemoveMember(const char* key) { return RemoveMember(std::string(key ? key : "")); }

JsonValue& JsonValue::operator[](int index) {
  Node& n = Ensure();
  // An index inside the array leaves the type alone. Any other index, negative ones included,
  // appends a single null element: on two elements, index 5 gives element 2. Growing the vector
  // may move the elements, so references from earlier calls can dangle.
  if (index >= 0 && static_cast<size_t>(index) < n.elements.size()) return n.elements[static_cast<size_t>(index)];
  n.type = JsonType::Array;
  n.elements.emplace_back();
  return n.elements.back();
}

const JsonValue& JsonValue::At(int index) const {
  if (!node_ || index < 0 || static_cast<size_t>(index) >= Size()) return g_sharedNull;
  if (static_cast<size_t>(index) >= node_->elements.size()) return g_sharedNull;  // an object's size
  return node_->elements[static_cast<size_t>(index)];
}

int JsonValue::Insert(const JsonValue& value, bool unique) {
  if (!node_) {
    node_ = std::make_unique<Node>();
    node_->type = JsonType::Array;
    node_->elements.push_back(value);
    return 0;
  }
  if (unique && !node_->elements.empty()) {
    JsonValue found = FindKeyOf(value);
    if (found.AsInt64() >= 0) return -1;
  }
  int index = static_cast<int>(node_->elements.size());
  node_->elements.push_back(value);
  return index;
}

// The result depends on the content: filled elements give the index or -1, otherwise the name of
// the first equal member in key order is returned. If no member matches but the text of value is
// itself a member name, value comes back; a miss gives null.
JsonValue JsonValue::FindKeyOf(const JsonValue& value) const {
  if (!node_) return JsonValue();
  if (!node_->elements.empty()) {
    for (size_t i = 0; i < node_->elements.size(); ++i)
      if (Compare(node_->elements[i], value) == 0) return JsonValue(static_cast<std::int64_t>(i));
    return JsonValue(-1);
  }
  for (const auto& [name, member] : node_->members)
    if (Compare(member, value) == 0) return JsonValue(name);
  if (value.node_ && node_->members.count(value.node_->text)) return value;
  return JsonValue();
}

bool JsonValue::Merge(const JsonValue& other, bool overwrite) {
  if (!other.node_) return true;
  if (!node_) {
    *this = other;
    return true;
  }
  if (this == &other) return overwrite || other.node_->members.empty();
  // `other` may be a member of this value, which an assignment below would
  // replace under the loop: merge from a copy.
  const JsonValue source(other);
  bool all = true;
  // Members are replaced whole, not merged deeper. Without overwrite, each name already present is
  // kept and makes the result false, while new names are still added.
  for (const auto& [name, member] : source.node_->members) {
    if (overwrite || !HasMember(name))
      (*this)[name] = member;
    else
      all = false;
  }
  return all;
}

void JsonValue::GetMemberNames(std::set<QELString>& out) const {
  out.clear();
  if (!node_) return;
  for (const auto& m : node_->members) out.insert(QELString(m.first));
}

void JsonValue::GetMemberNamesArray(JsonValue& out) const {
  out = JsonValue();
  if (!node_ || node_->members.empty()) return;
  for (const auto& m : node_->members) out.Insert(JsonValue(m.first));
}

std::vector<std::string> JsonValue::MemberNames() const {
  std::vector<std::string> names;
  if (node_)
    for (const auto& m : node_->members) names.push_back(m.first);
  return names;
}

// Access to the node for the (de)serialisers.
struct JsonValueAccess {
  static const JsonValue::Node* NodeOf(const JsonValue& v) { return v.node_.get(); }
  static JsonValue::Node& Ensure(JsonValue& v) { return v.Ensure(); }
  static void Reset(JsonValue& v) { v.node_.reset(); }
  // Replaces whatever the value held by a new, empty node.
  static JsonValue::Node& Fresh(JsonValue& v) {
    v.node_ = std::make_unique<JsonValue::Node>();
    return *v.node_;
  }
};

namespace {

using nlohmann::json;

// Content decides before type: members, then elements, then text, and the type matters only when
// all three are empty. The recursion follows the tree's depth, which parsing caps at
// kMaxParseDepth.
json NodeToJson(const JsonValue::Node* n) {
  if (n == nullptr) return json(nullptr);
  if (!n->members.empty()) {
    json o = json::object();
    for (const auto& [k, m] : n->members) o[k] = NodeToJson(JsonValueAccess::NodeOf(m));
    return o;
  }
  if (!n->elements.empty()) {
    json a = json::array();
    for (const auto& e : n->elements) a.push_back(NodeToJson(JsonValueAccess::NodeOf(e)));
    return a;
  }
  if (!n->text.empty()) return json(n->text);
  switch (n->type) {
    case JsonType::Null:
      return json(nullptr);
    case JsonType::Object:
      return json::object();
    case JsonType::String:
      return json("");
    case JsonType::Array:
      return json::array();
    case JsonType::Boolean:
      return json(n->number != 0);
    default:
      break;
  }
  double d = n->number;
  // Whole values in range are written without a fraction, so 3.0 becomes 3 and -0.0 becomes 0.
  // 1e20 is out of range and stays a double; NaN and the infinities do too, and the library dumps
  // them as null.
  if (FitsInt64(d) && d == std::trunc(d)) return json(static_cast<std::int64_t>(d));
  return json(d);
}

// Builds the tree straight from the parser's events, so no intermediate DOM
// is made and deep input cannot recurse. The stack holds the open nodes;
// nodes live on the heap, so growing a parent's element vector moves only
// the handles, never an open node.
class SaxBuilder {
 public:
  using Node = JsonValue::Node;
  explicit SaxBuilder(JsonValue& root) : root_(root) {}

  bool null() {
    // A null member or element is an empty handle; a repeated key's last
    // value wins. The text "null" itself gives a node of type Null.
    JsonValue& slot = Slot();
    if (stack_.empty())
      JsonValueAccess::Fresh(slot).type = JsonType::Null;
    else
      JsonValueAccess::Reset(slot);
    return true;
  }
  bool boolean(bool b) {
    Node& n = JsonValueAccess::Fresh(Slot());
    n.type = JsonType::Boolean;
    n.number = b ? 1.0 : 0.0;
    return true;
  }
  bool number_integer(json::number_integer_t i) { return Number(static_cast<double>(i)); }
  bool number_unsigned(json::number_unsigned_t u) { return Number(static_cast<double>(u)); }
  bool number_float(json::number_float_t d, const std::string&) { return Number(static_cast<double>(d)); }
  bool string(std::string& s) {
    Node& n = JsonValueAccess::Fresh(Slot());
    n.type = JsonType::String;
    n.text = std::move(s);
    return true;
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(JsonType::Object); }
  bool key(std::string& k) {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(JsonType::Array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Picks where the next value goes: the root, the member named by the last key event, or a new
  // last element. For a repeated key try_emplace returns the existing member, so the caller
  // overwrites that one.
  JsonValue& Slot() {
    if (stack_.empty()) return root_;
    Node* top = stack_.back();
    if (top->type == JsonType::Object) return top->members.try_emplace(std::move(pendingKey_)).first->second;
    return top->elements.emplace_back();
  }
  bool Number(double d) {
    Node& n = JsonValueAccess::Fresh(Slot());
    n.type = JsonType::Number;
    n.number = d;
    return true;
  }
  bool Open(JsonType type) {
    // Checked before the node is made: with 1000 containers open, the next opener returns false,
    // which stops the parser.
    if (stack_.size() >= static_cast<size_t>(JsonValue::kMaxParseDepth)) return false;
    Node& n = JsonValueAccess::Fresh(Slot());  // a repeated key starts over
    n.type = type;
    stack_.push_back(&n);
    return true;
  }

  JsonValue& root_;
  std::vector<Node*> stack_;
  std::string pendingKey_;
};

}  // namespace

void JsonValue::ToString(QELString& out, bool pretty) const { out = QELString(ToStdString(pretty)); }

std::string JsonValue::ToStdString(bool pretty) const {
  if (!node_) return std::string();
  json j = NodeToJson(node_.get());
  // Indent -1 gives one line. The replace handler writes U+FFFD for invalid UTF-8, where the
  // default handler would throw.
  return j.dump(pretty ? 4 : -1, ' ', false, json::error_handler_t::replace);
}

bool JsonValue::Parse(const QELString& text) { return Parse(std::string_view(text.c_str() ? text.c_str() : "", text.Length())); }

bool JsonValue::Parse(std::string_view text) {
  // The old tree is released before the text is read, so the view must point outside this value.
  // Empty text leaves the null handle, which writes as nothing, unlike the Null node left by other
  // failures.
  node_.reset();
  if (text.empty()) return false;
  SaxBuilder builder(*this);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok) {
    // A failed parse leaves a node of type Null, which serialises as "null".
    node_ = std::make_unique<Node>();
    node_->type = JsonType::Null;
  }
  return ok;
}

// Orders by size before content, so [9] comes before [1,2] and "b" before "ab". Null handles sort
// first and equal each other.
int JsonValue::Compare(const JsonValue& a, const JsonValue& b) {
  if (&a == &b) return 0;
  const Node* x = a.node_.get();
  const Node* y = b.node_.get();
  if (!x && !y) return 0;
  if (!x) return -1;
  if (!y) return 1;
  if (!x->members.empty() || !y->members.empty()) {
    if (x->members.size() != y->members.size()) return x->members.size() < y->members.size() ? -1 : 1;
    // Both maps are sorted and equal in size here, so stepping them together pairs the keys, and j
    // needs no end check.
    auto i = x->members.begin();
    auto j = y->members.begin();
    for (; i != x->members.end(); ++i, ++j) {
      if (int c = i->first.compare(j->first)) return c;
      if (int c = Compare(i->second, j->second)) return c;
    }
    return 0;
  }
  if (!x->elements.empty() || !y->elements.empty()) {
    if (x->elements.size() != y->elements.size()) return x->elements.size() < y->elements.size() ? -1 : 1;
    for (size_t k = 0; k < x->elements.size(); ++k)
      if (int c = Compare(x->elements[k], y->elements[k])) return c;
    return 0;
  }
  if (x->type == JsonType::String && y->type == JsonType::String) {
    if (x->text.size() != y->text.size()) return x->text.size() < y->text.size() ? -1 : 1;
    return x->text.compare(y->text);
  }
  if (x->text.empty() || y->text.empty()) {
    // Types are ranked by enum value: true and 1 both store 1.0, yet differ as Boolean 4 and
    // Number 3.
    if (x->type != y->type) return static_cast<int>(x->type) < static_cast<int>(y->type) ? -1 : 1;
    double d = x->number - y->number;
    // A NaN difference gives 1, so two separate NaN values are unequal, and so are two infinities
    // of the same sign.
    if (d != 0 || std::isnan(d)) return d < 0 ? -1 : 1;
    return 0;
  }
  return x->text.compare(y->text);
}

void JsonArrayToStringVector(const JsonValue& array, std::vector<QELString>& out) {
  out.clear();
  if (!array.IsArray()) return;  // an object's members are no list of texts
  // Each element gives one entry, so positions match. Those without text give an empty string:
  // ["x",1,null,"y"] yields four entries.
  for (size_t i = 0; i < array.Size(); ++i) {
    QELString s;
    array.At(static_cast<int>(i)).AsString(s);
    out.push_back(s);
  }
}

}  // namespace Tessaron::QELDesktopSDK
