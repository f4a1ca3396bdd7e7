/*
 * Exercises the shared dialog record first from one thread, for defaults, kept copies, flag masks
 * and replaced values, and then from several threads, for the callback and lock rules. The fixture
 * destroys the record around each test, so each one starts from a new record. The threaded tests
 * use promises, atomics and bounded waits to force a given order or to show that a call is
 * blocked.
 */
#include "panels/QELDialogData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "panels/testsupport_ConsentFixture.h"
#include "tests/support/testsupport_Common.h"

namespace Tessaron::QELDesktopSDK {
namespace {

using qeltest::panels::Json;

class DialogDataTest : public ::testing::Test {
 protected:
  // The record is shared by the whole process, so one left by an earlier test has to go before
  // this one starts; TearDown does the same for the tests that follow.
  void SetUp() override { QELDialogData::GetInstance(kDestroy); }
  void TearDown() override { QELDialogData::GetInstance(kDestroy); }
};

TEST_F(DialogDataTest, ANewRecordStartsEmptyAndIsOnePerProcess) {
  QELDialogData* d = QELDialogData::GetInstance();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(QELDialogData::GetInstance(kGetOnly), d);
  EXPECT_EQ(d->GetName(), "QELDialogData");
  EXPECT_EQ(d->GetPriority(), 18);
  EXPECT_EQ(d->GetLocale(), "en");
  // An empty locale is ignored both over the default and over a value set earlier, so both states
  // are tried.
  d->SetLocale("");
  EXPECT_EQ(d->GetLocale(), "en");
  d->SetLocale("fr_ca");
  d->SetLocale("");
  EXPECT_EQ(d->GetLocale(), "fr_ca");
  EXPECT_EQ(d->GetParentWindow(), nullptr);
  EXPECT_FALSE(d->IsActiveNotification() || d->IsProfileRedirect() || d->IsConsentSaved() || d->IsModal());
  EXPECT_EQ(d->GetPanelMode(), kConsentPanel);
  EXPECT_EQ(d->GetWidth(), 0);
  EXPECT_EQ(d->GetPosX(), 0);
  EXPECT_TRUE(d->GetUserPreferences().IsNull());
  EXPECT_EQ(d->GetDialogDisplayAt(), "duringProductRun");
  EXPECT_TRUE(d->GetLumarisAnalyticsData().IsNull());
  d->SetActiveNotification(true);
  // The combined check needs both flags: the notification flag alone is not enough until
  // SetConsentCurrent is called.
  EXPECT_FALSE(d->IsActiveNotificationWithCurrentConsent());
  d->SetConsentCurrent();
  EXPECT_TRUE(d->IsActiveNotificationWithCurrentConsent());
  d->SetDialogType("modal");
  EXPECT_TRUE(d->IsModal());
  d->SetDialogType("palette");
  EXPECT_FALSE(d->IsModal());
  // After a destroy, d points to a deleted record and is not used again. Get-only confirms that
  // nothing is left, and the plain call after it creates a new record with default values.
  EXPECT_EQ(QELDialogData::GetInstance(kDestroy), nullptr);
  EXPECT_EQ(QELDialogData::GetInstance(kGetOnly), nullptr);
  EXPECT_EQ(QELDialogData::GetInstance()->GetLocale(), "en") << "a new record after a destroy";
}

TEST_F(DialogDataTest, ConsentDataIsCompleteOnlyWithBothParts) {
  QELDialogData* d = QELDialogData::GetInstance();
  JsonValue prefs = Json(R"([{"consentId": "a", "optIn": true}])");
  d->SetUserPreferences(prefs);
  EXPECT_FALSE(d->HasConsentData());
  prefs[0]["optIn"] = false;  // the record keeps its own copy
  EXPECT_TRUE(d->GetUserPreferences().At(0).Get("optIn").AsBool());
  // SetConsentCopy was called here, yet the data still counts as incomplete, because
  // HasConsentData looks at the JSON type and not at whether a setter ran.
  d->SetConsentCopy(Json("null"));
  EXPECT_FALSE(d->HasConsentData()) << "a parsed null is no copy";
  d->SetConsentCopy(Json(R"({"title": "t"})"));
  EXPECT_TRUE(d->HasConsentData());
  d->SetUserPreferences(JsonValue());
  EXPECT_FALSE(d->HasConsentData());
}

TEST_F(DialogDataTest, WindowFlagsNeedEveryBitOfTheMask) {
  QELDialogData* d = QELDialogData::GetInstance();
  struct Case {
    std::uint64_t flags;
    std::uint64_t mask;
    // Mask 12 is resizable (4) plus movable (8). Flags 4 give 4 & 12 = 4, which is not 12, so one
    // bit of two fails; flags 15 give 12 and pass. A mask of 0 asks for nothing and holds for any
    // flags, and bit 40 would be lost if the flags were cut to 32 bits.
    bool has;
  } cases[] = {{kDialogResizable | kDialogMovable, 12, true}, {kDialogResizable, 12, false},
               {kDialogMovable, 12, false},                   {15, 12, true},
               {0, 0, true},                                  {kDialogHasTitleBar | kDialogClosable, 2, true},
               {1ull << 40, 1ull << 40, true},                {kDialogClosable, 1, false}};
  for (const Case& c : cases) {
    d->SetWindowFlags(c.flags);
    EXPECT_EQ(d->HasWindowFlags(c.mask), c.has) << c.flags << " & " << c.mask;
  }
  d->SetSize(640, 480);
  // A negative position is kept as it is, since coordinates are signed.
  d->SetPosition(-1, 20);
  d->SetTitle("Title");
  d->SetLoadUrl("https://panels.example.invalid/x");
  d->SetPanelMode(kWebsitePanel);
  EXPECT_EQ(d->GetHeight(), 480);
  EXPECT_EQ(d->GetPosX(), -1);
  EXPECT_EQ(d->GetPosY(), 20);
  EXPECT_EQ(d->GetTitle(), "Title");
  EXPECT_EQ(d->GetLoadUrl(), "https://panels.example.invalid/x");
  EXPECT_EQ(d->GetPanelMode(), kWebsitePanel);
}

TEST_F(DialogDataTest, TheDialogueConfigIsTakenOnce) {
  QELDialogData* d = QELDialogData::GetInstance();
  d->SetDialogueConfig(Json(R"({"dialogueConfig": {"a": 1}})"));
  EXPECT_EQ(d->TakeDialogueConfig(), Json(R"({"a": 1})"));
  EXPECT_TRUE(d->TakeDialogueConfig().IsNull());
  for (const char* request : {R"({"dialogueConfig": [1]})", R"({"dialogueConfig": "x"})", R"({})", "null"}) {
    // An old config is stored first, so a null result shows that the invalid request replaced it.
    // Without this step the null could simply be left over from the earlier take.
    d->SetDialogueConfig(Json(R"({"dialogueConfig": {"old": 1}})"));
    d->SetDialogueConfig(Json(request));
    EXPECT_TRUE(d->TakeDialogueConfig().IsNull()) << request;
  }
}

TEST_F(DialogDataTest, TheAnalyticsContextTakesWhatTheRequestGives) {
  QELDialogData* d = QELDialogData::GetInstance();
  struct Case {
    const char* request;
    const char* url;
    const char* at;
    const char* lumaris;  // nullptr: left out
  } cases[] = {
      {R"({"url": "https://a.example.invalid", "dialog_display_at": "launch", "lumaris_analytics_data": {"k": 1}})",
       "https://a.example.invalid", "launch", R"({"k": 1})"},
      {R"({"url": "https://a.example.invalid"})", "https://a.example.invalid", "duringProductRun", nullptr},
      {R"({"lumaris_analytics_data": {}})", "", "duringProductRun", nullptr},
      {R"({"lumaris_analytics_data": []})", "", "duringProductRun", nullptr},
      {R"({"lumaris_analytics_data": [1, 2]})", "", "duringProductRun", "[1, 2]"},
      {R"({"url": 7, "lumaris_analytics_data": "text"})", "", "duringProductRun", nullptr},
  };
  for (const Case& c : cases) {
    // The context is filled with old values first, so a member missing from the second request
    // would show up as \"old\" if the context were merged instead of rebuilt.
    d->SetAnalyticsContext(Json(R"({"url": "old", "lumaris_analytics_data": {"old": 1}})"));
    d->SetAnalyticsContext(Json(c.request));
    EXPECT_EQ(d->GetAnalyticsUrl(), c.url) << c.request;
    EXPECT_EQ(d->GetDialogDisplayAt(), c.at) << c.request;
    const JsonValue lumaris = c.lumaris ? Json(c.lumaris) : JsonValue();
    EXPECT_EQ(d->GetLumarisAnalyticsData(), lumaris) << c.request;
  }
}

TEST_F(DialogDataTest, TheStopwatchRestartsWithEachRequest) {
  QELDialogData* d = QELDialogData::GetInstance();
  Deadline first = d->GetRequestStopwatch();
  // At least 20 ms must pass on the first stopwatch, so that a restart can be told from a
  // stopwatch that was left running.
  ASSERT_TRUE(qeltest::WaitFor([&] {
    Deadline w = d->GetRequestStopwatch();
    return w.ElapsedMs() >= 20;
  }));
  d->SetAnalyticsContext(Json("{}"));
  Deadline restarted = d->GetRequestStopwatch();
  // The restart happens after the wait, so its start lies at least 20 ms after the first one. A
  // stopwatch that was not restarted would have the same start and fail.
  EXPECT_GE(restarted.start, first.start + 20);
  EXPECT_LT(restarted.ElapsedMs(), first.ElapsedMs());
}

TEST_F(DialogDataTest, TheCallbackRunsWithoutTheRecordsLock) {
  QELDialogData* d = QELDialogData::GetInstance();
  EXPECT_FALSE(d->FireDataReadyCallback());
  std::atomic<bool> otherThreadGotThrough{false};
  // The callback stays inside until another thread has stored a consent copy, which needs lock_.
  // If FireDataReadyCallback held that lock, the other thread would block and the wait would give
  // up after five seconds.
  d->SetDataReadyCallback([&] {
    // Another thread that needs the record's lock is not held up by the callback.
    std::thread other([&] {
      d->SetConsentCopy(Json(R"({"title": "from another thread"})"));
      otherThreadGotThrough = true;
    });
    EXPECT_TRUE(qeltest::WaitFor([&] { return otherThreadGotThrough.load(); }, std::chrono::seconds(5)));
    other.join();
  });
  EXPECT_TRUE(d->FireDataReadyCallback());
  EXPECT_TRUE(otherThreadGotThrough);
  EXPECT_EQ(d->GetConsentCopy().Get("title").AsStdString(), "from another thread");
  d->SetDataReadyCallback([&] { d->SetDataReadyCallback({}); });  // clearing itself does not wait for itself
  // The first fire runs the callback, which removes itself, so the second finds none and returns
  // false.
  EXPECT_TRUE(d->FireDataReadyCallback());
  EXPECT_FALSE(d->FireDataReadyCallback());
}

TEST_F(DialogDataTest, ClearingTheCallbackWaitsForOneThatIsRunning) {
  QELDialogData* d = QELDialogData::GetInstance();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto panel = std::make_unique<int>(7);  // what the callback reaches
  std::atomic<int> seen{0};
  // The shared future is captured by value, so the callback waits on its own copy, while the panel
  // and the promises are reached by reference and must outlive it.
  d->SetDataReadyCallback([&, released] {
    entered.set_value();
    released.wait();
    seen = *panel;
  });
  std::thread loader([d] { d->FireDataReadyCallback(); });
  // Clearing starts only once the callback is known to be inside. Otherwise the clear could come
  // first, and there would be no running callback to wait for.
  entered.get_future().wait();
  std::atomic<bool> cleared{false};
  std::thread flow([&] {
    d->SetDataReadyCallback({});
    cleared = true;
    panel.reset();  // safe only once no callback runs
  });
  // The flag must stay false for the full 100 ms, as the callback cannot finish before release is
  // set.
  EXPECT_FALSE(qeltest::WaitFor([&] { return cleared.load(); }, std::chrono::milliseconds(100)))
      << "the clear waited for the running callback";
  release.set_value();
  loader.join();
  flow.join();
  EXPECT_TRUE(cleared);
  // Reading 7 shows that the panel still existed when the callback reached it, although the
  // clearing thread was ready to release it.
  EXPECT_EQ(seen, 7);
  EXPECT_FALSE(d->FireDataReadyCallback());
}

TEST_F(DialogDataTest, ConcurrentWritersAndReadersSeeWholeValues) {
  QELDialogData* d = QELDialogData::GetInstance();
  std::atomic<bool> stop{false};
  std::atomic<int> fired{0};
  d->SetDataReadyCallback([&] { fired++; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        JsonValue v;
        v[0]["consentId"] = "id" + std::to_string(t);
        v[0]["optIn"] = (i % 2) == 0;
        d->SetUserPreferences(v);
        // The address is \"u\" plus one digit, such as \"u2\", so a reader may see an empty string
        // or exactly two characters; another length would be a torn value.
        d->SetAnalyticsContext(Json(R"({"url": "u)" + std::to_string(t) + "\"}"));
        d->FireDataReadyCallback();
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      const JsonValue p = d->GetUserPreferences();
      EXPECT_TRUE(p.IsNull() || p.Size() == 1u);
      const std::string url = d->GetAnalyticsUrl();
      EXPECT_TRUE(url.empty() || url.size() == 2) << url;
      d->HasConsentData();
    }
  });
  // The writers are joined first and the reader is stopped after them, so it keeps reading for as
  // long as values change. The reader was added last, which is why back() finds it.
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  threads.back().join();
  d->SetDataReadyCallback({});
  // Three writers fire 200 times each, and the callback stays set throughout, so 600 calls are
  // expected with none lost.
  EXPECT_EQ(fired, 600);
}

}  // namespace
}  // namespace Tessaron::QELDesktopSDK
