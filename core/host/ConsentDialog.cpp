/*
 * Answers consent dialog requests with an error until a real dialog is registered or installed in
 * the shared slot.
 */
#include "core/host/ConsentDialog.h"

#include "core/host/ServiceSlot.h"

namespace Tessaron::QELDesktopSDK {

namespace {

class UnavailableConsentDialog;
// Where the host folder finds the concern.
constinit ServiceSlot<IConsentDialog, UnavailableConsentDialog> g_slot;

class UnavailableConsentDialog : public IConsentDialog {
 public:
  // Ignores its arguments and shows nothing; the caller learns of it only through the returned
  // code.
  int DisplayConsentDialog(bool, std::int64_t, const std::string&) override {
    return SubsystemNotAvailable("QELDisplayDADialog");
  }
};

}  // namespace

IConsentDialog& GetConsentDialog() { return g_slot.Get(); }
void RegisterConsentDialog(IConsentDialog* dialog) { g_slot.Register(dialog); }
IConsentDialog* InstallConsentDialog(IConsentDialog* dialog) { return g_slot.Install(dialog); }

}  // namespace Tessaron::QELDesktopSDK
