/*
 * Turns signing and signature checks into requests to the core over the application's shared
 * client and reads the answers back. locked_request is the common road: it takes the app lock,
 * copies out the RpcClient pointer, releases the lock and then makes the request. Signing and
 * single checks go through it, while verify_many sends its batches directly and hands whatever
 * stays undecided to the single check.
 */
#include "quor-sdk/signing.h"

#include <cstdio>
#include <cstring>

#include "platform/runtime.h"

namespace quor {

using platform::fail;

SharedAppClient make_shared_app_client(std::unique_ptr<AppClient> client) {
  return std::make_shared<platform::Guarded<std::unique_ptr<AppClient>>>("app mutex", std::move(client));
}

namespace {

ds::Value bytes_of(const ds::Hash32& h) { return ds::bytes_value(std::span<const uint8_t>(h.data(), h.size())); }

// Sends one request to the core. The "app" lock is held only to reach the
// client's RpcClient, which takes requests from any number of threads: the
// checks of a received page go out side by side instead of one round trip
// after another.
platform::Result<ds::Value, std::string> locked_request(const SharedAppClient& app, const std::string& op,
                                                        ds::Value args) {
  // Declared outside the block so that this reference keeps the RpcClient alive after the lock is
  // released.
  std::shared_ptr<RpcClient> rpc;
  {
    auto held = app->lock();
    if (!held) return fail(held.error().message);
    // The first star opens the lock result, the second the guarded pointer, which may be empty.
    const std::unique_ptr<AppClient>& client = **held;
    if (!client) return fail(op + ": " + RpcError::disconnected().display());
    rpc = client->rpc();
  }
  auto r = rpc->request(op, std::move(args));
  if (!r) return fail(op + ": " + r.error().display());
  return std::move(r).value();
}

// Signatures per "identity.verify.many" request: the core's bound.
constexpr size_t kVerifyManyMax = 256;

}  // namespace

platform::Result<ds::SignatureEntry, std::string> CoreSigner::sign(const ds::Bytes& uid, const ds::Hash32& hash,
                                                                   const ds::Bytes& claim) const {
  // The task owns copies of the inputs and of the shared client pointer, so it does not lean on
  // the caller's references while it runs on the pool.
  auto task = platform::spawn_blocking(
      [app = app_, uid, hash, claim]() -> platform::Result<ds::SignatureEntry, std::string> {
        auto reply = locked_request(app, "identity.sign",
                                    ds::array_value({ds::bytes_value(uid), bytes_of(hash), ds::bytes_value(claim)}));
        if (!reply) return fail(reply.error());
        if (!reply->is_map()) return fail("identity.sign returned non-map: " + ds::diagnostic(*reply));
        const ds::Bytes* got_uid = nullptr;
        const ds::Bytes* got_sign = nullptr;
        const ds::Bytes* got_signer = nullptr;
        // Entries are picked by key and type, in whatever order they come. One of the wrong type
        // is passed over, so a text "sign" counts as missing; if a key is repeated, its last bytes
        // value is used.
        for (const auto& e : reply->map) {
          if (!e.key.is_text() || !e.value.is_bytes()) continue;
          if (e.key.text == "uid") got_uid = &e.value.bytes;
          if (e.key.text == "sign") got_sign = &e.value.bytes;
          if (e.key.text == "signerId") got_signer = &e.value.bytes;
        }
        if (!got_sign) return fail(std::string("identity.sign: missing `sign`"));
        ds::SignatureEntry entry;
        // The uid in the reply is preferred over the one asked for. signer_id stays unset when the
        // reply has none.
        entry.uid = got_uid ? *got_uid : uid;
        entry.algo = "ed25519";
        entry.sign = *got_sign;
        if (got_signer) entry.signer_id = *got_signer;
        entry.claim = claim;
        return entry;
      });
  // There are two layers of result: joined fails when the task itself failed, and the value inside
  // carries the task's own error or entry.
  auto joined = platform::block_on(std::move(task));
  if (!joined) return fail("sign join: " + joined.error().message);
  return std::move(joined).value();
}

bool CoreVerifier::verify(const ds::Bytes& uid, const ds::Hash32& hash, const ds::SignatureEntry& entry,
                          const ds::Bytes& claim, const ds::Bytes& data) const {
  auto r = ask(uid, hash, entry, claim, data);
  // A failed request and a rejected signature both become false here; the overload taking a
  // SignatureCheck keeps them apart.
  return r && r.value();
}

platform::Result<bool, std::string> CoreVerifier::ask(const ds::Bytes& /*uid*/, const ds::Hash32& hash,
                                                      const ds::SignatureEntry& entry, const ds::Bytes& claim,
                                                      const ds::Bytes& data) const {
  // The size is checked first, so memcmp does not read past a uid shorter than 32 bytes.
  bool genesis = entry.uid.size() == 32 && memcmp(entry.uid.data(), hash.data(), 32) == 0;
  // The caller is a checking task already: the request goes out from its
  // thread, not through another hand-off to the pool.
  auto joined = platform::run_here([&app = app_, genesis, &uid = entry.uid, &sign = entry.sign,
                                    &signer = entry.signer_id, &hash, &claim,
                                    &data]() -> platform::Result<ds::Value, std::string> {
    if (genesis)
      return locked_request(app, "identity.verifyGenesis",
                            ds::array_value({ds::bytes_value(data), ds::bytes_value(sign), ds::bytes_value(claim)}));
    // A missing signer is sent as null so that the claim stays the fifth item.
    return locked_request(app, "identity.verify",
                          ds::array_value({ds::bytes_value(uid), bytes_of(hash), ds::bytes_value(sign),
                                           signer ? ds::bytes_value(*signer) : ds::null_value(),
                                           ds::bytes_value(claim)}));
  });
  if (!joined) {
    fprintf(stderr, "[quor-verifier] verify join failed: %s\n", joined.error().message.c_str());
    return platform::fail(joined.error().message);
  }
  if (!joined->ok()) {
    fprintf(stderr, "[quor-verifier] verify failed: %s\n", joined->error().c_str());
    return platform::fail(joined->error());
  }
  const ds::Value& v = joined->value();
  return v.is_bool() && v.boolean;
}

std::vector<platform::Result<bool, std::string>> CoreVerifier::verify_many(
    const std::vector<ds::SignatureCheck>& checks) {
  // The false values are placeholders: a slot counts once decided is set for it, and the last loop
  // fills the others.
  std::vector<platform::Result<bool, std::string>> out(checks.size(), platform::Result<bool, std::string>(false));
  std::vector<bool> decided(checks.size(), false);
  // Holds positions in checks, so that answers find their slot in out. With a genesis check at 0
  // and checks with a signer at 1 and 2, batch is {1, 2} and reply item 0 belongs to out[1].
  std::vector<size_t> batch;
  for (size_t i = 0; i < checks.size(); i++) {
    const ds::SignatureCheck& c = checks[i];
    const bool genesis = c.entry.uid.size() == 32 && memcmp(c.entry.uid.data(), c.hash.data(), 32) == 0;
    if (!genesis && c.entry.signer_id) batch.push_back(i);
  }
  // Cuts batch into slices of at most 256: 600 entries go out as 256, 256 and 88. A break leaves
  // the answers of earlier slices in place.
  for (size_t from = 0; from < batch.size() && !many_unknown_->load(); from += kVerifyManyMax) {
    const size_t to = std::min(batch.size(), from + kVerifyManyMax);
    std::vector<ds::Value> items;
    items.reserve(to - from);
    for (size_t k = from; k < to; k++) {
      const ds::SignatureCheck& c = checks[batch[k]];
      items.push_back(ds::array_value({ds::bytes_value(c.entry.uid), bytes_of(c.hash), ds::bytes_value(c.entry.sign),
                                       ds::bytes_value(*c.entry.signer_id), ds::bytes_value(c.payload)}));
    }
    std::shared_ptr<RpcClient> rpc;
    {
      auto held = app_->lock();
      if (held && **held) rpc = (**held)->rpc();
    }
    if (!rpc) break;  // the one-at-a-time road reports it
    auto r = rpc->request("identity.verify.many", ds::array_value({ds::array_value(std::move(items))}));
    // many_unknown_ is remembered across calls, so once it is set later calls skip this loop and
    // go straight to single checks.
    if (!r) {
      // A core from before the operation; anything else is asked again
      // one at a time, which reports it.
      if (r.error().kind == RpcError::Kind::Remote && r.error().code == 8) many_unknown_->store(true);
      break;
    }
    const ds::Value& v = r.value();
    // Answers are matched by position, so a reply of any other length cannot be assigned and none
    // of it is used.
    if (!v.is_array() || v.array.size() != to - from) break;
    for (size_t k = from; k < to; k++) {
      const ds::Value& e = v.array[k - from];
      // An item that is not a boolean leaves its check undecided, and it is asked again alone
      // below.
      if (!e.is_bool()) continue;
      out[batch[k]] = e.boolean;
      decided[batch[k]] = true;
    }
  }
  // Each undecided check makes its own request, one after another. Request errors enter out here;
  // the batch loop writes nothing but booleans.
  for (size_t i = 0; i < checks.size(); i++)
    if (!decided[i]) out[i] = verify(checks[i]);
  return out;
}

}  // namespace quor
