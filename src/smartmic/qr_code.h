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
// The pairing URL from the settings and the first device ("No paired device
// token available", "Failed to get local IP: {}").
Result<std::string> current_pairing_url(const AppHandle& app);
// The command: that URL as a QR code.
Result<std::string> get_smartmic_qr_code(const AppHandle& app);

}  // namespace quorril::smartmic
