// The temporary file of one download attempt: files/.dl.<hash>.<pid>.
//
// The file exists only while its attempt runs. Destroying a PartialFile that
// was not committed closes and removes it, so every way out of an attempt
// (a failure, a dropped link, an exception) leaves nothing behind; commit()
// renames it into the store.
//
// While open, the file holds an exclusive flock. A process that dies loses
// its locks, so at start remove_stale_partial_files() can tell the files of
// an earlier process (unlocked) from those still being written (locked),
// whatever pid the name carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.h"

namespace tessra::transfer {

inline constexpr const char* kPartialPrefix = ".dl.";

class PartialFile {
 public:
  // Creates (truncating) files_dir/.dl.<hash>.<pid>; "create temp: {}" on failure.
  static platform::Result<PartialFile, std::string> create(const std::filesystem::path& files_dir,
                                                           const std::string& hash);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&&) = delete;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  // "write: {}" with the system error. Every few MiB the data so far is
  // flushed to disk (fdatasync), while the rest of the file is still on its
  // way, so that the fsync of commit() finds little left to do.
  platform::Result<void, std::string> write(const uint8_t* data, size_t n);
  // Flushes to disk ("sync: {}") and renames onto target ("rename: {}");
  // after success the destructor leaves the file alone.
  platform::Result<void, std::string> commit(const std::filesystem::path& target);

  const std::filesystem::path& path() const { return path_; }

 private:
  PartialFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  // A flush costs the disk about the same per byte whenever it runs; taken
  // in steps it overlaps the download, and a step bounds what commit() waits for.
  static constexpr uint64_t kFlushStep = uint64_t(4) << 20;

  std::filesystem::path path_;
  int fd_ = -1;
  bool committed_ = false;
  uint64_t written_ = 0;  // bytes written so far
  uint64_t flushed_ = 0;  // of those, the ones flushed to disk
};

// Removes every .dl.* regular file in files_dir that no open PartialFile of
// any process holds; returns how many went.
size_t remove_stale_partial_files(const std::filesystem::path& files_dir);

}  // namespace tessra::transfer
