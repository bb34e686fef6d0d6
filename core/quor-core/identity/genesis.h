// The records that found a new identity, in definite-length canonical CBOR.
#pragma once

#include <cstddef>
#include <cstdint>

// The genesis document of a new identity: a canonical CBOR map {name, time,
// _type: "identity", share: {self: true}, write: {"*": "hash", "$delete": "hash"},
// signers: [{pubkey, signerId}]}. The encoded length, or 0 when it does not fit.
size_t quor_identity_genesis_encode(uint8_t* buf, size_t cap, const uint8_t* name, size_t name_len, uint64_t time_ms,
                                    const uint8_t pubkey[32], const uint8_t signer_id[32]);
// The creation claim {time, type: "identity", intent: "create"}; length or 0.
size_t quor_identity_claim_encode(uint8_t* buf, size_t cap, uint64_t time_ms);
