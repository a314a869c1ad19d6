// A SmartMic server on 127.0.0.1 and a free port, in a temporary data
// directory, with fake network facts, a fake desktop (pointer and keys) and
// scripted desktop services; and the real clients that talk to it: curl,
// openssl and a phone played by the npm `ws` client.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/fs.h"
#include "core/kv_store.h"
#include "platform/memory/fake_desktop.h"
#include "platform/memory/fake_network.h"
#include "settings/settings.h"
#include "smartmic/pairing.h"
#include "smartmic/state.h"

namespace quorril::smartmic::testing {

using nlohmann::json;

// Runs a shell command; its standard output (standard error dropped).
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct CurlReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string http_version;
};

// A phone played by the `ws` client: its events, one JSON object per line.
class Phone {
 public:
  Phone(const std::string& url, const json& script, const std::filesystem::path& dir) {
    static int counter = 0;
    auto file = dir / ("phone-" + std::to_string(++counter) + ".json");
    write_text(file, script.dump());
    std::string cmd =
        "node " QUORRIL_SMARTMIC_CLIENT_DIR "/phone.mjs '" + url + "' '" + file.string() + "'";
    pipe_ = popen(cmd.c_str(), "r");
    reader_ = std::thread([this] {
      char line[1 << 16];
      while (pipe_ && fgets(line, sizeof line, pipe_)) {
        std::lock_guard lock(mu_);
        events_.push_back(json::parse(line, nullptr, false));
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  ~Phone() {
    wait_done(std::chrono::seconds(20));
    if (reader_.joinable()) reader_.join();
    if (pipe_) pclose(pipe_);
  }
  // Waits until an event satisfies `pred`; false after the timeout.
  bool wait_for(const std::function<bool(const json&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (pred(e)) return true;
      }
      return false;
    });
  }
  bool wait_message(const std::string& type,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return wait_for([&](const json& e) { return e.value("type", json()) == type; }, timeout);
  }
  bool wait_done(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  std::vector<json> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The texts of the messages received, in order.
  std::vector<json> messages() {
    std::vector<json> out;
    for (const auto& e : events()) {
      if (e.value("event", "") == "message")
        out.push_back(json::parse(e["data"].get<std::string>()));
    }
    return out;
  }
  std::vector<std::string> message_types() {
    std::vector<std::string> out;
    for (const auto& m : messages()) out.push_back(m.value("type", ""));
    return out;
  }
  std::optional<json> first(const std::string& event) {
    for (const auto& e : events()) {
      if (e.value("event", "") == event) return e;
    }
    return std::nullopt;
  }

 private:
  FILE* pipe_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
  bool done_ = false;
};

// The services the desktop gives the server, scripted per test.
struct FakeServices {
  std::mutex mu;
  std::vector<std::string> transcripts = {"hello world"};  // one per piece, cycled
  size_t calls = 0;
  std::vector<size_t> piece_sizes;
  std::optional<size_t> failing_piece;
  std::vector<std::string> pasted;
  std::vector<std::string> clipboard;
  std::vector<std::pair<std::string, std::string>> notices;
  std::vector<std::string> dialogs;
  std::vector<std::string> modes = {"General", "Email"};
  std::function<Result<std::string>(const std::string&, const std::string&)> translate;
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_ = std::make_shared<KvStoreService>(std::chrono::milliseconds(1));
    app_.state().manage(kv_);
    network_ = std::make_shared<platform::memory::FakeNetwork>();
    network_->set_default_route("127.0.0.1");
    app_.state().manage<platform::NetworkInfo>(network_);
    desktop_ = std::make_shared<platform::memory::FakeDesktop>();
    app_.state().manage<platform::InputInjector>(desktop_);
    auto s = settings::load_settings(app_);
    s.smartmic_bind_address = "127.0.0.1";
    ASSERT_TRUE(settings::save_settings(app_, s).ok());
    for (const char* f : {"index.html", "manifest.json", "sw.js", "smartmic.js", "smartmic.css",
                          "icon-192.png", "icon-512.png"}) {
      write_text(resources() / f, std::string("content of ") + f);
    }
    install_services();
    state_ = smartmic_state(app_);
    state_->timing.keepalive_period = std::chrono::milliseconds(200);
  }

  void TearDown() override { shutdown_smartmic(app_); }

  std::filesystem::path resources() const { return root_.path() / "bin/resources/smartmic"; }
  std::filesystem::path data_dir() const { return root_.path() / "app_data"; }

  void install_services() {
    auto d = std::make_shared<DesktopServices>();
    auto f = fakes_;
    d->load_engine = [](const AppHandle&) { return Result<void>(); };
    d->transcribe = [f](const AppHandle&,
                        const std::vector<float>& samples) -> Result<PieceTranscript> {
      std::lock_guard lock(f->mu);
      size_t i = f->calls++;
      f->piece_sizes.push_back(samples.size());
      if (f->failing_piece && *f->failing_piece == i) return Error("engine exploded");
      return PieceTranscript{f->transcripts[i % f->transcripts.size()], {}, {}};
    };
    d->correct_text = [](const AppHandle&, const PieceTranscript& t) -> Result<std::string> {
      return t.text;
    };
    d->rewrite_with_prompt_mode = [](const AppHandle&, const std::string& t) {
      return "rewritten: " + t;
    };
    d->translate = [f](const AppHandle&, const std::string& sys,
                       const std::string& text) -> Result<std::string> {
      if (f->translate) return f->translate(sys, text);
      return Error("Prompt Mode is disabled");
    };
    d->switch_prompt_mode = [](const AppHandle&, uint64_t) {};
    d->prompt_mode_names = [f](const AppHandle&) {
      std::lock_guard lock(f->mu);
      return f->modes;
    };
    d->paste_text = [f](const AppHandle&, const std::string& t) -> Result<void> {
      std::lock_guard lock(f->mu);
      f->pasted.push_back(t);
      return {};
    };
    d->write_clipboard_text = [f](const AppHandle&, const std::string& t) -> Result<void> {
      std::lock_guard lock(f->mu);
      f->clipboard.push_back(t);
      return {};
    };
    d->overlay_notice = [f](const AppHandle&, const std::string& e, const std::string& t) {
      std::lock_guard lock(f->mu);
      f->notices.emplace_back(e, t);
    };
    d->show_error_dialog = [f](const AppHandle&, const std::string& t) {
      std::lock_guard lock(f->mu);
      f->dialogs.push_back(t);
    };
    app_.state().replace(d);
  }

  // Starts a server on a free port of 127.0.0.1 and waits until it listens.
  void start_server() {
    ASSERT_TRUE(load_paired_devices(app_, *state_).ok());
    state_->running = true;
    spawn_smartmic_server_thread(app_, 0, state_, std::nullopt);
    for (int i = 0; i < 500 && state_->bound_port == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(state_->bound_port.load(), 0) << "the server did not listen";
    port_ = state_->bound_port;
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ws_url(const std::string& query = "") const {
    return "wss://127.0.0.1:" + std::to_string(port_) + "/ws" + query;
  }
  std::string token() {
    auto devices = get_paired_devices(*state_);
    return devices.empty() ? std::string() : devices.front().token;
  }

  CurlReply curl(const std::string& path, const std::string& options = "--http1.1") {
    auto head = root_.path() / "curl-headers";
    auto body = root_.path() / "curl-body";
    std::string code =
        run_command("curl -sk " + options + " -o '" + body.string() + "' -D '" + head.string() +
                    "' -w '%{http_code} %{http_version}' '" + base() + path + "'");
    CurlReply r;
    r.status = std::atoi(code.c_str());
    if (auto sp = code.find(' '); sp != std::string::npos) r.http_version = code.substr(sp + 1);
    std::ifstream h(head);
    std::string line;
    while (std::getline(h, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      r.headers[name] = value;
    }
    std::ifstream b(body, std::ios::binary);
    r.body.assign(std::istreambuf_iterator<char>(b), {});
    return r;
  }

  std::unique_ptr<Phone> phone(const json& script, const std::string& query = "") {
    return std::make_unique<Phone>(ws_url(query), script, root_.path());
  }
  // A phone that presents the first token as its subprotocol.
  std::unique_ptr<Phone> paired_phone(json script) {
    script["protocols"] = json::array({token()});
    return phone(script);
  }

  fs::TempDir root_;
  AppHandle app_ = AppHandle::for_test(root_.path());
  std::shared_ptr<KvStoreService> kv_;
  std::shared_ptr<platform::memory::FakeNetwork> network_;
  std::shared_ptr<platform::memory::FakeDesktop> desktop_;
  std::shared_ptr<FakeServices> fakes_ = std::make_shared<FakeServices>();
  std::shared_ptr<SmartMicState> state_;
  uint16_t port_ = 0;
};

}  // namespace quorril::smartmic::testing
