// Any byte stream from an application: preamble, frame parser, login,
// registration and RPC dispatch must neither crash nor leak past a slot.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "quor-core/app/registry.h"
#include "quor-core/app/server.h"
#include "quor-core/app/server_state.h"
#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/node/node.h"
#include "quor-core/state/apps_db.h"

namespace {

// Files live nowhere: the fuzzer must not write into its working directory.
int mem_open(const char*) { return 1000; }
ssize_t mem_read(int, void*, size_t) { return 0; }
ssize_t mem_write(int, const void*, size_t n) { return static_cast<ssize_t>(n); }
off_t mem_lseek(int, off_t, int) { return 0; }
int mem_ok(int) { return 0; }
int mem_rename(const char*, const char*) { return 0; }
int mem_rename_new(const char*, const char*) { return 0; }
int mem_remove(const char*) { return 0; }
int quiet(const char*, va_list) { return 0; }

int app_end = -1;
int core_end = -1;

quor_core* setup() {
  quor_platform_install_host_hooks();
  quor_platform_set_vprintf(quiet);
  quor_fs_set_open(mem_open);
  quor_fs_set_read(mem_read);
  quor_fs_set_write(mem_write);
  quor_fs_set_lseek(mem_lseek);
  quor_fs_set_close(mem_ok);
  quor_fs_set_sync(mem_ok);
  quor_fs_set_rename(mem_rename);
  quor_fs_set_rename_new(mem_rename_new);
  quor_fs_set_remove(mem_remove);
  if (!freopen("/dev/null", "w", stdout)) return nullptr;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
  core_end = sv[0];
  app_end = sv[1];
  fcntl(core_end, F_SETFL, O_NONBLOCK);
  fcntl(app_end, F_SETFL, O_NONBLOCK);
  quor_core* core = quor_core_instance();
  quor_core_init(core);
  core->nearby_broadcast = false;  // discovery off, as -b: nothing leaves the machine
  quor_app_server_alloc(core);
  return core;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quor_core* core = setup();
  if (!core || size == 0) return 0;
  int slot = quor_app_slot_take(core, core_end, -1);
  if (slot < 0) return 0;
  // Odd first bytes get a valid preamble so that most inputs reach the frames.
  if (data[0] & 1) quor_app_server_receive(core, slot, reinterpret_cast<const uint8_t*>("Q.\x2A"), 3);
  for (size_t off = 1; off < size; off += 100) {
    size_t n = size - off < 100 ? size - off : 100;
    quor_app_server_receive(core, slot, data + off, n);
    if (quor_app_slot_get(core, slot)->parser == QUOR_PARSE_CLOSING) break;
    uint8_t sink[65536];
    while (read(app_end, sink, sizeof sink) > 0) {
    }
  }
  quor_app_connection_cleanup(core, slot);
  quor_app_slot_get(core, slot)->fd = -1;
  uint8_t sink[65536];
  while (read(app_end, sink, sizeof sink) > 0) {
  }
  quor_apps_db_clear(core);
  return 0;
}
