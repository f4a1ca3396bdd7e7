/*
 * Reads product details from a JSON value it does not own and turns them into one facet of an
 * analytics event. Validity, the composed id and the name rest on Text(), which gives an empty
 * string for a value that is not text. ToJson() writes a fixed set of keys through Text() first,
 * then fills what is still empty from the raw value, so that order matters.
 */
#include "core/analytics/Product.h"

namespace Tessaron::QELDesktopSDK {

const char* const Product::kProductKeys[14] = {
    "product_build_id",   "product_build_tag", "product_components", "product_id",       "product_id_provider",
    "product_key",        "product_line_name", "product_locale",     "product_master_id", "product_name",
    "product_platform",   "product_release_id", "product_suite_name", "product_meta"};

Product::Product(JsonValue& info) { SetJson(&info, false); }

std::string Product::Text(const char* key) const {
  const JsonValue& value = GetJson().Get(key);
  return value.IsString() ? value.TextRef() : std::string();
}

std::string Product::Name() const {
  // A name that is set but is not text, such as ["n"], still takes this branch and yields "".
  // ToJson() later copies the raw array into the empty key.
  if (GetJson().Get("product_name").AsBool()) return Text("product_name");
  return Text("product_line_name") + Text("product_release_id");
}

bool Product::IsValid() const {
  return !Text("product_line_name").empty() && !Text("product_release_id").empty() &&
         !Text("product_master_id").empty() && !Text("product_build_id").empty();
}

QELString Product::GetComposedProductId() const {
  if (!IsValid()) return QELString("");
  return QELString(Text("product_line_name") + "&" + Text("product_release_id") + "&" + Text("product_master_id") +
                   "&" + Text("product_build_id"));
}

void Product::ToJson(JsonValue& out) const {
  out["facets"].Insert(JsonValue("product"), true);
  out["product_build_id"] = JsonValue(Text("product_build_id"));
  const std::string id = Text("product_id");
  // With no id of its own, a product with Line, R1, M and B7 gets "Line&R1&M&B7", or "" if one of
  // the four is missing.
  out["product_id"] = id.empty() ? JsonValue(GetComposedProductId()) : JsonValue(id);
  out["product_id_provider"] = JsonValue(Text("product_id_provider"));
  out["product_line_name"] = JsonValue(Text("product_line_name"));
  out["product_master_id"] = JsonValue(Text("product_master_id"));
  out["product_name"] = JsonValue(Name());
  out["product_release_id"] = JsonValue(Text("product_release_id"));
  const JsonValue& info = GetJson();
  for (const char* key : kProductKeys) {
    const JsonValue& value = info.Get(key);
    // Keys already filled above or by the caller are kept. A build id of 12 became "" above, so
    // the number itself is copied here.
    if (value.AsBool() && out.Get(key).IsFalse()) out[key] = value;
  }
}

}  // namespace Tessaron::QELDesktopSDK
