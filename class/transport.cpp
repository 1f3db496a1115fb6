// The five roads to the cloud: one procedure, five roots. They add the
// account identity to the caller's map, post it through the host and decode
// the answer; every failure and every empty answer is null.
#include "internal.hpp"

namespace vardo {

Json panelAuth::transport(const std::string& root, const Json& module, Json& params, Decode decode, bool report) {
  Json data;
  post_to_cloud(root, module, params, decode, report, [&](std::string&& answer, std::size_t skip, std::size_t size) {
    data = loads(std::string_view(answer).substr(skip, size), answer.capacity() - skip);
  });
  if (truthy(data)) return data;
  return nullptr;
}

std::optional<DocumentText> panelAuth::send_cloud_document(const Json& module, Json& params) {
  std::optional<DocumentText> document;
  post_to_cloud(host_.cloud.plugin(), module, params, Decode::Trimmed, true,
                [&](std::string&& answer, std::size_t skip, std::size_t size) {
                  DocumentText decoded(std::move(answer), skip, size);
                  if (decoded.truth()) document.emplace(std::move(decoded));
                });
  return document;
}

template <class Take>
void panelAuth::post_to_cloud(const std::string& root, const Json& module, Json& params, Decode decode, bool report,
                              Take&& take) {
  try {
    const std::string& cloudURL = root;
    Json userInfo = create_serverid(Get::none());
    // Only a map takes the envelope; anything else fails like a lost answer.
    if (!params.is_object()) throw ArgumentError("the request fields must be a map");
    if (holds_key(userInfo, "status")) {
      params["uid"] = 0;
      params["serverid"] = "";
    } else {
      // Taken from the record, which is not used after this.
      params["uid"] = std::move(userInfo.at("uid"));
      params["serverid"] = std::move(userInfo.at("serverid"));
      params["access_key"] = std::move(userInfo.at("access_key"));
    }
    params["os"] = "Windows";
    if (!module.is_string()) throw ArgumentError("the cloud path must be text");
    std::string result = pub().httpPost(cloudURL + module.get<std::string>(), params);
    // Decoded where it lies: an answer can be megabytes.
    const std::string_view text = decode == Decode::Trimmed ? strip_unicode_space_view(result) : result;
    const auto skip = static_cast<std::size_t>(text.data() - result.data());
    take(std::move(result), skip, text.size());
  } catch (...) {
    rethrow_host_failures();
    if (report) report_failure();  // best effort: the transport never fails
  }
}

Json panelAuth::send_cloud(const Json& module, Json& params) {
  return transport(host_.cloud.plugin(), module, params, Decode::Trimmed, true);
}

Json panelAuth::send_cloud_pro(const Json& module, Json& params) {
  return transport(host_.cloud.invite(), module, params, Decode::AsReceived, false);
}

Json panelAuth::send_cloud_v2(const Json& module, Json& params) {
  return transport(host_.cloud.api, module, params, Decode::AsReceived, false);
}

Json panelAuth::send_cloud_wpanel(const Json& module, Json& params) {
  return transport(host_.cloud.wpanel(), module, params, Decode::AsReceived, false);
}

Json panelAuth::send_cloud_suite(const Json& module, Json& params) {
  return transport(host_.cloud.suite(), module, params, Decode::AsReceived, false);
}

}  // namespace vardo
