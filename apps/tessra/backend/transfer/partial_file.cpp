#include "tessra/backend/transfer/partial_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "quor-sdk/frames.h"
#include "tessra/backend/files/file_store.h"

namespace tessra::transfer {

namespace fs = std::filesystem;
using platform::fail;

namespace {

std::string sys_error(int err) { return std::strerror(err); }

}  // namespace

platform::Result<PartialFile, std::string> PartialFile::create(const fs::path& files_dir, const std::string& hash) {
  fs::path path = files_dir / (kPartialPrefix + hash + "." + std::to_string(::getpid()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail("create temp: " + sys_error(errno));
  // Marks the file as in use for a later start's sweep; without the lock
  // the download still works, the file is only less well protected.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return PartialFile(std::move(path), fd);
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      committed_(other.committed_),
      written_(other.written_),
      flushed_(other.flushed_) {
  other.fd_ = -1;
  other.committed_ = true;  // the moved-from object owns nothing
}

PartialFile::~PartialFile() {
  // Unlinked before the descriptor (and with it the lock) goes, so that no
  // sweep can find the file unlocked while it still exists.
  if (!committed_) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

platform::Result<void, std::string> PartialFile::write(const uint8_t* data, size_t n) {
  if (!files::write_all(fd_, data, n)) return fail("write: " + sys_error(errno));
  written_ += n;
  // The disk's cost of a flush grows with the bytes written since the last
  // one (starting the writes early, as sync_file_range does, leaves it
  // unchanged): a whole file's worth at commit() came to ~40 ms a 64 MiB
  // file, serial after the last chunk. Flushed in steps on this thread, it
  // is paid while the next chunks arrive. A failure here changes nothing:
  // the fsync of commit() decides.
  if (written_ - flushed_ >= kFlushStep) {
    while (::fdatasync(fd_) != 0 && errno == EINTR) {
    }
    flushed_ = written_;
  }
  return {};
}

platform::Result<void, std::string> PartialFile::commit(const fs::path& target) {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return fail("sync: " + sys_error(errno));
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) return fail("rename: " + sys_error(errno));
  committed_ = true;
  ::close(fd_);
  fd_ = -1;
  return {};
}

size_t remove_stale_partial_files(const fs::path& files_dir) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(files_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.filename().string().rfind(kPartialPrefix, 0) != 0) continue;
    quor::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) continue;  // a link or a vanished file: not ours to judge
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Taken only when no live process holds the file.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlink(p.c_str()) == 0) removed++;
  }
  return removed;
}

}  // namespace tessra::transfer
