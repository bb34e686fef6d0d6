/*
 * Turns identities, host records, pins and local-discovery entries into outgoing connection
 * attempts. The wide passes, quor_core_connect_all and quor_core_pins_tick, choose pairs of a
 * local and a remote identity; the narrower functions choose hosts and an address;
 * quor_core_connect_addr allocates and starts the attempt. No state is kept here between calls:
 * what is already under way is read back from the connections themselves, so a pass can be
 * repeated. Where no address is known, a DHT lookup may be started for the benefit of a later
 * pass.
 */
#include "quor-core/connect/strategy.h"

#include <cstdio>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/dht/dht.h"
#include "quor-core/link/host.h"
#include "quor-core/link/link.h"
#include "quor-core/link/tcp.h"
#include "quor-core/nearby/nearby.h"
#include "quor-core/state/apps_db.h"
#include "quor-core/state/config.h"
#include "quor-core/state/identity_db.h"

namespace {

bool is_local(quor_core* core, const uint8_t uid[32]) {
  quor_identity_entry* e = quor_identity_find(core, uid);
  return e && e->identity.has_privkey;
}

bool is_relay_transport(const char* t) { return strncmp(t, "relay://", 8) == 0; }

// The local-discovery address of ruid (on host_id, when given), with the host
// it was heard from.
bool nearby_address(quor_core* core, const uint8_t ruid[32], const uint8_t* host_id, uint8_t ip[4], uint16_t* port,
                    uint8_t hid[32]) {
  // Without host_id any host of ruid will do, and hid tells the caller which one was found. On a
  // miss the outputs stay untouched.
  const quor_nearby_entry* e = host_id ? quor_nearby_find_host(core, ruid, host_id) : quor_nearby_find(core, ruid);
  if (!e) return false;
  memcpy(ip, e->ip, 4);
  *port = e->port;
  memcpy(hid, e->host_id, 32);
  return true;
}

bool dht_ready(quor_core* core) { return quor_dht_state(core) == QUOR_DHT_READY; }
// A found record adds the contact's hosts; a later pass connects to them.
void dht_presence_lookup(quor_core* core, const uint8_t ruid[32]) {
  quor_dht_presence_lookup(core, ruid, quor_dht_presence_on_record, nullptr);
}

void connect_nearby_only(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  uint8_t ip[4], hid[32];
  uint16_t port = 0;
  if (nearby_address(core, ruid, nullptr, ip, &port, hid) && port != 0) quor_core_connect_addr(core, luid, ruid, hid, ip, port);
}

// Neither rhid nor policy is compared: a pin to a single host of ruid makes the whole contact
// count as pinned.
bool has_pin(const quor_pin* pins, const uint8_t luid[32], const uint8_t ruid[32]) {
  for (const quor_pin* p = pins; p; p = p->next)
    if (quor_id_equal(p->luid, luid) && quor_id_equal(p->ruid, ruid)) return true;
  return false;
}

}  // namespace

int quor_core_connect_addr(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t* rhid,
                           const uint8_t ip[4], uint16_t port) {
  if (!quor_identity_exists(core, luid) || !quor_identity_exists(core, ruid))
    return quor_platform_log_line("Cannot connect: identity not found"), QUOR_ERR_NOT_FOUND;
  // With a known host only a connection to that same host blocks a new one, so several hosts of
  // ruid can be dialled side by side. Without it, an attempt to any host of the pair blocks.
  if (rhid) {
    quor_connection* c = quor_connection_find(core, luid, ruid, rhid);
    if (c && c->state != QUOR_CONN_CLOSING) return 0;
  } else if (quor_connection_is_connecting(core, luid, ruid)) {
    return 0;
  }
  quor_connection* c = quor_connection_alloc(core, luid, ruid);
  if (!c) return 0;
  // Set before dialling, so that the lookup above can match this attempt on the next pass.
  if (rhid) memcpy(c->rhid, rhid, 32);
  quor_host_tcp_connect(core, c, ip, port);
  return 0;
}

void quor_core_connect_host(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32], const quor_host* host) {
  quor_connection* c = quor_connection_find(core, luid, ruid, host->host_id);
  if (c && c->state != QUOR_CONN_CLOSING) return;
  uint8_t ip[4], hid[32];
  uint16_t port = 0;
  // Asked for this very host: an address heard from another host of ruid must not be dialled under
  // this host id.
  if (nearby_address(core, ruid, host->host_id, ip, &port, hid) && port != 0) {
    quor_core_connect_addr(core, luid, ruid, host->host_id, ip, port);
    return;
  }
  if (host->num_transports == 0) return;
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < host->num_transports && i < QUOR_HOST_TRANSPORTS_MAX; i++) {
      const char* t = host->transports[i];
      if (is_relay_transport(t) != (pass == 1)) continue;
      if (quor_parse_transport(t, ip, &port) != QUOR_OK || port == 0) continue;
      quor_core_connect_addr(core, luid, ruid, host->host_id, ip, port);
      return;
    }
  }
}

int quor_core_connect_identity(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t* rhid) {
  if (!is_local(core, luid)) return 0;
  // luid equal to ruid is allowed: it reaches the same identity on its other hosts.
  if (!quor_id_equal(luid, ruid) && !quor_identity_is_contact(core, luid, ruid)) return 0;
  quor_host* hosts = quor_identity_host_list(core, ruid);
  if (!hosts) return 0;
  int tried = 0;
  for (const quor_host* h = hosts; h; h = h->next) {
    if (rhid && !quor_id_equal(h->host_id, rhid)) continue;
    quor_core_connect_host(core, luid, ruid, h);
    // Counts matching hosts, also those for which no new attempt was needed or possible.
    tried++;
  }
  return tried;
}

void quor_core_connect_contact(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  if (quor_connection_is_connecting(core, luid, ruid)) return;
  uint8_t ip[4], hid[32];
  uint16_t port = 0;
  if (nearby_address(core, ruid, nullptr, ip, &port, hid) && port != 0) {
    quor_core_connect_addr(core, luid, ruid, hid, ip, port);
    return;
  }
  if (dht_ready(core)) dht_presence_lookup(core, ruid);
}

void quor_core_connect_pin(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t rhid[32],
                           bool nearby_only) {
  if (!quor_identity_exists(core, ruid)) return;
  quor_host* hosts = quor_identity_host_list(core, ruid);
  // An all-zero rhid in a pin means any host: every recorded host is tried, and discovery is used
  // only when none is recorded.
  if (quor_id_is_zero(rhid)) {
    if (hosts) {
      for (const quor_host* h = hosts; h; h = h->next) quor_core_connect_host(core, luid, ruid, h);
    } else if (!nearby_only) {
      quor_core_connect_contact(core, luid, ruid);
    } else {
      connect_nearby_only(core, luid, ruid);
    }
    return;
  }
  if (quor_host* h = quor_identity_host_find(core, ruid, rhid)) {
    quor_core_connect_host(core, luid, ruid, h);
  } else if (!nearby_only && dht_ready(core)) {
    dht_presence_lookup(core, ruid);
  }
}

void quor_core_pins_tick(quor_core* core, void*) {
  quor_pin* pins = quor_app_pins_collect(core);
  // Policy 1 pins are left out here; quor_core_connect_all tries them, through local sources only.
  for (quor_pin* p = pins; p; p = p->next)
    if (p->policy == 0 && is_local(core, p->luid)) quor_core_connect_pin(core, p->luid, p->ruid, p->rhid, false);
  quor_app_pins_free(pins);
}

void quor_core_connect_all(quor_core* core) {
  if (quor_identity_count_local(core) == 0) return;
  uint8_t own_hid[32];
  quor_core_get_host_id(core, own_hid);
  for (quor_identity_entry* e = quor_identity_table(core); e; e = static_cast<quor_identity_entry*>(e->hh.next)) {
    if (!e->identity.has_privkey) continue;
    // The host list of an own identity can name this very machine, which must not dial itself.
    for (const quor_host* h = e->identity.hosts; h; h = h->next)
      if (!quor_id_equal(h->host_id, own_hid)) quor_core_connect_host(core, e->uid, e->uid, h);
  }
  quor_pin* pins = quor_app_pins_collect(core);
  for (quor_pin* p = pins; p; p = p->next)
    if (is_local(core, p->luid)) quor_core_connect_pin(core, p->luid, p->ruid, p->rhid, p->policy == 1);
  for (quor_identity_entry* e = quor_identity_table(core); e; e = static_cast<quor_identity_entry*>(e->hh.next)) {
    if (!e->identity.has_privkey) continue;
    for (int i = 0; i < e->identity.num_contacts; i++) {
      const uint8_t* contact = e->identity.contacts[i];
      // A single pin anywhere changes the rule for all contacts: pinned ones were handled in the
      // loop above, the others are reached through local discovery only. Without pins every
      // contact is tried by its host records, or by discovery if it has none.
      if (pins) {
        if (!has_pin(pins, e->uid, contact)) connect_nearby_only(core, e->uid, contact);
        continue;
      }
      quor_host* hosts = quor_identity_host_list(core, contact);
      if (hosts) {
        for (const quor_host* h = hosts; h; h = h->next) quor_core_connect_host(core, e->uid, contact, h);
      } else {
        quor_core_connect_contact(core, e->uid, contact);
      }
    }
  }
  // Freed only now, because the contact loop still searches the list.
  quor_app_pins_free(pins);
}
