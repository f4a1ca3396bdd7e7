/*
 * Exercises the JSON tree through its public interface, mostly by building or parsing a value and
 * checking the text it writes back. Tables of cases cover number formatting, integer clamping and
 * parse results; other tests cover copying, comparing, searching, merging and the depth limit. The
 * difference between an empty handle and a parsed null, which holds a node, matters in several
 * checks. Two helpers build inputs, and each test makes its own values, so the order of the tests
 * does not matter.
 */
#include "core/runtime/JsonValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using namespace Tessaron::QELDesktopSDK;

namespace {

// A bad text is reported with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the caller then gets whatever the failed parse left.
JsonValue Parsed(std::string_view text) {
  JsonValue v;
  EXPECT_TRUE(v.Parse(text)) << text;
  return v;
}

// The first Insert turns the null handle into an array, so an empty list would give null rather
// than [].
JsonValue Array(std::initializer_list<int> items) {
  JsonValue a;
  for (int i : items) a.Insert(JsonValue(i));
  return a;
}

TEST(JsonValue, NullAndEmptyStringSerialise) {
  EXPECT_EQ(JsonValue().ToStdString(), "");
  EXPECT_EQ(JsonValue(static_cast<const char*>(nullptr)).ToStdString(), "\"\"");
  EXPECT_FALSE(JsonValue(static_cast<const char*>(nullptr)).IsNull());
  EXPECT_EQ(JsonValue(QELString()).ToStdString(), "\"\"");
  JsonValue v;
  v["a"];
  EXPECT_EQ(v.ToStdString(), "{\"a\":null}");
  EXPECT_EQ(v.ToStdString(true), "{\n    \"a\": null\n}");
}

TEST(JsonValue, NumbersAreWrittenAsIntegersWhenWhole) {
  // The last literal is already rounded to 9007199254740992 when it becomes a double, before any
  // JSON code sees it. 1e20 is beyond 64 bits and is written in exponent form.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {3.0, "3"}, {2.5, "2.5"}, {-0.0, "0"}, {1e20, "1e+20"}, {-7.0, "-7"}, {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonValue(c.value).ToStdString(), c.text) << c.value;
  // Values that JSON cannot hold still give valid JSON text.
  EXPECT_EQ(JsonValue(std::nan("")).ToStdString(), "null");
  EXPECT_EQ(JsonValue(std::numeric_limits<double>::infinity()).ToStdString(), "null");
}

TEST(JsonValue, IntegerReadsTruncateAndClamp) {
  // The rows at 2^31 and 2^63 are the first values too large for each type: 2147483648.0 clamps as
  // an int but is exact as a 64-bit integer.
  struct Case {
    double value;
    int asInt;
    std::int64_t asInt64;
  } cases[] = {
      {-3.9, -3, -3},
      {3.9, 3, 3},
      {1e30, std::numeric_limits<int>::max(), std::numeric_limits<std::int64_t>::max()},
      {-1e30, std::numeric_limits<int>::min(), std::numeric_limits<std::int64_t>::min()},
      {9223372036854775808.0, std::numeric_limits<int>::max(), std::numeric_limits<std::int64_t>::max()},
      {-9223372036854775808.0, std::numeric_limits<int>::min(), std::numeric_limits<std::int64_t>::min()},
      {2147483648.0, std::numeric_limits<int>::max(), 2147483648LL},
      {std::nan(""), 0, 0},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<int>::max(),
       std::numeric_limits<std::int64_t>::max()},
      {-std::numeric_limits<double>::infinity(), std::numeric_limits<int>::min(),
       std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonValue(c.value).AsInt(), c.asInt) << c.value;
    EXPECT_EQ(JsonValue(c.value).AsInt64(), c.asInt64) << c.value;
  }
  EXPECT_EQ(JsonValue().AsInt(), 0);
}

TEST(JsonValue, ParsedNumbersBeyondSixtyFourBitsClamp) {
  // The first two are too long for the parser's integer types and arrive as doubles. The value of
  // u fits unsigned 64 bits, but becomes 2^64 as a double and so clamps.
  JsonValue v = Parsed(R"({"big": 99999999999999999999999, "neg": -99999999999999999999999, "huge": 1e300,
                          "u": 18446744073709551615})");
  EXPECT_EQ(v.Get("big").AsInt64(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(v.Get("neg").AsInt64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(v.Get("huge").AsInt(), std::numeric_limits<int>::max());
  EXPECT_EQ(v.Get("u").AsInt64(), std::numeric_limits<std::int64_t>::max());
  // A number beyond the double range is a parse error of the JSON library.
  JsonValue overflow;
  EXPECT_FALSE(overflow.Parse(R"({"n": 1e400})"));
  // Whatever the tree holds, the text written is JSON.
  JsonValue back;
  EXPECT_TRUE(back.Parse(v.ToStdString()));
}

TEST(JsonValue, ReadsFollowTheStoredContent) {
  EXPECT_EQ(JsonValue(5).AsStdString(), "");
  EXPECT_TRUE(JsonValue("0").AsBool());
  EXPECT_TRUE(JsonValue("false").AsBool());
  EXPECT_FALSE(JsonValue("").AsBool());
  EXPECT_TRUE(JsonValue(std::nan("")).AsBool());
  EXPECT_FALSE(JsonValue(0).AsBool());
  EXPECT_FALSE(JsonValue().AsBool());
  EXPECT_TRUE(JsonValue().IsFalse());
  JsonValue s("text");
  s["k"] = JsonValue(1);  // member access makes any node an Object
  EXPECT_TRUE(s.IsObject());
  // The old text is still readable, but the writer prefers members, so it does not show in the
  // output.
  EXPECT_EQ(s.AsStdString(), "text");
  EXPECT_EQ(s.ToStdString(), "{\"k\":1}");
}

TEST(JsonValue, RemoveMemberNullsEmptyValues) {
  JsonValue one;
  one["a"] = JsonValue(1);
  EXPECT_TRUE(one.RemoveMember("a"));
  EXPECT_TRUE(one.IsNull());

  for (JsonValue v : {JsonValue("s"), JsonValue(2), Parsed("{}")}) {
    EXPECT_FALSE(v.RemoveMember("x"));
    EXPECT_TRUE(v.IsNull());
  }
  JsonValue arr = Array({1, 2});
  EXPECT_FALSE(arr.RemoveMember("x"));
  EXPECT_EQ(arr.Size(), 2u);
  EXPECT_FALSE(JsonValue().RemoveMember(static_cast<const char*>(nullptr)));
}

TEST(JsonValue, IndexOutsideTheArrayAppendsOne) {
  JsonValue a = Array({1, 2});
  // A negative index does not count from the end; it appends. Index 5 on three elements likewise
  // fills position 3.
  a[-1] = JsonValue(3);
  EXPECT_EQ(a.ToStdString(), "[1,2,3]");
  a[5] = JsonValue(9);
  EXPECT_EQ(a.ToStdString(), "[1,2,3,9]");
  EXPECT_TRUE(a.At(7).IsNull());
  EXPECT_TRUE(a.At(-1).IsNull());
  EXPECT_EQ(&a.At(7), &JsonValue::SharedNull());
  EXPECT_EQ(a.Size(), 4u);
  JsonValue obj;
  obj["x"] = JsonValue(1);
  EXPECT_TRUE(obj.At(0).IsNull());  // an object's size does not index its members
}

TEST(JsonValue, ParseResults) {
  // Failures write null, except for empty text, which leaves the null handle and writes nothing. A
  // repeated key replaces the earlier object whole, so x is gone, and members come out sorted by
  // name.
  struct Case {
    const char* text;
    bool ok;
    const char* written;  // null: same as text
  } cases[] = {
      {"", false, ""},
      {"null", true, "null"},
      {"{\"a\":1", false, "null"},
      {"[1,2", false, "null"},
      {"not json", false, "null"},
      {"{\"a\":1} x", false, "null"},
      {"{\"a\":1,}", false, "null"},
      {"/* c */ {}", false, "null"},
      {"{\"b\":[1,null,{}],\"a\":\"x\"}", true, "{\"a\":\"x\",\"b\":[1,null,{}]}"},
      {"{\"a\":{\"x\":1},\"a\":{\"y\":2}}", true, "{\"a\":{\"y\":2}}"},
      {"{\"a\":1,\"a\":null}", true, "{\"a\":null}"},
      {"\"\\u00e9\\ud83d\\ude00\"", true, "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\"\\ud800\"", false, "null"},
      {"\"\xC3\x28\"", false, "null"},
      {"{\"a\xFF\":1}", false, "null"},
      {"\"a\\u0000b\"", true, "\"a\\u0000b\""},
  };
  for (const auto& c : cases) {
    JsonValue v;
    EXPECT_EQ(v.Parse(std::string_view(c.text)), c.ok) << c.text;
    EXPECT_EQ(v.ToStdString(), c.written) << c.text;
  }
  JsonValue n;
  ASSERT_TRUE(n.Parse("null"));
  EXPECT_FALSE(n.IsNull());
  EXPECT_EQ(n.Size(), 0u);
  JsonValue empty;
  EXPECT_FALSE(empty.Parse(""));
  EXPECT_TRUE(empty.IsNull());
}

TEST(JsonValue, NulBytesSurviveARoundTrip) {
  // The raw string passes the escapes to the parser unchanged. The expected strings need explicit
  // lengths, 4 and 3, because a plain literal would end at the NUL byte.
  JsonValue v = Parsed(R"({"k\u0000ey":"a\u0000b"})");
  ASSERT_EQ(v.MemberNames().size(), 1u);
  EXPECT_EQ(v.MemberNames()[0], std::string("k\0ey", 4));
  EXPECT_EQ(v.Get(std::string("k\0ey", 4)).AsStdString(), std::string("a\0b", 3));
  EXPECT_EQ(Parsed(v.ToStdString()), v);
}

TEST(JsonValue, InvalidUtf8IsReplacedWhenWritten) {
  JsonValue v;
  // Two replacements are expected: FF is never valid, and C3 opens a two-byte sequence that z does
  // not continue. The tree itself keeps the raw bytes.
  v["s"] = JsonValue(std::string("a\xFF\xC3z"));
  v[std::string("k\xFE")] = JsonValue(1);
  std::string text = v.ToStdString();
  JsonValue back;
  ASSERT_TRUE(back.Parse(text)) << text;
  EXPECT_EQ(back.Get("s").AsStdString(), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(JsonValue, DepthLimit) {
  auto nested = [](int depth, const char* open, const char* close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  JsonValue v;
  EXPECT_TRUE(v.Parse(nested(JsonValue::kMaxParseDepth, "[", "]")));
  EXPECT_FALSE(v.Parse(nested(JsonValue::kMaxParseDepth + 1, "[", "]")));
  // Each opener is five characters, so offset 5 * kMaxParseDepth is just past the last one, and
  // the zero-length replace inserts the innermost value there.
  EXPECT_TRUE(v.Parse(nested(JsonValue::kMaxParseDepth, "{\"a\":", "}").replace(
      JsonValue::kMaxParseDepth * 5, 0, "1")));
  // Far deeper input is refused without recursing on the way.
  EXPECT_FALSE(v.Parse(nested(100000, "[", "]")));
  EXPECT_FALSE(v.Parse(nested(100000, "{\"a\":", "}")));
  EXPECT_FALSE(v.Parse(std::string(100000, '[')));
  // The deepest accepted tree can be copied, compared and written.
  ASSERT_TRUE(v.Parse(nested(JsonValue::kMaxParseDepth, "[", "]")));
  JsonValue copy(v);
  EXPECT_EQ(copy, v);
  // Each level writes one opening and one closing bracket: 1000 levels give 2000 characters.
  EXPECT_EQ(copy.ToStdString().size(), 2u * JsonValue::kMaxParseDepth);
}

TEST(JsonValue, CopiesAreDeepAndSelfAssignmentIsSafe) {
  JsonValue v = Parsed(R"({"a":{"b":[1,2]}})");
  JsonValue c = v;
  c["a"]["b"][0] = JsonValue(7);
  EXPECT_EQ(v.ToStdString(), "{\"a\":{\"b\":[1,2]}}");
  JsonValue& same = v;
  v = same;
  EXPECT_EQ(v.ToStdString(), "{\"a\":{\"b\":[1,2]}}");
  v = v["a"];  // a member assigned to its own parent
  EXPECT_EQ(v.ToStdString(), "{\"b\":[1,2]}");
  JsonValue moved(std::move(c));
  // A moved-from value is null by the class's own rule, so reading it here is well defined.
  EXPECT_TRUE(c.IsNull());
  moved.MoveAssignInline(moved);
  EXPECT_FALSE(moved.IsNull());
}

TEST(JsonValue, Equality) {
  EXPECT_EQ(JsonValue(1), JsonValue(static_cast<std::int64_t>(1)));
  EXPECT_EQ(JsonValue(1), JsonValue(1.0));
  EXPECT_NE(JsonValue(true), JsonValue(1));
  EXPECT_NE(JsonValue(true), JsonValue(static_cast<std::int64_t>(1)));
  EXPECT_EQ(JsonValue(), JsonValue());
  JsonValue nullNode;
  nullNode.Parse("null");
  EXPECT_NE(nullNode, JsonValue());
  EXPECT_EQ(Parsed(R"({"a":[1,"x"],"b":null})"), Parsed(R"({"b":null,"a":[1,"x"]})"));
  EXPECT_NE(Parsed(R"({"a":1})"), Parsed(R"({"a":2})"));
  EXPECT_NE(Parsed("[1,2]"), Parsed("[2,1]"));
  EXPECT_NE(JsonValue("ab"), JsonValue("abc"));
  // The two NaN values are separate objects; one compared with itself would be equal by address.
  EXPECT_NE(JsonValue(std::nan("")), JsonValue(std::nan("")));
}

TEST(JsonValue, InsertAndFindKeyOf) {
  JsonValue a;
  EXPECT_EQ(a.Insert(JsonValue("x")), 0);
  EXPECT_EQ(a.Insert(JsonValue("y")), 1);
  EXPECT_EQ(a.Insert(JsonValue("x"), true), -1);
  EXPECT_EQ(a.Size(), 2u);
  EXPECT_EQ(a.FindKeyOf(JsonValue("y")).AsInt(), 1);
  EXPECT_EQ(a.FindKeyOf(JsonValue("z")).AsInt(), -1);

  JsonValue o = Parsed(R"({"k1":5,"k2":"v"})");
  EXPECT_EQ(o.FindKeyOf(JsonValue("v")).AsStdString(), "k2");
  EXPECT_EQ(o.FindKeyOf(JsonValue("k1")).AsStdString(), "k1");  // the value names a member
  // Objects report a miss as null, arrays as the number -1.
  EXPECT_TRUE(o.FindKeyOf(JsonValue("none")).IsNull());
  EXPECT_TRUE(JsonValue().FindKeyOf(JsonValue(1)).IsNull());
}

TEST(JsonValue, MergeIsOneLevel) {
  JsonValue mine = Parsed(R"({"a":{"x":1},"b":1})");
  JsonValue other = Parsed(R"({"a":{"y":2},"c":3})");
  // The name a is taken, so the result is false and its old object stays whole, yet c is still
  // added.
  EXPECT_FALSE(mine.Merge(other, false));
  EXPECT_EQ(mine.ToStdString(), R"({"a":{"x":1},"b":1,"c":3})");
  EXPECT_TRUE(mine.Merge(other, true));
  EXPECT_EQ(mine.ToStdString(), R"({"a":{"y":2},"b":1,"c":3})");
  JsonValue none;
  EXPECT_TRUE(none.Merge(other, false));
  EXPECT_EQ(none, other);
  EXPECT_TRUE(other.Merge(JsonValue(), false));
  // A member of the value itself, which the merge replaces.
  JsonValue nested = Parsed(R"({"a":{"a":{"z":1},"y":2},"b":1})");
  // The argument sits inside nested and goes when its member a is replaced by {"z":1}; y is then
  // still added with 2, because the loop reads a copy.
  EXPECT_TRUE(nested.Merge(nested["a"], true));
  EXPECT_EQ(nested.ToStdString(), R"({"a":{"z":1},"b":1,"y":2})");
}

TEST(JsonValue, MemberNames) {
  JsonValue o = Parsed(R"({"b":1,"a":2,"B":3})");
  std::set<QELString> names;
  o.GetMemberNames(names);
  std::vector<std::string> got;
  for (const auto& n : names) got.push_back(n.ToStdString());
  // Names sort by byte value, so capital B precedes a.
  EXPECT_EQ(got, (std::vector<std::string>{"B", "a", "b"}));
  JsonValue arr;
  o.GetMemberNamesArray(arr);
  EXPECT_EQ(arr.ToStdString(), R"(["B","a","b"])");
  // A value without members gives null, not an empty array, and the earlier content is dropped.
  JsonValue(1).GetMemberNamesArray(arr);
  EXPECT_TRUE(arr.IsNull());

  std::vector<QELString> strings;
  JsonArrayToStringVector(Parsed(R"(["x",1,null,"y"])"), strings);
  ASSERT_EQ(strings.size(), 4u);
  EXPECT_EQ(strings[0], QELString("x"));
  EXPECT_TRUE(strings[1].IsEmpty());
  EXPECT_EQ(strings[3], QELString("y"));
  // On the first pass strings still holds the previous result, so this also checks the clearing.
  for (const char* notAnArray : {R"({"a":"x","b":"y"})", R"("xy")", "7", "null"}) {
    JsonArrayToStringVector(Parsed(notAnArray), strings);
    EXPECT_TRUE(strings.empty()) << notAnArray;
  }
}

TEST(JsonValue, WideTextIsConverted) {
  // U+00E9 becomes the two bytes C3 A9.
  JsonValue v(std::u16string(u"caf\u00e9"));
  EXPECT_EQ(v.AsStdString(), "caf\xC3\xA9");
}

}  // namespace

namespace {
using Tessaron::QELDesktopSDK::JsonValue;
TEST(JsonValueAssign, ZeroAndOtherLiteralsStoreNumbers) {
  JsonValue v;
  v["zero"] = 0;
  // 2^40 needs more than 32 bits but is exact as a double, so it is written in full.
  v["big"] = static_cast<std::int64_t>(1) << 40;
  v["half"] = 0.5;
  v["yes"] = true;
  v["text"] = "0";
  EXPECT_EQ(v.ToStdString(), R"({"big":1099511627776,"half":0.5,"text":"0","yes":true,"zero":0})");
}
}  // namespace
