#include "doctor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <system_error>

#include "app/redact.hpp"
#include "class/panelAuth.hpp"
#include "codec/secret.hpp"
#include "doctor_net.hpp"
#include "host/native/native.hpp"

namespace vardo::app {

namespace {

namespace fs = std::filesystem;

// Enough of a key to recognise it, never enough to use it.
std::string mask(const std::string& key) {
  const std::string length = "(" + std::to_string(key.size()) + " chars)";
  return key.size() >= 12 ? key.substr(0, 4) + "\u2026" + length : "\u2026" + length;
}

std::string id_preview(std::string_view id) {
  if (!id.empty() && id.back() == '\n') id.remove_suffix(1);
  return std::string(id.substr(0, 8)) + "\u2026 (" + std::to_string(id.size()) + " chars)";
}

std::string type_name(const Json& v) {
  if (v.is_array()) return "list";
  if (v.is_string()) return "text";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  return "null";
}

// ---- Settings ---------------------------------------------------------------

DoctorCheck settings_check(const native::Settings& s) {
  const std::string name = "host settings";
  std::error_code ec;
  if (!fs::is_directory(s.panel_dir, ec))
    return fail(name, "the panel folder " + s.panel_dir.string() + " does not exist",
                "give the panel folder with --panel DIR or VARDO_PANEL");
  if (!s.ca_file.empty()) {
    const auto pem = native::read_regular_file(s.ca_file);
    if (!pem)
      return fail(name,
                  "the extra CA file " + s.ca_file + " cannot be read (or is not a regular file of at most 64 MiB)",
                  "check --ca-file / VARDO_CA_FILE");
    if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return fail(name, "the extra CA file " + s.ca_file + " holds no PEM certificate",
                  "give a PEM file of CA certificates with --ca-file / VARDO_CA_FILE");
  }
  std::string detail = "panel " + s.panel_dir.string() + ", cloud " + s.cloud_api + ", home " + s.home +
                       (s.ca_file.empty() ? ", system trust store" : ", system trust store + " + s.ca_file);
  if (!s.cloud_api.starts_with("https://") || !s.home.starts_with("https://"))
    return fail(name, detail,
                "the cloud root and the home site must be https:// URLs: the requests carry the access key");
  if (s.cloud_api == kDefaultCloudApiRoot)
    return warn(name, detail, "the cloud root is the placeholder address: configure it with --cloud or VARDO_CLOUD");
  if (!s.cloud_api.ends_with("/api/"))
    return warn(name, detail, "the cloud root usually ends in /api/: check --cloud / VARDO_CLOUD");
  return ok(name, detail);
}

// ---- Data folders --------------------------------------------------------------

// What a failed write of the module means for the store, and what helps.
std::string write_advice(int err, const fs::path& folder) {
  switch (err) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return "free space on the disk that holds " + folder.string() +
             " (or raise the quota): the module cannot store the identifier or the caches";
#ifdef EROFS
    case EROFS: return "the file system of " + folder.string() + " is mounted read-only: mount it read-write";
#endif
    case EACCES:
    case EPERM:
      return "give the user that runs the panel write access to " + folder.string() +
             ": the module replaces files there (identifier, caches)";
    default:
      return "make " + folder.string() + " a writable folder: the module replaces files there (identifier, caches)";
  }
}

// The module stores the identifier, the record's serverid and the caches by
// replacing files. Whether it can is found out by doing it: a probe file is
// written, flushed and renamed into place the way the module writes, then
// removed. Permission bits alone would miss a full disk, a read-only mount,
// and everything when run as root.
DoctorCheck folders_check(const native::Settings& s) {
  const std::string name = "data folders";
  std::vector<fs::path> folders{s.panel_dir / "data"};
  std::error_code ec;
  if (!fs::equivalent(s.work_dir, s.panel_dir, ec)) folders.push_back(s.work_dir / "data");
  std::string detail;
  for (const fs::path& folder : folders) {
    if (!fs::exists(folder, ec))
      return fail(name, folder.string() + " does not exist",
                  "create it (mkdir " + folder.string() + "), owned by the user that runs the panel");
    if (!fs::is_directory(folder, ec))
      return fail(name, folder.string() + " is not a folder",
                  "move it aside and create the folder " + folder.string() + ": the module keeps its files there");
    const fs::path probe = folder / ".panelauth-doctor-probe";
    try {
      native::write_file_atomic(probe, std::string(4096, '.'), 0600, native::Links::Refuse);
    } catch (const std::system_error& e) {
      return fail(name, "a test write in " + folder.string() + " failed: " + e.code().message(),
                  write_advice(e.code().value(), folder));
    }
    fs::remove(probe, ec);
    detail += (detail.empty() ? "" : ", ") + folder.string();
  }
  return ok(name, detail + " writable (a test file was written and removed)");
}

// ---- Account record and identifier -------------------------------------------

struct AccountState {
  // Set once the record has passed the field checks. A record that merely draws the warning about
  // its file mode still counts as usable.
  bool usable = false;
  // True just for a serverid that passed is_installation_identifier; serverid is filled at the
  // same moment and is empty otherwise.
  bool had_serverid = false;
  std::string serverid;
  std::string access_key;  // only to scrub it from the report
};

DoctorCheck account_check(const native::Settings& s, AccountState& state) {
  const std::string name = "account record";
  const fs::path path = s.panel_dir / "data" / "userInfo.json";
  const std::string login = "log in to the vendor account in the panel, which writes " + path.string() +
                            " (with the sandbox: install -m 600 STATE/account.json " + path.string() + ")";
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail(name, "no account record at " + path.string(), login);
  // Read and decoded exactly as the module does: what passes here passes there.
  const auto text = native::read_text_file(path);
  if (!text)
    return fail(name, path.string() + " cannot be read (a regular, readable file of UTF-8 text is needed)",
                "check the file's type, owner and mode");
  Json record;
  try {
    record = loads(*text);
  } catch (const JsonDecodeError& e) {
    // The decoder gives the position only, never the text (it may hold the key).
    return fail(name, path.string() + " is not valid JSON (" + e.what() + ")", login);
  }
  if (record.is_object() && record.contains("access_key") && record["access_key"].is_string())
    state.access_key = record["access_key"].get<std::string>();
  if (!truthy(record) || !record.is_object())
    return fail(name,
                path.string() + " holds " + (record.is_object() ? "an empty object" : "a " + type_name(record)) +
                    ", not an account",
                login);
  if (record.contains("status"))
    return fail(name, "the record holds a key \"status\": the module takes it for the not-logged-in answer", login);
  if (!record.contains("uid") || record["uid"].is_null()) return fail(name, "the record has no uid", login);
  if (state.access_key.empty()) return fail(name, "the record has no access key (access_key)", login);
  std::string detail = "uid " + text_of_json(record["uid"]) + ", access key " + mask(state.access_key);
  if (!record.contains("serverid")) {
    detail += ", serverid not yet assigned (the next request adds it from data/sid.pl)";
  } else if (!record["serverid"].is_string() || !is_installation_identifier(record["serverid"].get<std::string>())) {
    const Json& sid = record["serverid"];
    return fail(
        name,
        detail + ", serverid is not 64 word characters (" +
            (sid.is_string() ? std::to_string(sid.get<std::string>().size()) + " chars" : "a " + type_name(sid)) + ")",
        "remove \"serverid\" from " + path.string() +
            " (the next request adds a valid one from data/sid.pl), or log in to the vendor account again");
  } else {
    state.had_serverid = true;
    state.serverid = record["serverid"].get<std::string>();
    detail += ", serverid " + id_preview(state.serverid);
  }
  state.usable = true;
#ifndef _WIN32  // on Windows the folder's permissions (ACLs) decide
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return warn(name, detail + "; readable by other users (mode " + mode + ")",
                "chmod 600 " + path.string() + ": it holds the account's access key");
  }
#endif
  return ok(name, detail);
}

// What the module does with data/sid.pl: it reads it only when the record has
// no serverid (the first request after a login); a text that fails its
// identifier check is replaced by a new identifier, but a file that cannot be
// read at all is an error, and every such request goes out as not logged in.
DoctorCheck identifier_check(const native::Settings& s, const AccountState& account) {
  const std::string name = "installation identifier";
  const fs::path path = s.panel_dir / "data" / "sid.pl";
  const std::string when =
      account.had_serverid ? "the next time the record has no serverid (after a login)" : "at the next request";
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return ok(name, account.had_serverid ? "no " + path.string() + "; not needed while the record holds serverid"
                                         : "no " + path.string() + " yet; the next request creates it");
  }
  const auto text = native::read_text_file(path);
  if (!text) {
    const std::string detail = path.string() + " cannot be read (a regular, readable file of UTF-8 text is needed)";
    const std::string advice =
        "the module does not replace a file it cannot read: fix its type, owner or mode, or "
        "move it aside to have a new identifier made (if the cloud binds the licence to this "
        "server, restore the old file from a backup instead)";
    if (!account.usable || account.had_serverid) return warn(name, detail + "; it is read " + when, advice);
    return fail(name, detail + "; until then every request goes out as not logged in", advice);
  }
  if (!is_installation_identifier(*text)) {
    return warn(name, path.string() + " does not hold 64 word characters",
                "the module replaces it with a new identifier " + when +
                    "; if the cloud binds the licence to this server, restore the old file from a backup first");
  }
  std::string id = *text;
  if (!id.empty() && id.back() == '\n') id.pop_back();
  std::string sid = account.serverid;
  if (!sid.empty() && sid.back() == '\n') sid.pop_back();
  if (account.had_serverid && sid != id) {
    return warn(name, path.string() + " holds " + id_preview(id) + ", the account record's serverid differs",
                "the record may come from another installation: log in to the vendor account again on this server");
  }
  return ok(name, path.string() + " holds " + id_preview(id));
}

// ---- The identity-checked request ---------------------------------------------

std::string last_line(const std::string& text) {
  // Trailing line breaks go first, or the result would be empty: "a\nb\n" gives "b". Text without
  // a break is returned whole, and empty text stays empty.
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// The host's own `public`, noting what became of the one post: this
// transport reports nothing itself when it fails.
class WatchedPublic : public native::NativePublic {
 public:
  using NativePublic::NativePublic;
  std::string httpPost(const std::string& url, const Json& data) override {
    try {
      std::string body = NativePublic::httpPost(url, data);
      std::string start = body.substr(0, 60);
      for (char& c : start) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
      }
      outcome = "the answer (" + std::to_string(body.size()) + " bytes) is empty or not JSON: \"" + start +
                (body.size() > 60 ? "...\"" : "\"");
      return body;
    } catch (...) {
      outcome = native::describe_current_exception();
      throw;
    }
  }
  std::string outcome;  // empty: nothing was posted
};

DoctorCheck identity_check(const native::Settings& s, const AccountState& account) {
  const std::string name = "identity request (send_cloud_v2 v2/user/get_credits)";
  std::ostringstream module_out;
  Json answer;
  std::string outcome;
  try {
    native::NativeHost native_host(s, module_out);
    WatchedPublic watched(s);
    native::MemorySession session;
    native::MemoryCache cache;
    native_host.bind_session(&session);
    native_host.bind_cache(&cache);
    Host host = native_host.host();
    host.public_ = &watched;
    answer = vardo::call(host, "send_cloud_v2", {Arg(Json("v2/user/get_credits")), Arg(Json::object())});
    outcome = watched.outcome;
  } catch (const std::exception& e) {
    return fail(name, std::string("not sent: ") + e.what(), "correct the host settings above");
  }
  if (answer.is_null()) {
    std::string said = outcome.empty() ? last_line(module_out.str()) : outcome;
    if (said.empty()) said = "nothing was sent (the account record lacks a field the request needs)";
    return fail(name, "no usable answer: " + said,
                "see the checks of the cloud above; an answer that is not JSON often comes from a proxy or an "
                "error page in front of the cloud");
  }
  const std::string msg = answer.is_object() ? text_of_json(answer.value("msg", Json(""))) : answer.dump();
  if (!answer.is_object() || !answer.contains("status") || !equals_true(answer["status"])) {
    return fail(name, "the cloud refused: " + (msg.empty() ? answer.dump() : msg),
                account.usable ? "log in to the vendor account again in the panel: the cloud does not accept this "
                                 "account's access key or serverid"
                               : "fix the account record first (see above)");
  }
  std::string detail = "the cloud accepted the account: " + msg;
  const Json data = answer.value("data", Json());
  if (data.is_object() && data.contains("credits")) detail += ", credits " + text_of_json(data["credits"]);
  if (account.usable && !account.had_serverid) detail += " (the module added serverid to the record)";
  return ok(name, detail);
}

// Every text of the report, with the key replaced wherever it might appear
// and nothing that could drive a terminal (details quote the cloud).
void scrub(std::vector<DoctorCheck>& checks, const std::string& key) {
  // Masking works on the unaltered text and printable comes second; the other way round, a changed
  // character could keep the key from being found. A key under 4 characters is not searched for,
  // as it would match inside ordinary words; this also covers the empty key of a record that could
  // not be read.
  const auto clean = [&](std::string& s) { s = printable(key.size() < 4 ? s : mask_secret(std::move(s), key)); };
  for (auto& c : checks) {
    clean(c.name);
    clean(c.detail);
    clean(c.advice);
  }
}

bool use_colour(DoctorOptions::Style style) {
  if (style != DoctorOptions::Style::Auto) return style == DoctorOptions::Style::Terminal;
  const char* no_color = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && (no_color == nullptr || *no_color == '\0') &&
         !(term != nullptr && std::string_view(term) == "dumb");
}

}  // namespace

// Texts come without JSON quotes and null becomes empty; other values are written as JSON, so the
// number 42 gives "42".
std::string text_of_json(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.is_null() ? "" : v.dump();
}

std::vector<DoctorCheck> doctor_checks(const native::Settings& settings) {
  std::vector<DoctorCheck> checks;
  checks.push_back(settings_check(settings));
  checks.push_back(folders_check(settings));
  AccountState account;
  checks.push_back(account_check(settings, account));
  checks.push_back(identifier_check(settings, account));
  // Placed before the identity request, whose advice sends the reader to the cloud checks above
  // it.
  for (auto& c : network_checks(settings)) checks.push_back(std::move(c));
  checks.push_back(identity_check(settings, account));
  scrub(checks, account.access_key);
  return checks;
}

Json doctor_json(const std::vector<DoctorCheck>& checks) {
  Json list = Json::array();
  bool all_ok = true;
  for (const auto& c : checks) {
    list.push_back(Json{{"name", c.name}, {"status", c.status}, {"detail", c.detail}, {"advice", c.advice}});
    // A warning leaves "ok" true, and so does an empty list.
    all_ok = all_ok && c.status != "FAIL";
  }
  return Json{{"checks", list}, {"ok", all_ok}};
}

int run_doctor(const native::Settings& settings, const DoctorOptions& options, std::ostream& out,
               std::ostream& /*err*/) {
  const auto checks = doctor_checks(settings);
  const Json report = doctor_json(checks);
  if (options.json) {
    out << report.dump() << '\n';
    return report["ok"].get<bool>() ? 0 : 1;
  }
  const bool colour = use_colour(options.style);
  const auto paint = [&](const std::string& status) {
    const char* code = status == "OK" ? "32" : status == "WARN" ? "33" : "1;31";
    const std::string padded = status + std::string(5 - status.size(), ' ');
    return colour ? "\x1b[" + std::string(code) + "m" + padded + "\x1b[0m" : padded;
  };
  int counts[3] = {0, 0, 0};
  for (const auto& c : checks) {
    ++counts[c.status == "OK" ? 0 : c.status == "WARN" ? 1 : 2];
    out << paint(c.status) << c.name << '\n' << "     " << c.detail << '\n';
    if (!c.advice.empty()) out << "     -> " << c.advice << '\n';
  }
  out << '\n'
      << counts[0] << " OK, " << counts[1] << " WARN, " << counts[2] << " FAIL"
      << (counts[2] == 0 ? ": the store should work\n" : ": the store cannot work until the FAIL lines are fixed\n");
  return counts[2] == 0 ? 0 : 1;
}

}  // namespace vardo::app
