// The host's POSIX implementations of the platform and file hooks.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "quor-core/base/platform.h"

namespace {

// Values from the kernel's strong generator; the core keeps only the low byte.
int host_random() {
  unsigned char b = 0;
  while (getrandom(&b, 1, 0) != 1) {
    if (errno != EINTR) abort();  // no strong randomness: never fall back to a weak one
  }
  return b;
}

int host_vprintf(const char* fmt, va_list ap) { return vprintf(fmt, ap); }
int host_open(const char* path) { return open(path, O_CREAT | O_RDWR | O_CLOEXEC, 0600); }
ssize_t host_read(int fd, void* buf, size_t n) { return read(fd, buf, n); }
ssize_t host_write(int fd, const void* buf, size_t n) { return write(fd, buf, n); }
off_t host_lseek(int fd, off_t off, int whence) { return lseek(fd, off, whence); }
int host_close(int fd) { return close(fd); }
int host_rename(const char* from, const char* to) { return rename(from, to); }
// Never replaces `to`; where the file system has no such rename, a hard link
// and an unlink do the same.
int host_rename_new(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (link(from, to) != 0) return -1;
  return unlink(from) == 0 ? 0 : -1;
}
int host_remove(const char* path) { return remove(path); }
int host_sync(int fd) { return fsync(fd); }

}  // namespace

void quor_platform_install_host_hooks() {
  quor_platform_set_malloc(malloc);
  quor_platform_set_realloc(realloc);
  quor_platform_set_free(free);
  quor_platform_set_random(host_random);
  quor_platform_set_vprintf(host_vprintf);
  quor_fs_set_open(host_open);
  quor_fs_set_read(host_read);
  quor_fs_set_write(host_write);
  quor_fs_set_lseek(host_lseek);
  quor_fs_set_close(host_close);
  quor_fs_set_rename(host_rename);
  quor_fs_set_rename_new(host_rename_new);
  quor_fs_set_remove(host_remove);
  quor_fs_set_sync(host_sync);
}
