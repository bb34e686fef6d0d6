// tessra-admin: the person's tool for the local core. Connects to the core's Unix socket
// as an administrator application.
//
//   tessra-admin [--socket PATH] [--name NAME] [--app APP] [--wait SECONDS] [--address IP:PORT]
//       first-use set-up: creates an identity when the core holds none of its own, named
//       NAME or else after the person (the account's full name, or its login) (and
//       records this core's host in it: the relay's transport once the core's relay
//       answers, and "quor://IP:PORT" when --address names where peers reach this core),
//       grants one own identity to the application "Tessra" (which the core knows once
//       Tessra has registered, so the grant is retried until then) and lets Tessra see
//       all of that identity's contacts as peers. When the core holds none because its
//       identity file failed to load and was set aside, it refuses, naming the kept
//       copies, unless --new-identity is given.
//   tessra-admin --check [--socket PATH]   exit 0 when a core answers on the socket
//   tessra-admin rename NAME               renames this installation's identity
//   tessra-admin card                      prints this installation's contact card (and, on
//                                          standard error, the fingerprint of its keys); a
//                                          core without a relay has its addresses beyond
//                                          loopback recorded in the identity first
//   tessra-admin request CARD              asks the installation of that card to befriend us
//   tessra-admin requests                  lists received contact requests, each with the
//                                          fingerprint of its keys
//   tessra-admin accept WHO | decline WHO  answers one (WHO: its name, uid or keys as listed)
//   tessra-admin [--data DIR] contacts     lists contacts, online or offline, with the
//                                          fingerprint of their keys, each by the name
//                                          Tessra's window shows (its profile's alias in
//                                          Tessra's state directory DIR, see shown_names.h)
//   tessra-admin relay IP:PORT             keeps a relay in the core's settings; the card
//                                          names it from then on
//
// --address must be IP:PORT (the core's peer port); an address without a port is refused.
// A fingerprint ("keys 1a2b-3c4d-5e6f-7a8b") is the same wherever those keys are held:
// two people who read theirs to each other know the card was not edited on its way.
//
// A card is one line of hex: a certificate map {data: the identity's export document,
// with its hosts and their transports, sum: SHA-256 of data}, enough for another core
// to reach this one. The sum covers all of data, so a card damaged on its way (any
// changed byte) is refused before anything is sent.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "document-store/cbor.h"
#include "document-store/hash.h"
#include "document-store/json_form.h"
#include "document-store/value.h"
#include "quor-sdk/app_client.h"
#include "quor-sdk/frames.h"
#include "quor-sdk/rpc_client.h"
#include "platform/utf8.h"
#include "shown_names.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: tessra-admin [--check] [--socket PATH] [--name NAME] [--app APP] [--wait SECONDS] "
               "[--address IP:PORT] [--new-identity]\n"
               "       tessra-admin [--socket PATH] rename NAME | card | request CARD | requests | accept WHO | "
               "decline WHO | [--data DIR] contacts | relay IP:PORT\n"
               "       (PATH: the core's socket, default $QUOR_SOCKET or ~/.quor/core.sock;\n"
               "        DIR: Tessra's state directory, default the one beside that socket's home)\n");
}

std::string default_socket() {
  if (const char* s = std::getenv("QUOR_SOCKET")) return s;
  const char* home = std::getenv("HOME");
  return home ? std::string(home) + "/.quor/core.sock" : "/tmp/quor-core.sock";
}

// The person behind this account: the full name of its entry, else its login.
std::string person_name() {
  if (const passwd* pw = getpwuid(getuid())) {
    std::string full = pw->pw_gecos ? pw->pw_gecos : "";
    full = full.substr(0, full.find(','));
    if (!full.empty()) return full;
    if (pw->pw_name && *pw->pw_name) return pw->pw_name;
  }
  return "Me";
}

// The application identifier the core derives from a registered name.
ds::Bytes wsid_of(const std::string& name) {
  ds::Bytes w(32, 0);
  std::memcpy(w.data(), name.data(), std::min<size_t>(name.size(), 32));
  return w;
}

const ds::Value* member(const ds::Value& v, const char* name) { return v.is_map() ? ds::map_get(v.map, name) : nullptr; }

std::string text_of(const ds::Value* v) { return v && v->is_text() ? v->text : std::string(); }
ds::Bytes bytes_of(const ds::Value* v) { return v && v->is_bytes() ? v->bytes : ds::Bytes(); }

// A short fingerprint of an identity's signer keys, the same on every
// installation that holds those keys, for two people to compare: the first
// 8 bytes of SHA-256 over the keys in byte order, as 4 groups of hex.
std::string fingerprint(std::vector<ds::Bytes> keys) {
  std::sort(keys.begin(), keys.end());
  ds::Bytes all;
  for (const ds::Bytes& k : keys) all.insert(all.end(), k.begin(), k.end());
  const ds::Hash32 sum = ds::sha256_digest(all);
  const std::string hex = ds::to_hex(ds::Bytes(sum.begin(), sum.begin() + 8));
  return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4);
}

// The signer keys of a list of {pubkey} maps (an export document's "signers").
std::vector<ds::Bytes> signer_keys(const ds::Value* signers) {
  std::vector<ds::Bytes> keys;
  for (const ds::Value& s : signers && signers->is_array() ? signers->array : ds::Array()) {
    ds::Bytes k = bytes_of(member(s, "pubkey"));
    if (k.size() == 32) keys.push_back(std::move(k));
  }
  return keys;
}

// "IP:PORT" with a dotted IPv4 address and a port 1..65535; why not, or empty.
std::string address_fault(const std::string& address, const std::string& what = "--address") {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return what == "--address"
               ? "--address needs the port peers reach this core at, as IP:PORT (the core's peer port, its -p)"
               : what + " needs an address as IP:PORT";
  const std::string ip = address.substr(0, colon), port = address.substr(colon + 1);
  int parts = 0;
  size_t at = 0;
  while (at <= ip.size()) {
    size_t dot = ip.find('.', at);
    std::string part = ip.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255)
      return what + " " + address + ": " + ip + " is not an IPv4 address";
    parts++;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  if (parts != 4) return what + " " + address + ": " + ip + " is not an IPv4 address";
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) < 1 || std::stoi(port) > 65535)
    return what + " " + address + ": " + port + " is not a port (1 to 65535)";
  return "";
}

struct Admin {
  std::unique_ptr<quor::AppClient> client;
  std::shared_ptr<quor::RpcClient> rpc;

  platform::Result<ds::Value, std::string> call(const std::string& op, ds::Array args = {}) {
    return quor::forward_request(*rpc, op, ds::array_value(std::move(args)));
  }
};

int fail_with(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "tessra-admin: %s: %s\n", what.c_str(), why.c_str());
  return 1;
}

// The first identity of this core that holds a private key; empty when none.
ds::Bytes own_uid(Admin& a, std::string* name = nullptr) {
  auto list = a.call("identity.list");
  if (!list || !list->is_array()) return {};
  for (const ds::Value& id : list->array) {
    const ds::Value* priv = member(id, "privkey");
    if (priv && priv->is_bool() && priv->boolean && member(id, "uid") && member(id, "uid")->is_bytes()) {
      if (name) *name = text_of(member(id, "name"));
      return member(id, "uid")->bytes;
    }
  }
  return {};
}

// This core's host in the identity names each of the transports (added when missing:
// the first of them in front, the others after what is there; four at most).
int record_transports(Admin& a, const ds::Bytes& uid, const std::vector<std::string>& wanted, bool first_in_front) {
  auto host = a.call("host.get");
  ds::Bytes hid = host ? bytes_of(member(*host, "hid")) : ds::Bytes();
  if (hid.size() != 32) return fail_with("host.get", host ? "reply without hid" : host.error());
  auto got = a.call("identity.get", {ds::bytes_value(uid)});
  if (!got) return fail_with("identity.get", got.error());
  ds::Array hosts;
  bool own_seen = false;
  if (const ds::Value* list = member(*got, "hosts"); list && list->is_array()) {
    for (const ds::Value& h : list->array) {
      ds::Value copy = h;
      if (bytes_of(member(h, "hostId")) == hid) {
        own_seen = true;
        ds::Value* ts = copy.is_map() ? ds::map_get(copy.map, "transports") : nullptr;
        ds::Array list2 = ts && ts->is_array() ? ts->array : ds::Array();
        const size_t before = list2.size();
        for (size_t w = 0; w < wanted.size(); w++) {
          bool seen = false;
          for (const ds::Value& t : list2) seen = seen || (t.is_text() && t.text == wanted[w]);
          if (seen) continue;
          if (w == 0 && first_in_front) list2.insert(list2.begin(), ds::text_value(wanted[w]));
          else list2.push_back(ds::text_value(wanted[w]));
        }
        if (list2.size() == before) return 0;
        if (list2.size() > 4) list2.resize(4);
        ds::map_set(copy.map, "transports", ds::array_value(std::move(list2)));
      }
      hosts.push_back(std::move(copy));
    }
  }
  if (!own_seen) {
    if (wanted.empty()) return 0;
    ds::Array list2;
    for (size_t w = 0; w < wanted.size() && w < 4; w++) list2.push_back(ds::text_value(wanted[w]));
    hosts.push_back(ds::map_value({{ds::text_value("hostId"), ds::bytes_value(hid)},
                                   {ds::text_value("transports"), ds::array_value(std::move(list2))}}));
  }
  auto updated = a.call("identity.update", {ds::bytes_value(uid),
                                            ds::map_value({{ds::text_value("hosts"), ds::array_value(std::move(hosts))}})});
  if (!updated) return fail_with("identity.update", updated.error());
  return 0;
}

// The kept copies of the core's identity file (host.status), as the core names them.
platform::Result<std::vector<std::string>, std::string> kept_identity_files(Admin& a) {
  auto status = a.call("host.status");
  if (!status) return platform::fail(status.error());
  std::vector<std::string> out;
  const ds::Value* list = member(*status, "setAside");
  for (const ds::Value& f : list && list->is_array() ? list->array : ds::Array())
    if (text_of(member(f, "file")) == "quor_identity_db.cbor") out.push_back(text_of(member(f, "keptAs")));
  return out;
}

int setup(Admin& a, const std::string& name, const std::string& app, int wait_s, const std::string& address,
          bool new_identity) {
  ds::Bytes uid = own_uid(a);
  if (uid.empty()) {
    // A new identity over one that failed to load would leave the person with
    // another name and no contacts: only when asked, and saying where the old one is.
    auto kept = kept_identity_files(a);
    if (!kept) return fail_with("host.status", kept.error());
    std::string names;
    for (const std::string& k : *kept) names += (names.empty() ? "" : ", ") + k;
    if (!kept->empty() && !new_identity)
      return fail_with("identity",
                       "the core's identity file could not be loaded and was kept as " + names +
                           " in the core's directory; it holds your identity and its private key. Restore it "
                           "(stop the core and copy it back as quor_identity_db.cbor), or run again with "
                           "--new-identity to make a new identity beside it");
    auto created = a.call("identity.create", {ds::text_value(name)});
    const ds::Value* u = created ? member(created.value(), "uid") : nullptr;
    if (!u || !u->is_bytes()) return fail_with("identity.create", created ? "reply without uid" : created.error());
    uid = u->bytes;
    std::fprintf(stderr, "tessra-admin: created identity \"%s\"\n", name.c_str());
    if (!kept->empty())
      std::fprintf(stderr, "tessra-admin: the earlier identity stays in %s, which this core no longer uses\n",
                   names.c_str());
  }
  if (!address.empty() && record_transports(a, uid, {"quor://" + address}, true) != 0) return 1;

  // The core refuses the grant until the application has registered once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  std::string last;
  while (true) {
    auto granted = a.call("app.grantIdentity", {ds::bytes_value(wsid_of(app)), ds::bytes_value(uid)});
    // false: the core has no entry for the application yet.
    if (granted && granted.value().is_bool() && granted.value().boolean) {
      std::fprintf(stderr, "tessra-admin: identity granted to %s\n", app.c_str());
      // Without a contact setting a non-admin application sees no peer at all.
      auto seen = a.call("app.setContacts", {ds::bytes_value(wsid_of(app)), ds::bytes_value(uid),
                                             ds::map_value({{ds::text_value("mode"), ds::text_value("all")}})});
      if (!seen) return fail_with("app.setContacts", seen.error());
      return 0;
    }
    last = granted ? std::string("false (the application has not registered yet)") : granted.error();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return fail_with("app.grantIdentity", last);
}

// ---- The card ------------------------------------------------------------

// The card of an export document: {data, sum} in canonical CBOR, as hex.
platform::Result<std::string, std::string> encode_card(const ds::Bytes& data) {
  const ds::Hash32 sum = ds::sha256_digest(data);
  auto cert = ds::canonical_cbor_bytes(ds::map_value({{ds::text_value("data"), ds::bytes_value(data)},
                                                      {ds::text_value("sum"), ds::bytes_value(ds::Bytes(sum.begin(), sum.end()))}}));
  if (!cert) return platform::fail(std::string("encoding the card failed"));
  return ds::to_hex(*cert);
}

// The certificate bytes of a card, or why the card is not whole: it must be
// the one encoding of {data, sum} with the sum of its data, and data an
// identity's export.
platform::Result<ds::Bytes, std::string> decode_card(const std::string& hex) {
  const std::string damaged = "the card is damaged (copy it again whole): ";
  auto cert = ds::from_hex(hex);
  if (!cert) return platform::fail(damaged + "it is not hex: " + cert.error());
  auto v = ds::decode_cbor_item(*cert);
  if (!v || !v->is_map()) return platform::fail(damaged + "it does not decode");
  const ds::Value* data = member(*v, "data");
  const ds::Value* sum = member(*v, "sum");
  if (!data || !data->is_bytes()) return platform::fail(damaged + "it holds no identity");
  if (!sum && v->map.size() == 1)
    return platform::fail(std::string("the card carries no checksum: ask for a card from `tessra-admin card` again"));
  if (!sum || !sum->is_bytes() || v->map.size() != 2) return platform::fail(damaged + "it is not a card");
  auto again = ds::canonical_cbor_bytes(*v);
  if (!again || *again != *cert) return platform::fail(damaged + "it is not in the form cards are written in");
  const ds::Hash32 want = ds::sha256_digest(data->bytes);
  if (sum->bytes != ds::Bytes(want.begin(), want.end())) return platform::fail(damaged + "its checksum does not match");
  auto doc = ds::decode_cbor_item(data->bytes);
  const ds::Value* uid = doc ? member(*doc, "uid") : nullptr;
  if (!uid || !uid->is_bytes() || uid->bytes.size() != 32) return platform::fail(damaged + "its identity does not decode");
  return *cert;
}

bool has_transport(const ds::Value& doc) {
  const ds::Value* hosts = member(doc, "hosts");
  if (!hosts || !hosts->is_array()) return false;
  for (const ds::Value& h : hosts->array) {
    const ds::Value* ts = member(h, "transports");
    if (ts && ts->is_array() && !ts->array.empty()) return true;
  }
  return false;
}

// The core's own direct transports, as host.get names them.
std::vector<std::string> direct_transports(Admin& a) {
  std::vector<std::string> out;
  auto host = a.call("host.get");
  const ds::Value* ts = host ? member(*host, "transports") : nullptr;
  for (const ds::Value& t : ts && ts->is_array() ? ts->array : ds::Array())
    if (t.is_text()) out.push_back(t.text);
  return out;
}

int rename(Admin& a, const std::string& name) {
  ds::Bytes uid = own_uid(a);
  if (uid.empty()) return fail_with("rename", "this core has no identity of its own yet (run tessra-admin first)");
  auto r = a.call("identity.update", {ds::bytes_value(uid), ds::map_value({{ds::text_value("name"), ds::text_value(name)}})});
  if (!r) return fail_with("identity.update", r.error());
  std::printf("renamed to %s\n", name.c_str());
  return 0;
}

// A relay this core keeps a session with from now on, kept in its settings: the card
// names it from then on, so friends elsewhere reach this core through it.
int relay(Admin& a, const std::string& address) {
  if (const std::string fault = address_fault(address, "relay"); !fault.empty()) return fail_with("relay", fault);
  auto r = a.call("relay.add", {ds::text_value(address)});
  if (!r) return fail_with("relay.add", r.error());
  std::printf("relay %s added; the card names it from now on\n", address.c_str());
  return 0;
}

bool names_relay(const ds::Value& doc) {
  const ds::Value* hosts = member(doc, "hosts");
  for (const ds::Value& h : hosts && hosts->is_array() ? hosts->array : ds::Array()) {
    const ds::Value* ts = member(h, "transports");
    for (const ds::Value& t : ts && ts->is_array() ? ts->array : ds::Array())
      if (t.is_text() && t.text.rfind("relay://", 0) == 0) return true;
  }
  return false;
}

// The card carries the ways in: what is recorded (--address, the relay) and, when the
// core has no relay, its addresses as they are now. A core dials a host's direct
// transports before its relay and stays with the first that parses, so an address that
// only works on this network would hide the relay from friends elsewhere; a relay that
// is still being reached is therefore waited for (until the deadline) first.
int settle_transports(Admin& a, const ds::Bytes& uid, std::chrono::steady_clock::time_point deadline) {
  const std::vector<std::string> direct = direct_transports(a);
  if (direct.empty()) return 0;
  auto relays = a.call("relay.list");
  if (relays && relays->is_array() && !relays->array.empty()) {
    for (;;) {
      auto doc = a.call("identity.export", {ds::bytes_value(uid)});
      if (!doc) return fail_with("identity.export", doc.error());
      if (names_relay(*doc)) return 0;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  return record_transports(a, uid, direct, false);
}

// Prints the card; waits up to wait_s for the core to know how it is reached.
int card(Admin& a, int wait_s) {
  ds::Bytes uid = own_uid(a);
  if (uid.empty()) return fail_with("card", "this core has no identity of its own yet (run tessra-admin first)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  if (settle_transports(a, uid, deadline) != 0) return 1;
  for (;;) {
    auto doc = a.call("identity.export", {ds::bytes_value(uid)});
    if (!doc) return fail_with("identity.export", doc.error());
    bool reachable = has_transport(*doc);
    if (reachable || std::chrono::steady_clock::now() >= deadline) {
      if (!reachable)
        std::fprintf(stderr,
                     "tessra-admin: warning: no transport yet (no address beyond loopback, no relay answers, "
                     "no --address recorded)\n");
      auto data = ds::canonical_cbor_bytes(*doc);
      if (!data) return fail_with("card", "encoding the identity failed");
      auto line = encode_card(*data);
      if (!line) return fail_with("card", line.error());
      std::printf("%s\n", line->c_str());
      std::fflush(stdout);
      // Beside the card, not in it: compared by voice, it tells an edited card.
      std::fprintf(stderr, "tessra-admin: keys %s\n", fingerprint(signer_keys(member(*doc, "signers"))).c_str());
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

int request(Admin& a, const ds::Bytes& cert, int wait_s) {
  ds::Bytes uid = own_uid(a);
  if (uid.empty()) return fail_with("request", "this core has no identity of its own yet (run tessra-admin first)");
  // The core answers once the request is out to a holder of the card's keys
  // (its link's handshake may take up to 30 s), or says why it is not; one
  // that did not reach the other side (353: its relay was away, say) is sent
  // again until wait_s have passed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  for (;;) {
    auto sent = a.rpc->request_within("identity.contact.request.send",
                                      ds::array_value({ds::bytes_value(uid), ds::bytes_value(cert)}), std::chrono::seconds(45));
    if (sent) break;
    const bool undelivered = sent.error().kind == quor::RpcError::Kind::Remote && sent.error().code == 353;
    if (!undelivered || std::chrono::steady_clock::now() >= deadline)
      return fail_with("identity.contact.request.send", sent.error().display());
    std::fprintf(stderr, "tessra-admin: %s; trying again\n", sent.error().text.c_str());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::printf("request sent; once it is accepted the contact shows in `tessra-admin contacts`\n");
  return 0;
}

struct Pending {
  ds::Bytes luid, ruid, pubkey;
  std::string name, keys;  // keys: the fingerprint of the request's signers
  bool join = false;
  bool unknown_key = false;  // names an identity held here, but not with one of its keys
};

platform::Result<std::vector<Pending>, std::string> pending(Admin& a) {
  auto list = a.call("identity.contact.request.list");
  if (!list) return platform::fail(list.error());
  std::vector<Pending> out;
  if (!list->is_array()) return out;
  for (const ds::Value& r : list->array) {
    Pending p{bytes_of(member(r, "luid")), bytes_of(member(r, "ruid")), bytes_of(member(r, "pubkey")),
              text_of(member(r, "name")), fingerprint(signer_keys(member(r, "signers")))};
    const ds::Value* unknown = member(r, "unknownKey");
    p.unknown_key = unknown && unknown->is_bool() && unknown->boolean;
    ds::Bytes meta = bytes_of(member(r, "meta"));
    if (!meta.empty()) {
      auto m = ds::decode_cbor_item(meta);
      p.join = m && text_of(member(*m, "type")) == "join-identity";
    }
    out.push_back(std::move(p));
  }
  return out;
}

int requests(Admin& a) {
  auto list = pending(a);
  if (!list) return fail_with("identity.contact.request.list", list.error());
  for (const Pending& p : *list)
    std::printf("%s %s keys %s%s%s\n", p.name.c_str(), ds::to_hex(p.ruid).c_str(), p.keys.c_str(),
                p.unknown_key ? " (unknown keys: not those of the identity of that uid held here)" : "",
                p.join ? " (wants to join this identity)" : "");
  if (list->empty()) std::printf("no contact requests\n");
  return 0;
}

int answer(Admin& a, const std::string& who, bool accept) {
  auto list = pending(a);
  if (!list) return fail_with("identity.contact.request.list", list.error());
  const Pending* found = nullptr;
  int matches = 0;
  for (const Pending& p : *list) {
    if (p.name == who || ds::to_hex(p.ruid) == who || p.keys == who) {
      found = &p;
      matches++;
    }
  }
  if (matches == 0) return fail_with(accept ? "accept" : "decline", "no contact request from " + who);
  if (matches > 1)
    return fail_with(accept ? "accept" : "decline", "several requests match " + who + ": use the keys as listed");
  const char* op = accept ? "identity.contact.request.accept" : "identity.contact.request.decline";
  ds::Array args{ds::bytes_value(found->luid), ds::bytes_value(found->ruid)};
  if (found->pubkey.size() == 32) args.push_back(ds::bytes_value(found->pubkey));
  auto r = a.call(op, std::move(args));
  if (!r) return fail_with(op, r.error());
  std::printf("%s %s\n", accept ? "accepted" : "declined", found->name.c_str());
  return 0;
}

int contacts(Admin& a, const std::string& data_dir) {
  const tessra_admin::ShownNames shown(data_dir);
  ds::Bytes uid = own_uid(a);
  if (uid.empty()) return fail_with("contacts", "this core has no identity of its own yet (run tessra-admin first)");
  auto list = a.call("identity.contact.list", {ds::bytes_value(uid)});
  if (!list) return fail_with("identity.contact.list", list.error());
  auto links = a.call("connection.list");
  if (!links) return fail_with("connection.list", links.error());
  if (!list->is_array() || list->array.empty()) std::printf("no contacts\n");
  for (const ds::Value& c : list->is_array() ? list->array : ds::Array()) {
    ds::Bytes ruid = bytes_of(member(c, "uid"));
    bool online = false;
    for (const ds::Value& l : links->is_array() ? links->array : ds::Array()) {
      // A contact-request link carries the uid its requester claims, proven or not.
      const ds::Value* request = member(l, "contactRequest");
      if (request && request->is_bool() && request->boolean) continue;
      if (bytes_of(member(l, "luid")) == uid && bytes_of(member(l, "ruid")) == ruid) online = true;
    }
    auto doc = a.call("identity.export", {ds::bytes_value(ruid)});
    const std::string keys = doc ? fingerprint(signer_keys(member(*doc, "signers"))) : std::string("unknown");
    // The window's name for the contact, and the card's when the two differ.
    const std::string card_name = platform::shown_text(text_of(member(c, "name")));
    std::string name = shown.alias(ruid).value_or(card_name);
    if (name != card_name) name += " (card: " + card_name + ")";
    std::printf("%s %s %s keys %s\n", name.c_str(), ds::to_hex(ruid).c_str(), online ? "online" : "offline",
                keys.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket = default_socket(), name = person_name(), app = "Tessra", address, data;
  int wait_s = 60;
  bool wait_given = false;
  bool check = false, new_identity = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--check") {
      check = true;
      continue;
    }
    if (a == "--new-identity") {
      new_identity = true;
      continue;
    }
    if (a.rfind("--", 0) != 0) {
      words.push_back(a);
      continue;
    }
    if (i + 1 >= argc) return usage(), 2;
    if (a == "--socket") socket = argv[++i];
    else if (a == "--name") name = argv[++i];
    else if (a == "--app") app = argv[++i];
    else if (a == "--address") address = argv[++i];
    else if (a == "--data") data = argv[++i];
    else if (a == "--wait") wait_s = std::atoi(argv[++i]), wait_given = true;
    else return usage(), 2;
  }
  const std::string command = words.empty() ? "" : words[0];
  const size_t want_words =
      command == "request" || command == "accept" || command == "decline" || command == "rename" ||
              command == "relay"
          ? 2
      : command.empty()                                                                            ? 0
                                                                                                   : 1;
  if (words.size() != want_words) return usage(), 2;

  if (!address.empty()) {
    const std::string fault = address_fault(address);
    if (!fault.empty()) return fail_with("set-up", fault);
  }

  // A damaged card is refused before the core is asked anything.
  ds::Bytes given_card;
  if (command == "request") {
    auto cert = decode_card(words[1]);
    if (!cert) return fail_with("request", cert.error());
    given_card = std::move(*cert);
  }

  auto fd = quor::connect_unix(socket);
  if (check) return fd ? 0 : 1;
  if (!fd) return fail_with("connect " + socket, fd.error().display());
  quor::RegisterOptions options;
  options.admin = true;
  auto client = quor::AppClient::connect_fd(fd->release(), "tessra-admin", options, std::nullopt);
  // The core leaves a registration unanswered while another tessra-admin is connected
  // (the first-use set-up still waiting for Tessra, say): wait for it to end.
  const auto register_until = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(wait_s, 10));
  while (!client && client.error().kind == quor::RpcError::Kind::Timeout &&
         std::chrono::steady_clock::now() < register_until) {
    std::fprintf(stderr, "tessra-admin: the core has not taken this tessra-admin yet (another one is connected); "
                         "trying again\n");
    fd = quor::connect_unix(socket);
    if (!fd) return fail_with("connect " + socket, fd.error().display());
    client = quor::AppClient::connect_fd(fd->release(), "tessra-admin", options, std::nullopt);
  }
  if (!client) return fail_with("register", client.error().display());
  Admin a{std::move(*client), nullptr};
  a.rpc = a.client->rpc();

  if (command.empty()) return setup(a, name, app, wait_s, address, new_identity);
  if (command == "rename") return rename(a, words[1]);
  if (command == "card") return card(a, wait_given ? wait_s : 10);
  if (command == "request") return request(a, given_card, wait_given ? wait_s : 30);
  if (command == "requests") return requests(a);
  if (command == "accept") return answer(a, words[1], true);
  if (command == "decline") return answer(a, words[1], false);
  if (command == "contacts") return contacts(a, tessra_admin::tessra_data_dir(data, socket, default_socket()));
  if (command == "relay") return relay(a, words[1]);
  return usage(), 2;
}
