// The key-value store service behind dictionary.json, formatting_rules.json
// and smartmic_devices.json. Each store file has one shared in-memory copy (a
// JSON object whose members keep their insertion order). Changes are written
// to disk by the service 100 ms after the last change; flush() writes at once
// and returns when the file is on disk. The service flushes every store when it
// is destroyed, and the shell calls flush_all() before any exit.
//
// A missing file is an empty store. A file that exists but cannot be read or
// parsed also yields an empty store, with a warning; before the first write
// replaces it, it is moved aside to "<name>.corrupt-<unix seconds>".
// All operations are thread-safe. Lock order: the service's mutex before a
// store's; a store never calls into the service with its own mutex held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_io.h"
#include "core/result.h"

namespace quorril {

class KvStoreService;

class KvStore {
 public:
  using Json = json::Json;

  const std::filesystem::path& path() const { return path_; }

  std::optional<Json> get(const std::string& key) const;
  bool has(const std::string& key) const;
  void set(const std::string& key, Json value);
  bool remove(const std::string& key);
  void clear();
  // Replaces the whole content with the members of `object` (in its order).
  void replace_all(const Json& object);
  std::vector<std::string> keys() const;
  std::vector<std::pair<std::string, Json>> entries() const;
  size_t size() const;

  // Writes the content now when it changed since the last write.
  Result<void> flush();
  // From now on the file is written with mode 0600 (stores that hold secrets).
  void set_private();

  // Re-reads the file, dropping unwritten changes (used after an import
  // rewrote the file behind the store's back).
  void reload();

  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

 private:
  friend class KvStoreService;
  KvStore(std::filesystem::path path, KvStoreService* service);
  void load_locked();
  void schedule_write();

  std::filesystem::path path_;
  KvStoreService* service_;
  mutable std::mutex mu_;
  std::mutex write_mu_;  // one writer at a time
  Json data_ = Json::object();
  uint64_t version_ = 0;          // bumped by every change
  uint64_t written_version_ = 0;  // version last written to disk
  bool corrupt_on_disk_ = false;
  bool private_ = false;
};

class KvStoreService {
 public:
  explicit KvStoreService(std::chrono::milliseconds delay = std::chrono::milliseconds(100));
  ~KvStoreService();
  KvStoreService(const KvStoreService&) = delete;
  KvStoreService& operator=(const KvStoreService&) = delete;

  // The store of `file` (an absolute path), loaded on first use.
  std::shared_ptr<KvStore> store(const std::filesystem::path& file);
  // Writes every store with pending changes; returns the first failure.
  Result<void> flush_all();

 private:
  friend class KvStore;
  void schedule(KvStore* store);
  void run();

  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::filesystem::path, std::shared_ptr<KvStore>> stores_;
  std::map<KvStore*, std::chrono::steady_clock::time_point> due_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace quorril
