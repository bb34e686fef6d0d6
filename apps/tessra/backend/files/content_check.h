// Whether a stored content file (files/<hash>) still holds the bytes its name
// is the SHA-256 of. A whole-file serve to the window checks the bytes it
// serves, a serve to a peer checks first, and ingest checks a file already on
// disk before it keeps it.
//
// A file found whole is remembered for the rest of the process run while its
// device, inode, size and modification time stay the same, so a large file
// served to peers again and again is hashed once. A damaged file is moved to
// files/.damaged/<hash> (replacing an earlier damaged copy of the same hash:
// the hash, not the copy, says what the bytes must be), so the store no longer
// has it: a new ingest of the same bytes or a download from a peer stores it
// again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessra::files {

enum class ContentState {
  kWhole,       // the bytes hash to the name
  kDamaged,     // they do not; the file has been set aside
  kMissing,     // no such file
  kUnreadable,  // it could not be opened or read
  kUnchecked,   // the name is no SHA-256 hex (64 lower-case digits): nothing to check against
};

// Checks `file`, whose name is `hash`, trusting a verdict remembered this run.
ContentState check_content(const std::filesystem::path& file, std::string_view hash);
// Hashes the file whatever is remembered (a modification time can repeat
// within the clock's tick). With `whole`, its bytes are read into it: those
// very bytes are what was checked, for a caller that serves them.
ContentState check_content_fully(const std::filesystem::path& file, std::string_view hash,
                                 std::string* whole = nullptr);

// Forgets what is remembered of the file of hash (after a new file was renamed
// into place).
void forget_checked_content(std::string_view hash);

}  // namespace tessra::files
