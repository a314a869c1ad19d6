/*
 * Builds the address a phone opens to pair and draws it as a QR code. pairing_target gathers the
 * base address, token and language from the settings and the device list; current_pairing_url
 * joins them into text, and get_smartmic_qr_code renders the same parts as an SVG in a data URL.
 * The device list must already hold a device, since nothing here loads it or issues a token.
 */
#include "smartmic/qr_code.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <qrcodegen/qrcodegen.hpp>

#include "core/trim.h"
#include "settings/settings.h"
#include "smartmic/network.h"
#include "smartmic/qr_segments.h"
#include "smartmic/server.h"
#include "smartmic/state.h"

namespace quorril::smartmic {
namespace {

std::string base64(const std::string& data) {
  // Base64 turns each started group of 3 bytes into 4 characters, so 4 bytes need 8.
  // EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string svg_of(const qrcodegen::QrCode& qr) {
  int n = qr.getSize();
  // Four empty modules on each side add 8 to the size, and each module is 8 pixels wide. The
  // smallest code has 21 modules, giving (21 + 8) * 8 = 232 pixels.
  int px = (n + 8) * 8;
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">\n"
      "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#fff\"/>\n"
      "<path fill=\"#000\" d=\"",
      px);
  bool first = true;
  for (int row = 0; row < n; ++row) {
    for (int col = 0; col < n; ++col) {
      // getModule takes x before y, hence col first. Only dark modules are drawn, as squares in a
      // single path over the white background; the top left one starts at M32,32.
      if (!qr.getModule(col, row)) continue;
      if (!first) svg += ' ';
      first = false;
      svg += fmt::format("M{},{}h8v8h-8z", (col + 4) * 8, (row + 4) * 8);
    }
  }
  svg += "\"/>\n</svg>\n";
  return svg;
}

}  // namespace

std::string pairing_url(const std::string& base, const std::string& token,
                        const std::optional<std::string>& lang) {
  std::string url = base;
  if (lang) {
    // The language must come before the "#", or it would become part of the fragment. A base that
    // already has a query gets "&", any other gets "?". Nothing is escaped here, so callers pass
    // text that is already fit for a URL.
    url += base.find('?') != std::string::npos ? "&lang=" : "?lang=";
    url += *lang;
  }
  // Browsers keep the fragment to themselves, so the token is not part of the HTTP request for the
  // page and does not reach a relay that way.
  url += "#token=";
  url += token;
  return url;
}

Result<std::string> render_pairing_qr(const std::string& base, const std::string& token,
                                      const std::optional<std::string>& lang) {
  std::string url = pairing_url(base, token, lang);
  try {
    // An overlong text is the one failure turned into an error here; other exceptions pass through
    // to the caller.
    auto qr = encode_shortest(url, qrcodegen::QrCode::Ecc::MEDIUM);
    return "data:image/svg+xml;base64," + base64(svg_of(qr));
  } catch (const qrcodegen::data_too_long&) {
    return Error("data too long");
  }
}

namespace {

struct PairingTarget {
  std::string base;
  std::string token;
  std::optional<std::string> lang;
};

Result<PairingTarget> pairing_target(const AppHandle& app) {
  auto s = settings::load_settings(app);
  auto state = smartmic_state(app);
  PairingTarget t;
  {
    std::lock_guard lock(state->devices_mu);
    if (state->paired_devices.empty()) return Error("No paired device token available");
    // New devices are added at the end, so the first entry is the longest-listed one. The code
    // keeps showing the same token until that entry is removed or the tokens are reset.
    t.token = state->paired_devices.front().token;
  }
  // Any other language leaves lang unset, and the URL then carries no language parameter.
  if (s.language == "en" || s.language == "fr") t.lang = s.language;
  std::string relay =
      s.smartmic_relay_url ? std::string(trim_ascii_space(*s.smartmic_relay_url)) : "";
  // A relay counts only when it is enabled and its address is not blank; otherwise the phone is
  // sent to this machine directly. Trailing slashes are stripped so that exactly one is put back:
  // "r//" with machine id "m" becomes "r/m/", and without an id "r/".
  if (s.smartmic_relay_enabled && !relay.empty()) {
    while (!relay.empty() && relay.back() == '/') relay.pop_back();
    std::string id =
        s.smartmic_machine_id ? std::string(trim_ascii_space(*s.smartmic_machine_id)) : "";
    t.base = s.smartmic_machine_id_enabled && !id.empty() ? relay + "/" + id + "/" : relay + "/";
  } else {
    std::string host =
        s.smartmic_bind_address ? std::string(trim_ascii_space(*s.smartmic_bind_address)) : "";
    // A configured bind address wins. Detection runs only when it is unset or blank, so its
    // failure cannot disturb a configured setup.
    if (host.empty()) {
      auto ip = detect_local_ip(app);
      if (!ip) return Error(fmt::format("Failed to get local IP: {}", ip.error().message()));
      host = *ip;
    }
    t.base = fmt::format("https://{}:{}/", host, s.smartmic_port);
  }
  return t;
}

}  // namespace

Result<std::string> current_pairing_url(const AppHandle& app) {
  auto t = pairing_target(app);
  if (!t) return std::move(t).error();
  return pairing_url(t->base, t->token, t->lang);
}

Result<std::string> get_smartmic_qr_code(const AppHandle& app) {
  auto t = pairing_target(app);
  if (!t) return std::move(t).error();
  auto rendered = render_pairing_qr(t->base, t->token, t->lang);
  if (!rendered) {
    return Error(fmt::format("Failed to generate QR code: {}", rendered.error().message()));
  }
  return rendered;
}

}  // namespace quorril::smartmic
