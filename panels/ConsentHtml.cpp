/*
 * Cuts HTML down to a short list of formatting tags in one pass from left to right. The pass
 * flushes pending text through AppendText at each '<', then treats what follows as a comment, a
 * declaration, a stray bracket or a tag read by ParseTag. The tag's name decides whether the tag
 * is written, only the tag goes, or its content goes with it. Tags are rebuilt from the parsed
 * name instead of copied, so no attribute gets through except an "href" that AllowedLink accepts.
 * SanitizeConsentCopyHtml applies this to the markup fields of a consent copy.
 */
#include "panels/ConsentHtml.h"

#include <cctype>
#include <cstring>

#include "core/runtime/StringUtils.h"
#include "webview/WebViewUtils.h"

namespace Tessaron::QELDesktopSDK {

namespace {

// Compares exactly, so names must be in lower case, as ParseTag delivers them. A tag added here is
// written without attributes.
bool IsAllowedTag(const std::string& name) {
  static const char* const kAllowed[] = {"b", "strong", "i", "em", "u", "p", "br", "ul", "ol", "li", "a"};
  for (const char* t : kAllowed)
    if (name == t) return true;
  return false;
}

// Elements whose content is code or markup of its own, not text.
bool DropsContent(const std::string& name) {
  // Looked up for opening tags only. A listed element that is never closed takes the rest of the
  // text with it.
  static const char* const kDropped[] = {"script", "style",    "iframe", "object", "embed", "template",
                                         "noscript", "textarea", "title",  "svg",    "math",  "xmp",
                                         "noembed", "noframes", "select", "frameset", "head"};
  for (const char* t : kDropped)
    if (name == t) return true;
  return false;
}

// The cast matters for UTF-8 text: bytes above 0x7F can be negative as char, which the <cctype>
// functions do not accept.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == ':' || c == '_'; }

// A character reference at `p` ("&amp;", "&#39;", "&#x2F;"): its length, 0 when none.
size_t ReferenceLength(std::string_view s, size_t p) {
  // Expects '&' at `p`. For "&#39;" the scan stops at the ';' four places on and the result is 5.
  size_t i = p + 1;
  if (i < s.size() && s[i] == '#') {
    ++i;
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    size_t start = i;
    while (i < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[i])) : std::isdigit(static_cast<unsigned char>(s[i]))))
      ++i;
    if (i == start || i - start > 8) return 0;
  } else {
    size_t start = i;
    while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start || i - start > 32) return 0;
  }
  // The ';' is required: "&amp" without it gives 0, and AppendText then writes "&amp;amp".
  return i < s.size() && s[i] == ';' ? i + 1 - p : 0;
}

void AppendText(std::string& out, std::string_view s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    char c = s[i];
    if (c == '&') {
      size_t n = ReferenceLength(s, i);
      if (n) {
        out.append(s.substr(i, n));
        // The loop's own ++i adds the last step: a reference of length 5 moves i by 4 here and 1
        // there. Copying it whole keeps it from being escaped twice.
        i += n - 1;
      } else {
        out += "&amp;";
      }
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
}

// The few references an address may carry in markup.
std::string DecodeAttribute(std::string_view v) {
  // Other references stay encoded, so an address starting "&#106;avascript:" still begins with '&'
  // and fails the https test in AllowedLink.
  std::string out = ReplaceAll(v, "&quot;", "\"");
  out = ReplaceAll(out, "&#39;", "'");
  out = ReplaceAll(out, "&lt;", "<");
  out = ReplaceAll(out, "&gt;", ">");
  // Must come last: "&amp;lt;" stands for the text "&lt;", and decoding "&amp;" first would turn
  // it into "<".
  return ReplaceAll(out, "&amp;", "&");
}

// Reverses DecodeAttribute for writing between double quotes, where a bare '"' would end the
// value. A single quote can stay as it is there.
std::string EscapeAttribute(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

bool AllowedLink(const std::string& href, std::string& normalized) {
  // A shorter address just gives a shorter prefix and fails. The case of the scheme does not
  // matter.
  if (ToLower(href.substr(0, 8)) != "https://") return false;
  for (unsigned char c : href)
    if (c < 0x20 || c == 0x7F || c == ' ') return false;
  std::string scheme;
  // The caller writes `normalized`, the form that was checked, and not the address as it came in.
  return QEL::WebViewUtils::validate_url(href, normalized, scheme) && scheme == "https";
}

struct Tag {
  std::string name;  // lower case
  bool closing = false;
  std::string href;  // raw value of an "href" attribute
  bool hasHref = false;
  size_t end = 0;    // index after '>'
};

// Parses the tag that starts at `p` ('<' followed by a letter or "/"
// and a letter); false when it never ends.
bool ParseTag(std::string_view s, size_t p, Tag& tag) {
  // The caller has already checked that a letter, or '/' and a letter, follows, so s[i] is in
  // range here.
  size_t i = p + 1;
  if (s[i] == '/') {
    tag.closing = true;
    ++i;
  }
  while (i < s.size() && IsNameChar(s[i])) tag.name += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i++])));
  while (i < s.size()) {
    char c = s[i];
    if (c == '>') {
      tag.end = i + 1;
      return true;
    }
    // Skipping '/' makes "<br/>" read as plain "br".
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/') {
      ++i;
      continue;
    }
    std::string attr;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '=' && s[i] != '>' && s[i] != '/')
      attr += static_cast<char>(std::tolower(static_cast<unsigned char>(s[i++])));
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::string value;
    // The name loop can stop at once only on '=', which is consumed here, so every turn of the
    // outer loop moves forward.
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      // A quoted value may hold '>', as in title="a>b", without ending the tag. An unquoted one
      // runs to a blank or '>' and may hold '/'.
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        char q = s[i++];
        size_t close = s.find(q, i);
        if (close == std::string_view::npos) return false;
        value.assign(s.substr(i, close - i));
        i = close + 1;
      } else {
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '>') value += s[i++];
      }
    }
    // The first "href" wins, as in HTML parsing; later ones are read past. The value is stored
    // decoded, so AllowedLink tests the address itself.
    if (attr == "href" && !tag.hasHref) {
      tag.hasHref = true;
      tag.href = DecodeAttribute(value);
    }
  }
  return false;
}

// Where "</name" (any case) starts at or after `from`; npos when nowhere.
size_t FindClosingTag(std::string_view s, size_t from, const std::string& name) {
  for (size_t p = s.find("</", from); p != std::string_view::npos; p = s.find("</", p + 2)) {
    // Any later "</" has even less room for the name, so the search can end.
    if (p + 2 + name.size() > s.size()) return std::string_view::npos;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(s[p + 2 + k])) == name[k];
    if (same) return p;
  }
  return std::string_view::npos;
}

}  // namespace

std::string SanitizeConsentHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // `text` marks the start of the text not yet written; all before it is already written or
  // dropped. Each branch below moves it together with `i`, or markup would come out again as text.
  size_t i = 0, text = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    AppendText(out, s, text, i);
    // Tested before "<!", which would end the comment at its first '>' and let the rest of its
    // content out as text.
    if (s.substr(i, 4) == "<!--") {
      size_t close = s.find("-->", i + 4);
      i = text = close == std::string_view::npos ? s.size() : close + 3;
      continue;
    }
    if (s.substr(i, 2) == "<!" || s.substr(i, 2) == "<?") {
      size_t close = s.find('>', i);
      i = text = close == std::string_view::npos ? s.size() : close + 1;
      continue;
    }
    const bool startsTag = i + 1 < s.size() && (std::isalpha(static_cast<unsigned char>(s[i + 1])) ||
                                                 (s[i + 1] == '/' && i + 2 < s.size() &&
                                                  std::isalpha(static_cast<unsigned char>(s[i + 2]))));
    if (!startsTag) {
      out += "&lt;";
      i = text = i + 1;
      continue;
    }
    Tag tag;
    if (!ParseTag(s, i, tag)) {
      // An unfinished tag: nothing after it can be told apart from markup.
      i = text = s.size();
      break;
    }
    i = text = tag.end;
    if (!tag.closing && DropsContent(tag.name)) {
      size_t close = FindClosingTag(s, i, tag.name);
      // Each search either resumes behind what it found or ends the text, so no stretch is
      // searched again for every dropped element.
      if (close == std::string_view::npos) {
        i = text = s.size();
      } else {
        size_t gt = s.find('>', close);
        i = text = gt == std::string_view::npos ? s.size() : gt + 1;
      }
      continue;
    }
    // Only the tag goes; `text` already points behind it, so the content is kept.
    if (!IsAllowedTag(tag.name)) continue;
    if (tag.closing) {
      if (tag.name != "br") out += "</" + tag.name + ">";
      continue;
    }
    if (tag.name == "a") {
      std::string normalized;
      // A refused address still leaves "<a>", so the link text and its "</a>" keep their partner.
      if (tag.hasHref && AllowedLink(tag.href, normalized))
        out += "<a href=\"" + EscapeAttribute(normalized) + "\">";
      else
        out += "<a>";
      continue;
    }
    out += "<" + tag.name + ">";
  }
  AppendText(out, s, text, s.size());
  return out;
}

void SanitizeConsentCopyHtml(JsonValue& copy) {
  if (!copy.IsObject()) return;
  // Fields not named here or below, such as "title" and "consentId", are left as they are.
  for (const char* key : {"richText", "DialogIntroduction"})
    if (copy.Get(key).IsString()) copy[key] = SanitizeConsentHtml(copy.Get(key).TextRef());
  if (!copy.Get("copies").IsArray()) return;
  JsonValue& copies = copy["copies"];
  for (size_t n = 0; n < copies.Size(); ++n) {
    JsonValue& entry = copies[static_cast<int>(n)];
    if (!entry.IsObject()) continue;
    for (const char* key : {"consentName", "consentText"})
      if (entry.Get(key).IsString()) entry[key] = SanitizeConsentHtml(entry.Get(key).TextRef());
  }
}

}  // namespace Tessaron::QELDesktopSDK
