// The server's lifecycle: start and stop commands, the boot start, a busy
// port, and what a stop leaves behind.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/log.h"
#include "server_fixture.h"

namespace quorril::smartmic::testing {
namespace {

using namespace std::chrono;

class Lifecycle : public ServerFixture {
 protected:
  bool wait_until(const std::function<bool()>& pred, milliseconds timeout = seconds(10)) {
    auto end = steady_clock::now() + timeout;
    while (steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return pred();
  }
  void set_port(uint16_t port) {
    auto s = settings::load_settings(app_);
    s.smartmic_port = port;
    ASSERT_TRUE(settings::save_settings(app_, s).ok());
  }
};

TEST(PortInUse, RecognisesTheAddressInUseTexts) {
  struct Case {
    const char* text;
    bool in_use;
  };
  const Case cases[] = {
      {"Address already in use", true},
      {"bind: ADDRESS ALREADY IN USE", true},
      {"address in use", true},
      {"Address in use", false},  // the second test is case-sensitive
      {"os error 10048", true},
      {"Une adresse de socket ne peut ...", true},
      {"Permission denied", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_port_in_use_error(c.text), c.in_use) << c.text;
  EXPECT_EQ(start_failure_message("Address already in use", 4801),
            "Failed to start SmartMic server on port 4801.\n\nThe port is already in use by "
            "another application.\n\nPlease change the port in Settings > System > SmartMic Port "
            "to an available port (1024-65535).");
  EXPECT_EQ(start_failure_message("boom", 4801), "Failed to start SmartMic server: boom");
}

TEST_F(Lifecycle, StopWithoutAServerReturnsAtOnce) {
  log::Capture logs;
  stop_smartmic_server(app_);
  EXPECT_TRUE(logs.contains(log::Level::Info, "SmartMic server stop signal sent"));
  EXPECT_FALSE(state_->running);
}

TEST_F(Lifecycle, BusyPortShowsThePortDialogAndAllowsALaterStart) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  uint16_t busy = holder.local_endpoint().port();
  set_port(busy);
  log::Capture logs;
  auto started = start_smartmic_server(app_);
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(*started, "SmartMic HTTPS server starting on port " + std::to_string(busy));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(fakes_->mu);
    return !fakes_->dialogs.empty();
  }));
  {
    std::lock_guard lock(fakes_->mu);
    EXPECT_EQ(fakes_->dialogs[0], start_failure_message("Address already in use", busy));
  }
  EXPECT_TRUE(logs.contains(log::Level::Error, "SmartMic server error: Address already in use"));
  EXPECT_FALSE(state_->running);
  holder.close();
  ASSERT_TRUE(start_smartmic_server(app_).ok());
  ASSERT_TRUE(wait_until([&] { return state_->bound_port == busy; }));
  stop_smartmic_server(app_);
  // The stop's wait runs on the test's manual clock, which does not wait.
  EXPECT_TRUE(wait_until([&] { return !state_->running; }));
}

TEST_F(Lifecycle, SecondStartIsRefusedAfterReloadingTheDevices) {
  set_port(0);
  ASSERT_TRUE(start_smartmic_server(app_).ok());
  ASSERT_TRUE(wait_until([&] { return state_->bound_port != 0; }));
  {
    std::lock_guard lock(state_->devices_mu);
    state_->paired_devices.clear();  // the second start reloads them from the store
  }
  auto again = start_smartmic_server(app_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "SmartMic server is already running");
  EXPECT_EQ(get_paired_devices(*state_).size(), 1u);
}

TEST_F(Lifecycle, BootStartAndCommandNeverBothStartAServer) {
  set_port(0);
  start_smartmic_server_at_boot(app_, 0);
  auto command = start_smartmic_server(app_);
  ASSERT_FALSE(command.ok());
  EXPECT_EQ(command.error().message(), "SmartMic server is already running");
  // The boot start waits 2 s on the handle's clock, which a manual clock
  // passes at once.
  ASSERT_TRUE(wait_until([&] { return state_->bound_port != 0; }));
  std::lock_guard lock(state_->threads_mu);
  EXPECT_EQ(state_->server_threads.size(), 1u);
}

TEST_F(Lifecycle, AStopWhileTheServerStartsKeepsItFromServing) {
  // Real time, so the start is still waiting out its delay when the stop
  // comes and has no stop signal to fire yet.
  app_.set_clock(std::make_shared<SystemClock>());
  set_port(0);
  ASSERT_TRUE(load_paired_devices(app_, *state_).ok());
  state_->running = true;  // claimed, as both starts do
  spawn_smartmic_server_thread(app_, 0, state_, milliseconds(300));
  stop_smartmic_server(app_);
  EXPECT_TRUE(wait_until([&] { return !state_->running; }, seconds(5)));
  EXPECT_EQ(state_->bound_port.load(), 0);
  // Nothing is left serving, so the exit path's join returns.
  shutdown_smartmic(app_);
  EXPECT_FALSE(state_->running);
}

TEST_F(Lifecycle, StopWhilePhoneConnectedClearsTheSlot) {
  start_server();
  auto p = paired_phone({{"steps", json::array({{{"expect", "modes"}}, {{"expectClose", true}}})}});
  ASSERT_TRUE(p->wait_message("modes"));
  stop_smartmic_server(app_);
  EXPECT_TRUE(wait_until([&] { return !state_->running; }));
  p->wait_done();
  std::lock_guard lock(state_->active_mu);
  EXPECT_FALSE(state_->active_device);  // the next phone is not told someone is connected
}

TEST_F(Lifecycle, BadBindAddressFailsBeforeAnyCertificateWork) {
  auto s = settings::load_settings(app_);
  s.smartmic_bind_address = " ::1 ";
  ASSERT_TRUE(settings::save_settings(app_, s).ok());
  set_port(0);
  ASSERT_TRUE(start_smartmic_server(app_).ok());
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(fakes_->mu);
    return !fakes_->dialogs.empty();
  }));
  std::lock_guard lock(fakes_->mu);
  EXPECT_EQ(fakes_->dialogs[0],
            "Failed to start SmartMic server: Failed to parse configured bind address '::1': "
            "invalid IPv4 address syntax");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "smartmic"));
}

}  // namespace
}  // namespace quorril::smartmic::testing
