/*
 * Holds two process-wide tables of function pointers, one for memory, random values and output,
 * one for files, and forwards each call to the hook installed there. The setters must run first:
 * until then an allocation gives null, output is dropped and most file calls give -1.
 * quor_fs_replace and quor_fs_set_aside are built on these forwarders, so they work with whichever
 * file hooks are installed.
 */
#include "quor-core/base/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quor-core/base/status.h"

namespace {

// Static storage starts these pointers at null, which the forwarders below read as "not
// installed". A setter given null uninstalls its hook again.
struct hook_table {
  quor_random_fn random;
  quor_malloc_fn malloc;
  quor_realloc_fn realloc;
  quor_free_fn free;
  quor_vprintf_fn vprintf;
};
hook_table hooks;

struct fs_table {
  quor_fs_open_fn open;
  quor_fs_read_fn read;
  quor_fs_write_fn write;
  quor_fs_lseek_fn lseek;
  quor_fs_close_fn close;
  quor_fs_rename_fn rename;
  quor_fs_rename_new_fn rename_new;
  quor_fs_remove_fn remove;
  quor_fs_sync_fn sync;
};
fs_table fs;

// "<path><suffix>" into out; false when it does not fit.
bool with_suffix(char (&out)[QUOR_FS_PATH_MAX], const char* path, const char* suffix) {
  // snprintf returns the length it wanted, so a result of 4096 or more means the name was cut.
  // With ".tmp", a path of 4091 characters fits (4095 plus the terminator) and one of 4092 does
  // not.
  int n = snprintf(out, sizeof out, "%s%s", path, suffix);
  return n > 0 && static_cast<size_t>(n) < sizeof out;
}

// The message goes through the vprintf hook, so it is silent when that hook is unset too; the -1
// still reaches the caller.
int fs_unset() {

  quor_platform_printf("quor_fs not initialised properly\n");
  return -1;
}

}  // namespace

void quor_platform_set_random(quor_random_fn f) { hooks.random = f; }
void quor_platform_set_malloc(quor_malloc_fn f) { hooks.malloc = f; }
void quor_platform_set_realloc(quor_realloc_fn f) { hooks.realloc = f; }
void quor_platform_set_free(quor_free_fn f) { hooks.free = f; }
void quor_platform_set_vprintf(quor_vprintf_fn f) { hooks.vprintf = f; }

// Without a hook this looks like a failed allocation, so the caller's null check covers both
// cases.
void* quor_platform_malloc(size_t size) { return hooks.malloc ? hooks.malloc(size) : nullptr; }
void* quor_platform_realloc(void* block, size_t size) { return hooks.realloc ? hooks.realloc(block, size) : nullptr; }
void quor_platform_free(void* block) {
  if (hooks.free) hooks.free(block);
}

int quor_platform_random_bytes(void*, unsigned char* buf, size_t len) {
  for (size_t i = 0; i < len; i++) buf[i] = static_cast<unsigned char>(hooks.random ? hooks.random() : 0);
  return 0;
}

int quor_platform_printf(const char* fmt, ...) {
  if (!hooks.vprintf) return 0;
  va_list ap;
  va_start(ap, fmt);
  int rc = hooks.vprintf(fmt, ap);
  va_end(ap);
  return rc;
}

// The newline is a second call of the hook, so a hook sees one log line as two pieces of output.
void quor_platform_log(const char* fmt, ...) {
  if (!hooks.vprintf) return;
  va_list ap;
  va_start(ap, fmt);
  hooks.vprintf(fmt, ap);
  va_end(ap);
  quor_platform_printf("\n");
}

// The text is passed as an argument, not as the format, so a percent sign in it is printed as it
// stands.
void quor_platform_log_line(const char* text) { quor_platform_log("%s", text); }

void quor_fs_set_open(quor_fs_open_fn f) { fs.open = f; }
void quor_fs_set_read(quor_fs_read_fn f) { fs.read = f; }
void quor_fs_set_write(quor_fs_write_fn f) { fs.write = f; }
void quor_fs_set_lseek(quor_fs_lseek_fn f) { fs.lseek = f; }
void quor_fs_set_close(quor_fs_close_fn f) { fs.close = f; }
void quor_fs_set_rename(quor_fs_rename_fn f) { fs.rename = f; }
void quor_fs_set_rename_new(quor_fs_rename_new_fn f) { fs.rename_new = f; }
void quor_fs_set_remove(quor_fs_remove_fn f) { fs.remove = f; }
void quor_fs_set_sync(quor_fs_sync_fn f) { fs.sync = f; }

int quor_fs_open(const char* path) { return fs.open ? fs.open(path) : fs_unset(); }
ssize_t quor_fs_read(int fd, void* buf, size_t n) { return fs.read ? fs.read(fd, buf, n) : fs_unset(); }
ssize_t quor_fs_write(int fd, const void* buf, size_t n) { return fs.write ? fs.write(fd, buf, n) : fs_unset(); }
off_t quor_fs_lseek(int fd, off_t off, int whence) { return fs.lseek ? fs.lseek(fd, off, whence) : fs_unset(); }
int quor_fs_close(int fd) { return fs.close ? fs.close(fd) : fs_unset(); }
int quor_fs_rename(const char* from, const char* to) { return fs.rename ? fs.rename(from, to) : fs_unset(); }
int quor_fs_rename_new(const char* from, const char* to) {
  return fs.rename_new ? fs.rename_new(from, to) : fs_unset();
}
int quor_fs_remove(const char* path) { return fs.remove ? fs.remove(path) : fs_unset(); }
// An unset hook counts as success here, unlike its neighbours, so quor_fs_replace also works where
// no sync is installed.
int quor_fs_sync(int fd) { return fs.sync ? fs.sync(fd) : 0; }

ssize_t quor_fs_replace(const char* path, const uint8_t* data, size_t len) {
  char tmp[QUOR_FS_PATH_MAX];
  if (!with_suffix(tmp, path, ".tmp")) return QUOR_ERR_SIZE;
  // Opening does not truncate, so a longer leftover would keep its tail behind the new bytes.
  quor_fs_remove(tmp);  // a stale one from an interrupted save
  int fd = quor_fs_open(tmp);
  if (fd < 0) return QUOR_ERR_IO;
  size_t done = 0;
  // A write may take fewer bytes than offered: for len 10, a first write of 6 is followed by one
  // of 4. Zero or an error ends the loop with done short of len. An empty file skips the loop and
  // counts as complete.
  while (done < len) {
    ssize_t n = quor_fs_write(fd, data + done, len - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The sync comes before the rename, so path does not come to name data that is not yet flushed.
  bool ok = done == len && quor_fs_sync(fd) == 0;
  quor_fs_close(fd);
  if (!ok || quor_fs_rename(tmp, path) != 0) {
    quor_fs_remove(tmp);
    return QUOR_ERR_IO;

  }
  return static_cast<ssize_t>(len);
}

int quor_fs_set_aside(const char* path, char* kept_as, size_t cap) {
  time_t now = time(nullptr);
  tm utc;
  char stamp[32];
  // If the time cannot be formatted the stamp becomes "0"; the counter below still finds a free
  // name.
  if (!gmtime_r(&now, &utc) || strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc) == 0) strcpy(stamp, "0");
  for (int n = 1; n <= 1000; n++) {
    char bad[QUOR_FS_PATH_MAX];
    int len = n == 1 ? snprintf(bad, sizeof bad, "%s.bad-%s", path, stamp)
                     : snprintf(bad, sizeof bad, "%s.bad-%s-%d", path, stamp, n);
    // Checked before the move, so a name too long for kept_as leaves the file in place. len
    // excludes the terminator, hence >= in both tests.
    if (len <= 0 || static_cast<size_t>(len) >= sizeof bad || static_cast<size_t>(len) >= cap) return QUOR_ERR_SIZE;
    if (quor_fs_rename_new(path, bad) == 0) {
      memcpy(kept_as, bad, static_cast<size_t>(len) + 1);
      return QUOR_OK;
    }
    // A taken name leads to the next number; another error would repeat, so it ends the search.
    if (errno != EEXIST) break;
  }
  return QUOR_ERR_IO;
}
