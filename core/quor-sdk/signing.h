// Signing and verification through the core: the backend holds no keys.
//
// CoreSigner asks the core for "identity.sign"; CoreVerifier for
// "identity.verify", or "identity.verifyGenesis" when the entry's uid is the
// hash itself (an identity's genesis document). Each operation runs its
// request as a task on the runtime's blocking pool; it holds the
// application's "app" lock only to reach the client, so requests from
// several threads are under way at once (the RpcClient matches replies by
// id).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "document-store/hash.h"
#include "document-store/store.h"
#include "document-store/value.h"
#include "platform/guarded.h"
#include "platform/result.h"
#include "quor-sdk/app_client.h"

namespace quor {

// The AppClient behind the application's lock "app"; never replaced, also
// not when the client reconnects. A poisoned lock reads "app mutex poisoned".
using SharedAppClient = std::shared_ptr<platform::Guarded<std::unique_ptr<AppClient>>>;
SharedAppClient make_shared_app_client(std::unique_ptr<AppClient> client);

class CoreSigner : public ds::DocumentSigner {
 public:
  explicit CoreSigner(SharedAppClient app) : app_(std::move(app)) {}

  // The signature entry {uid, algo "ed25519", sign, signerId?, claim} of the
  // reply, or "sign join: {}", "app mutex poisoned", "identity.sign: {}",
  // "identity.sign returned non-map: {}", "identity.sign: missing `sign`".
  platform::Result<ds::SignatureEntry, std::string> sign(const ds::Bytes& uid, const ds::Hash32& hash,
                                                         const ds::Bytes& claim) const;
  platform::Result<ds::SignatureEntry, std::string> sign(const ds::Bytes& uid, const ds::Hash32& hash,
                                                         const ds::Bytes& claim) override {
    return std::as_const(*this).sign(uid, hash, claim);
  }

 private:
  SharedAppClient app_;
};

class CoreVerifier : public ds::DocumentVerifier {
 public:
  explicit CoreVerifier(SharedAppClient app) : app_(std::move(app)) {}

  // True when the core confirms the signature. Failures are written to
  // stderr ("[quor-verifier] verify failed: {}") and answer false; a reply
  // that is not a boolean answers false. `uid` is not used: the identity is
  // the entry's own uid.
  bool verify(const ds::Bytes& uid, const ds::Hash32& hash, const ds::SignatureEntry& entry,
              const ds::Bytes& claim, const ds::Bytes& data) const;
  // The store's form. It carries no received bytes, so a genesis check
  // (entry uid == hash) goes out with empty data, which the core refuses.
  // A request that got no answer is an error here, so that sync can tell a
  // core that is away from a signature that is bad.
  platform::Result<bool, std::string> verify(const ds::SignatureCheck& check) override {
    return ask(check.uid, check.hash, check.entry, check.payload, ds::Bytes{});
  }
  // Up to QUOR_VERIFY_MANY_MAX checks a request ("identity.verify.many");
  // what that core does not decide (null), a genesis check, and everything
  // on a core that does not know the operation go one at a time.
  std::vector<platform::Result<bool, std::string>> verify_many(const std::vector<ds::SignatureCheck>& checks) override;
  // The core checks on one thread: a second request keeps it busy while
  // the first reply travels, more only wake threads.
  size_t side_by_side() const override { return 2; }

 private:
  platform::Result<bool, std::string> ask(const ds::Bytes& uid, const ds::Hash32& hash, const ds::SignatureEntry& entry,
                                          const ds::Bytes& claim, const ds::Bytes& data) const;
  SharedAppClient app_;
  std::shared_ptr<std::atomic<bool>> many_unknown_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quor
