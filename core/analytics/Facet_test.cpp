/*
 * Checks the facet and component event rules mainly through their serialised form, parsed by a
 * second JSON library so that key order and spacing do not matter. Pointer comparisons cover what
 * the text cannot show: which object a facet uses, and whether it borrows or owns it. Timing tests
 * advance a manual clock to get exact durations, and the last two tests run lookups and pointer
 * swaps across threads.
 */
#include "core/analytics/Facet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/analytics/ComponentEvent.h"
#include "core/analytics/testsupport_analytics.h"
#include "core/runtime/SystemUtils.h"

using namespace Tessaron::QELDesktopSDK;
using nlohmann::json;

namespace {

json AsJson(const JsonValue& v) {
  std::string text = v.ToStdString();
  // The parser throws on empty text, so that case becomes a null value.
  return text.empty() ? json() : json::parse(text);
}

json Serialise(const Facet::Base& facet, const JsonValue* extra = nullptr) {
  JsonValue out;
  facet.ToJson(out, extra);
  return AsJson(out);
}

JsonValue Parse(const std::string& text) {
  JsonValue v;
  // A failed parse is recorded with its text, but the test carries on with the value as it is.
  EXPECT_TRUE(v.Parse(std::string_view(text))) << text;
  return v;
}

}  // namespace

TEST(ComponentEventTest, SerialisesToTheFlatObjectWithItsFacetList) {
  // Declared before the event, because the event is timed from its construction.
  qeltest::analytics::ManualClock clock;
  ComponentEvent event;
  event.SetComponent("panel", "ui", nullptr);
  // No "duration" appears yet; Finish is what writes it.
  EXPECT_EQ(Serialise(event), json::parse(R"({"component_name":"panel","component_type":"ui",
      "facets":["component"],"scope":"C","type":"C"})"));
  clock.AdvanceMs(42);
  event.Finish();
  EXPECT_EQ(Serialise(event)["duration"], 42);
}

TEST(ComponentEventTest, FinishKeepsAnExplicitDuration) {
  qeltest::analytics::ManualClock clock;
  ComponentEvent event;
  event.SetDuration(250);
  clock.AdvanceMs(9000);
  // The explicit 250 must survive although 9000 ms have passed on the clock.
  event.Finish();
  EXPECT_EQ(Serialise(event)["duration"], 250);
}

TEST(ComponentEventTest, SetComponentReplacesAttributesWholeAndStoresNonTextAsEmpty) {
  ComponentEvent event;
  JsonValue first = Parse(R"({"old":"x","keep":"y"})");
  event.SetComponent("n", "t", &first);
  // "old" is missing here and has to disappear. The five values that are not text, null among
  // them, must each come back as "" and not drop their key.
  JsonValue second = Parse(R"({"keep":"z","num":5,"obj":{"a":1},"arr":[1],"nul":null,"flag":true,"s":""})");
  event.SetComponent("n", "t", &second);
  EXPECT_EQ(Serialise(event)["component_attributes"],
            json::parse(R"({"keep":"z","num":"","obj":"","arr":"","nul":"","flag":"","s":""})"));
}

TEST(FacetTest, GetFacetMakesEachKnownKindOnceAndRefusesOthers) {
  Facet::Core core;
  for (const char* name :
       {"component", "content", "operation", "user", "entitlement", "product", "device", "geo", "http", "browser"}) {
    Facet::Base* facet = core.GetFacet(name);
    ASSERT_NE(facet, nullptr) << name;
    EXPECT_STREQ(facet->GetName(), name);
    EXPECT_EQ(core.GetFacet(name), facet) << name;
  }
  // "HTTP" shows that names are case-sensitive, and the failed lookups must leave no entry in the
  // list checked below.
  for (const char* name : {"core", "unknown", "", "HTTP"}) EXPECT_EQ(core.GetFacet(name), nullptr) << name;
  EXPECT_EQ(core.GetFacet(nullptr), nullptr);
  // The list follows the map's sorted order, not the order in which the facets were requested.
  EXPECT_EQ(Serialise(core)["facets"], json::parse(R"(["browser","component","content","device","entitlement",
      "geo","http","operation","product","user"])"));
}

TEST(FacetTest, CoreWithoutFacetsListsNullFacets) {
  Facet::Core core;
  // A core with no facets reports null here, not an empty array.
  EXPECT_EQ(Serialise(core), json::parse(R"({"facets":null})"));
}

TEST(FacetTest, AttachedFacetsWriteIntoTheCoresObject) {
  Facet::Core core;
  Facet::SetOrRemoveField(*core.GetFacet("http"), "http_url", JsonValue("https://a.example/x"));
  Facet::SetOrRemoveField(*core.GetFacet("http"), "http_response_code", JsonValue(404));
  Facet::SetOrRemoveField(core, "type", JsonValue("C"));
  // Same address, not merely equal content: the facet has no copy of its own to fall out of step.
  EXPECT_EQ(&core.GetFacet("http")->GetJson(), &core.GetJson());
  EXPECT_EQ(Serialise(core), json::parse(R"({"facets":["http"],"http_response_code":404,
      "http_url":"https://a.example/x","type":"C"})"));
}

TEST(FacetTest, FieldsOfEveryJsonTypeAreStoredAndNullRemoves) {
  struct Case {
    const char* text;
  } cases[] = {{R"("text")"}, {R"("")"}, {"0"}, {"-7.25"}, {"true"}, {"false"},
               {R"({"a":{"b":[1,2]}})"}, {"{}"}, {"[]"}, {R"([null,"x"])"}, {"1e308"}};
  // Zero, false, "", {} and [] are all values to store; only a JSON null removes the field.
  for (const Case& c : cases) {
    Facet::Core core;
    Facet::Base* geo = core.GetFacet("geo");
    JsonValue value = Parse(c.text);
    Facet::SetOrRemoveField(*geo, "geo_value", value);
    json out = Serialise(core);
    EXPECT_EQ(out["geo_value"], json::parse(c.text)) << c.text;
    Facet::SetOrRemoveField(*geo, "geo_value", JsonValue());
    EXPECT_FALSE(Serialise(core).contains("geo_value")) << c.text;
  }
}

TEST(FacetTest, NestedFieldsTable) {
  struct Step {
    const char* key;
    const char* value;  // nullptr is the empty handle
    const char* expected;
  } steps[] = {
      {"a", "1", R"({"a":"1"})"},
      {"b", "", R"({"a":"1","b":""})"},
      {"a", nullptr, R"({"b":""})"},
      {"c", "http://h:80/p", R"({"b":"","c":"http://h:80/p"})"},
      {"", "ignored", "null"},
      {"d", "x", R"({"d":"x"})"},
      {"d", nullptr, "null"},
      {"missing", nullptr, "null"},
  };
  Facet::Core core;
  Facet::Base* component = core.GetFacet("component");
  // The rows build on each other, each starting from the group the one before left. The empty key
  // drops the whole group whatever its value, removing "d" drops the group with its last member,
  // and removing "missing" must not create one.
  for (const Step& s : steps) {
    Facet::SetComponentAttribute(*component, s.key, s.value ? QELString(s.value) : QELString());
    json out = Serialise(core);
    json expected = json::parse(s.expected);
    if (expected.is_null()) {
      EXPECT_FALSE(out.contains("component_attributes")) << s.key;
    } else {
      EXPECT_EQ(out["component_attributes"], expected) << s.key;
    }
  }
  Facet::SetComponentMetric(*component, "m", "2");
  // There is no attribute group at this point, so the removal does nothing and the metric group
  // stays.
  Facet::RemoveComponentAttribute(*component, "none");
  EXPECT_EQ(Serialise(core)["component_metrics"], json::parse(R"({"m":"2"})"));

  Facet::SetComponentAttribute(*component, "x", "1");
  Facet::SetComponentAttribute(*component, "y", "2");
  std::map<std::string, QELString> attributes;
  Facet::GetComponentAttributes(*component, attributes);
  ASSERT_EQ(attributes.size(), 2u);
  EXPECT_STREQ(attributes["y"].c_str(), "2");
}

TEST(FacetTest, ToJsonExtraNeverOverridesTheFacetsOwnValues) {
  Facet::Http http;
  // A facet outside a core has no JSON at first; this gives it an owned null value to write into.
  http.SetJson(nullptr, true);
  Facet::SetOrRemoveField(http, "http_method", JsonValue("GET"));
  JsonValue extra = Parse(R"({"http_method":"POST","more":1})");
  EXPECT_EQ(Serialise(http, &extra), json::parse(R"({"http_method":"GET","more":1})"));
  JsonValue emptyExtra = Parse("{}");
  EXPECT_EQ(Serialise(http, &emptyExtra), json::parse(R"({"http_method":"GET"})"));

  Facet::Core core;
  Facet::SetOrRemoveField(core, "type", JsonValue("C"));
  // "type" loses to the value already set and "facets" to the list assigned after the merge, so
  // only "added" gets through.
  JsonValue coreExtra = Parse(R"({"type":"X","facets":"nope","added":true})");
  EXPECT_EQ(Serialise(core, &coreExtra), json::parse(R"({"type":"C","added":true,"facets":null})"));
}

TEST(FacetTest, FilterKeysClearsOnlyThatFacetsFields) {
  Facet::Core core;
  Facet::SetOrRemoveField(*core.GetFacet("http"), "http_url", JsonValue("u"));
  // Begins with "http" but not with "http_", so the filter has to leave it.
  Facet::SetOrRemoveField(*core.GetFacet("http"), "httpish", JsonValue("stays"));
  Facet::SetOrRemoveField(*core.GetFacet("geo"), "geo_city", JsonValue("c"));
  Facet::SetOrRemoveField(core, "type", JsonValue("C"));
  core.GetFacet("http")->FilterKeys();
  // "http" is still listed: filtering clears fields and does not detach the facet.
  EXPECT_EQ(Serialise(core), json::parse(R"({"facets":["geo","http"],"geo_city":"c","httpish":"stays","type":"C"})"));

  Facet::User lonely;  // no JSON: nothing to filter
  lonely.FilterKeys();
  EXPECT_FALSE(lonely.HasJson());
}

TEST(FacetTest, SetJsonOwnershipRules) {
  JsonValue outside = Parse(R"({"k":1})");
  Facet::Device device;
  EXPECT_TRUE(device.GetJson().IsNull());
  device.SetJson(&outside, false);
  EXPECT_EQ(&device.GetJson(), &outside);
  EXPECT_FALSE(device.OwnsJson());
  // The facet currently borrows this same object, so taking ownership must produce a copy and
  // leave the outside one alone.
  device.SetJson(&outside, true);  // owns a copy now
  EXPECT_NE(&device.GetJson(), &outside);
  EXPECT_TRUE(device.OwnsJson());
  const JsonValue* owned = &device.GetJson();
  device.SetJson(nullptr, true);  // has JSON already: unchanged
  EXPECT_EQ(&device.GetJson(), owned);
  EXPECT_EQ(AsJson(device.GetJson()), json::parse(R"({"k":1})"));
  device.SetJson(nullptr, false);
  EXPECT_FALSE(device.HasJson());
  // With nothing held, null plus ownership creates a null value, which is why HasJson is true
  // while IsNull is true as well.
  device.SetJson(nullptr, true);
  EXPECT_TRUE(device.HasJson());
  EXPECT_TRUE(device.GetJson().IsNull());
}

TEST(FacetTest, ReplacingTheCoresJsonKeepsAttachedFacetsValid) {
  Facet::Core core;
  Facet::SetOrRemoveField(*core.GetFacet("http"), "http_url", JsonValue("u"));
  JsonValue replacement = Parse(R"({"type":"R"})");
  // The core owns its JSON, so the content is replaced at the same address. The old "http_url"
  // goes, and the facet's next write lands in the new content.
  core.SetJson(&replacement, true);
  Facet::SetOrRemoveField(*core.GetFacet("http"), "http_method", JsonValue("GET"));
  EXPECT_EQ(Serialise(core), json::parse(R"({"facets":["http"],"http_method":"GET","type":"R"})"));
  // Now the address changes and the attached facet has to follow it. "http_method" is absent below
  // because it was written to the core's own copy, not to `replacement`.
  core.SetJson(&replacement, false);
  Facet::SetOrRemoveField(*core.GetFacet("http"), "http_url", JsonValue("v"));
  EXPECT_EQ(Serialise(core), json::parse(R"({"facets":["http"],"http_url":"v","type":"R"})"));
  core.SetJson(nullptr, false);  // detach before `replacement` goes
}

TEST(FacetTest, CopiedCoreSerialisesTheSameAndStaysIndependent) {
  Facet::Core original;
  Facet::SetOrRemoveField(original, "type", JsonValue("C"));
  Facet::SetOrRemoveField(*original.GetFacet("component"), "component_name", JsonValue("a"));
  Facet::SetComponentAttribute(*original.GetFacet("component"), "k", "v");
  Facet::SetOrRemoveField(*original.GetFacet("http"), "http_url", JsonValue("u"));

  Facet::Core copy;
  // Set before the copy, so the comparison below also proves that old fields and facets are
  // cleared.
  Facet::SetOrRemoveField(*copy.GetFacet("geo"), "geo_city", JsonValue("gone"));
  copy.CopyFrom(original);
  EXPECT_EQ(Serialise(copy), Serialise(original));

  // Clone returns a new object that the caller must delete.
  std::unique_ptr<Facet::Base> clone(original.Clone());
  EXPECT_EQ(Serialise(*clone), Serialise(original));

  // A field set on the copy wins over the copied value and leaves the original alone.
  Facet::SetOrRemoveField(*copy.GetFacet("component"), "component_name", JsonValue("b"));
  // "k" came over with the copy, so adding "k2" must extend the copied group and not start a new
  // one.
  Facet::SetComponentAttribute(*copy.GetFacet("component"), "k2", "v2");
  json c = Serialise(copy);
  EXPECT_EQ(c["component_name"], "b");
  EXPECT_EQ(c["component_attributes"], json::parse(R"({"k":"v","k2":"v2"})"));
  EXPECT_EQ(Serialise(original)["component_name"], "a");

  copy.CopyFrom(copy);  // itself: nothing
  EXPECT_EQ(Serialise(copy)["component_name"], "b");

  Facet::Core empty;
  // Copying from a core without JSON leaves neither fields nor facets behind.
  copy.CopyFrom(empty);
  EXPECT_EQ(Serialise(copy), json::parse(R"({"facets":null})"));
}

TEST(FacetTest, ContentReportsEditingLengthOnlyOnceStarted) {
  qeltest::analytics::ManualClock clock;
  Facet::Core core;
  auto* content = static_cast<Facet::Content*>(core.GetFacet("content"));
  EXPECT_FALSE(Serialise(core).contains("content_meta"));
  // Taken from the replaced clock, so advancing it by 1500 gives exactly that length.
  content->SetStartTick(GetTickCountMs());
  clock.AdvanceMs(1500);
  EXPECT_EQ(Serialise(core)["content_meta"], json::parse(R"({"document_editing_length_ms":1500})"));
  // The start tick is a member outside the JSON, so the clone has to carry it separately.
  std::unique_ptr<Facet::Base> clone(content->Clone());
  EXPECT_EQ(static_cast<Facet::Content*>(clone.get())->GetStartTick(), content->GetStartTick());
}

TEST(FacetTest, TenThousandAttributesGiveValidJson) {
  ComponentEvent event;
  JsonValue attributes;
  // Each value holds a double quote, so a missing escape would break the parse below.
  for (int i = 0; i < 10000; ++i) attributes["attr_" + std::to_string(i)] = JsonValue("v\"" + std::to_string(i));
  event.SetComponent("big", "waypoint", &attributes);
  json out = Serialise(event);
  ASSERT_EQ(out["component_attributes"].size(), 10000u);
  EXPECT_EQ(out["component_attributes"]["attr_9999"], "v\"9999");
}

// Facet lookups and JSON pointer reads from many threads at once.
TEST(FacetTest, ConcurrentLookupsAgreeOnOneFacet) {
  Facet::Core core;
  const char* names[] = {"http", "geo", "user", "device"};
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  std::vector<Facet::Base*> first(4, nullptr);
  // Looked up before the threads start, so every thread compares against the same four pointers.
  for (int i = 0; i < 4; ++i) first[i] = core.GetFacet(names[i]);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Adding t makes neighbouring threads ask for different names at the same step: at i = 0,
        // thread 0 takes "http" and thread 1 "geo".
        Facet::Base* f = core.GetFacet(names[(i + t) % 4]);
        if (f != first[(i + t) % 4]) ++mismatches;
        if (&f->GetJson() != &core.GetJson()) ++mismatches;
        (void)f->OwnsJson();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(FacetTest, JsonPointerSwapsAreSeenWhole) {
  JsonValue a(1), b(2);
  Facet::Browser facet;
  // Set before the reader starts, so a null value seen there would count as torn.
  facet.SetJson(&a, false);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      const JsonValue* seen = &facet.GetJson();
      if (seen != &a && seen != &b) ++torn;
    }
  });
  // Even steps install b and odd ones a. As the facet starts on a, each call really changes the
  // pointer and none returns early.
  for (int i = 0; i < 20000; ++i) facet.SetJson(i % 2 ? &a : &b, false);
  // Must come before the join, or the reader would loop forever.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}
