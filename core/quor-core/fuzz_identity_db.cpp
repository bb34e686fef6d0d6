// Any bytes as quor_identity_db.cbor: loading never crashes, and whatever
// loads saves to a file that loads back to the same table (save, load and
// save again give the same bytes).
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quor-core/core.h"
#include "quor-core/identity.h"
#include "quor-core/platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file system in memory: descriptors name files, each with a position.
std::map<std::string, Bytes> files;
std::map<int, std::pair<std::string, size_t>> open_files;
int next_fd = 3;

int mem_open(const char* path) {
  files[path];  // created when absent, never truncated
  open_files[next_fd] = {path, 0};
  return next_fd++;
}
ssize_t mem_read(int fd, void* buf, size_t n) {
  auto& [path, pos] = open_files[fd];
  Bytes& f = files[path];
  size_t k = pos < f.size() ? std::min(n, f.size() - pos) : 0;
  memcpy(buf, f.data() + pos, k);
  pos += k;
  return static_cast<ssize_t>(k);
}
ssize_t mem_write(int fd, const void* buf, size_t n) {
  auto& [path, pos] = open_files[fd];
  Bytes& f = files[path];
  if (f.size() < pos + n) f.resize(pos + n);
  memcpy(f.data() + pos, buf, n);
  pos += n;
  return static_cast<ssize_t>(n);
}
off_t mem_lseek(int fd, off_t off, int whence) {
  auto& [path, pos] = open_files[fd];
  pos = whence == SEEK_END ? files[path].size() + off : static_cast<size_t>(off);
  return static_cast<off_t>(pos);
}
int mem_close(int fd) { return open_files.erase(fd) ? 0 : -1; }
int mem_rename(const char* from, const char* to) {
  auto it = files.find(from);
  if (it == files.end()) return -1;
  files[to] = it->second;
  files.erase(from);
  return 0;
}
int mem_remove(const char* path) { return files.erase(path) ? 0 : -1; }
int quiet(const char*, va_list) { return 0; }
int fixed_random() { return 7; }

void install() {
  quor_platform_set_malloc(malloc);
  quor_platform_set_realloc(realloc);
  quor_platform_set_free(free);
  quor_platform_set_random(fixed_random);
  quor_platform_set_vprintf(quiet);
  quor_fs_set_open(mem_open);
  quor_fs_set_read(mem_read);
  quor_fs_set_write(mem_write);
  quor_fs_set_lseek(mem_lseek);
  quor_fs_set_close(mem_close);
  quor_fs_set_rename(mem_rename);
  quor_fs_set_remove(mem_remove);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = false;
  if (!installed) {
    install();
    installed = true;
  }
  static quor_core core;
  files.clear();
  open_files.clear();
  files[QUOR_IDENTITY_DB_FILE] = Bytes(data, data + size);
  if (quor_identity_db_load(&core) < 0) {
    quor_identity_db_clear(&core);
    return 0;
  }
  if (quor_identity_db_save(&core) != 0) {
    quor_identity_db_clear(&core);
    return 0;  // loaded more than fits in one file
  }
  const Bytes first = files[QUOR_IDENTITY_DB_FILE];
  if (quor_identity_db_load(&core) < 0) abort();
  if (quor_identity_db_save(&core) != 0) abort();
  if (files[QUOR_IDENTITY_DB_FILE] != first) abort();
  quor_identity_db_clear(&core);
  return 0;
}
