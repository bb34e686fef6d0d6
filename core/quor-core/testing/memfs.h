// An in-memory file system behind the core's file hooks, for the identity
// fuzz targets (no disk, no state left between runs).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quor-core/base/platform.h"

namespace identity_memfs {

using Bytes = std::vector<uint8_t>;

// A file system in memory: descriptors name files, each with a position.
inline std::map<std::string, Bytes> files;
inline std::map<int, std::pair<std::string, size_t>> open_files;
inline int next_fd = 3;

inline int mem_open(const char* path) {
  files[path];  // created when absent, never truncated
  open_files[next_fd] = {path, 0};
  return next_fd++;
}
inline ssize_t mem_read(int fd, void* buf, size_t n) {
  auto& [path, pos] = open_files[fd];
  Bytes& f = files[path];
  size_t k = pos < f.size() ? std::min(n, f.size() - pos) : 0;
  memcpy(buf, f.data() + pos, k);
  pos += k;
  return static_cast<ssize_t>(k);
}
inline ssize_t mem_write(int fd, const void* buf, size_t n) {
  auto& [path, pos] = open_files[fd];
  Bytes& f = files[path];
  if (f.size() < pos + n) f.resize(pos + n);
  memcpy(f.data() + pos, buf, n);
  pos += n;
  return static_cast<ssize_t>(n);
}
inline off_t mem_lseek(int fd, off_t off, int whence) {
  auto& [path, pos] = open_files[fd];
  pos = whence == SEEK_END ? files[path].size() + off : static_cast<size_t>(off);
  return static_cast<off_t>(pos);
}
inline int mem_close(int fd) { return open_files.erase(fd) ? 0 : -1; }
inline int mem_rename(const char* from, const char* to) {
  auto it = files.find(from);
  if (it == files.end()) return -1;
  files[to] = it->second;
  files.erase(from);
  return 0;
}
inline int mem_rename_new(const char* from, const char* to) {
  if (files.count(to)) {
    errno = EEXIST;
    return -1;
  }
  return mem_rename(from, to);
}
inline int mem_remove(const char* path) { return files.erase(path) ? 0 : -1; }
inline int quiet(const char*, va_list) { return 0; }
inline int fixed_random() { return 7; }

inline void install() {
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
  quor_fs_set_rename_new(mem_rename_new);
  quor_fs_set_remove(mem_remove);
}

inline void reset() {
  files.clear();
  open_files.clear();
}

}  // namespace identity_memfs
