// The web assets carried inside the executable, as the shell serves them to
// its web views. The data lives for the whole process.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace quorril::platform {

struct Asset {
  const unsigned char* data = nullptr;
  size_t size = 0;
  std::string_view mime;  // e.g. "text/html; charset=utf-8"
};

// Looks an asset up by its path below the asset root ("index.html",
// "js/main.js"); nothing when there is none.
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

}  // namespace quorril::platform
