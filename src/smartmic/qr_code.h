// The pairing QR code: the pairing URL (base, optional language, token in
// the fragment) as an SVG image in a data URL.
#pragma once

#include <optional>
#include <string>

#include "core/app.h"
#include "core/result.h"

namespace quorril::smartmic {

// base + ("?lang=" or "&lang=" + code) + "#token=" + token.
std::string pairing_url(const std::string& base, const std::string& token,
                        const std::optional<std::string>& lang);
// The URL as a QR code at error-correction level M, the smallest version,
// 8-pixel modules and a 4-module quiet zone, as
// "data:image/svg+xml;base64,...". Fails with "data too long".
Result<std::string> render_pairing_qr(const std::string& base, const std::string& token,
                                      const std::optional<std::string>& lang);
// The command: builds the base from the settings and the first device.
Result<std::string> get_smartmic_qr_code(const AppHandle& app);

}  // namespace quorril::smartmic
