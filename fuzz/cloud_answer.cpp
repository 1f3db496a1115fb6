// libFuzzer target: one cloud answer, whatever its bytes, through the shaping
// of one operation. The first byte picks the operation of the registry, the
// parameter set and whether the catalogue caches are warm (holding the same
// bytes); the rest is the answer of every request the call makes. The module
// must give a result or fail with its own errors; it must never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vardo;
  if (size < 1) return 0;
  const auto ops = operations();
  const unsigned selector = data[0];
  const OperationInfo& op = ops[selector % ops.size()];
  const unsigned variant = static_cast<unsigned>(selector / ops.size());
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);

  fake::FakeHost fake;
  fake.login(fuzzing::demo_record());
  fake.responder = [&](const fake::Post&) { return fake::Answer(answer); };
  if (variant % 2 == 1) {
    fake.session.values["get_product_list"] = true;
    fake.session.values["get_product_bay"] = true;
    fuzzing::put_file(fake, "data/product_list.pl", answer);
    fuzzing::put_file(fake, "data/product_bay.pl", answer);
  }
  Host host = fake.host();

  std::vector<Arg> args;
  switch (op.signature) {
    case Signature::Get: args.emplace_back(fuzzing::parameter_set(variant / 2)); break;
    case Signature::Nothing: break;
    case Signature::Force: args.emplace_back(Json(variant % 2 == 1)); break;
    case Signature::Transport: args = {Json("get_product_list"), Json{{"pid", "100000101"}}}; break;
    case Signature::PluginName: args.emplace_back(Json("waf_nginx")); break;
  }

  fuzzing::expect_only_module_errors(op.name, [&] {
    const Json result = call(host, op.name, args);
    // Transports give the decoded answer only when it is not empty.
    if (op.signature == Signature::Transport && !result.is_null() && !truthy(result))
      fuzzing::broken(op.name, "returned an empty answer instead of null");
    (void)dumps(result);  // the front writes every result out
  });
  return 0;
}
