/*
 * Hashes a stored file to tell whether it still matches its name, and moves it out of the way when
 * it does not. Both public functions go through check() and differ in whether a remembered verdict
 * may stand in for reading the file. Verdicts are shared by the whole process in whole_files,
 * whose lock is held for a lookup or a change but not during the hashing.
 */
#include "tessra/backend/files/content_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "platform/guarded.h"
#include "tessra/backend/files/digest.h"

namespace tessra::files {

namespace fs = std::filesystem;

namespace {

struct Seen {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
};

// Nanoseconds count as well: a rewrite of equal size within the same second would otherwise pass
// for the file already checked.
bool same_file(const Seen& s, const struct stat& st) {
  return s.dev == st.st_dev && s.ino == st.st_ino && s.size == st.st_size && s.mtime.tv_sec == st.st_mtim.tv_sec &&
         s.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// The files found whole this run, by hash.
platform::Guarded<std::map<std::string, Seen, std::less<>>> whole_files("whole content files lock");

// Stricter than is_url_hash(): the digest comes out as 64 lower-case digits, so an upper-case name
// could never equal it and its file would be taken for damaged.
bool is_sha256_hex(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Moves the damaged file out of the store, unless the name now holds another
// file (a new ingest renamed in since it was read).
void set_aside(const fs::path& file, std::string_view hash, const struct stat& read) {
  struct stat now;
  if (::stat(file.c_str(), &now) != 0 || now.st_dev != read.st_dev || now.st_ino != read.st_ino) return;
  const fs::path dir = file.parent_path() / ".damaged";
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "files: %s does not match its hash and cannot be set aside: mkdir: %s\n",
                 std::string(hash).c_str(), std::strerror(errno));
    return;
  }
  const fs::path kept = dir / std::string(hash);
  // If this or the mkdir fails, the file keeps its name and check() still answers kDamaged; with
  // no verdict remembered, the next check hashes it again.
  if (::rename(file.c_str(), kept.c_str()) != 0) {
    std::fprintf(stderr, "files: %s does not match its hash and cannot be set aside: %s\n",
                 std::string(hash).c_str(), std::strerror(errno));
    return;
  }
  std::fprintf(stderr, "files: %s does not match its hash; set aside as %s until it is stored again\n",
               std::string(hash).c_str(), kept.c_str());
}

}  // namespace

void forget_checked_content(std::string_view hash) {
  auto seen = platform::lock_or_throw(whole_files);
  if (auto it = seen->find(hash); it != seen->end()) seen->erase(it);
}

namespace {

ContentState check(const fs::path& file, std::string_view hash, bool trust_seen, std::string* whole) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return errno == ENOENT || errno == ENOTDIR ? ContentState::kMissing : ContentState::kUnreadable;
  // Taken from the open descriptor, so it describes the file that is read even if another is
  // renamed over the name meanwhile.
  struct stat st;
  if (::fstat(fd.fd, &st) != 0) return ContentState::kUnreadable;
  const bool checkable = is_sha256_hex(hash);
  if (checkable && trust_seen) {
    auto seen = platform::lock_or_throw(whole_files);
    if (auto it = seen->find(hash); it != seen->end() && same_file(it->second, st)) return ContentState::kWhole;
  }
  // Without a digest to compare with, reading is useful only to a caller that wants the bytes.
  if (!checkable && !whole) return ContentState::kUnchecked;
  if (whole) {
    whole->clear();
    if (st.st_size > 0) whole->reserve(static_cast<size_t>(st.st_size));
  }
  Sha256 digest;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ContentState::kUnreadable;
    if (n == 0) break;
    digest.update(buf.data(), static_cast<size_t>(n));
    if (whole) whole->append(buf.data(), static_cast<size_t>(n));
  }
  if (!checkable) return ContentState::kUnchecked;
  if (digest.hex() == hash) {
    // `st` dates from before the first read, so a later change of size or modification time makes
    // same_file() fail and the file is hashed anew.
    auto seen = platform::lock_or_throw(whole_files);
    (*seen)[std::string(hash)] = Seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    return ContentState::kWhole;
  }
  forget_checked_content(hash);
  set_aside(file, hash, st);
  // Keeps a caller that serves these bytes from passing on damaged ones.
  if (whole) whole->clear();
  return ContentState::kDamaged;
}

}  // namespace

ContentState check_content(const fs::path& file, std::string_view hash) { return check(file, hash, true, nullptr); }

ContentState check_content_fully(const fs::path& file, std::string_view hash, std::string* whole) {
  return check(file, hash, false, whole);
}

}  // namespace tessra::files
