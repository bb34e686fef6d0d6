// dht.mutable.list inside one process over a store far bigger than one reply:
// requests go through the real core-from-app server; replies are caught at
// its send function.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "quor-core/app/ops/dht_ops.h"
#include "quor-core/app/registry.h"
#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/base/status.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/dht/dht.h"
#include "quor-core/rpc/rpc.h"
#include "quor-core/state/apps_db.h"
#include "quor-core/testing/core_fixture.h"
#include "quor-core/testing/quor_test_client.h"

namespace {

using quor_test::array_of;
using quor_test::Bytes;
using quor_test::CborIn;
using quor_test::CborOut;

// Replies caught since the last call(), which empties it before each request so that its size
// tells how many answers that request got.
std::vector<Bytes> g_sent;

// Copies the bytes, because the buffer belongs to the sender and need not outlive this call.
int capture_send(quor_rpc_request*, const uint8_t* data, size_t len) {
  g_sent.emplace_back(data, data + len);
  return 0;
}

int quiet(const char*, va_list) { return 0; }

// Sets up a core with the real request server, an admin caller and a DHT, and swaps in
// capture_send once the server exists. Tests then go through the same dispatch as an application's
// request.
class DhtListOps : public quor_test::CoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_core("dht_ops_", quiet, 0x56));
    quor_dht_ops_bind(&core_);
    quor_core_app_rpc_init(&core_);
    ASSERT_NE(core_.app_rpc, nullptr);
    core_.app_rpc->send = capture_send;
    memset(&admin_, 0, sizeof admin_);
    // The same wsid goes into the caller's entry and the permission store, so both describe one
    // admin application.
    memset(admin_.wsid, 1, 32);
    admin_.admin = 1;
    quor_app_get_or_create(&core_, admin_.wsid, "admin", true);
    // Initialized is enough: dht.mutable.list does not ask for the ready state, so no bootstrap or
    // network peer is needed.
    ASSERT_EQ(quor_dht_init(&core_, 0), QUOR_OK);
  }
  void TearDown() override {
    if (core_.dht) {
      // The socket and the engine live inside the DHT struct, so they go before it is freed. The
      // pointer is cleared before close_core runs.
      close(core_.dht->socket);
      quor_dht_engine_free(&core_.dht->engine);
      quor_platform_free(core_.dht);
      core_.dht = nullptr;
    }
    close_core();
  }
  CborIn call(const char* op, const Bytes& args) {
    Bytes req = quor_test::rpc_request(op, ++next_id_, args);
    g_sent.clear();
    quor_rpc_server_receive(core_.app_rpc, nullptr, &admin_, req.data(), req.size());
    // EXPECT rather than ASSERT, as a gtest ASSERT cannot be used in a function that returns a
    // value. With no reply, an empty CborIn is returned instead of calling back() on an empty
    // vector.
    EXPECT_EQ(g_sent.size(), 1u) << op << " must answer exactly once";
    return CborIn(g_sent.empty() ? Bytes{} : g_sent.back());
  }
  // n items of the largest blob, each under a target of its own.
  void fill(int n) {
    std::vector<uint8_t> blob(QUOR_DHT_BLOB_MAX, 0x42);
    for (int i = 0; i < n; i++) {
      uint8_t target[32] = {0};
      // The index goes in high byte first: item 300 gets 1 and 44. Targets stay distinct up to
      // 65536 items.
      target[0] = static_cast<uint8_t>(i >> 8);
      target[1] = static_cast<uint8_t>(i);
      ASSERT_EQ(quor_dht_mutable_put(&core_.dht->engine.mutables, target, 7, blob.data(), blob.size(), nullptr, 0, 1), 1);
    }
  }
  quor_service_entry admin_;
  uint32_t next_id_ = 0;
};

TEST_F(DhtListOps, AFullStoreIsListedInBoundedPages) {
  fill(QUOR_DHT_MUTABLE_MAX);
  // A set, so an item listed twice does not count twice: overlapping or skipped pages leave it
  // smaller than the store.
  std::set<Bytes> seen;
  int64_t start = 0;
  int pages = 0;
  for (;;) {
    CborIn r = call("dht.mutable.list", array_of({CborOut().uint(static_cast<uint64_t>(start)).data()}));
    ASSERT_TRUE(r.has("ack")) << r.text("data.msg").value_or("");
    EXPECT_EQ(r.integer("data.count"), QUOR_DHT_MUTABLE_MAX);
    size_t n = r.count("data.items").value_or(0);
    // Also keeps the loop finite: an empty page that still had a next would leave start where it
    // was.
    ASSERT_GT(n, 0u);
    for (size_t i = 0; i < n; i++) {
      std::string at = "data.items." + std::to_string(i);
      EXPECT_EQ(r.integer(at + ".blobLen"), static_cast<int64_t>(QUOR_DHT_BLOB_MAX));
      seen.insert(r.bytes(at + ".target").value_or(Bytes{}));
    }
    pages++;
    if (!r.has("data.next")) break;
    ASSERT_EQ(r.integer("data.next"), start + static_cast<int64_t>(n));
    start += static_cast<int64_t>(n);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(QUOR_DHT_MUTABLE_MAX));
  // Proves that the store needed more than one page, without which the paging would go untested.
  EXPECT_GT(pages, 1);

  // No argument is the first page; a start past the end is an empty last page.
  CborIn first = call("dht.mutable.list", Bytes{});
  EXPECT_TRUE(first.has("data.next"));
  CborIn past = call("dht.mutable.list", array_of({CborOut().uint(QUOR_DHT_MUTABLE_MAX + 5).data()}));
  EXPECT_EQ(past.count("data.items"), 0u);
  EXPECT_FALSE(past.has("data.next"));
  // A text "0" is refused, not converted to a number.
  CborIn bad = call("dht.mutable.list", array_of({CborOut().text("0").data()}));
  EXPECT_EQ(bad.integer("data.code"), 307);
}

}  // namespace
