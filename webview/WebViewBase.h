#pragma once

// Lock rules:
// - state_lock_ guards current_url_, title_, ready_, document_ and the
//   owner-document record; it is never held while a callback runs.
// - pending_lock_ guards ready_queue_ and creation_scripts_; is_ready() is
//   asked while it is held, so a script is queued before readiness or
//   started after it, never lost between the two. Taken before state_lock_.
// - Callback members are written before initialize (no lock) and read on the
//   parent window's thread.
// - handler_names_ is used on the parent window's thread only.
// - dispatch_ (the page message being handled) is written and read on the
//   thread that delivers the engine's events.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/win32.h"
#include "webview/AutomationHook.h"
#include "webview/WebView.h"

namespace QEL {

// The platform-neutral half of every web view: creation record, callbacks,
// ready state, scripts waiting for the browser, handler names, the current
// address and the page scripts the view injects.
class WebViewBase : public WebView {
 public:
  explicit WebViewBase(const WebViewConfig& config);
  ~WebViewBase() override;

  // Records the name and injects the page bridge object for it; true.
  bool add_script_message_handler(const std::string& name) override;
  bool remove_script_message_handler(const std::string& name) override;
  void set_script_message_callback(ScriptMessageCallback callback) override;
  bool handle_automation_message(const std::string& message) override;
  std::string get_current_url() override;
  std::string get_title() override;
  std::string get_cache_directory() override;
  void set_navigation_callback(NavigationCallback callback) override;
  void set_load_callback(LoadCallback callback) override;
  void set_event_callback(EventCallback callback) override;
  void set_ready_callback(ReadyCallback callback) override;
  bool is_ready() override;

  // The view's own copy of its creation record (webview_id filled in).
  const WebViewConfig& config() const { return config_; }

  // Where the page message now being handled came from, for receivers that
  // answer only the documents their owner opened. Valid inside the
  // script-message callback, on the thread that runs it; outside a dispatch
  // source is "" and owner_document false.
  struct MessageSource {
    std::string source;           // address of the document that posted it
    bool main_frame = false;      // posted by the top-level document
    bool owner_document = false;  // main frame of a navigation the owner started, same origin since
    std::uint64_t document = 0;   // document_id() when it was posted
  };
  const MessageSource& current_message_source() const { return dispatch_; }

  // Changes whenever a main-frame navigation starts: a reply prepared for
  // one document can tell that another one is shown now. Any thread.
  std::uint64_t document_id() const;

 protected:
  // Shared with engine handlers and callbacks in flight, so that a view
  // released inside one of its own callbacks is not touched once it
  // returns. Used on the parent window's thread; alive may be read anywhere.
  struct Liveness {
    std::atomic<bool> alive{true};
    int depth = 0;                     // engine handlers now running
    std::function<void()> after_last;  // release work deferred until depth is 0
  };
  std::shared_ptr<Liveness> liveness() const { return liveness_; }

  void set_current_url(const std::string& address);
  void set_ready();
  void trigger_navigation_callback(const std::string& address);
  void trigger_load_callback(bool success, const std::string& error);
  // Logs, flushes the ready queue, then runs the ready callback.
  void trigger_ready_callback();
  // Runs the event callback with (event, text) on the thread owning window.
  void trigger_event_callback(WebViewEvent event, const std::string& text, HWND window);
  void trigger_script_message_callback(const std::string& handler, const std::string& message,
                                       const std::string& source = std::string(), bool main_frame = true);
  void queue_javascript_until_ready(const std::string& script, JSCallback callback);
  void flush_pending_scripts();
  void inject_keyboard_shortcuts_handler();
  void inject_context_menu_handler();
  // Scripts registered for later documents before the browser existed.
  void add_creation_script(const std::string& script);
  std::vector<std::string> creation_scripts() const;

  // Owner-document bookkeeping: the implementation calls the first before
  // it navigates on its owner's behalf, the second when any main-frame
  // navigation starts.
  void note_owner_navigation();
  void note_navigation_starting(const std::string& address);

  void try_load_automation_dll();
  void initialize_automation_if_needed();


 private:
  struct QueuedScript {
    std::string script;
    JSCallback callback;
  };

  WebViewConfig config_;
  // The panels' callbacks; empty functions are never called.
  NavigationCallback navigation_callback_;
  LoadCallback load_callback_;
  EventCallback event_callback_;
  ReadyCallback ready_callback_;
  ScriptMessageCallback script_message_callback_;
  mutable std::mutex state_lock_;
  std::string current_url_;   // guarded by state_lock_
  std::string title_;         // guarded by state_lock_; never written
  bool ready_ = false;        // guarded by state_lock_
  std::uint64_t document_ = 0;           // guarded by state_lock_
  bool owner_navigation_pending_ = false;  // guarded by state_lock_
  bool owner_document_ = false;          // guarded by state_lock_
  std::string owner_origin_;             // guarded by state_lock_
  std::string document_url_;             // guarded by state_lock_
  std::map<std::string, ScriptMessageCallback> handler_names_;
  mutable std::mutex pending_lock_;
  std::vector<QueuedScript> ready_queue_;      // guarded by pending_lock_
  std::vector<std::string> creation_scripts_;  // guarded by pending_lock_
  bool block_context_menu_ = true;
  AutomationHook automation_;
  MessageSource dispatch_;
  std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
};

}  // namespace QEL
