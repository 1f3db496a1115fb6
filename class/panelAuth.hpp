// The commerce client of the Vardo panel: the class `panelAuth` and its
// operations. An object holds no state; every call reads what it needs from
// the host services of the Host it was made on and from the cloud.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../codec/json.hpp"
#include "api/errors.hpp"
#include "api/host.hpp"
#include "api/request.hpp"

namespace vardo {

// NOLINTNEXTLINE(readability-identifier-naming): the host calls it by this name
class panelAuth {
 public:
  explicit panelAuth(Host& host) : host_(host) {}

  // Class constants. (A leading double underscore is reserved in C++, so the
  // names carry one.)
  static constexpr const char* _product_list_path = "data/product_list.pl";
  static constexpr const char* _product_bay_path = "data/product_bay.pl";
  static constexpr const char* _product_id = "100000030";

  // Account record and installation identifier.
  Json create_serverid(const Get& get);
  Json get_serverid(bool force = false);

  // Transports: `params` is extended in place with the identity fields. They
  // never throw; every failure is null. `module` is the path below the root.
  Json send_cloud(const Json& module, Json& params);
  Json send_cloud_pro(const Json& module, Json& params);
  Json send_cloud_v2(const Json& module, Json& params);
  Json send_cloud_wpanel(const Json& module, Json& params);
  Json send_cloud_suite(const Json& module, Json& params);

  // Plugin catalogue.
  Json get_plugin_list(const Get& get);
  Json get_plugin_info(const Json& pluginName);
  Json get_plugin_price(const Get& get);
  Json get_plugin_remarks(const Get& get);
  Json get_product_discount_by(const Get& get);
  Json get_business_plugin(const Get& get);
  // The two catalogue caches as the text of their file, which a front may
  // decode into values of its own (the Python extension builds its objects
  // straight from it). Nothing where the operation answers null without
  // reading the file; a text that does not decode stands for null as well.
  std::optional<std::string> get_plugin_list_text();
  std::optional<std::string> get_business_plugin_text();
  Json get_ad_list();
  Json get_voucher_plugin(const Get& get);
  Json create_order_voucher_plugin(const Get& get);
  Json get_re_order_status_plugin(const Get& get);

  // Orders and payment.
  Json create_order(const Get& get);
  Json create_order_voucher(const Get& get);
  Json create_plugin_other_order(const Get& get);
  Json get_buy_code(const Get& get);
  Json check_pay_status(const Get& get);
  Json get_wx_order_status(const Get& get);
  Json flush_pay_status(const Get& get);
  Json get_order_status(const Get& get);
  Json get_re_order_status(const Get& get);
  Json get_order_stat(const Get& get);
  Json get_voucher(const Get& get);

  // Coupons and account.
  Json get_coupon_list(const Get& get);
  Json ignore_coupon_time(const Get& get);
  Json get_ignore_time(const Get& get);
  Json get_apply_copon(const Get& get);
  Json get_credits(const Get& get);
  Json get_last_paid_time(const Get& get);
  Json get_coupons(const Get& get);
  Json set_user_rec(const Get& get);
  Json set_user_adviser(const Get& get);

  // Suites.
  Json get_suite_list(const Get& get);
  Json create_suite_order(const Get& get);
  Json get_suite_pay_result(const Get& get);

  // Edition authorization.
  Json unbind_authorization(const Get& get);
  Json rest_unbind_count(const Get& get);
  Json get_pay_unbind_count(const Get& get);

  Host& host() { return host_; }

 private:
  // The common road of the five transports.
  enum class Decode { Trimmed, AsReceived };
  Json transport(const std::string& root, const Json& module, Json& params, Decode decode, bool report);
  // Posts and hands the answer's text (from `skip`, `size` bytes) to `take`;
  // every failure, of the post or of `take`, ends there (reported when asked).
  template <class Take>
  void post_to_cloud(const std::string& root, const Json& module, Json& params, Decode decode, bool report,
                     Take&& take);
  // send_cloud, with the answer kept as a document to be written in the
  // module's file form instead of decoded into values (a catalogue can be
  // megabytes); nothing for a failure or an empty answer.
  std::optional<DocumentText> send_cloud_document(const Json& module, Json& params);

  // Shared steps of the operations.
  Session& session();
  Cache& cache();
  Public& pub() { return *host_.public_; }
  Os& os() { return *host_.os; }
  bool session_flag(const std::string& key);
  // Writes the file; a failed write is reported on the module's output with
  // its cause and answered with false instead of an error.
  bool write_or_report(const std::string& path, const std::string& text);
  bool write_or_report(const std::string& path, const DocumentText& document);
  // Prints the error being handled (get_error_info) on the module's output.
  void report_failure();
  // get_serverid's steps; with `tolerate_failed_write` a new identifier that
  // cannot be stored is reported and returned all the same.
  std::string serverid(bool force, bool tolerate_failed_write);
  // -- private helpers of the catalogue and coupon units (catalogue.cpp, coupons_account.cpp) --
  // A session-flagged file cache of one cloud answer; returns the file's text
  // as read back.
  std::string read_through_cache(const char* file, const std::string& flag, const char* cloud_path);
  // A voucher renewal request: on a confirmed renewal rebuilds, then invalidates, the plugin list.
  Json renewal_request(const char* cloud_path, Json& params, const Get& get);
  // An account setting at the wpanel root; success clears the session's `updateInfo`.
  Json account_setting(const char* cloud_path, Json& params);
  // -- end --
  // -- private helpers of the order, suite and authorization units (orders.cpp, suites.cpp, authorization.cpp) --
  // The account record as the start of a request body that the operation
  // completes itself; AnswerError when it is not an object.
  Json account_body(const Get& get);
  // One payment-status question to the plugin root, and the refresh that a
  // paid answer triggers.
  Json payment_status(const Get& get, const char* path, Json params);
  // -- end --
  static Json params_of(std::initializer_list<std::pair<const char*, Json>> fields);

  Host& host_;
};

// Whether the text of data/sid.pl is taken as the installation identifier as
// it stands (otherwise a new one replaces it): `^\w{64}$` with Unicode word
// characters, `$` also before one final line feed.
bool is_installation_identifier(const std::string& text);

// Reading request parameters the way the operations do.
const std::string& param(const Get& get, const std::string& name);  // MissingParameter
Json param_or(const Get& get, const std::string& name, Json fallback);
// int(get.name): an integer of any size. MissingParameter, ConversionError.
Json int_param(const Get& get, const std::string& name);

// ---- The registry: every operation by name, with the arguments it takes. ----
// One row per operation (panelAuth.cpp) says how it is called, which fronts
// offer it and what the help texts say of it; call, serve, the Python module
// and the tests all read it, so a new operation is a member and a row.

enum class Signature {
  Get,         // (get)
  Nothing,     // ()
  Force,       // ([force])
  Transport,   // (module, params)
  PluginName,  // (pluginName)
};

// The fronts that may call an operation.
struct Fronts {
  bool browser = true;       // `panelauth serve`, from the store page
  bool command_line = true;  // `panelauth call`
  bool python = true;        // the Python module's class
};

// The member that carries an operation out, by its signature.
using GetMethod = Json (panelAuth::*)(const Get&);
using NothingMethod = Json (panelAuth::*)();
using ForceMethod = Json (panelAuth::*)(bool);
using TransportMethod = Json (panelAuth::*)(const Json&, Json&);
using PluginNameMethod = Json (panelAuth::*)(const Json&);
// The stored-document form of an operation (see call_document).
using DocumentMethod = std::optional<std::string> (panelAuth::*)();

// How each signature's arguments are given, for every front to read them
// the same way: one entry per argument, in order. A front reads arguments
// by their kind; a new signature made of these kinds is a row of the
// registry's signature table and an invoker there, and nothing else.
struct ArgumentShape {
  enum class Kind {
    Request,  // request parameters (a Get): on the command line the NAME=VALUE words
    Flag,     // a truth value; an optional one is false when absent
    Value,    // any value: a path, a plugin's name
    Fields,   // a parameter map, extended in place: on the command line the NAME=VALUE words
  };
  const char* name;  // the Python keyword; the browser's form field for a Value
  Kind kind;
  bool optional = false;
};

struct SignatureShape {
  Signature signature;
  std::span<const ArgumentShape> arguments;
  // What the command line takes after the operation's name; for request
  // parameters the operation's own `parameters` are written instead.
  std::string_view usage;
  // What the command line says is missing when a required word is absent.
  std::string_view missing;
  // The paragraph of `call OPERATION --help` on the arguments (request
  // parameters are listed instead).
  std::string_view help;

  // Whether the last argument takes every remaining NAME=VALUE word.
  bool takes_pairs() const {
    return !arguments.empty() && (arguments.back().kind == ArgumentShape::Kind::Request ||
                                  arguments.back().kind == ArgumentShape::Kind::Fields);
  }
  bool takes_request() const { return !arguments.empty() && arguments.front().kind == ArgumentShape::Kind::Request; }
};
const SignatureShape& signature_shape(Signature signature);

// A (get) operation that never reads its argument: any value is taken.
struct IgnoresArgument {
  GetMethod method;
};

struct OperationInfo {
  std::string_view name;
  Signature signature;
  std::variant<GetMethod, NothingMethod, ForceMethod, TransportMethod, PluginNameMethod> method;
  bool reads_argument = true;  // false: the one argument is taken and never read
  Fronts fronts{};
  std::string_view summary;  // one line, for --help and the Python docstrings
  DocumentMethod document = nullptr;
  // The request parameters a (get) operation reads, for the help texts:
  // `name` is required, `[name]` optional, `a|b` one of them required.
  std::string_view parameters;
  // Whether a call may send to the cloud: it calls a transport (directly or
  // through another operation) or posts itself. A front may run the others
  // apart, so that a cloud that does not answer holds none of them up.
  bool reaches_cloud = true;

  const SignatureShape& arguments() const { return signature_shape(signature); }

  constexpr OperationInfo with_parameters(std::string_view p) const {
    OperationInfo copy = *this;
    copy.parameters = p;
    return copy;
  }
  constexpr OperationInfo local() const {
    OperationInfo copy = *this;
    copy.reaches_cloud = false;
    return copy;
  }

  // The signature follows from the member's own type.
  constexpr OperationInfo(std::string_view n, GetMethod m, Fronts f, std::string_view s, DocumentMethod d = nullptr)
      : name(n), signature(Signature::Get), method(m), fronts(f), summary(s), document(d) {}
  constexpr OperationInfo(std::string_view n, IgnoresArgument m, Fronts f, std::string_view s)
      : name(n), signature(Signature::Get), method(m.method), reads_argument(false), fronts(f), summary(s) {}
  constexpr OperationInfo(std::string_view n, NothingMethod m, Fronts f, std::string_view s)
      : name(n), signature(Signature::Nothing), method(m), fronts(f), summary(s) {}
  constexpr OperationInfo(std::string_view n, ForceMethod m, Fronts f, std::string_view s)
      : name(n), signature(Signature::Force), method(m), fronts(f), summary(s) {}
  constexpr OperationInfo(std::string_view n, TransportMethod m, Fronts f, std::string_view s)
      : name(n), signature(Signature::Transport), method(m), fronts(f), summary(s) {}
  constexpr OperationInfo(std::string_view n, PluginNameMethod m, Fronts f, std::string_view s)
      : name(n), signature(Signature::PluginName), method(m), fronts(f), summary(s) {}
};

// One request parameter of an operation's `parameters`.
struct Parameter {
  enum class Need { Required, Optional, OneOf };
  std::string name;
  Need need = Need::Required;
  std::vector<std::string> alternatives;  // OneOf: every name that will do, `name` first

  // Every name that will do: the alternatives, or the one name.
  std::vector<std::string> names() const {
    return alternatives.empty() ? std::vector<std::string>{name} : alternatives;
  }
};
std::vector<Parameter> request_parameters(const OperationInfo& info);

// Every operation of the class, in a fixed order.
std::span<const OperationInfo> operations();
// The row of the operation by this name (a search of a table sorted once),
// or null. A front looks a name up once and hands the row on.
const OperationInfo* find_operation(std::string_view name);

// One argument of a call: request parameters, or any other value (a path, a
// parameter map, a flag, a name; null stands for "no request parameters").
using Arg = std::variant<Get, Json>;

// Calls an operation by name on a new object. A wrong number or kind of
// arguments, or an unknown name, throws ArgumentError before anything runs.
Json call(Host& host, std::string_view name, const std::vector<Arg>& args);
Json call(Host& host, const OperationInfo& info, const std::vector<Arg>& args);

// Calls a transport on the caller's own parameter map, which it extends in
// place (call() works on a copy). ArgumentError for any other operation.
Json call_transport(Host& host, std::string_view name, const Json& module, Json& params);
Json call_transport(Host& host, const OperationInfo& info, const Json& module, Json& params);

// The result of an operation that answers with a stored JSON document, as
// that document's text: what call() would decode and return. Nothing in
// `text` where the operation answers null without a document, and a text
// that does not decode stands for null too.
struct DocumentResult {
  std::optional<std::string> text;
};
// Whether the operation has that form (the catalogue caches).
bool has_document_form(std::string_view name);
// ArgumentError for an operation without it, or arguments call() refuses.
DocumentResult call_document(Host& host, std::string_view name, const std::vector<Arg>& args);
DocumentResult call_document(Host& host, const OperationInfo& info, const std::vector<Arg>& args);

}  // namespace vardo
