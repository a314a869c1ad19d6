// The launch message of platform/single_instance.h, shared by the
// single-instance services of every system.
#include <exception>

#include <nlohmann/json.hpp>

#include "platform/single_instance.h"

namespace quorril::platform {

std::string encode_launch(const ForwardedLaunch& launch) {
  return nlohmann::json{{"args", launch.args}, {"cwd", launch.cwd}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<ForwardedLaunch> decode_launch(std::string_view message) {
  ForwardedLaunch launch;
  try {
    auto j = nlohmann::json::parse(message);
    for (const auto& a : j.at("args")) launch.args.push_back(a.get<std::string>());
    launch.cwd = j.at("cwd").get<std::string>();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return launch;
}

}  // namespace quorril::platform
