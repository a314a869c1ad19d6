/*
 * Holds each store file as a JSON object in memory and writes changes back from one worker thread.
 * A change bumps the store's version and sets a deadline in the service; when it passes, the
 * worker calls flush(), which copies the content under the store's mutex and writes it without, so
 * readers do not wait for the disk. Comparing version_ with written_version_ tells whether
 * anything is unsaved. Stores point back to their service, so none may be changed once the service
 * is gone.
 */
#include "core/kv_store.h"

#include <chrono>

#include "core/fs.h"
#include "core/ignorable.h"
#include "core/log.h"

namespace quorril {
namespace stdfs = std::filesystem;

namespace {
constexpr const char* kTarget = "quorril_lib::store";

int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

KvStore::KvStore(stdfs::path path, KvStoreService* service)
    : path_(std::move(path)), service_(service) {
  std::lock_guard lock(mu_);
  load_locked();
}

KvStore::~KvStore() = default;

// The caller holds mu_. The content is reset first, so each early return leaves an empty object,
// and corrupt_on_disk_ tells flush() to move the old file aside.
void KvStore::load_locked() {
  data_ = Json::object();
  corrupt_on_disk_ = false;
  std::error_code ec;
  if (!stdfs::exists(path_, ec)) return;
  auto text = fs::read_file(path_);
  if (!text) {
    QLOG_WARN(kTarget, "Failed to read store {}: {}", path_.string(), text.error().full());
    corrupt_on_disk_ = true;
    return;
  }
  auto parsed = json::parse_json_strict(*text);
  // Valid JSON of another kind, such as an array, is refused too, because the accessors look
  // members up by key.
  if (!parsed || !parsed->is_object()) {
    QLOG_WARN(kTarget, "Store {} is not a JSON object ({}); starting empty", path_.string(),
              parsed ? std::string("not an object") : parsed.error().full());
    corrupt_on_disk_ = true;
    return;
  }
  data_ = std::move(*parsed);
}

std::optional<KvStore::Json> KvStore::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

bool KvStore::has(const std::string& key) const {
  std::lock_guard lock(mu_);
  return data_.contains(key);
}

void KvStore::set(const std::string& key, Json value) {
  {
    std::lock_guard lock(mu_);
    data_[key] = std::move(value);
    // Counts even when the new value equals the old one, so a write follows either way.
    ++version_;
  }
  schedule_write();
}

bool KvStore::remove(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    // A missing key changes nothing, so no version is used up and no write is planned.
    if (data_.erase(key) == 0) return false;
    ++version_;
  }
  schedule_write();
  return true;
}

void KvStore::clear() {
  {
    std::lock_guard lock(mu_);
    data_ = Json::object();
    ++version_;
  }
  schedule_write();
}

void KvStore::replace_all(const Json& object) {
  {
    std::lock_guard lock(mu_);
    data_ = Json::object();
    // Anything but an object leaves the store empty.
    if (object.is_object()) {
      for (auto it = object.begin(); it != object.end(); ++it) data_[it.key()] = it.value();
    }
    ++version_;
  }
  schedule_write();
}

std::vector<std::string> KvStore::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<std::pair<std::string, KvStore::Json>> KvStore::entries() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, Json>> out;
  for (auto it = data_.begin(); it != data_.end(); ++it) out.emplace_back(it.key(), it.value());
  return out;
}

size_t KvStore::size() const {
  std::lock_guard lock(mu_);
  return data_.size();
}

// Called with no lock of this store held: the service takes its own lock,
// and it holds that one while it creates stores (which lock theirs).
void KvStore::schedule_write() {
  if (service_) service_->schedule(this);
}

Result<void> KvStore::flush() {
  // Held for the whole write, so an older copy cannot land on disk after a newer one. It is taken
  // before mu_, here and in reload(); keep that order.
  std::lock_guard writer(write_mu_);
  std::string bytes;
  uint64_t version;
  bool move_aside;
  bool secret;
  {
    std::lock_guard lock(mu_);
    if (version_ == written_version_) return {};
    bytes = json::to_pretty_json(data_);
    // Remembers which version the copy holds. If version 5 is being written while set() makes it
    // 6, written_version_ becomes 5 and the next flush writes again.
    version = version_;
    move_aside = corrupt_on_disk_;
    secret = private_;
  }
  if (auto dir = fs::create_dir_all(path_.parent_path()); !dir) return dir;
  if (move_aside) {
    auto moved = fs::move_aside_corrupt(path_, now_unix());
    if (moved) {
      QLOG_WARN(kTarget, "Moved unreadable store {} aside to {}", path_.string(), moved->string());
    }
  }
  auto written =
      secret ? fs::write_private_file_atomic(path_, bytes) : fs::write_file_atomic(path_, bytes);
  if (!written) {
    QLOG_ERROR(kTarget, "Failed to write store {}: {}", path_.string(), written.error().full());
    // written_version_ is left alone, so a later flush() tries again.
    return written;
  }
  std::lock_guard lock(mu_);
  corrupt_on_disk_ = false;
  if (version > written_version_) written_version_ = version;
  return {};
}

void KvStore::set_private() {
  std::lock_guard lock(mu_);
  // This is no change of content: an existing file keeps its mode until the next flush that has
  // something to write.
  private_ = true;
}

void KvStore::reload() {
  std::lock_guard writer(write_mu_);
  std::lock_guard lock(mu_);
  load_locked();
  // Marks the loaded content as saved, so a write still planned for this store finds nothing to
  // do.
  written_version_ = version_;
}

// The thread may enter run() at once, which works because worker_ is declared last and the members
// it uses are already built.
KvStoreService::KvStoreService(std::chrono::milliseconds delay)
    : delay_(delay), worker_([this] { run(); }) {}

KvStoreService::~KvStoreService() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex, so the worker cannot miss it between testing the flag and starting to
    // wait. Stores still due when it stops are written by flush_all() after the join.
    stopping_ = true;
  }
  cv_.notify_all();
  worker_.join();
  warn_if_failed(flush_all(), kTarget, "Failed to write the stores at exit");
}

std::shared_ptr<KvStore> KvStoreService::store(const stdfs::path& file) {
  std::lock_guard lock(mu_);
  auto& slot = stores_[file.lexically_normal()];
  // Loading happens under mu_, so two callers cannot create two copies of one file. The
  // constructor is private, which rules out make_shared.
  if (!slot) slot.reset(new KvStore(file.lexically_normal(), this));
  return slot;
}

Result<void> KvStoreService::flush_all() {
  std::vector<std::shared_ptr<KvStore>> stores;
  {
    std::lock_guard lock(mu_);
    for (auto& [path, store] : stores_) stores.push_back(store);
    // Everything is about to be written, so the deadlines are dropped; a change made from here on
    // sets a new one. The writes run without mu_, and one failure does not stop the others.
    due_.clear();
  }
  Result<void> first;
  for (auto& store : stores) {
    auto r = store->flush();
    if (!r && first.ok()) first = r;
  }
  return first;
}

void KvStoreService::schedule(KvStore* store) {
  {
    std::lock_guard lock(mu_);
    // Overwrites an earlier deadline, so a burst ends in one write: with a delay of 100 ms,
    // changes at 0, 60 and 90 ms are written at about 190 ms.
    due_[store] = std::chrono::steady_clock::now() + delay_;
  }
  cv_.notify_all();
}

// Sleeps until the earliest deadline and starts over after each wake-up, since the deadlines or
// stopping_ may have changed meanwhile.
void KvStoreService::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto next = due_.begin();
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->second < next->second) next = it;
    }
    if (std::chrono::steady_clock::now() < next->second) {
      // A copy: flush_all() and schedule() change due_ while this waits.
      const auto when = next->second;
      cv_.wait_until(lock, when);
      continue;
    }
    KvStore* store = next->first;
    // Removed before the mutex is released, so a change made during the flush adds a fresh entry
    // that is not lost.
    due_.erase(next);
    // Shares ownership so that the store stays alive while mu_ is released.
    std::shared_ptr<KvStore> keep;
    for (auto& [path, s] : stores_) {
      if (s.get() == store) keep = s;
    }
    // The disk write runs unlocked, so schedule() and store() are not held up by it.
    lock.unlock();
    if (keep) warn_if_failed(keep->flush(), kTarget, "Failed to write a store");
    lock.lock();
  }
}

}  // namespace quorril
