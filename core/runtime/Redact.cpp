/*
 * Replaces secret values in JSON, header lines and free text before they are logged. IsSecretKey
 * is the shared test for names. JSON that parses is redacted by walking its members and then goes
 * through the text passes as well; anything else gets the text passes alone. Those run in a fixed
 * order: plain quoted pairs, escaped pairs, Bearer and Basic credentials, and last the user
 * information in addresses.
 */
#include "core/runtime/Redact.h"

#include <algorithm>
#include <cctype>

namespace Tessaron::QELDesktopSDK {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

void RedactInPlace(JsonValue& v, int depth) {
  if (v.IsNull() || depth > JsonValue::kMaxParseDepth) return;
  for (const std::string& name : v.MemberNames()) {
    JsonValue& member = v[name];
    if (IsSecretKey(name)) {
      // The whole value is replaced, even an object or array, while a null stays null so that the
      // log still shows that nothing was there.
      if (!member.IsNull()) member = JsonValue(kRedacted);
    } else {
      RedactInPlace(member, depth + 1);
    }
  }
  // A reply to a request that names a token ("accesstoken") is the token itself.
  if (v.HasMember("result") && !v.Get("result").IsNull()) {
    for (const char* name : {"method", "_command", "_msg"}) {
      // For example, {"method":"accesstoken","result":"abc"} keeps its method but gets a redacted
      // result, although the key "result" is not secret in itself.
      if (v.Get(name).IsString() && IsSecretKey(v.Get(name).TextRef())) {
        v["result"] = JsonValue(kRedacted);
        break;
      }
    }
  }
  if (v.MemberNames().empty()) {
    for (size_t i = 0; i < v.Size(); ++i) RedactInPlace(v[static_cast<int>(i)], depth + 1);
  }
}

// Replaces the value after `"key":` for secret keys in text that does not
// parse as JSON (truncated messages, concatenated log data).
std::string RedactLooseJson(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out.push_back(text[i++]);
      continue;
    }
    // A quoted string: copy it, then look for a following colon.
    size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
    // The escape step of 2 can carry j past the end, hence >=. A string that never closes cannot
    // be a key, so the rest is copied as it is.
    if (j >= text.size()) {
      out.append(text.substr(i));
      break;
    }
    std::string_view key = text.substr(i + 1, j - i - 1);
    out.append(text.substr(i, j - i + 1));
    i = j + 1;
    size_t k = i;
    while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
    // When this fails, i still stands right after the closing quote, so the white space and colon
    // are copied by the main loop.
    if (k < text.size() && text[k] == ':' && IsSecretKey(key)) {
      out.append(text.substr(i, k - i + 1));
      i = k + 1;
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) out.push_back(text[i++]);
      // Skip the value: a string, or a bare token up to a delimiter.
      if (i < text.size() && text[i] == '"') {
        size_t e = i + 1;
        while (e < text.size() && text[e] != '"') e += (text[e] == '\\') ? 2 : 1;
        // A value cut off before its closing quote leaves e at or past the end; the clamp then
        // drops everything that remains of it.
        i = std::min(e + 1, text.size());
      } else {
        while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != '\n') ++i;
      }
      // The placeholder is always quoted, so a bare value changes type: "password": 1234 becomes
      // "password": "<redacted>".
      out.append("\"").append(kRedacted).append("\"");
    }
  }
  return out;
}

// The same for JSON text carried inside a JSON string, where the pairs'
// quotes are escaped (a page's log line that prints a reply).
std::string RedactEscapedPairs(std::string_view text) {
  // Two characters, a backslash and a quote: the form a quote takes inside a JSON string.
  constexpr std::string_view q = "\\\"";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t k = text.find(q, i);
    size_t e = k == std::string_view::npos ? k : text.find(q, k + q.size());
    if (e == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    std::string_view key = text.substr(k + q.size(), e - k - q.size());
    out.append(text.substr(i, e + q.size() - i));
    i = e + q.size();
    size_t c = i;
    while (c < text.size() && std::isspace(static_cast<unsigned char>(text[c]))) ++c;
    // Nothing is lost here, as i already stands after the closing quote. A value's own quotes are
    // paired like a key's in a later round, and are passed over when no colon follows.
    if (c >= text.size() || text[c] != ':' || !IsSecretKey(key)) continue;
    size_t v = c + 1;
    while (v < text.size() && std::isspace(static_cast<unsigned char>(text[v]))) ++v;
    out.append(text.substr(i, v - i));
    if (text.substr(v, q.size()) == q) {
      size_t end = text.find(q, v + q.size());
      i = end == std::string_view::npos ? text.size() : end + q.size();
    } else {
      // A bare value also ends at a backslash, because there the next escape sequence of the
      // surrounding string begins.
      i = v;
      while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != '\\') ++i;
    }
    out.append(q).append(kRedacted).append(q);
  }
  return out;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  // Matching is by substring and ignores case, so "access_token" and "Set-Cookie" count, and so
  // does a harmless name such as "max_tokens".
  std::string k = Lower(key);
  return k.find("token") != std::string::npos || k.find("authorization") != std::string::npos ||
         k.find("cookie") != std::string::npos || k.find("password") != std::string::npos ||
         k.find("secret") != std::string::npos;
}

JsonValue RedactJson(const JsonValue& value) {
  JsonValue copy(value);
  RedactInPlace(copy, 0);
  return copy;
}

std::string RedactJsonText(std::string_view text) {
  if (text.empty()) return std::string();
  JsonValue v;
  if (v.Parse(text) && !v.IsNull()) {
    if (v.Size() == 0) return std::string(text);
    // The second pass over the serialized text catches what key names cannot reveal, such as a
    // credential within a message string.
    return RedactText(RedactJson(v).ToStdString(false));
  }
  return RedactText(text);
}

std::string RedactHeaderLine(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  // Spaces before the colon are trimmed for the name test only; the output keeps them and puts one
  // space before the placeholder.
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  if (!IsSecretKey(name)) return std::string(line);
  return std::string(line.substr(0, colon + 1)) + " " + kRedacted;
}

std::string RedactText(std::string_view text) {
  // The first pass steps over escaped quotes as part of a longer string, so pairs nested in a JSON
  // string are left for the second.
  std::string out = RedactEscapedPairs(RedactLooseJson(text));
  // Bearer and Basic credentials wherever they appear.
  for (const char* scheme : {"Bearer ", "bearer ", "Basic ", "basic "}) {
    size_t pos = 0;
    std::string_view s(scheme);
    while ((pos = out.find(s, pos)) != std::string::npos) {
      size_t start = pos + s.size();
      size_t end = start;
      while (end < out.size() && !std::isspace(static_cast<unsigned char>(out[end])) && out[end] != '"' &&
             out[end] != ',' && out[end] != '}')
        ++end;
      // Text that is already redacted is left alone, so running the function again gives the same
      // result.
      if (end > start && out.compare(start, end - start, kRedacted) != 0) out.replace(start, end - start, kRedacted);
      pos = start + std::char_traits<char>::length(kRedacted);
    }
  }
  return RedactUrlCredentials(out);
}

std::string RedactUrlCredentials(std::string_view text) {
  std::string out(text);
  size_t pos = 0;
  while ((pos = out.find("://", pos)) != std::string::npos) {
    size_t start = pos + 3;
    size_t end = out.find_first_of("/?#\"' \t\r\n,}]", start);
    if (end == std::string::npos) end = out.size();
    // The last @ counts, so a password containing one is covered whole: a:b@c@host becomes
    // <redacted>@host. The check against start rejects an @ found in earlier text.
    size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && out.compare(start, at - start, kRedacted) != 0) {
      out.replace(start, at - start, kRedacted);
      // The replacement has shifted the text, so the old end no longer fits; the search resumes
      // after the placeholder.
      end = start + std::char_traits<char>::length(kRedacted);
    }
    pos = end;
  }
  return out;
}

}  // namespace Tessaron::QELDesktopSDK
