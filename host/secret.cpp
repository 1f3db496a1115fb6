/*
 * Masks a secret in a text by building the spellings it can take, form-encoded and JSON-escaped as
 * well as raw, and replacing each with three asterisks.
 */
#include "host/secret.hpp"

#include <algorithm>
#include <vector>

#include "host/form.hpp"
#include "host/json.hpp"

namespace vardo {
namespace {

void replace_all(std::string& text, const std::string& what) {
  if (what.empty()) return;
  // Searching resumes behind the three asterisks just written, so a secret that itself contains
  // one cannot match its own mask for ever.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 3))
    text.replace(at, what.size(), "***");
}

}  // namespace

std::string mask_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  const std::string raw(secret);
  std::string form;
  append_quote_plus(form, secret);
  std::string percent = form;
  // Quote_plus writes a literal plus as %2B, so each plus here stands for a space.
  for (auto at = percent.find('+'); at != std::string::npos; at = percent.find('+', at + 3))
    percent.replace(at, 1, "%20");
  std::string in_json;
  // On a throw in_json stays empty, and replace_all skips empty patterns.
  try {
    const std::string quoted = dumps(Json(raw));
    // Drops the enclosing quotes: a"b is dumped as "a\"b" and searched for as a\"b.
    in_json = quoted.substr(1, quoted.size() - 2);
  } catch (const std::exception&) {
    // Not UTF-8: no JSON text can hold it.
  }
  // Longest first, so that a spelling that contains another goes whole.
  std::vector<std::string> spellings{raw, form, percent, in_json};
  // With the secret k%, the form k%25 must go first; replacing k% first would leave ***25.
  std::sort(spellings.begin(), spellings.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& spelling : spellings) replace_all(text, spelling);
  return text;
}

}  // namespace vardo
