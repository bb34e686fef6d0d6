// Test support: a document signer holding one identity's real Ed25519 key,
// for tests whose nodes sign their local writes without a core. Header only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "document-store/store.h"
#include "document-store/testing/received_test_fixture.h"

namespace quor::testing {

// Signs every local write with `id`'s key, whoever the caller names.
class KeySigner : public ds::DocumentSigner {
 public:
  KeySigner(std::shared_ptr<ds::testing_fixture::Ed25519Keys> keys, ds::testing_fixture::Identity id)
      : keys_(std::move(keys)), id_(std::move(id)) {}
  platform::Result<ds::SignatureEntry, std::string> sign(const ds::Bytes&, const ds::Hash32& hash,
                                                         const ds::Bytes& payload) override {
    return keys_->sign(id_, hash, payload);
  }

 private:
  std::shared_ptr<ds::testing_fixture::Ed25519Keys> keys_;
  ds::testing_fixture::Identity id_;
};

}  // namespace quor::testing
