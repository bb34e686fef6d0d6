// The core's reach into the operating system: settable hooks for memory,
// random values, log output and files, so the same core runs as a process
// of its own or inside an application. Everything here is process-wide and
// used from the core's loop thread only.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "quor-core/base/status.h"

using quor_random_fn = int (*)();
using quor_malloc_fn = void* (*)(size_t);
using quor_realloc_fn = void* (*)(void*, size_t);
using quor_free_fn = void (*)(void*);
using quor_vprintf_fn = int (*)(const char*, va_list);

void quor_platform_set_random(quor_random_fn f);
void quor_platform_set_malloc(quor_malloc_fn f);
void quor_platform_set_realloc(quor_realloc_fn f);
void quor_platform_set_free(quor_free_fn f);
void quor_platform_set_vprintf(quor_vprintf_fn f);

void* quor_platform_malloc(size_t size);
void* quor_platform_realloc(void* block, size_t size);
void quor_platform_free(void* block);
// Fills buf one byte per call of the random hook; the context is unused. 0.
int quor_platform_random_bytes(void* ctx, unsigned char* buf, size_t len);
// Log output through the vprintf hook; silent without one.
int quor_platform_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// One log line: the formatted text, then a newline. Every log line of the
// core goes through these two.
void quor_platform_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void quor_platform_log_line(const char* text);

// ---- quor_fs: the core's files --------------------------------------------

using quor_fs_open_fn = int (*)(const char* path);
using quor_fs_read_fn = ssize_t (*)(int fd, void* buf, size_t n);
using quor_fs_write_fn = ssize_t (*)(int fd, const void* buf, size_t n);
using quor_fs_lseek_fn = off_t (*)(int fd, off_t off, int whence);
using quor_fs_close_fn = int (*)(int fd);
using quor_fs_rename_fn = int (*)(const char* from, const char* to);
// Like rename, but fails (-1) when `to` exists: a kept file is never replaced.
using quor_fs_rename_new_fn = int (*)(const char* from, const char* to);
using quor_fs_remove_fn = int (*)(const char* path);
using quor_fs_sync_fn = int (*)(int fd);

void quor_fs_set_open(quor_fs_open_fn f);
void quor_fs_set_read(quor_fs_read_fn f);
void quor_fs_set_write(quor_fs_write_fn f);
void quor_fs_set_lseek(quor_fs_lseek_fn f);
void quor_fs_set_close(quor_fs_close_fn f);
void quor_fs_set_rename(quor_fs_rename_fn f);
void quor_fs_set_rename_new(quor_fs_rename_new_fn f);
void quor_fs_set_remove(quor_fs_remove_fn f);
void quor_fs_set_sync(quor_fs_sync_fn f);

// Each forwards to its hook and keeps the POSIX shape (a descriptor, a count,
// or -1); an unset hook prints "quor_fs not initialised properly" and gives
// -1. open creates a missing file empty and never truncates.

int quor_fs_open(const char* path);
ssize_t quor_fs_read(int fd, void* buf, size_t n);
ssize_t quor_fs_write(int fd, const void* buf, size_t n);
off_t quor_fs_lseek(int fd, off_t off, int whence);
int quor_fs_close(int fd);
int quor_fs_rename(const char* from, const char* to);
int quor_fs_rename_new(const char* from, const char* to);
int quor_fs_remove(const char* path);
// Flushes a file to stable storage; 0 when no sync hook is installed.
int quor_fs_sync(int fd);

constexpr size_t QUOR_FS_PATH_MAX = 4096;

// Replaces `path` whole: the bytes go to "<path>.tmp", which is synced and
// renamed over path, so a crash leaves either the old or the new file, never
// a truncated one. Returns len, or QUOR_ERR_IO when the temporary file cannot
// be opened, written, synced or renamed (path is then untouched), QUOR_ERR_SIZE
// when the path is longer than QUOR_FS_PATH_MAX.

ssize_t quor_fs_replace(const char* path, const uint8_t* data, size_t len);
// Moves a file that could not be loaded to a name of its own,
// "<path>.bad-<UTC yyyymmdd-hhmmss>" (then "-2", "-3" ... when that is taken),
// so that the next save never overwrites what it held and a second damaged
// file never replaces the first one kept. The name goes into kept_as. QUOR_OK,
// or QUOR_ERR_IO when the file could not be moved (it is then where it was).
int quor_fs_set_aside(const char* path, char* kept_as, size_t cap);

// The host's POSIX implementations of every hook above.
void quor_platform_install_host_hooks();
