/*
 * Exercises the recordings directory inside an app's temp dir: how it is created, how files are
 * opened in it, which names count as recordings, and what a cleanup deletes. It works on the real
 * filesystem, with a fresh app rooted in a temporary directory for each test. The tests that check
 * which files a cleanup deletes set keep_recordings first, because that setting decides between
 * deleting the recordings and keeping the newest five.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "audio/helpers.h"
#include "core/fs.h"
#include "core/log.h"
#include "settings/settings.h"

namespace quorril::audio {
namespace {

namespace stdfs = std::filesystem;

class RecordingsDirTest : public ::testing::Test {
 protected:
  stdfs::path recdir() { return ensure_recordings_dir(app).value(); }
  // Back-dates the modification time, so tests can fix the age order of files without waiting
  // between writes.
  void touch(const stdfs::path& p, int age_seconds) {
    std::ofstream(p) << "x";
    const auto t = stdfs::file_time_type::clock::now() - std::chrono::seconds(age_seconds);
    stdfs::last_write_time(p, t);
  }
  // The ASSERT inside ends only this helper, not the test that called it.
  void keep(bool on) {
    ASSERT_TRUE(settings::update_settings(app, [&](settings::AppSettings& s) {
                  s.keep_recordings = on;
                  return true;
                }).ok());
  }
  // Declared before app, which is built from its path; members are destroyed in reverse order, so
  // the directory outlives the app.
  fs::TempDir dir;
  AppHandle app = AppHandle::for_test(dir.path());
};

TEST_F(RecordingsDirTest, PrivateAndStable) {
  const auto a = recdir();
  EXPECT_EQ(a.filename(), "quorril_recordings");
  EXPECT_EQ(a.parent_path(), app.temp_dir().value());
  EXPECT_EQ(recdir(), a);
  struct stat st {};
  // lstat reports on the entry itself, so a symlink standing here would not pass on its target's
  // mode.
  ASSERT_EQ(::lstat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(a.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(RecordingsDirTest, ASymlinkInPlaceOfTheDirectoryIsRefused) {
  const auto temp = app.temp_dir().value();
  stdfs::create_directories(temp);
  stdfs::create_directory(dir.path() / "elsewhere");
  // The link leads to a real, usable directory, so a check that followed links would accept it.
  stdfs::create_directory_symlink(dir.path() / "elsewhere", temp / "quorril_recordings");
  auto r = ensure_recordings_dir(app);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().full().starts_with("Failed to create recordings dir: "))
      << r.error().full();
}

TEST_F(RecordingsDirTest, CreateOutputFileIsNewPrivateAndNeverFollowsLinks) {
  const auto d = recdir();
  auto f = create_output_file(d / "quorril-1-0.wav");
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->write_all("abc").ok());
  struct stat st {};
  ASSERT_EQ(::stat((d / "quorril-1-0.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Creation is exclusive: a second call for the same path fails instead of truncating the
  // existing recording.
  auto again = create_output_file(d / "quorril-1-0.wav");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "Failed to create " + (d / "quorril-1-0.wav").string());

  std::ofstream(dir.path() / "victim") << "keep";
  stdfs::create_symlink(dir.path() / "victim", d / "link.wav");
  ASSERT_FALSE(create_output_file(d / "link.wav").ok());
  // Had the link been followed, the file would have been opened for writing and its content could
  // be lost.
  EXPECT_EQ(fs::read_file(dir.path() / "victim").value(), "keep");
}

TEST_F(RecordingsDirTest, RecordingNames) {
  EXPECT_TRUE(is_recording_file_name("quorril-1700000000000-0.wav"));
  EXPECT_TRUE(is_recording_file_name("quorril-0-12.wav"));
  // A name needs two runs of digits and a lower-case .wav at the very end; quorril-12.wav has only
  // one number, and quorril--1.wav lacks the first.
  for (const char* name : {"quorril--1.wav", "quorril-1-.wav", "quorril-1-2.WAV", "notes.txt",
                           "quorril-a-1.wav", "quorril-1-2.wav.bak", "quorril-12.wav"}) {
    EXPECT_FALSE(is_recording_file_name(name)) << name;
  }
}

TEST_F(RecordingsDirTest, CleanupDeletesOurFilesOnly) {
  keep(false);
  const auto d = recdir();
  for (int i = 0; i < 3; ++i) touch(d / ("quorril-1-" + std::to_string(i) + ".wav"), i);
  stdfs::create_directory(d / "quorril-9-9.wav");  // a directory with a recording name
  touch(d / "other.txt", 0);
  std::ofstream(dir.path() / "target.wav") << "x";
  stdfs::create_symlink(dir.path() / "target.wav", d / "quorril-8-8.wav");
  touch(d / "quorril-5-5.wav", 0);
  log::Capture logs;
  // The second argument names a file to spare, although its name matches and keeping is off.
  ASSERT_TRUE(cleanup_recordings(app, std::string("quorril-5-5.wav")).ok());
  EXPECT_FALSE(stdfs::exists(d / "quorril-1-0.wav"));
  EXPECT_FALSE(stdfs::exists(d / "quorril-1-2.wav"));
  EXPECT_TRUE(stdfs::is_directory(d / "quorril-9-9.wav"));
  EXPECT_TRUE(stdfs::exists(d / "other.txt"));
  EXPECT_TRUE(stdfs::is_symlink(d / "quorril-8-8.wav"));
  EXPECT_TRUE(stdfs::exists(dir.path() / "target.wav"));
  EXPECT_TRUE(stdfs::exists(d / "quorril-5-5.wav"));  // the running recording
  EXPECT_TRUE(logs.contains("Temporary audio files successfully cleaned up"));
}

TEST_F(RecordingsDirTest, CleanupKeepsTheFiveNewest) {
  keep(true);
  const auto d = recdir();
  // Ages run from 100 s for file 0 down to 40 s for file 6, so the five newest are files 2 to 6.
  for (int i = 0; i < 7; ++i) touch(d / ("quorril-1-" + std::to_string(i) + ".wav"), 100 - i * 10);
  log::Capture logs;
  ASSERT_TRUE(cleanup_recordings(app).ok());
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(stdfs::exists(d / ("quorril-1-" + std::to_string(i) + ".wav")), i >= 2) << i;
  }
  EXPECT_TRUE(logs.contains("Last 5 recordings kept for debugging in " + d.string()));

  // Four files: nothing deleted, the line still logged.
  fs::TempDir other;
  // A second app with its own directory, because the first one still holds five recordings.
  AppHandle app2 = AppHandle::for_test(other.path());
  ASSERT_TRUE(settings::update_settings(app2, [](settings::AppSettings& s) {
                s.keep_recordings = true;
                return true;
              }).ok());
  const auto d2 = ensure_recordings_dir(app2).value();
  for (int i = 0; i < 4; ++i) touch(d2 / ("quorril-2-" + std::to_string(i) + ".wav"), i);
  ASSERT_TRUE(cleanup_recordings(app2).ok());
  EXPECT_EQ(std::distance(stdfs::directory_iterator(d2), stdfs::directory_iterator()), 4);
}

// Nothing calls recdir() here, so the directory can only come from the cleanup itself.
TEST_F(RecordingsDirTest, CleanupCreatesAMissingDirectory) {
  keep(false);
  EXPECT_TRUE(cleanup_recordings(app).ok());
  EXPECT_TRUE(stdfs::is_directory(app.temp_dir().value() / "quorril_recordings"));
}

}  // namespace
}  // namespace quorril::audio
