#pragma once

// Service-supplied consent texts are shown as HTML in a page whose bridge
// reaches the library; what reaches the page is cut down to plain
// formatting first. No state; callable on any thread; nothing throws.

#include <string>
#include <string_view>

#include "core/runtime/JsonValue.h"

namespace Tessaron::QELDesktopSDK {

// Keeps text, character references and the tags b, strong, i, em, u, p, br,
// ul, ol, li and a, without attributes except an "href" that is an https
// address the default-browser launcher accepts. The content of script,
// style and other active elements is dropped; every other tag and every
// comment goes, its text stays.
std::string SanitizeConsentHtml(std::string_view html);

// The copy's "richText" and "DialogIntroduction" and every "copies" entry's
// "consentName" and "consentText", sanitised in place (strings only).
void SanitizeConsentCopyHtml(JsonValue& copy);

}  // namespace Tessaron::QELDesktopSDK
