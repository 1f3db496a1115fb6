#include "app/doctor/doctor.hpp"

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

#include "app/common/messages.hpp"
#include "app/common/redact.hpp"
#include "app/common/terminal_text.hpp"
#include "app/doctor/doctor_net.hpp"
#include "class/panelAuth.hpp"
#include "codec/secret.hpp"
#include "hosts/common/native.hpp"

namespace vardo::app {

namespace {

namespace fs = std::filesystem;

// Enough of a key to recognise it, never enough to use it.
std::string mask(const std::string& key) {
  const std::string length = format(tr("(%1 chars)"), key.size());
  return key.size() >= 12 ? key.substr(0, 4) + "\u2026" + length : "\u2026" + length;
}

std::string id_preview(std::string_view id) {
  if (!id.empty() && id.back() == '\n') id.remove_suffix(1);
  return format(tr("%1\u2026 (%2 chars)"), id.substr(0, 8), id.size());
}

std::string type_name(const Json& v) {
  if (v.is_array()) return tr("a list");
  if (v.is_string()) return tr("a text");
  if (v.is_number()) return tr("a number");
  if (v.is_boolean()) return tr("a boolean");
  return tr("null");
}

// ---- Settings ---------------------------------------------------------------

DoctorCheck settings_check(const native::Settings& s) {
  const std::string name = tr("host settings");
  std::error_code ec;
  if (!fs::is_directory(s.panel_dir, ec))
    return fail(name, format(tr("the panel folder %1 does not exist"), s.panel_dir.string()),
                tr("give the panel folder with --panel DIR or VARDO_PANEL"));
  if (!s.ca_file.empty()) {
    const auto pem = native::read_regular_file(s.ca_file);
    if (!pem)
      return fail(
          name,
          format(tr("the extra CA file %1 cannot be read (or is not a regular file of at most 64 MiB)"), s.ca_file),
          tr("check --ca-file / VARDO_CA_FILE"));
    if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return fail(name, format(tr("the extra CA file %1 holds no PEM certificate"), s.ca_file),
                  tr("give a PEM file of CA certificates with --ca-file / VARDO_CA_FILE"));
  }
  std::string detail = s.ca_file.empty() ? format(tr("panel %1, cloud %2, home %3, system trust store"),
                                                  s.panel_dir.string(), s.cloud_api, s.home)
                                         : format(tr("panel %1, cloud %2, home %3, system trust store + %4"),
                                                  s.panel_dir.string(), s.cloud_api, s.home, s.ca_file);
  if (!s.cloud_api.starts_with("https://") || !s.home.starts_with("https://"))
    return fail(name, detail,
                tr("the cloud root and the home site must be https:// URLs: the requests carry the access key"));
  if (s.cloud_api == kDefaultCloudApiRoot)
    return warn(name, detail,
                tr("the cloud root is the placeholder address: configure it with --cloud or VARDO_CLOUD"));
  if (!s.cloud_api.ends_with("/api/"))
    return warn(name, detail, tr("the cloud root usually ends in /api/: check --cloud / VARDO_CLOUD"));
  return ok(name, detail);
}

// ---- Data folders --------------------------------------------------------------

// What a failed write of the module means for the store, and what helps.
// Windows' own error codes come as their portable conditions (a full disk
// as ENOSPC, a denied access as EACCES).
std::string write_advice(const std::error_code& code, const fs::path& folder) {
  const std::error_condition condition = code.default_error_condition();
  const int err = condition.category() == std::generic_category() ? condition.value() : 0;
  switch (err) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return format(tr("free space on the disk that holds %1 (or raise the quota): the module cannot store the "
                       "identifier or the caches"),
                    folder.string());
#ifdef EROFS
    case EROFS: return format(tr("the file system of %1 is mounted read-only: mount it read-write"), folder.string());
#endif
    case EACCES:
    case EPERM:
      return format(tr("give the user that runs the panel write access to %1: the module replaces files there "
                       "(identifier, caches)"),
                    folder.string());
    default:
      return format(tr("make %1 a writable folder: the module replaces files there (identifier, caches)"),
                    folder.string());
  }
}

// The module stores the identifier, the record's serverid and the caches by
// replacing files. Whether it can is found out by doing it: a probe file is
// written, flushed and renamed into place the way the module writes, then
// removed. Permission bits alone would miss a full disk, a read-only mount,
// and everything when run as root.
DoctorCheck folders_check(const native::Settings& s) {
  const std::string name = tr("data folders");
  std::vector<fs::path> folders{s.panel_dir / "data"};
  std::error_code ec;
  if (!fs::equivalent(s.work_dir, s.panel_dir, ec)) folders.push_back(s.work_dir / "data");
  std::string detail;
  for (const fs::path& folder : folders) {
    if (!fs::exists(folder, ec))
      return fail(name, format(tr("%1 does not exist"), folder.string()),
                  format(tr("create it (mkdir %1), owned by the user that runs the panel"), folder.string()));
    if (!fs::is_directory(folder, ec))
      return fail(
          name, format(tr("%1 is not a folder"), folder.string()),
          format(tr("move it aside and create the folder %1: the module keeps its files there"), folder.string()));
    const fs::path probe = folder / ".panelauth-doctor-probe";
    try {
      native::write_file_atomic(probe, std::string(4096, '.'), 0600, native::Links::Refuse);
    } catch (const std::system_error& e) {
      return fail(name, format(tr("a test write in %1 failed: %2"), folder.string(), e.code().message()),
                  write_advice(e.code(), folder));
    }
    fs::remove(probe, ec);
    detail += (detail.empty() ? "" : ", ") + folder.string();
  }
  return ok(name, format(tr("%1 writable (a test file was written and removed)"), detail));
}

// ---- Account record and identifier -------------------------------------------

struct AccountState {
  bool usable = false;
  bool had_serverid = false;
  std::string serverid;
  std::string access_key;  // only to scrub it from the report
};

DoctorCheck account_check(const native::Settings& s, AccountState& state) {
  const std::string name = tr("account record");
  const fs::path path = s.panel_dir / "data" / "userInfo.json";
  const std::string login = format(tr("log in to the vendor account in the panel, which writes %1 (with the "
                                      "sandbox: install -m 600 STATE/account.json %1)"),
                                   path.string());
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail(name, format(tr("no account record at %1"), path.string()), login);
  // Read and decoded exactly as the module does: what passes here passes there.
  const auto text = native::read_text_file(path);
  if (!text)
    return fail(name, format(tr("%1 cannot be read (a regular, readable file of UTF-8 text is needed)"), path.string()),
                tr("check the file's type, owner and mode"));
  Json record;
  try {
    record = loads(*text);
  } catch (const JsonDecodeError& e) {
    // The decoder gives the position only, never the text (it may hold the key).
    return fail(name, format(tr("%1 is not valid JSON (%2)"), path.string(), e.what()), login);
  }
  state.access_key = account_key(record);
  if (!truthy(record) || !record.is_object())
    return fail(name,
                record.is_object() ? format(tr("%1 holds an empty object, not an account"), path.string())
                                   : format(tr("%1 holds %2, not an account"), path.string(), type_name(record)),
                login);
  if (record.contains("status"))
    return fail(name, tr("the record holds a key \"status\": the module takes it for the not-logged-in answer"), login);
  if (!record.contains("uid") || record["uid"].is_null()) return fail(name, tr("the record has no uid"), login);
  if (!record.contains("access_key") || !record["access_key"].is_string() || state.access_key.empty())
    return fail(name, tr("the record has no access key (access_key)"), login);
  std::string detail = format(tr("uid %1, access key %2"), text_of_json(record["uid"]), mask(state.access_key));
  if (!record.contains("serverid")) {
    detail = format(tr("%1, serverid not yet assigned (the next request adds it from data/sid.pl)"), detail);
  } else if (!record["serverid"].is_string() || !is_installation_identifier(record["serverid"].get<std::string>())) {
    const Json& sid = record["serverid"];
    return fail(name,
                sid.is_string() ? format(tr("%1, serverid is not 64 word characters (%2 chars)"), detail,
                                         sid.get<std::string>().size())
                                : format(tr("%1, serverid is not 64 word characters (%2)"), detail, type_name(sid)),
                format(tr("remove \"serverid\" from %1 (the next request adds a valid one from data/sid.pl), or log "
                          "in to the vendor account again"),
                       path.string()));
  } else {
    state.had_serverid = true;
    state.serverid = record["serverid"].get<std::string>();
    detail = format(tr("%1, serverid %2"), detail, id_preview(state.serverid));
  }
  state.usable = true;
#ifndef _WIN32  // on Windows the folder's permissions (ACLs) decide
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return warn(name, format(tr("%1; readable by other users (mode %2)"), detail, mode),
                format(tr("chmod 600 %1: it holds the account's access key"), path.string()));
  }
#endif
  return ok(name, detail);
}

// What the module does with data/sid.pl: it reads it only when the record has
// no serverid (the first request after a login); a text that fails its
// identifier check is replaced by a new identifier, but a file that cannot be
// read at all is an error, and every such request goes out as not logged in.
DoctorCheck identifier_check(const native::Settings& s, const AccountState& account) {
  const std::string name = tr("installation identifier");
  const fs::path path = s.panel_dir / "data" / "sid.pl";
  const bool later = account.had_serverid;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return ok(name, format(account.had_serverid ? tr("no %1; not needed while the record holds serverid")
                                                : tr("no %1 yet; the next request creates it"),
                           path.string()));
  }
  const auto text = native::read_text_file(path);
  if (!text) {
    const std::string detail =
        format(tr("%1 cannot be read (a regular, readable file of UTF-8 text is needed)"), path.string());
    const std::string advice =
        tr("the module does not replace a file it cannot read: fix its type, owner or mode, or "
           "move it aside to have a new identifier made (if the cloud binds the licence to this "
           "server, restore the old file from a backup instead)");
    if (!account.usable || account.had_serverid)
      return warn(name,
                  format(later ? tr("%1; it is read the next time the record has no serverid (after a login)")
                               : tr("%1; it is read at the next request"),
                         detail),
                  advice);
    return fail(name, format(tr("%1; until then every request goes out as not logged in"), detail), advice);
  }
  if (!is_installation_identifier(*text)) {
    return warn(name, format(tr("%1 does not hold 64 word characters"), path.string()),
                later ? tr("the module replaces it with a new identifier the next time the record has no serverid "
                           "(after a login); if the cloud binds the licence to this server, restore the old file "
                           "from a backup first")
                      : tr("the module replaces it with a new identifier at the next request; if the cloud binds the "
                           "licence to this server, restore the old file from a backup first"));
  }
  std::string id = *text;
  if (!id.empty() && id.back() == '\n') id.pop_back();
  std::string sid = account.serverid;
  if (!sid.empty() && sid.back() == '\n') sid.pop_back();
  if (account.had_serverid && sid != id) {
    return warn(name, format(tr("%1 holds %2, the account record's serverid differs"), path.string(), id_preview(id)),
                tr("the record may come from another installation: log in to the vendor account again on this "
                   "server"));
  }
  return ok(name, format(tr("%1 holds %2"), path.string(), id_preview(id)));
}

// ---- The identity-checked request ---------------------------------------------

std::string last_line(const std::string& text) {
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
      // Masked before it is cut: a key cut in two is no longer found.
      std::string start = mask_secret(body, key).substr(0, 60);
      for (char& c : start) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
      }
      outcome = format(tr("the answer (%1 bytes) is empty or not JSON: %2"), body.size(),
                       "\"" + start + (body.size() > 60 ? "...\"" : "\""));
      return body;
    } catch (...) {
      outcome = native::describe_current_exception();
      throw;
    }
  }
  std::string outcome;  // empty: nothing was posted
  std::string key;      // the account's, masked in the excerpt
};

DoctorCheck identity_check(const native::Settings& s, const AccountState& account) {
  const std::string name = format(tr("identity request (%1)"), "send_cloud_v2 v2/user/get_credits");
  std::ostringstream module_out;
  Json answer;
  std::string outcome;
  try {
    native::NativeHost native_host(s, module_out);
    WatchedPublic watched(s);
    watched.key = account.access_key;
    native::MemorySession session;
    native::MemoryCache cache;
    native_host.bind_session(&session);
    native_host.bind_cache(&cache);
    Host host = native_host.host();
    host.public_ = &watched;
    answer = vardo::call(host, "send_cloud_v2", {Arg(Json("v2/user/get_credits")), Arg(Json::object())});
    outcome = watched.outcome;
  } catch (const std::exception& e) {
    return fail(name, format(tr("not sent: %1"), e.what()), tr("correct the host settings above"));
  }
  if (answer.is_null()) {
    std::string said = outcome.empty() ? last_line(module_out.str()) : outcome;
    if (said.empty()) said = tr("nothing was sent (the account record lacks a field the request needs)");
    return fail(name, format(tr("no usable answer: %1"), said),
                tr("see the checks of the cloud above; an answer that is not JSON often comes from a proxy or an "
                   "error page in front of the cloud"));
  }
  const std::string msg = answer.is_object() ? text_of_json(answer.value("msg", Json(""))) : answer.dump();
  if (!answer.is_object() || !answer.contains("status") || !equals_true(answer["status"])) {
    return fail(name, format(tr("the cloud refused: %1"), msg.empty() ? answer.dump() : msg),
                account.usable ? tr("log in to the vendor account again in the panel: the cloud does not accept "
                                    "this account's access key or serverid")
                               : tr("fix the account record first (see above)"));
  }
  std::string detail = format(tr("the cloud accepted the account: %1"), msg);
  const Json data = answer.value("data", Json());
  if (data.is_object() && data.contains("credits"))
    detail = format(tr("%1, credits %2"), detail, text_of_json(data["credits"]));
  if (account.usable && !account.had_serverid)
    detail = format(tr("%1 (the module added serverid to the record)"), detail);
  return ok(name, detail);
}

// Every text of the report through the guard: the key replaced wherever it
// might appear and nothing that could drive a terminal (details quote the
// cloud, certificates and the TLS library).
void scrub(std::vector<DoctorCheck>& checks, const std::string& key) {
  const auto clean = [&](std::string& s) { s = shown(s, key); };
  for (auto& c : checks) {
    clean(c.name);
    clean(c.detail);
    clean(c.advice);
  }
}

bool use_colour(DoctorOptions::Style style) {
  if (style != DoctorOptions::Style::Auto) return style == DoctorOptions::Style::Terminal;
  return stdout_wants_colour();
}

}  // namespace

std::string text_of_json(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.is_null() ? "" : v.dump();
}

DoctorCheck account_record_check(const native::Settings& settings) {
  AccountState account;
  std::vector<DoctorCheck> one{account_check(settings, account)};
  scrub(one, account.access_key);
  return one.front();
}

std::vector<DoctorCheck> doctor_checks(const native::Settings& settings) {
  std::vector<DoctorCheck> checks;
  checks.push_back(settings_check(settings));
  checks.push_back(folders_check(settings));
  AccountState account;
  checks.push_back(account_check(settings, account));
  checks.push_back(identifier_check(settings, account));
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
  // The status words in the reader's language, in a column as wide as the widest.
  const std::string words[3] = {tr("OK"), tr("WARN"), tr("FAIL")};
  std::size_t column = 0;
  for (const std::string& w : words) column = std::max(column, display_width(w) + 1);
  const std::string indent(column, ' ');
  const auto paint = [&](int kind) {
    const char* code = kind == 0 ? "32" : kind == 1 ? "33" : "1;31";
    const std::string padded = words[kind] + std::string(column - display_width(words[kind]), ' ');
    return colour ? "\x1b[" + std::string(code) + "m" + padded + "\x1b[0m" : padded;
  };
  int counts[3] = {0, 0, 0};
  for (const auto& c : checks) {
    const int kind = c.status == "OK" ? 0 : c.status == "WARN" ? 1 : 2;
    ++counts[kind];
    out << paint(kind) << c.name << '\n' << indent << c.detail << '\n';
    if (!c.advice.empty()) out << indent << "-> " << c.advice << '\n';
  }
  out << '\n'
      << format(counts[2] == 0 ? tr("%1 OK, %2 WARN, %3 FAIL: the store should work")
                               : tr("%1 OK, %2 WARN, %3 FAIL: the store cannot work until the FAIL lines are fixed"),
                counts[0], counts[1], counts[2])
      << '\n';
  return counts[2] == 0 ? 0 : 1;
}

}  // namespace vardo::app
