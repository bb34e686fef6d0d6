/*
 * Signs batches of messages under two generated key pairs, spoils some of them by index, and
 * compares what quor_verify_batch writes into each job with the verdict worked out beforehand.
 * Batch owns the messages, signatures and jobs; one test varies its size on a single thread, the
 * other lets four threads submit batches at once so that they compete for the helpers.
 */
#include "quor-core/identity/verify_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quor-core/base/status.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/identity/signing.h"

namespace {

using Bytes = std::vector<uint8_t>;

quor_signer_keys keys_from(uint8_t n) {
  quor_signer_keys k{};
  uint8_t seed[32];
  memset(seed, n, sizeof seed);
  quor_ed25519_keypair(k.pubkey, k.privkey, seed);
  k.has_privkey = 1;
  return k;
}

// A batch's inputs and the verdict each job must get: every fourth signature
// has a flipped bit, every fourth carries a claim, and every fourth is a
// claim's signature checked without its claim.
struct Batch {
  std::vector<Bytes> data, sigs;
  Bytes claim = Bytes(40, 'c');
  std::vector<quor_verify_job> jobs;
  std::vector<uint8_t> want;

  // The jobs point into data, sigs, claim and the two key objects. The vectors are sized before
  // the loop so that no element moves afterwards, and a and b must outlive the batch.
  Batch(size_t n, const quor_signer_keys& a, const quor_signer_keys& b, uint8_t salt) {
    data.resize(n);
    sigs.resize(n);
    jobs.resize(n);
    want.resize(n);
    for (size_t i = 0; i < n; i++) {
      const quor_signer_keys& k = i % 2 ? a : b;
      data[i] = Bytes(20 + i % 13, static_cast<uint8_t>(i + salt));
      data[i][0] = salt;
      const bool with_claim = i % 4 == 1 || i % 4 == 2;
      sigs[i].resize(64);
      uint32_t len = 0;
      EXPECT_EQ(quor_identity_sign_hash(nullptr, &k, data[i].data(), static_cast<uint32_t>(data[i].size()),
                                        with_claim ? claim.data() : nullptr,
                                        with_claim ? static_cast<uint32_t>(claim.size()) : 0, sigs[i].data(), &len),
                QUOR_OK);
      // The flipped byte moves with the index: job 7 spoils byte 7, job 67 byte 3.
      if (i % 4 == 3) sigs[i][i % 64] ^= 0x10;
      const bool check_claim = i % 4 == 1;
      // ok starts as 0xAA, neither 0 nor 1, so a job that was skipped fails the comparison.
      jobs[i] = {k.pubkey,
                 data[i].data(),
                 static_cast<uint32_t>(data[i].size()),
                 check_claim ? claim.data() : nullptr,
                 check_claim ? static_cast<uint32_t>(claim.size()) : 0,
                 sigs[i].data(),
                 0xAA};
      want[i] = i % 4 == 0 || i % 4 == 1;
    }
  }
};

TEST(VerifyBatch, EachJobGetsItsOwnVerdictAtEverySize) {
  const quor_signer_keys a = keys_from(1), b = keys_from(2);
  // 7 and 8 lie on either side of the size from which a batch is spread over the helpers.
  for (size_t n : {0, 1, 7, 8, 9, 63, 256}) {
    SCOPED_TRACE("batch of " + std::to_string(n));
    Batch batch(n, a, b, static_cast<uint8_t>(n));
    quor_verify_batch(batch.jobs.data(), n);
    for (size_t i = 0; i < n; i++) EXPECT_EQ(batch.jobs[i].ok, batch.want[i]) << "job " << i;
  }
}

// Cores embedded in one process check on their own threads at once: each
// batch is answered whole and right whether it got the helpers or not.
TEST(VerifyBatch, BatchesFromSeveralThreadsAtOnceAreEachRight) {
  const quor_signer_keys a = keys_from(3), b = keys_from(4);
  constexpr int kThreads = 4, kRounds = 20;
  std::vector<Batch> batches;
  // Growing the vector moves batches, which keeps their heap buffers and so the jobs' pointers.
  for (int t = 0; t < kThreads * kRounds; t++) batches.emplace_back(64, a, b, static_cast<uint8_t>(t));
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; r++) {
        // Thread 2 in round 3 takes batch 43, so no two threads share one.
        Batch& batch = batches[t * kRounds + r];
        quor_verify_batch(batch.jobs.data(), batch.jobs.size());
        for (size_t i = 0; i < batch.jobs.size(); i++) wrong[t] += batch.jobs[i].ok != batch.want[i];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
