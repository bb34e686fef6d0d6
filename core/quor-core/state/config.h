// quor.conf: the host id, host name and relays that survive a restart, the
// relay used when none is configured ("default_relay", "a.b.c.d:port"; none
// when absent: the core has no built-in relay address), and the seconds an
// app over its output mark may take nothing ("app_stuck_seconds", 1..86400).
// One indefinite-length CBOR map {version, id, host_name?, relay?, default_relay?, app_stuck_seconds?}, at most
// 4096 bytes, replaced whole (through a temporary file) on every change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/base/status.h"

struct quor_core;

constexpr const char* QUOR_CONFIG_FILE = "quor.conf";
constexpr int QUOR_CONFIG_MAX = 4096;

// QUOR_OK loaded (also with missing or malformed entries), QUOR_ERR_IO cannot
// open, QUOR_ERR_NOT_FOUND the file was empty and has been written fresh,
// QUOR_ERR_SIZE larger than 4096 bytes.
int quor_config_load(quor_core* core);
// The number of bytes written; QUOR_ERR_FULL when the settings do not encode,
// QUOR_ERR_IO when the file cannot be replaced.

int quor_config_save(quor_core* core);

// Copies the host id into out, deriving and saving one first when it is all zero.
void quor_core_get_host_id(quor_core* core, uint8_t out[32]);
// The host id: the Ed25519 public key whose seed is SHA-256 of the material.
void quor_host_id_derive(quor_core* core, uint8_t out[32], const uint8_t* material, size_t len);
