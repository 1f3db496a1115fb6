// The one classification of errors that every front maps to its own form:
// each type the module, the host and the libraries throw lands in its kind,
// a derived type before its base.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <system_error>

#include "api/errors.hpp"
#include "api/public.hpp"
#include "api/session.hpp"
#include "codec/json.hpp"
#include "hosts/redis/redis_store.hpp"

namespace vardo {
namespace {

// Runs the thrower and classifies whatever leaves it. The catch-all is needed because one row
// throws a plain int, which no handler for std::exception would receive.
ErrorKind kind_of(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    // std::current_exception gives a null pointer outside a handler, so the call has to stay
    // inside this block.
    return classify(std::current_exception());
  }
  // The failure must be recorded here: the returned Unknown is also the expected kind of the
  // not_an_exception row, which would otherwise pass without throwing.
  ADD_FAILURE() << "nothing thrown";
  return ErrorKind::Unknown;
}

// A host's error that also carries something of its own (as the Python
// extension's do): the host's type decides.
struct CarryingHttpError : HttpError {
  CarryingHttpError() : HttpError("POST failed") {}
  int carried = 7;
};

// CarryingHttpError and its base HttpError both have a row and must give the same kind.
TEST(Classify, EveryTypeLandsInItsKind) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"missing", [] { throw MissingParameter("pid"); }, ErrorKind::MissingParameter},
      {"conversion", [] { throw ConversionError("x"); }, ErrorKind::Conversion},
      {"argument", [] { throw ArgumentError("x"); }, ErrorKind::Argument},
      {"host_type", [] { throw HostTypeError("x"); }, ErrorKind::HostType},
      {"answer", [] { throw AnswerError("x"); }, ErrorKind::Answer},
      {"unbound", [] { throw UnboundError("x"); }, ErrorKind::Unbound},
      {"module", [] { throw ModuleError("x"); }, ErrorKind::Module},
      {"panel", [] { throw PanelError("x"); }, ErrorKind::Panel},
      {"http", [] { throw HttpError("x"); }, ErrorKind::Http},
      {"http_carrying_more", [] { throw CarryingHttpError(); }, ErrorKind::Http},
      {"session_key", [] { throw SessionKeyError("x"); }, ErrorKind::SessionKey},
      {"redis", [] { throw native::RedisError("Redis is unavailable"); }, ErrorKind::Unavailable},
      {"usage", [] { throw UsageError("x"); }, ErrorKind::Usage},
      {"decode", [] { (void)loads("{"); }, ErrorKind::Decode},
      {"json_parse",
       [] {
         // Parsing should throw, so the next line is reached only if it did not; using the value
         // there also keeps the result from being discarded.
         const Json parsed = Json::parse("{");
         ADD_FAILURE() << parsed.dump();
       },
       ErrorKind::JsonParse},
      {"json_type", [] { (void)Json(nullptr).get<std::string>(); }, ErrorKind::JsonType},
      {"json_out_of_range", [] { (void)Json::object().at("data"); }, ErrorKind::JsonOutOfRange},
      {"json_iterator",
       [] {
         // Two arrays are needed, because the library raises its iterator error when erase gets an
         // iterator that belongs to another value.
         Json a = Json::array({1});
         Json b = Json::array({2});
         a.erase(b.begin());
       },
       ErrorKind::JsonIterator},
      {"json_other", [] { (void)Json::object().patch(Json::parse(R"([{"op": "test", "path": "/a", "value": 1}])")); },
       ErrorKind::JsonOther},
      {"system", [] { throw std::system_error(ENOSPC, std::generic_category(), "write"); }, ErrorKind::System},
      {"memory", [] { throw std::bad_alloc(); }, ErrorKind::OutOfMemory},
      {"standard", [] { throw std::invalid_argument("x"); }, ErrorKind::Other},
      {"not_an_exception", [] { throw 42; }, ErrorKind::Unknown},
  };
  // Comparing the texts makes a mismatch print readable kinds, and the row's name tells which one
  // failed. EXPECT_EQ lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(to_text(kind_of(c.thrower)), to_text(c.kind)) << c.name;
}

}  // namespace
}  // namespace vardo
