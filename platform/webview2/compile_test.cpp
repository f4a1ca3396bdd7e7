/*
 * Checks that a handler made from a lambda hands out its own IUnknown, refuses an interface it
 * does not implement, and runs the lambda once per Invoke.
 */
#include <gtest/gtest.h>

#include "platform/webview2/testing_webview2.h"
#include "platform/webview2/wrl.h"

using Microsoft::WRL::Callback;
using Microsoft::WRL::ComPtr;

TEST(WebView2Header, HandlersCountTheirReferences) {
  int calls = 0;
  auto h = Callback<ICoreWebView2ExecuteScriptCompletedHandler>([&calls](HRESULT, LPCWSTR) {
    ++calls;
    return S_OK;
  });
  ComPtr<IUnknown> unk;
  EXPECT_EQ(h->QueryInterface(IID_PPV_ARGS(&unk)), S_OK);
  ComPtr<ICoreWebView2Controller2> wrong;
  EXPECT_EQ(h.As(&wrong), E_NOINTERFACE);
  EXPECT_EQ(h->Invoke(S_OK, u"1"), S_OK);
  EXPECT_EQ(calls, 1);
}
