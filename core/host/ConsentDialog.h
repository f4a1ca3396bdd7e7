#pragma once

#include <cstdint>
#include <string>

namespace Tessaron::QELDesktopSDK {

// The consent dialog flow behind "DisplayDADialog". The library's default
// answers -1 with an ERROR line.
class IConsentDialog {
 public:
  virtual ~IConsentDialog() = default;
  // On the calling thread; `mainWindow` is the product's window handle.
  virtual int DisplayConsentDialog(bool isActiveNotification, std::int64_t mainWindow, const std::string& locale) = 0;
};

IConsentDialog& GetConsentDialog();
// The panels' own, from their static initialiser (not owned).
void RegisterConsentDialog(IConsentDialog* dialog);
// Not owned; null puts the registered or default one back. Returns the one
// installed before.
IConsentDialog* InstallConsentDialog(IConsentDialog* dialog);

}  // namespace Tessaron::QELDesktopSDK
