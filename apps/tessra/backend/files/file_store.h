// The content-addressed file store under the application state directory.
//
//   files/<hash>              bytes of one file, named by the lower-case hex SHA-256 of them
//   files/.meta/<hash>.json   its FileMeta record (display name, MIME type, size)
//   files/cache/              thumbnails
//   files/.damaged/<hash>     a content file found not to match its hash (content_check.h)
//   files/.ingest.<pid>       the temporary file of an ingest in progress
//
// A content file is made by an atomic rename and never changed afterwards (one found
// damaged is set aside, or replaced by the next ingest of its bytes); a record is
// replaced (through a temporary file and a rename) by every ingest of its file, so readers
// take no lock. Errors are returned as text that the shell hands to the web interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "tessra/backend/files/digest.h"

namespace tessra::files {

using platform::Result;

struct FileMeta {
  std::string hash;  // 64 lower-case hex digits
  std::string name;  // display name; may be empty
  std::string type;  // MIME type
  uint64_t size = 0;

  bool operator==(const FileMeta&) const = default;
};

// The hash check of every URL and peer request: 1 to 128 ASCII hex digits of either case.
// A name that passes can never leave the store directory.
bool is_url_hash(std::string_view hash);

// True when every byte is 0x20..0x7E: the only values that may reach an HTTP header.
bool is_printable_ascii(std::string_view text);

// Writes all n bytes, going on after short writes and EINTR; false with errno
// set on failure (EIO when the file takes no more bytes).
bool write_all(int fd, const void* data, size_t n);

// The whole file into out: 0, or the errno of the failure (out may then hold
// part of it).
int read_whole_file(const std::filesystem::path& path, std::string& out);

bool is_valid_utf8(std::string_view text);
// The text with U+FFFD for every byte that starts no valid UTF-8 sequence.
std::string utf8_lossy(std::string_view text);

// MIME type by the extension of the path's last component, ASCII case ignored.
std::string mime_type_for_path(std::string_view path);

// <state dir>/files, <state dir>/files/<hash>, <state dir>/files/.meta/<hash>.json.
std::filesystem::path store_dir(const std::filesystem::path& state_dir);
std::filesystem::path content_path(const std::filesystem::path& state_dir, std::string_view hash);
std::filesystem::path meta_path(const std::filesystem::path& state_dir, std::string_view hash);

// The record's JSON form: {"hash":..,"name":..,"type":..,"size":N}, no whitespace.
std::string file_meta_to_json(const FileMeta& meta);
// Appends the same object to a JSON text under construction.
void file_meta_serialize(const FileMeta& meta, std::string& out);
// Reads an object (members in any order, unknown ones skipped) or a 4-element array.
Result<FileMeta, std::string> file_meta_visitor(std::string_view json);

// The stored record of a hash, or nothing when it is missing, unreadable or malformed,
// or when the hash is not a URL hash.
std::optional<FileMeta> read_file_meta(const std::filesystem::path& state_dir, std::string_view hash);
// Replaces the record of meta.hash. Failures leave the old record (or none) and are not reported.
void write_file_meta(const std::filesystem::path& state_dir, const FileMeta& meta);

// Copies a local file into the store and records it under its last path component. A file
// of the same hash already stored is kept only when its bytes still match the hash.
// Both ingests do.
Result<FileMeta, std::string> ingest_file(const std::filesystem::path& state_dir,
                                          const std::string& source_path);
// Stores bytes held in memory; an empty type becomes "application/octet-stream".
Result<FileMeta, std::string> ingest_bytes(const std::filesystem::path& state_dir,
                                           std::string_view bytes, std::string name,
                                           std::string type);

// One entry returned by the native file picker: a local path or a URL.
struct PickedEntry {
  enum Kind { kPath, kUrl } kind = kPath;
  std::string value;
};
Result<FileMeta, std::string> ingest_picked_entry(const std::filesystem::path& state_dir,
                                                  const PickedEntry& entry);
// Stops at the first failure, which becomes the whole result.
Result<std::vector<FileMeta>, std::string> ingest_picked_files(
    const std::filesystem::path& state_dir, const std::vector<PickedEntry>& entries);

}  // namespace tessra::files
