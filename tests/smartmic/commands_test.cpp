// The SmartMic commands as the user interface calls them: settings, paired
// devices, the pairing code and the network facts.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/command.h"
#include "server_fixture.h"
#include "smartmic/qr_code.h"

namespace quorril::smartmic::testing {
namespace {

// Looks up each SmartMic command by name and calls it with JSON arguments, as the user interface
// would, then checks the JSON or error text that comes back. Settings are written through one
// command or save_settings and read back through another, so the tests cover storage as well as
// replies. The URL tests load the paired devices first, because the address ends in a token taken
// from them. The QR tests go furthest: they turn the returned image back into text with outside
// programs and compare it with the expected address.
class Commands : public ServerFixture {
 protected:
  // An unknown name, or a command without a sync handler, comes back as an error result, so a
  // misspelt name shows up in the test's own message.
  Result<commands::Json> call(const std::string& name,
                              commands::Json args = commands::Json::object()) {
    auto c = commands::CommandTable::instance().find(name);
    if (!c || !c->sync) return Error("no such command " + name);
    return c->sync(commands::Invocation{app_, std::move(args), "main", ""});
  }
  // Undoes the encoding step by step: base64 to SVG, SVG to PNG, PNG to text. It needs base64,
  // rsvg-convert and zbarimg on the machine. The files go into the fixture's folder, with paths
  // quoted for the shell.
  std::string decode_qr(const std::string& data_url) {
    const std::string prefix = "data:image/svg+xml;base64,";
    // This check does not end the test when it fails; a string shorter than the prefix would then
    // make substr below throw.
    EXPECT_EQ(data_url.rfind(prefix, 0), 0u);
    auto svg = root_.path() / "code.svg";
    auto png = root_.path() / "code.png";
    write_text(root_.path() / "code.b64", data_url.substr(prefix.size()));
    run_command("base64 -d '" + (root_.path() / "code.b64").string() + "' > '" + svg.string() +
                "'");
    run_command("rsvg-convert -o '" + png.string() + "' '" + svg.string() + "'");
    // zbarimg ends its output with a line break, which is not part of the code's content and is
    // stripped below.
    std::string out = run_command("zbarimg --raw -q '" + png.string() + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
};

TEST_F(Commands, SettingsRoundTrip) {
  EXPECT_EQ(*call("get_smartmic_port"), 4801);
  EXPECT_TRUE(call("get_smartmic_token_ttl_hours")->is_null());
  struct Case {
    const char* setter;
    commands::Json args;
    const char* getter;
    commands::Json stored;
  };
  // The rows run in order against one app, so later rows overwrite earlier ones. 1024 and 65535
  // are the two accepted ends of the port range. An empty relay address stays distinct from null,
  // the machine id keeps its spaces, and a missing id argument stores null just as an explicit
  // null would.
  const Case cases[] = {
      {"set_smartmic_enabled", {{"enabled", true}}, "get_smartmic_enabled", true},
      {"set_smartmic_port", {{"port", 1024}}, "get_smartmic_port", 1024},
      {"set_smartmic_port", {{"port", 65535}}, "get_smartmic_port", 65535},
      {"set_smartmic_relay_enabled", {{"enabled", true}}, "get_smartmic_relay_enabled", true},
      {"set_smartmic_relay_url", {{"url", ""}}, "get_smartmic_relay_url", ""},
      {"set_smartmic_relay_url", {{"url", nullptr}}, "get_smartmic_relay_url", nullptr},
      {"set_smartmic_machine_id", {{"id", " box "}}, "get_smartmic_machine_id", " box "},
      {"set_smartmic_machine_id", commands::Json::object(), "get_smartmic_machine_id", nullptr},
      {"set_smartmic_machine_id_enabled",
       {{"enabled", true}},
       "get_smartmic_machine_id_enabled",
       true},
      {"set_smartmic_token_ttl_hours", {{"hours", 0}}, "get_smartmic_token_ttl_hours", 0},
      {"set_smartmic_token_ttl_hours",
       {{"hours", nullptr}},
       "get_smartmic_token_ttl_hours",
       nullptr},
      {"set_smartmic_bind_address",
       {{"address", "10.0.0.2"}},
       "get_smartmic_bind_address",
       "10.0.0.2"},
  };
  for (const auto& c : cases) {
    auto r = call(c.setter, c.args);
    ASSERT_TRUE(r.ok()) << c.setter << ": " << r.error().message();
    EXPECT_TRUE(r->is_null());
    // Reading back through the getter shows that the value was stored, since the setter itself
    // answers null.
    EXPECT_EQ(*call(c.getter), c.stored) << c.setter << " " << c.args;
  }
}

TEST_F(Commands, PortAndArgumentRefusals) {
  // 1023 is a readable port number just below the range, so it gets the range message; the values
  // in the loop below are refused earlier, while the arguments are read.
  auto low = call("set_smartmic_port", {{"port", 1023}});
  ASSERT_FALSE(low.ok());
  EXPECT_EQ(low.error().message(), "Port must be between 1024 and 65535");
  // 65536 is one more than 16 unsigned bits can hold, -1 is negative, and the last is a string
  // although its digits form a valid port.
  for (auto bad : {commands::Json(65536), commands::Json(-1), commands::Json("4801")}) {
    auto r = call("set_smartmic_port", {{"port", bad}});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().rfind("invalid args `port`", 0), 0u);
  }
  EXPECT_FALSE(call("set_smartmic_enabled", {{"enabled", "yes"}}).ok());
  EXPECT_FALSE(call("set_smartmic_token_ttl_hours", {{"hours", -1}}).ok());
  EXPECT_EQ(*call("get_smartmic_port"), 4801);  // nothing was stored
}

TEST_F(Commands, PairedDevicesAreReadFromTheStoreBeforeAnyStart) {
  // Each inner array gives token, name, last connection and creation time by position. The file is
  // written without starting a server, so the command has to load it by itself.
  write_text(data_dir() / kDevicesFile,
             R"({"paired_devices":[["keep","K","",""],["drop","D","",""]]})");
  auto list = call("get_paired_devices");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].dump(),
            R"({"created_at":"","last_connected":"","name":"K","token":"keep"})");
  ASSERT_TRUE(call("remove_paired_device", {{"token", "drop"}}).ok());
  // The removal saved the stored list minus one, not an empty one.
  EXPECT_EQ(call("get_paired_devices")->size(), 1u);
  EXPECT_EQ((*call("get_paired_devices"))[0]["token"], "keep");
  EXPECT_FALSE(call("remove_paired_device", {{"token", 5}}).ok());
}

TEST_F(Commands, NetworkFacts) {
  network_->set_addresses({{"lo", "127.0.0.1", false},
                           {"eth0", "192.168.1.20", false},
                           {"eth0", "fe80::1", true},
                           {"wlan0", "192.168.1.20", false},
                           {"wlan0", "169.254.3.4", false}});
  auto list = call("list_smartmic_network_interfaces");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->dump(),
            R"([{"ip":"192.168.1.20","name":"eth0"},{"ip":"169.254.3.4","name":"wlan0"}])");
  network_->set_addresses({{"lo", "127.0.0.1", false}, {"lo", "::1", true}});
  EXPECT_EQ(call("list_smartmic_network_interfaces")->dump(), "[]");
  network_->set_host_name("desk");
  EXPECT_EQ(*call("get_smartmic_hostname"), "desk");
  // The same failure is handled in two ways: the interface list reports it with its cause, while
  // the host name falls back to a fixed word.
  network_->fail_with("netlink said no");
  auto failed = call("list_smartmic_network_interfaces");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Failed to list network interfaces: netlink said no");
  EXPECT_EQ(*call("get_smartmic_hostname"), "unknown");
}

TEST_F(Commands, PairingUrlFollowsTheSettings) {
  ASSERT_TRUE(load_paired_devices(app_, *state_).ok());
  const std::string t = token();
  struct Case {
    const char* rule;
    std::function<void(settings::AppSettings&)> set;
    std::string url;
  };
  const Case cases[] = {
      {"bind address trimmed, language fr",
       [](auto& s) {
         s.smartmic_bind_address = " 192.168.1.20 ";
         s.language = "fr";
       },
       "https://192.168.1.20:4801/?lang=fr#token=" + t},
      {"relay with two trailing slashes and a machine id",
       [](auto& s) {
         s.smartmic_relay_enabled = true;
         s.smartmic_relay_url = "https://relay.example//";
         s.smartmic_machine_id_enabled = true;
         s.smartmic_machine_id = " m1 ";
       },
       "https://relay.example/m1/#token=" + t},
      {"relay that holds a query",
       [](auto& s) {
         // The address already holds a question mark, so the language is joined with & instead of
         // ?. The slash is still added after the query, giving ?x=1/&lang=en.
         s.smartmic_relay_enabled = true;
         s.smartmic_relay_url = "https://relay.example/?x=1";
         s.language = "en";
       },
       "https://relay.example/?x=1/&lang=en#token=" + t},
      {"relay on with a blank address uses the local case",
       [](auto& s) {
         // Three spaces trim to nothing, which counts as no relay. With no bind address either,
         // the detected local address is used.
         s.smartmic_relay_enabled = true;
         s.smartmic_relay_url = "   ";
         s.smartmic_bind_address = std::nullopt;
       },
       "https://127.0.0.1:4801/#token=" + t},
      {"machine id blank after trimming",
       [](auto& s) {
         s.smartmic_relay_enabled = true;
         s.smartmic_relay_url = "https://r";
         s.smartmic_machine_id_enabled = true;
         s.smartmic_machine_id = "  ";
       },
       "https://r/#token=" + t},
      {"slashes only",
       [](auto& s) {
         // Stripping the slashes leaves an empty base, yet the relay case is kept because the
         // setting was not blank; the closing slash is then all that stands before the token.
         s.smartmic_relay_enabled = true;
         s.smartmic_relay_url = "//";
       },
       "/#token=" + t},
  };
  for (const auto& c : cases) {
    // Starting from default settings keeps one row's relay or language choice out of the next.
    settings::AppSettings s;
    c.set(s);
    ASSERT_TRUE(settings::save_settings(app_, s).ok());
    EXPECT_EQ(*call("get_smartmic_pairing_url"), c.url) << c.rule;
  }
}

TEST_F(Commands, QrCodeDecodesToThePairingUrl) {
  ASSERT_TRUE(load_paired_devices(app_, *state_).ok());
  auto s = settings::load_settings(app_);
  s.language = "en";
  ASSERT_TRUE(settings::save_settings(app_, s).ok());
  auto qr = call("get_smartmic_qr_code");
  ASSERT_TRUE(qr.ok()) << qr.error().message();
  EXPECT_EQ(decode_qr(*qr), "https://127.0.0.1:4801/?lang=en#token=" + token());
  // After a reset the code carries the new token.
  ASSERT_TRUE(call("reset_smartmic_tokens").ok());
  // token() is asked again here, so the expected text holds the token issued by the reset, not the
  // one compared above.
  EXPECT_EQ(decode_qr(*call("get_smartmic_qr_code")),
            "https://127.0.0.1:4801/?lang=en#token=" + token());
}

TEST_F(Commands, QrCodeFailures) {
  // Nothing loaded yet (the command itself loads the store first).
  auto none = get_smartmic_qr_code(app_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "No paired device token available");
  // A QR code holds at most 2953 bytes in byte mode, so 3000 characters of token cannot fit even
  // the largest version.
  auto too_long = render_pairing_qr("https://h/", std::string(3000, 'x'), std::nullopt);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "data too long");
  auto small = render_pairing_qr("A", "", std::nullopt);  // "A#token=" fits version 1
  ASSERT_TRUE(small.ok());
  // 26 is the length of the data:image/svg+xml;base64, prefix, so what is left is pure base64.
  std::string svg = run_command("echo '" + small->substr(26) + "' | base64 -d");
  // Version 1 has 21 modules a side; with a quiet zone of 4 on both sides that is 29, and 29 times
  // 8 gives 232.
  EXPECT_NE(svg.find("width=\"232\" height=\"232\""), std::string::npos) << svg;
  EXPECT_NE(svg.find("standalone=\"yes\""), std::string::npos);
  EXPECT_NE(svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
  // Both sources of an address must go: the default route here and the configured bind address
  // below. The call then goes through the command, which loads a token first, so the address is
  // what fails.
  network_->set_default_route(std::nullopt);
  auto s = settings::load_settings(app_);
  s.smartmic_bind_address = std::nullopt;
  ASSERT_TRUE(settings::save_settings(app_, s).ok());
  auto no_ip = call("get_smartmic_qr_code");
  ASSERT_FALSE(no_ip.ok());
  EXPECT_EQ(no_ip.error().message(), "Failed to get local IP: Failed to detect local IP address");
}

}  // namespace
}  // namespace quorril::smartmic::testing
