/*
 * Runs the consent dialog from the request to the stored answer. RunDisplayDADialog admits one
 * flow at a time, creates the shared dialog data, has it loaded inline or on a loader thread,
 * shows the modal panel and, after a submit, notifies the core library and writes the record. The
 * loader collects user, texts and choices from disk, helper, service or built-in defaults and
 * hands them over in Publish. The context's lock and `live` flag keep a late loader away from
 * dialog data that is already gone. Loaders can outlast their flow, so finalisation has to call
 * WaitForConsentLoaders.
 */
#include "panels/ConsentDialogFlow.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "core/host/CoreLibraryMessages.h"
#include "core/host/QelUIThreadManager.h"
#include "core/identity/QelSDKUtil.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"
#include "core/runtime/ModuleGlobals.h"
#include "core/runtime/Redact.h"
#include "core/runtime/StdThread.h"
#include "core/runtime/StringUtils.h"
#include "panels/DefaultConsentCopy.h"
#include "panels/PreferenceService.h"
#include "panels/ProfileRedirection.h"
#include "panels/QELDialogData.h"
#include "panels/UserConsentStore.h"
#include "panels/UserConsentWebPanel.h"

namespace Tessaron::QELDesktopSDK {

namespace {

constexpr std::int64_t kDefaultHelperTimeoutMs = 10000;
// Atomic because loader threads read it while ScopedConsentHelperTimeout may swap it on another
// thread.
std::atomic<std::int64_t> g_helperTimeoutMs{kDefaultHelperTimeoutMs};
// Set from the moment a request is admitted until RunDisplayDADialog returns.
std::atomic<bool> g_flowActive{false};
// Loaders whose body has not ended. It changes under the LoaderThreads lock so that the wait on
// `ended` misses nothing, and is atomic so that ConsentLoadersRunning can read it without the
// lock.
std::atomic<int> g_loadersRunning{0};

// Loader threads, kept so that finalisation can wait for them before the
// services they use go (and before the module's code can be unmapped).
// Lock rules: `lock` guards `threads` and pairs with `ended`; it is never held
// while a thread is joined.
struct LoaderThreads {
  std::mutex lock;
  std::condition_variable ended;
  std::vector<std::unique_ptr<StdThread>> threads;  // guarded by lock
};
LoaderThreads& Loaders() {
  static LoaderThreads& loaders = ModuleGlobal(new LoaderThreads());
  return loaders;
}

void LoaderEnded() {
  LoaderThreads& loaders = Loaders();
  std::lock_guard<std::mutex> lock(loaders.lock);
  // Counted down under the lock: otherwise a waiter could check the old count, miss the
  // notification and sleep until its deadline.
  g_loadersRunning.fetch_sub(1);
  loaders.ended.notify_all();
}

// What the loader found, published into the dialog data in one step.
struct LoadedConsent {
  std::string userId;
  // True when GetConsentStatus() gave 0 after the load; profileRedirect can be true just in that
  // case.
  bool consentCurrent = false;
  bool profileRedirect = false;
  JsonValue copy;
  JsonValue preferences;
};

// A missing, empty or malformed file and a JSON null all count as "no texts". `copy` is then null,
// which the loader takes as the sign to look elsewhere.
bool ReadLocaleCopy(const std::string& locale, JsonValue& copy) {
  copy = JsonValue();
  std::string text;
  if (!ReadConsentFileText(GetLocaleCopyFilePath(locale), text) || text.empty()) return false;
  JsonValue parsed;
  if (!parsed.Parse(text) || parsed.IsNull()) return false;
  copy = std::move(parsed);
  return true;
}

bool WriteUserInfo(const std::string& userId) {
  const std::u16string path = GetUserInfoFilePath();
  if (path.empty()) return false;
  // The anonymous user is not stored as an id; GetCachedUserName and the loader turn a missing id
  // back into kAnonymousUser.
  if (userId == kAnonymousUser) return WriteStringToFile(path, "", u"", nullptr);
  JsonValue info;
  info["user_id"] = userId;
  return WriteConsentFile(path, info, false);
}

void Publish(const std::shared_ptr<ConsentFlowContext>& context, const LoadedConsent& loaded) {
  // Held over the whole handover: EndFlow cannot retire the flow halfway, and
  // QELAfterUIInitialized sees either none of the data or all of it.
  std::lock_guard<std::mutex> lock(context->lock);
  if (!context->live) {
    QEL_LOG_INFO("getJsonData_Thread: the dialog has ended; loaded data dropped");
    return;
  }
  QELDialogData* data = QELDialogData::GetInstance(kGetOnly);
  if (!data) return;
  data->SetUserId(loaded.userId);
  QEL_LOG_INFO("Fetched dialog content");
  if (loaded.consentCurrent) data->SetConsentCurrent();
  data->SetProfileRedirect(loaded.profileRedirect);
  data->SetConsentCopy(loaded.copy);
  data->SetUserPreferences(loaded.preferences);
  QEL_LOG_INFO("Fetched user content");
  // Comes last, so the panel finds everything in place. The callback runs on the loading thread
  // with the context's lock held and must not take that lock again.
  data->FireDataReadyCallback();
}

// Marks the flow ended for its loader and destroys the dialog data.
void EndFlow(const std::shared_ptr<ConsentFlowContext>& context) {
  {
    // A Publish already under way finishes before `live` changes, and a later one sees false and
    // drops its data. That is why the data can be destroyed after the lock is released.
    std::lock_guard<std::mutex> lock(context->lock);
    context->live = false;
  }
  QELDialogData::GetInstance(kDestroy);
}

}  // namespace

int ConsentLoadersRunning() { return g_loadersRunning.load(); }

bool WaitForConsentLoaders(std::int64_t timeoutMs) {
  LoaderThreads& loaders = Loaders();
  // A negative timeout counts as 0, which makes this a plain check. The steady clock keeps the
  // deadline unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  std::vector<std::unique_ptr<StdThread>> finished;
  {
    std::unique_lock<std::mutex> lock(loaders.lock);
    if (!loaders.ended.wait_until(lock, deadline, [] { return g_loadersRunning.load() == 0; })) {
      QEL_LOG_WARN("WaitForConsentLoaders: %d loader thread(s) still running", g_loadersRunning.load());
      return false;
    }
    // The list is emptied under the lock but joined outside it, so the joins do not hold up other
    // users of the list.
    finished.swap(loaders.threads);
  }
  // Each has left its body; the join waits only for the thread's last steps.
  bool joined = true;
  // Join stands before the && so that the remaining threads are still joined after one has timed
  // out.
  for (auto& thread : finished) joined = thread->Join(static_cast<DWORD>(timeoutMs < 0 ? 0 : timeoutMs)) && joined;
  return joined;
}

std::int64_t ConsentHelperTimeoutMs() { return g_helperTimeoutMs.load(); }
// exchange stores the new value and returns the old one in a single step; the destructor puts it
// back, so nested scopes unwind correctly.
ScopedConsentHelperTimeout::ScopedConsentHelperTimeout(std::int64_t ms) : previous_(g_helperTimeoutMs.exchange(ms)) {}
ScopedConsentHelperTimeout::~ScopedConsentHelperTimeout() { g_helperTimeoutMs.store(previous_); }

std::string GetCachedUserName() {
  const std::string id = GetUserIdFromUserInfo(GetUserInfoFilePath());
  return id.empty() ? std::string(kAnonymousUser) : id;
}

// Gives 10 without a fresh record for the cached user, 11 when there is one but the user must
// still decide, and 0 when there is nothing to ask. A flag that is missing or not a boolean counts
// as "no action".
int GetConsentStatus() {
  JsonValue record;
  if (!ReadFreshConsentFromDisk(record, GetCachedUserName())) return 10;
  return record.Get("userActionRequired").IsBool() && record.Get("userActionRequired").AsBool() ? 11 : 0;
}

// Compares the normalised tags, not the raw text. `language` is a second output that the call
// requires and this function does not use.
bool LocalesMatch(const std::string& a, const std::string& b) {
  std::string na, nb, language;
  NormalizeLocaleTag(na, a, language);
  NormalizeLocaleTag(nb, b, language);
  return na == nb;
}

// Asks whether the load is short enough for the caller's thread: a fresh record (status 0 or 11),
// texts for the locale on disk and no profile redirect. Otherwise the loader may have to wait for
// the helper or the network.
bool CanLoadConsentInline() {
  if (GetConsentStatus() == 10) return false;
  QELDialogData* data = QELDialogData::GetInstance(kGetOnly);
  const std::string locale = data ? data->GetLocale() : std::string("en");
  std::string text;
  if (!ReadConsentFileText(GetLocaleCopyFilePath(locale), text) || text.empty()) return false;
  return !ProfileRedirection().Decide(GetCachedUserName(), false);
}

int getJsonData_Thread(const std::shared_ptr<ConsentFlowContext>& context) {
  try {
    LoadedConsent loaded;
    const std::string locale = context->locale;
    const std::u16string infoPath = GetUserInfoFilePath();
    const bool hasInfo = !infoPath.empty() && FileExists(infoPath);
    std::string userId;
    if (hasInfo) {
      userId = GetUserIdFromUserInfo(infoPath);
      // Two cases are kept apart: without the file userId stays empty and no record is looked up,
      // while a file without an id means the anonymous user.
      if (userId.empty()) userId = kAnonymousUser;
    }
    JsonValue copy;
    bool copyPresent = ReadLocaleCopy(locale, copy);
    JsonValue record;
    bool fresh = !userId.empty() && ReadFreshConsentFromDisk(record, userId);
    JsonValue preferences;

    // The helper is asked as soon as one of the three is missing on disk: user file, fresh record
    // or texts.
    if (!(hasInfo && fresh && copyPresent)) {
      JsonValue identity;
      identity["nubra"] = true;
      if (QelSDKUtil* util = QelSDKUtil::GetInstance()) util->GetUserID(identity, ConsentHelperTimeoutMs(), false);
      std::string helperUser = identity.Get("user_info").Get("user_id").AsStdString();
      if (helperUser.empty()) helperUser = kAnonymousUser;
      const std::string token = identity.Get("access_token").AsStdString();
      // The helper's user wins over the cached one. If ui.json says user-1 and the helper answers
      // user-2, the file is rewritten and freshness is judged again for user-2, so that user-1's
      // record does not count.
      if (!(hasInfo && helperUser == userId)) {
        userId = helperUser;
        WriteUserInfo(userId);
        QEL_LOG_INFO("getJsonData_Thread: saved user info to ui.json for user '%s'", userId.c_str());
        fresh = ReadFreshConsentFromDisk(record, userId);
      }
      // The helper may have named a user whose record is fresh. With the texts on disk as well,
      // there is nothing left to fetch.
      if (!(fresh && copyPresent)) {
        FetchFromCloud(locale, userId, token, preferences);
        // FetchFromCloud hands back just the choices; the texts are picked up by reading the
        // locale file again.
        if (!copyPresent) copyPresent = ReadLocaleCopy(locale, copy);
      }
    }
    if (copy.IsNull()) {
      QEL_LOG_WARN("getJsonData_Thread: using embedded default copy");
      std::u16string folder;
      GetDefaultCopyForLocale(folder, copy, locale);
      RemoveDefaultCopyFolder(folder);
      JsonValue response;
      // The defaults are wrapped in "consentCopy", the member that holds the texts in a service
      // answer, and saved so that the next load can find them on disk.
      response["consentCopy"] = copy;
      SaveConsentCopyToLocaleFile(response, locale);
    }
    if (!copy.IsNull()) FillMissingCopyKeys(copy, locale);
    // Without choices from the service the stored record supplies them.
    if (preferences.IsNull() || preferences.Size() == 0) {
      JsonValue stored;
      ReadUserConsentFromFile(stored, userId, true);
      preferences = stored.Get("preferences");
    }
    loaded.userId = userId;
    // Read again from disk at this point, so the status takes in the user file and record written
    // above.
    if (GetConsentStatus() == 0) {
      loaded.consentCurrent = true;
      loaded.profileRedirect = ProfileRedirection().Decide(userId, true);
    }
    loaded.copy = std::move(copy);
    loaded.preferences = std::move(preferences);
    Publish(context, loaded);
  } catch (const std::exception& e) {
    // The exception must end here: leaving the thread's body would skip LoaderEnded and the count
    // would not return to zero.
    QEL_LOG_ERROR("getJsonData_Thread: failed: %s", e.what());
  } catch (...) {
    QEL_LOG_ERROR("getJsonData_Thread: failed");
  }
  return 0;
}

// True means the load has already run on the calling thread; false means that it goes on in the
// background and the data may arrive at any time.
bool StartConsentDataLoad(const std::shared_ptr<ConsentFlowContext>& context) {
  if (CanLoadConsentInline()) {
    getJsonData_Thread(context);
    return true;
  }
  // Not waited for by the flow: the thread holds the context, never the
  // flow. Finalisation waits for it (WaitForConsentLoaders).
  auto loader = std::make_unique<StdThread>();
  {
    // Counted and listed in one step under the lock: finalisation never sees
    // the count back at zero while the thread is not yet in the list.
    LoaderThreads& loaders = Loaders();
    std::lock_guard<std::mutex> lock(loaders.lock);
    // Loaders that ended are dropped here, so the list stays short.
    std::erase_if(loaders.threads, [](const std::unique_ptr<StdThread>& t) { return !t->IsRunning(); });
    g_loadersRunning.fetch_add(1);
    // The lambda copies the shared pointer, so the context stays valid for a loader that outlasts
    // the flow.
    if (loader->Start(MakeFunctionCallback([context](void*&) -> int {
          SetThreadName("QelConsentLoader");
          getJsonData_Thread(context);
          LoaderEnded();
          return 0;
        })) != 0) {
      loaders.threads.push_back(std::move(loader));
      return false;
    }
    g_loadersRunning.fetch_sub(1);  // never started; nobody saw it counted
  }
  QEL_LOG_ERROR("StartConsentDataLoad: could not start the loader thread; loading inline");
  getJsonData_Thread(context);
  return true;
}

void QELAfterUIInitialized(const std::shared_ptr<ConsentFlowContext>& context) {
  QELDialogData* data = QELDialogData::GetInstance(kGetOnly);
  if (!data) return;
  const std::int32_t mode = data->GetPanelMode();
  if (mode == kWebsitePanel) {
    QEL_LOG_INFO("Website panel mode - handled by QelWebPanel");
    return;
  }
  if (mode != kConsentPanel) {
    QEL_LOG_WARN("Invalid UserConsentPanelMode");
    return;
  }
  QEL_LOG_INFO("Display User Consent Panel");
  auto panel = std::make_unique<UserConsentWebPanel>(data->GetParentWindow());
  UserConsentWebPanel* raw = panel.get();
  {
    // Checked and installed under the loader's publishing lock, so the
    // data cannot arrive in between and go unnoticed.
    std::lock_guard<std::mutex> lock(context->lock);
    if (data->HasConsentData()) {
      const std::string cached = data->GetConsentCopy().Get("locale").AsStdString();
      if (LocalesMatch(data->GetLocale(), cached)) {
        QEL_LOG_INFO("UserConsentWebPanel: Data ready with matching locale, setting up consent data immediately");
      } else {
        // The loader runs once: waiting for other data would wait for ever.
        QEL_LOG_INFO("UserConsentWebPanel: Locale mismatch - requested '%s' but cached '%s'. Waiting for correct locale data.",
                     data->GetLocale().c_str(), cached.c_str());
        QEL_LOG_INFO("UserConsentWebPanel: showing the data at hand");
      }
      raw->SetConsentDataReady();
    } else {
      QEL_LOG_INFO("UserConsentWebPanel: Data not ready yet, will be pushed when background loading completes");
      // The lambda holds a plain pointer that is valid as long as the panel, which is why the
      // callback is emptied below before panel.reset(). It runs on the loader's thread from within
      // Publish.
      data->SetDataReadyCallback([raw] {
        QEL_LOG_INFO("UserConsentWebPanel: Background data loading completed, pushing data to UI");
        raw->SetConsentDataReady();
      });
    }
  }
  const int result = panel->ShowModal();
  QEL_LOG_INFO("Display User Consent Panel done %d", result);
  data->SetDataReadyCallback({});
  panel.reset();
}

void ShowConsentOrWebPanel(const std::shared_ptr<ConsentFlowContext>& context) {
  QELDialogData* data = QELDialogData::GetInstance(kGetOnly);
  if (data && data->GetPanelMode() == kWebsitePanel) {
    QEL_LOG_INFO("Website panel mode - handled by QelWebPanel");
    return;
  }
  QELAfterUIInitialized(context);
}

bool WriteUserConsentToDisk(const JsonValue& preferences) {
  QELDialogData* data = QELDialogData::GetInstance(kGetOnly);
  // The id comes from the loader through Publish. If the load has not delivered one, there is no
  // record to write to and the submit is refused.
  const std::string userId = data ? data->GetUserId() : std::string();
  if (userId.empty()) {
    QEL_LOG_ERROR("WriteUserConsentToDisk: No userId available");
    return false;
  }
  JsonValue record;
  // Without a valid record the submit starts from the default one, so the
  // choices are kept and the dialog is not asked for again.
  ReadUserConsentFromFile(record, userId, true);
  JsonValue update;
  update["preferences"] = preferences;
  // SetOptedIn changes the record in place and its result serves the log alone. The record is
  // saved either way, because userActionRequired has to be cleared.
  if (!SetOptedIn(record["preferences"], update))
    QEL_LOG_INFO("WriteUserConsentToDisk: consent unchanged; the submit is recorded");
  record["userActionRequired"] = false;
  return SaveUserConsentToFile(record, userId, true);
}

// Answers 10 when another dialog is open, and 0 in all other cases, including a failure, which is
// just logged.
int RunDisplayDADialog(bool isActiveNotification, HWND mainWindow, const char* locale) {
  try {
    if (mainWindow)
      if (QelUIThreadManager* threads = QelUIThreadManager::GetInstance()) threads->Initialize(mainWindow);
    // Tested before the flow is claimed, so a launch request with current consent gets 0 even
    // while a dialog is open.
    if (isActiveNotification && GetConsentStatus() == 0) {
      QEL_LOG_INFO("Dialog already shown at product launch");
      return 0;
    }
    // exchange tests and claims in one step, so of two simultaneous requests just one gets
    // through.
    if (g_flowActive.exchange(true)) {
      QEL_LOG_INFO("RunDisplayDADialog: a consent dialog is already open; request not shown");
      return 10;
    }
    // Clears the flag on return and on exceptions alike. It is declared after the refusal above,
    // so a refused request cannot release the flow of the open dialog.
    struct ActiveGuard {
      ~ActiveGuard() { g_flowActive.store(false); }
    } active;

    auto context = std::make_shared<ConsentFlowContext>();
    QELDialogData* data = QELDialogData::GetInstance(kGetOrCreate);
    if (!data) return 0;
    data->SetPanelMode(kConsentPanel);
    data->SetActiveNotification(isActiveNotification);
    data->SetLocale(locale ? locale : "");
    // Read back from the dialog data so that the loader and the panel work with the same locale.
    context->locale = data->GetLocale();

    const bool inline_ = StartConsentDataLoad(context);
    // The answer can be relied on just after an inline load; a background loader may not have
    // published yet.
    if (inline_ && data->IsActiveNotificationWithCurrentConsent()) {
      EndFlow(context);
      return 0;
    }
    if (mainWindow) data->SetParentWindow(mainWindow);
    ShowConsentOrWebPanel(context);

    if (data->IsConsentSaved()) {
      const JsonValue preferences = data->GetUserPreferences();
      // The core's result goes to the log alone; the choices are written to disk whatever it
      // answers.
      const int rc = NotifyDADialogShown(preferences);
      WriteUserConsentToDisk(preferences);
      QEL_LOG_INFO("UserConsent saved. Core notified: result %d", rc);
    } else {
      QEL_LOG_INFO("UserConsent not saved.");
    }
    // Destroys the dialog data, so `data` must not be used after this.
    EndFlow(context);
  } catch (const std::exception& e) {
    QEL_LOG_ERROR("RunDisplayDADialog: failed: %s", e.what());
  } catch (...) {
    QEL_LOG_ERROR("RunDisplayDADialog: failed");
  }
  return 0;
}

}  // namespace Tessaron::QELDesktopSDK
