/*
 * Checks that converting a log entry to a sync record copies its hash, bytes, times and signatures
 * unchanged. A negative time must survive as it is, absent signatures must stay absent, and an
 * entry with a prev converts like a genesis.
 */
#include "document-store/persistence.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

TEST(ConvertSyncRecord, CarriesHashDataTimesAndSignaturesOnly) {
  LogEntry genesis;
  genesis.hash.fill(1);
  genesis.root.fill(1);
  genesis.doc_type = "post";
  genesis.time = -5;
  genesis.received_at = 77;
  genesis.cbor = {0xA0};
  SyncRecord r = convert_sync_record(genesis);
  EXPECT_EQ(r.hash, genesis.hash);
  EXPECT_EQ(r.data, genesis.cbor);
  EXPECT_EQ(r.time, -5);
  EXPECT_EQ(r.received_at, 77);
  EXPECT_FALSE(r.signatures);

  LogEntry signed_edit = genesis;
  signed_edit.prev = genesis.hash;
  signed_edit.signatures = std::vector<SignatureEntry>{{{1}, "ed25519", {2}, Bytes{3}, Bytes{4}}};
  EXPECT_EQ(convert_sync_record(signed_edit).signatures, signed_edit.signatures);
}

}  // namespace
}  // namespace ds
