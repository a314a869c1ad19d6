/*
 * Tests a key-value store whose changes stay in memory first and reach a JSON file after a delay,
 * on a flush or when the service is destroyed. A service hands out stores by file path, and
 * handles for the same path share their data. To prove that data reached the disk, tests open the
 * file with a second service or read it directly.
 */
#include "core/kv_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <thread>

#include "core/fs.h"

namespace quorril {
namespace {

TEST(KvStore, WritesAfterTheDelayAndKeepsInsertionOrder) {
  fs::TempDir dir;
  auto file = dir.path() / "dictionary.json";
  {
    KvStoreService service(std::chrono::milliseconds(20));
    auto store = service.store(file);
    store->set("zebra", nullptr);
    store->set("apple", nullptr);
    EXPECT_FALSE(std::filesystem::exists(file));
    // Polls for up to about one second (200 times 5 ms) instead of relying on one exact sleep.
    for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Checked while the service is still alive, so the delayed write made the file and not the
    // flush at destruction.
    ASSERT_TRUE(std::filesystem::exists(file));
  }
  KvStoreService again;
  auto store = again.store(file);
  EXPECT_EQ(store->keys(), (std::vector<std::string>{"zebra", "apple"}));
}

TEST(KvStore, FlushAtDestructionLosesNothing) {
  fs::TempDir dir;
  auto file = dir.path() / "formatting_rules.json";
  {
    // With a delay of one hour, only the destructor can have written the file by the time it is
    // read.
    KvStoreService service(std::chrono::hours(1));
    service.store(file)->set("settings", {{"a", 1}});
  }
  EXPECT_EQ(*fs::read_file(file), "{\n  \"settings\": {\n    \"a\": 1\n  }\n}");
}

TEST(KvStore, SameFileSharesOneCopy) {
  fs::TempDir dir;
  KvStoreService service;
  auto a = service.store(dir.path() / "s.json");
  auto b = service.store(dir.path() / "s.json");
  a->set("k", 1);
  EXPECT_EQ(b->get("k"), 1);
}

// Stores opened while others change and the writer thread writes: every
// change lands, and (under ThreadSanitizer) the service and store locks are
// never taken in opposite orders.
TEST(KvStore, ConcurrentOpensChangesAndWrites) {
  fs::TempDir dir;
  KvStoreService service(std::chrono::milliseconds(1));
  constexpr int kThreads = 4;
  constexpr int kChanges = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChanges; ++i) {
        // Each thread cycles through the three files, starting at a different offset, so threads
        // keep meeting on the same stores.
        auto store = service.store(dir.path() / fmt::format("s{}.json", (t + i) % 3));
        // Thread and step make each key unique, so a lost change shows up as a total below 4 * 50
        // = 200.
        store->set(fmt::format("t{}-{}", t, i), i);
        if (i % 10 == 0) (void)store->flush();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Must come before the count, because the readers below are separate services that see only what
  // is on disk.
  ASSERT_TRUE(service.flush_all().ok());
  size_t total = 0;
  for (int f = 0; f < 3; ++f) {
    KvStoreService reader;
    total += reader.store(dir.path() / fmt::format("s{}.json", f))->size();
  }
  EXPECT_EQ(total, size_t{kThreads * kChanges});
}

TEST(KvStore, UnreadableFileIsMovedAsideBeforeTheFirstWrite) {
  fs::TempDir dir;
  auto file = dir.path() / "smartmic_devices.json";
  std::ofstream(file) << "[1,2";
  // The long delay keeps the background writer out of the way, so the explicit flush below does
  // the first write.
  KvStoreService service(std::chrono::hours(1));
  auto store = service.store(file);
  EXPECT_EQ(store->size(), 0u);
  EXPECT_EQ(*fs::read_file(file), "[1,2");  // reading alone changes nothing
  store->set("paired_devices", KvStore::Json::array());
  ASSERT_TRUE(store->flush().ok());
  int corrupt = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    // rfind with position 0 tests for a prefix; the suffix after it is not known in advance.
    if (e.path().filename().string().rfind("smartmic_devices.json.corrupt-", 0) == 0) {
      ++corrupt;
      EXPECT_EQ(*fs::read_file(e.path()), "[1,2");
    }
  }
  EXPECT_EQ(corrupt, 1);
}

}  // namespace
}  // namespace quorril
