// The end of a desktop run: once the exit steps ran, nothing inside the
// application context keeps it alive (no handler, thread or task holding its
// handle), so dropping the last handle destroys it and the key-value store
// service writes what was still pending from its destructor.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "app/app.h"
#include "app/wiring.h"
#include "core/app.h"
#include "core/fs.h"
#include "core/kv_store.h"
#include "platform/memory/fake_audio.h"
#include "platform/memory/fake_credentials.h"
#include "platform/memory/fake_key_layout.h"
#include "platform/memory/fake_keyboard.h"
#include "platform/memory/fake_main_thread.h"
#include "platform/memory/fake_master_volume.h"
#include "platform/memory/fake_network.h"
#include "platform/memory/fake_screen.h"
#include "platform/memory/fake_shell.h"
#include "platform/memory/fake_windows.h"

namespace quorril::app {
namespace {

namespace mem = platform::memory;

TEST(ShellExit, AfterAFullStartTheLastHandleDestroysTheContextAndItsStoresAreWritten) {
  fs::TempDir dir;
  const auto probe = dir.path() / "app_data" / "probe.json";
  std::weak_ptr<KvStoreService> service;
  WeakAppHandle weak;
  {
    AppHandle app = AppHandle::for_test(dir.path());
    // Real time: the poller, the sound thread and the delayed steps wait as
    // in a real run instead of spinning on a manual clock.
    app.set_clock(std::make_shared<SystemClock>());
    ASSERT_TRUE(fs::create_dir_all(dir.path() / "app_data").ok());
    auto& st = app.state();
    auto windows = std::make_shared<mem::FakeWindows>();
    ASSERT_TRUE(windows->create(main_window_config()).ok());
    auto main = std::make_shared<mem::FakeMainThread>();
    st.manage<platform::WindowService>(windows);
    st.manage<platform::Screen>(std::make_shared<mem::FakeScreen>());
    st.manage<platform::MainThread>(main);
    st.manage<platform::Tray>(std::make_shared<mem::FakeTray>());
    st.manage<platform::Dialogs>(std::make_shared<mem::FakeDialogs>());
    st.manage<platform::AppControl>(std::make_shared<mem::FakeAppControl>());
    st.manage<platform::Autostart>(std::make_shared<mem::FakeAutostart>());
    st.manage<platform::AudioHost>(std::make_shared<mem::FakeAudioHost>());
    st.manage<platform::MasterVolume>(std::make_shared<mem::FakeMasterVolume>());
    st.manage<platform::CredentialStore>(std::make_shared<mem::FakeCredentialStore>());
    st.manage<platform::NetworkInfo>(std::make_shared<mem::FakeNetwork>());
    st.manage<platform::KeyboardState>(std::make_shared<mem::FakeKeyboard>());
    st.manage<platform::KeyLayout>(std::make_shared<mem::FakeKeyLayout>());
    st.manage<platform::KeyGrab>(std::make_shared<mem::FakeKeyGrab>());
    // Writes only when told to or when destroyed.
    auto kv = std::make_shared<KvStoreService>(std::chrono::hours(1));
    st.manage(kv);
    service = kv;
    weak = app.weak();
    wire_application(app);

    ASSERT_TRUE(setup(app, {"quorril", "--hidden"}).ok());
    main->drain();
    shutdown(app);
    main->drain();
    kv->store(probe)->set("after_exit", true);
  }
  EXPECT_FALSE(weak.lock().has_value());
  EXPECT_TRUE(service.expired());
  auto text = fs::read_file(probe);
  ASSERT_TRUE(text.ok()) << text.error().full();
  EXPECT_NE(text->find("\"after_exit\": true"), std::string::npos) << *text;
}

}  // namespace
}  // namespace quorril::app
