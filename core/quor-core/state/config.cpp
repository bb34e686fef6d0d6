/*
 * Loads and saves the small settings record, and makes the host id when there is none. Loading
 * reads the file into one buffer, then looks up each key on its own, so a missing or ill-typed
 * entry costs only that entry. Saving goes the other way, encoding the complete map from the
 * core's fields before the file is replaced. An all-zero id in the core means none exists yet: the
 * first request for it derives one and saves it, so loading has to come before that request.
 */
#include "quor-core/state/config.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "quor-core/base/core.h"
#include "quor-core/base/defaults.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/state/set_aside.h"

#include <mbedtls/sha256.h>

int quor_config_save(quor_core* core) {
  uint8_t buf[QUOR_CONFIG_MAX];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_text(&w, "version", QUOR_CORE_VERSION);
  quor_cbor_put_bytes(&w, "id", core->host_id, 32);
  if (core->host_name[0]) quor_cbor_put_text(&w, "host_name", core->host_name);
  // The relay layer keeps relay_texts in step with its records before saving.
  if (core->relay_count > 0) {
    quor_cbor_open_array(&w, "relay");
    for (int i = 0; i < core->relay_count; i++) quor_cbor_add_text(&w, core->relay_texts[i]);
    quor_cbor_close(&w);
  }
  if (core->default_relay[0]) quor_cbor_put_text(&w, "default_relay", core->default_relay);
  // Written only when it differs from the default. Loading puts the default in first, so an absent
  // key stands for that same value.
  if (core->app_stuck_seconds != QUOR_DEFAULT_APP_STUCK_SECONDS)
    quor_cbor_put_int64(&w, "app_stuck_seconds", core->app_stuck_seconds);
  size_t n = quor_cbor_writer_finish(&w);
  // A length of zero counts as a failed encoding, and the old file is left untouched.
  if (n == 0) {
    quor_platform_log_line("error writing configuration");
    return QUOR_ERR_FULL;
  }
  ssize_t rc = quor_fs_replace(QUOR_CONFIG_FILE, buf, n);
  if (rc < 0) {
    quor_platform_log_line("error writing configuration");
    return static_cast<int>(rc);
  }
  return static_cast<int>(n);
}

int quor_config_load(quor_core* core) {
  // Set before anything can fail, so the early returns below also leave a usable limit.
  core->app_stuck_seconds = QUOR_DEFAULT_APP_STUCK_SECONDS;
  int fd = quor_fs_open(QUOR_CONFIG_FILE);
  if (fd < 0) {
    quor_platform_log_line("Error opening file! Configuration could not be loaded! quor.conf");
    return QUOR_ERR_IO;
  }
  off_t size = quor_fs_lseek(fd, 0, SEEK_END);
  quor_fs_lseek(fd, 0, SEEK_SET);
  if (size <= 0) {
    quor_fs_close(fd);
    quor_platform_log_line("quor.conf is new or empty: starting with a new host id");
    quor_config_save(core);
    return QUOR_ERR_NOT_FOUND;
  }
  static uint8_t buf[QUOR_CONFIG_MAX];
  memset(buf, 0, sizeof buf);
  if (size > QUOR_CONFIG_MAX) {
    quor_platform_log("Configuration load, file too large (4KiB limit). Found: %i bytes.", static_cast<int>(size));
    quor_fs_close(fd);
    // Kept aside before the file is replaced with a fresh host id.
    quor_state_set_aside(core, QUOR_CONFIG_FILE, "the host id, its name and relays");
    return QUOR_ERR_SIZE;

  }
  ssize_t got = quor_fs_read(fd, buf, static_cast<size_t>(size));
  // A short read is logged but not fatal: the bytes that arrived are still parsed, and a failed
  // read is parsed as zero bytes.
  if (got != size) {
    quor_platform_log("Configuration failed to read %i bytes, got %i.", static_cast<int>(size), static_cast<int>(got));
  }
  quor_fs_close(fd);
  size_t len = got > 0 ? static_cast<size_t>(got) : 0;

  quor_cbor_reader r;
  quor_cbor_value v;
  // Either failure below leaves core->host_id as it was and still lets the other settings load.
  bool id_ok = true;
  if (quor_cbor_find_path(&r, buf, len, "id", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_BYTES) {
    uint64_t n = 0;
    quor_cbor_get_bytes_length(&v, &n);
    if (n == 32) {
      quor_cbor_get_bytes(&v, core->host_id, 32, nullptr);
    } else {
      quor_platform_log_line("Failed reading hostid - wrong length!");
      id_ok = false;
    }
  } else {
    quor_platform_log_line("Failed reading hostid!");
    id_ok = false;
  }
  // A file that cannot give the host id is about to be rewritten: keep it.
  if (!id_ok) quor_state_set_aside(core, QUOR_CONFIG_FILE, "the host id, its name and relays");

  if (quor_cbor_find_path(&r, buf, len, "host_name", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_TEXT) {
    const uint8_t* data;
    uint64_t n;
    if (quor_cbor_value_string_ref(&v, &data, &n) == 0) {
      // The 64-bit length is compared before it is narrowed. A longer name is cut, not refused.
      size_t take = n > QUOR_HOST_NAME_MAX ? QUOR_HOST_NAME_MAX : static_cast<size_t>(n);
      memcpy(core->host_name, data, take);
      core->host_name[take] = 0;
    }
  }
  core->default_relay[0] = 0;
  if (quor_cbor_find_path(&r, buf, len, "default_relay", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_TEXT) {
    const uint8_t* data;
    uint64_t n;
    // A text that is too long is dropped rather than cut, since a shortened address would point
    // somewhere else.
    if (quor_cbor_value_string_ref(&v, &data, &n) == 0 && n <= QUOR_RELAY_TEXT_MAX) {
      memcpy(core->default_relay, data, static_cast<size_t>(n));
      core->default_relay[n] = 0;
    }
  }
  int64_t stuck = 0;
  // A value of 600 is taken; 0 or 90000 is ignored and the default set at the start stays.
  if (quor_cbor_find_path(&r, buf, len, "app_stuck_seconds", &v) == 0 && quor_cbor_get_int64(&v, &stuck) == 0 &&
      stuck > 0 && stuck <= 86400)
    core->app_stuck_seconds = static_cast<uint32_t>(stuck);
  core->relay_count = 0;
  if (quor_cbor_find_path(&r, buf, len, "relay", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_ARRAY) {
    quor_cbor_value it;
    quor_cbor_enter_array(&v, &it);
    // Elements that are not text are skipped without using up a slot, overlong texts are cut, and
    // entries past the limit are ignored.
    while (!quor_cbor_at_end(&it) && core->relay_count < QUOR_CONFIG_RELAYS_MAX) {
      const uint8_t* data;
      uint64_t n;
      if (quor_cbor_value_type(&it) == CBOR_TYPE_TEXT && quor_cbor_value_string_ref(&it, &data, &n) == 0) {
        size_t take = n > QUOR_RELAY_TEXT_MAX ? QUOR_RELAY_TEXT_MAX : static_cast<size_t>(n);
        char* dst = core->relay_texts[core->relay_count++];
        memcpy(dst, data, take);
        dst[take] = 0;
      }
      if (quor_cbor_next(&it) != 0) break;
    }
  }
  return 0;
}

// The same material gives the same id. Only the public key leaves this function; the seed and the
// private key are wiped.
void quor_host_id_derive(quor_core*, uint8_t out[32], const uint8_t* material, size_t len) {
  uint8_t seed[32], priv[64];
  mbedtls_sha256_ret(material, len, seed, 0);
  quor_ed25519_keypair(out, priv, seed);
  explicit_bzero(seed, sizeof seed);
  explicit_bzero(priv, sizeof priv);
}

void quor_core_get_host_id(quor_core* core, uint8_t out[32]) {
  if (quor_id_is_zero(core->host_id)) {
    uint8_t seed[32];
    quor_platform_random_bytes(nullptr, seed, sizeof seed);
    quor_host_id_derive(core, core->host_id, seed, sizeof seed);
    memset(seed, 0, sizeof seed);
    // Saved at once so that the next start loads this id instead of making another.
    quor_config_save(core);
  }
  memcpy(out, core->host_id, 32);
}
