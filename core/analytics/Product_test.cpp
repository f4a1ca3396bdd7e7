/*
 * Checks the product record against small JSON texts: when it counts as valid, how its id is
 * composed and what it writes into an event. Parse() builds the input value, and ToJsonOf() runs
 * the whole path from text through Product to the written JSON. The tables mix complete, partial,
 * wrongly typed and null input, and the last test covers the link between the record and its
 * source value.
 */
#include "core/analytics/Product.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace Tessaron::QELDesktopSDK;
using nlohmann::json;

namespace {

JsonValue Parse(const std::string& text) {
  JsonValue v;
  // Empty text is not parsed, so v keeps its default state, which the tests use as the null value.
  if (!text.empty()) {
    EXPECT_TRUE(v.Parse(std::string_view(text))) << text;
  }
  return v;
}

// The into text is what the output already holds before the product is written, so a case can
// start with existing facets.
json ToJsonOf(const std::string& info, const std::string& into = "") {
  JsonValue value = Parse(info);
  Product product(value);
  JsonValue out = Parse(into);
  product.ToJson(out);
  // Comparing as nlohmann objects makes the order of keys irrelevant.
  return json::parse(out.ToStdString());
}

const char* kFull = R"({"product_line_name":"Line","product_release_id":"R1","product_master_id":"M","product_build_id":"B7"})";

}  // namespace

// All four parts must be non-empty text. A missing master id, an empty one, a number or an object
// in place of text each makes the record invalid, and the composed id is then empty, not partial.
TEST(ProductTest, ValidityAndComposedIdTable) {
  struct Case {
    const char* info;  // "" is the null value
    bool valid;
    const char* composed;
  } cases[] = {
      {kFull, true, "Line&R1&M&B7"},
      {R"({"product_line_name":"Line","product_release_id":"R1","product_build_id":"B7"})", false, ""},
      {R"({"product_line_name":"Line","product_release_id":"R1","product_master_id":"","product_build_id":"B7"})",
       false, ""},
      {R"({"product_line_name":7,"product_release_id":"R1","product_master_id":"M","product_build_id":"B7"})", false,
       ""},
      {R"({"product_line_name":{"a":"b"},"product_release_id":["R1"],"product_master_id":"M","product_build_id":"B"})",
       false, ""},
      {"", false, ""},
      {"{}", false, ""},
      {"[1,2]", false, ""},
      {R"("text")", false, ""},
  };
  for (const Case& c : cases) {
    JsonValue info = Parse(c.info);
    Product product(info);
    EXPECT_EQ(product.IsValid(), c.valid) << c.info;
    EXPECT_STREQ(product.GetComposedProductId().c_str(), c.composed) << c.info;
    EXPECT_STREQ(product.GetName(), "product");
  }
}

// This compares the whole object, so it also shows that keys absent from the input, such as
// product_key, are not written, while product_id_provider is written even when empty.
TEST(ProductTest, ToJsonWritesTheProductKeys) {
  EXPECT_EQ(ToJsonOf(kFull), json::parse(R"({"facets":["product"],"product_build_id":"B7","product_id":"Line&R1&M&B7",
      "product_id_provider":"","product_line_name":"Line","product_master_id":"M","product_name":"LineR1",
      "product_release_id":"R1"})"));
}

TEST(ProductTest, ToJsonTable) {
  struct Case {
    const char* name;
    const char* info;
    const char* into;
    const char* expected;  // members that must hold these values
  } cases[] = {
      {"own id and name win", R"({"product_id":"P","product_name":"Nice","product_line_name":"L"})", "",
       R"({"product_id":"P","product_name":"Nice","product_line_name":"L"})"},
      {"no master id: id from info, empty without", R"({"product_line_name":"L","product_release_id":"R",
       "product_build_id":"B"})", "", R"({"product_id":"","product_name":"LR"})"},
      {"other product keys are copied", R"({"product_locale":"de_DE","product_meta":{"ADDIN_PARENT_SESSIONID":5},
       "product_components":["a","b"],"product_key":"K","product_platform":"win","product_suite_name":"S",
       "product_build_tag":"t","unrelated":"x"})", "",
       R"({"product_locale":"de_DE","product_meta":{"ADDIN_PARENT_SESSIONID":5},"product_components":["a","b"],
       "product_key":"K","product_platform":"win","product_suite_name":"S","product_build_tag":"t"})"},
      {"non-text texts: empty, then the value itself fills the empty key",
       R"({"product_line_name":{"x":1},"product_name":["n"],"product_build_id":12})", "",
       R"({"product_line_name":{"x":1},"product_name":["n"],"product_build_id":12})"},
      {"existing facets keep product once", kFull, R"({"facets":["http","product"]})",
       R"({"facets":["http","product"]})"},
      {"existing facets get product appended", kFull, R"({"facets":["http"],"type":"C"})",
       R"({"facets":["http","product"],"type":"C"})"},
      {"null info", "", "", R"({"facets":["product"],"product_id":"","product_name":""})"},
  };
  for (const Case& c : cases) {
    json out = ToJsonOf(c.info, c.into);
    const json expected = json::parse(c.expected);
    // Just the listed members are compared, so a case can stay short. A missing key reads as null
    // here and fails against the expected value.
    for (auto& [key, value] : expected.items()) EXPECT_EQ(out[key], value) << c.name << ": " << key;
    EXPECT_FALSE(out.contains("unrelated")) << c.name;
  }
}

TEST(ProductTest, ReadsTheValueInPlace) {
  JsonValue info = Parse(kFull);
  Product product(info);
  EXPECT_EQ(&product.GetJson(), &info);
  // The source is changed after the record was built. A record holding its own copy would still
  // have "M" and stay valid.
  info["product_master_id"] = JsonValue("");
  EXPECT_FALSE(product.IsValid());
}
