// The network part of `panelauth doctor`, and helpers shared by its units.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/doctor/doctor.hpp"

namespace vardo::app {

// Checks of the path to each origin that serves the cloud roots (api,
// Plugin/, invite/, wpanel/, sale_suite/: one origin, as they share the API
// root) and the home site: proxy, name resolution, TCP connect, TLS handshake
// with the host's trust settings, the certificate, the clock. An origin's
// checks stop at the first that fails.
// A check's outcome, by its status.
inline DoctorCheck ok(std::string name, std::string detail) { return {std::move(name), "OK", std::move(detail), ""}; }
inline DoctorCheck warn(std::string name, std::string detail, std::string advice) {
  return {std::move(name), "WARN", std::move(detail), std::move(advice)};
}
inline DoctorCheck fail(std::string name, std::string detail, std::string advice) {
  return {std::move(name), "FAIL", std::move(detail), std::move(advice)};
}

std::vector<DoctorCheck> network_checks(const native::Settings& settings);

// A JSON value as text: strings without quotes, null as nothing.
std::string text_of_json(const Json& v);

}  // namespace vardo::app
