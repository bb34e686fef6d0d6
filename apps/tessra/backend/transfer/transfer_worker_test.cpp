/*
 * Drives the transfer worker against serving peers whose "document.file" stream is scripted, and
 * checks what is left on disk, in the queue's status and on the bus. The tests build up in layers:
 * one attempt with one peer, one pass of the loop, the thread with its end, the partial file
 * alone, and last a backend reached through its RPC methods. A script runs on its own thread
 * behind a fake link, so tests poll with wait_for until it has returned; that return shows that
 * the fetcher closed its request. A fetcher gets its own temporary store, and links are closed
 * before the script threads are joined.
 */
#include "tessra/backend/transfer/transfer_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "document-store/hash.h"
#include "tessra/backend/transfer/partial_file.h"
#include "tessra/backend/transfer/test_support.h"
#include "tessra/backend/transfer/transfer_methods.h"
#include "tessra/backend/transfer/transfer_start.h"

namespace tessra::transfer {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Builds a chunk item: four bytes of index, highest byte first, then the payload. Index 258 gives
// 0, 0, 1, 2. An empty payload is still a valid item of exactly four bytes.
ds::Value chunk(uint32_t index, const std::string& bytes) {
  ds::Bytes b{uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index)};
  b.insert(b.end(), bytes.begin(), bytes.end());
  return ds::bytes_value(std::move(b));
}

// Builds the metadata item that opens a stream. The size is whatever the caller announces, so a
// script can promise more or less than it sends; the name is fixed, and the file type test finds
// it again in the stored record.
ds::Value meta_item(const std::string& hash, const std::string& type, size_t size) {
  return ds::map_value({{text("hash"), text(hash)},
                        {text("name"), text("n.bin")},
                        {text("type"), text(type)},
                        {text("size"), ds::int_value(ds::Int(size))}});
}

// A serving node whose "document.file" follows a script on a thread of its
// own. Scripts that never end by themselves run until the request is closed.
struct ScriptedPeer {
  using Script = std::function<void(const quor::RpcResponder&, const std::function<bool()>& open)>;
  std::shared_ptr<quor::RpcServer> server = std::make_shared<quor::RpcServer>();
  // Filled by the request handler, one thread for each request, and joined in the destructor. A
  // peer that is asked twice therefore keeps both threads until its end.
  std::vector<std::thread> threads;
  // Counts the requests whose script has not returned. Scripts that loop on open() return only
  // once their request is closed, so a count of zero tells a test that the fetcher has let go of
  // the stream.
  std::atomic<int> running{0};
  std::unique_ptr<FakeLink> link;

  explicit ScriptedPeer(Script script) {
    // The server owns the handler, so a shared pointer captured in it would make a cycle and
    // neither would ever be freed.
    std::weak_ptr<quor::RpcServer> weak = server;
    server->register_method("document.file", [this, script, weak](quor::RpcRequest req, quor::RpcResponder r) {
      // Counted before the thread exists. Counted inside the thread, a request just dispatched
      // could still read as zero and a wait for zero would pass too early.
      running++;
      threads.emplace_back([this, script, weak, req, r] {
        // Tells whether the fetcher still wants the stream. It is false as well once the server
        // itself is gone, so a looping script ends in either case.
        auto open = [&] {
          auto s = weak.lock();
          return s && s->is_open(req.session, req.id);
        };
        script(r, open);
        running--;
      });
    });
    // The link comes last, so that the first request through it finds the method registered.
    link = std::make_unique<FakeLink>(server);
  }
  ~ScriptedPeer() {
    // Closing has to come before the joins: it ends the session, which turns open() false for
    // scripts that loop on it. Joined first, such a script would hold the destructor for ever.
    link->close();
    for (auto& t : threads) t.join();
  }
  // Pairs the link's client with the record for tag. A test that registers the peer and also asks
  // it directly has to use the same tag in both places, or the online table knows a different peer
  // from the one that is asked.
  OnlinePeer online(uint8_t tag = 1) const { return OnlinePeer{peer_record(tag), link->client}; }
};

// Limits small enough for a test to reach. Expected messages are built on them: 2000 ms for one
// item, 8 chunks in a row, and 3 * 524288 = 1572864 held bytes. The least rate keeps its default
// grace of 60 seconds, so an attempt meant to end by another limit is not ended as slow first.
WorkerOptions quick() {
  WorkerOptions o;
  o.item_timeout = std::chrono::milliseconds(2000);
  o.max_held_chunks = 8;
  o.max_held_bytes = 3 * kChunkSize;
  o.cancel_poll = std::chrono::milliseconds(20);
  o.link_settle = std::chrono::milliseconds(100);
  return o;
}

// Names of the partial downloads left in a store directory.
std::vector<std::string> partial_files(const fs::path& files_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With an error code passed in, a directory that does not exist gives an empty range instead of
  // an exception, so a fetcher that never made its files directory counts as having no partial
  // files.
  for (const auto& e : fs::directory_iterator(files_dir, ec))
    if (e.path().filename().string().rfind(".dl.", 0) == 0) out.push_back(e.path().filename());
  return out;
}

// Each script breaks the stream in one way, and the attempt has to name exactly that way. The kind
// matters as much as the message, because it decides whether the worker waits for this peer again.
// Whatever the cause, the same clean-up is expected: the request closed, no stored file, no record
// and no partial file.
TEST(DownloadFromPeer, MisbehavingPeerIsAFailedAttemptAndItsRequestIsCancelled) {
  std::string content = "the real content";
  std::string hash = sha256_hex(content);
  std::string big(kChunkSize, 'z');
  using Open = std::function<bool()>;
  struct Case {
    const char* what;
    ScriptedPeer::Script script;
    std::string error;
    // A case that leaves the kind out expects Peer, a failure that is not retried. The cases of
    // silence and of an early end name Link themselves.
    FailureKind kind = FailureKind::Peer;
  };
  auto until_closed = [](const Open& open) {
    while (open()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  std::vector<Case> cases = {
      {"silent from the start", [&](const quor::RpcResponder&, const Open& open) { until_closed(open); },
       "no item for 2000 ms", FailureKind::Link},
      {"silent after its metadata",
       [&](const quor::RpcResponder& r, const Open& open) {
         // The metadata arrives in time, so this case shows that the time-out starts anew for each
         // item and does not cover only the first one.
         r.reply_sig(meta_item(hash, "x/y", content.size()));
         until_closed(open);
       },
       "no item for 2000 ms", FailureKind::Link},
      {"the end before the announced size",
       [&](const quor::RpcResponder& r, const Open&) {
         r.reply_sig(meta_item(hash, "x/y", content.size()));
         // Five of the 16 bytes arrive in order and the stream then ends properly. A clean end
         // before the announced size is still taken as a broken link, hence Link and not Peer.
         r.reply_sig(chunk(0, content.substr(0, 5)));
         r.reply_fin();
       },
       "stream ended after 5 of 16 bytes", FailureKind::Link},
      {"chunks ahead of their turn without end",
       [&](const quor::RpcResponder& r, const Open& open) {
         r.reply_sig(meta_item(hash, "x/y", content.size()));
         // Index 0 never comes, so nothing can be written and each item is only held. The ninth in
         // a row passes the limit of 8; at two bytes each, the byte limit stays far away.
         for (uint32_t i = 1; open(); i++) r.reply_sig(chunk(i, "ab"));
       },
       "more than 8 chunks in a row out of order"},
      {"the written chunk again and again",
       [&](const quor::RpcResponder& r, const Open& open) {
         // Only the first copy advances the file. The repeats hold nothing new, yet they count
         // towards the same limit, or a peer could keep the worker busy for ever with a chunk it
         // already has.
         r.reply_sig(meta_item(hash, "x/y", content.size()));
         while (open()) r.reply_sig(chunk(0, "ab"));
       },
       "more than 8 chunks in a row out of order"},
      {"large chunks held out of order",
       [&](const quor::RpcResponder& r, const Open& open) {
         r.reply_sig(meta_item(hash, "x/y", content.size()));
         // Three of these payloads make exactly 1572864 bytes, so the fourth chunk passes the byte
         // limit at the latest, well before nine in a row. They also exceed the announced 16
         // bytes, but that size is compared when a chunk's turn to be written comes, not while it
         // is held.
         for (uint32_t i = 1; open(); i++) r.reply_sig(chunk(i, big));
       },
       "chunks held out of order exceed 1572864 bytes"},
      {"error reply", [&](const quor::RpcResponder& r, const Open&) { r.reply_error(404, "file not found"); },
       "no meta frame"},
      {"metadata not a map", [&](const quor::RpcResponder& r, const Open&) { r.reply_sig(text("meta")); },
       "invalid meta"},
      {"chunk not bytes",
       [&](const quor::RpcResponder& r, const Open&) {
         r.reply_sig(meta_item(hash, "x/y", 1));
         r.reply_sig(ds::int_value(0));
       },
       "chunk frame was not bytes"},
      {"chunk too short",
       [&](const quor::RpcResponder& r, const Open&) {
         r.reply_sig(meta_item(hash, "x/y", 1));
         // One byte short of the four that hold the index, so not even the chunk's place in the
         // file can be read.
         r.reply_sig(ds::bytes_value(ds::Bytes{0, 0, 0}));
       },
       "chunk frame too short"},
      {"a written chunk repeated, then the end",
       [&](const quor::RpcResponder& r, const Open&) {
         r.reply_sig(meta_item(hash, "x/y", content.size()));
         r.reply_sig(chunk(0, content));
         // The first copy already completed all 16 bytes, and its hash would match. The leftover
         // copy at the end still fails the attempt: a stream has to end with nothing outstanding.
         r.reply_sig(chunk(0, content));
         r.reply_fin();
       },
       "stream ended with 1 chunks out of order"},
      {"more than announced, without end",
       [&](const quor::RpcResponder& r, const Open& open) {
         r.reply_sig(meta_item(hash, "x/y", content.size()));
         r.reply_sig(chunk(0, content));
         // Chunk 0 fills the announced 16 bytes, and chunk 1 is next in order, so it is refused as
         // excess at once. The script never ends the stream, which shows that the fetcher does not
         // wait for the end to notice.
         for (uint32_t i = 1; open(); i++) r.reply_sig(chunk(i, big));
       },
       "more bytes than the announced 16"},
      {"a first chunk larger than announced",
       [&](const quor::RpcResponder& r, const Open& open) {
         r.reply_sig(meta_item(hash, "x/y", 4));
         r.reply_sig(chunk(0, content));
         until_closed(open);
       },
       "more bytes than the announced 4"},
      {"wrong bytes",
       [&](const quor::RpcResponder& r, const Open&) {
         // The announced size is the true length of "not it", so the count of bytes agrees and
         // only the digest can reveal the wrong content.
         r.reply_sig(meta_item(hash, "x/y", 6));
         r.reply_sig(chunk(0, "not it"));
         r.reply_fin();
       },
       "hash mismatch: got " + sha256_hex("not it")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Node fetcher;
    ScriptedPeer peer(c.script);
    // The peer is put in the online table and stays there. The error reply case depends on it: a
    // stream that ends before its first item counts as a refusal only if no offline notice follows
    // within link_settle, here 100 ms.
    fetcher.queue->peer_online(peer.online().record, peer.link->client);
    auto r = download_from_peer(*fetcher.queue, hash, peer.online(), quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().kind, c.kind);
    // The script notices the closed request on its own thread, up to one sleep later than the
    // fetcher returns, so this has to be waited for.
    EXPECT_TRUE(wait_for([&] { return peer.running.load() == 0; })) << "the peer's request stayed open";
    EXPECT_FALSE(fs::exists(fetcher.content(hash)));
    EXPECT_FALSE(fs::exists(fetcher.dir.path() / "files" / ".meta" / (hash + ".json")));
    EXPECT_EQ(partial_files(fetcher.dir.path() / "files"), std::vector<std::string>{}) << "a partial file was left";
  }
}

// Chunks may arrive in any order, but the hash has to run over the file in index order. A wrong
// order, a lost chunk or a stale copy would change the digest and fail the attempt.
TEST(DownloadFromPeer, ChunksAreWrittenInIndexOrderWhateverOrderTheyCome) {
  std::string content = files::test::pattern_bytes(2 * kChunkSize + 1);
  std::string hash = sha256_hex(content);
  // substr stops at the end of the content, so of the 1048577 bytes parts 0 and 1 hold 524288 each
  // and part 2 holds the single byte left.
  auto part = [&](size_t i) { return content.substr(i * kChunkSize, kChunkSize); };
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, std::string>> chunks;
  };
  // In the case with an empty chunk, index 1 adds no bytes but still uses up its turn, which is
  // why the second and third parts travel as 2 and 3. In the last case chunk 0 is written at once,
  // 2 is held, and the arrival of 1 releases it.
  std::vector<Case> cases = {
      {"last first", {{2, part(2)}, {0, part(0)}, {1, part(1)}}},
      {"reversed", {{2, part(2)}, {1, part(1)}, {0, part(0)}}},
      {"an empty chunk in between", {{0, part(0)}, {1, ""}, {2, part(1)}, {3, part(2)}}},
      // A chunk held ahead of its turn is replaced by a later copy.
      {"an early chunk sent again", {{1, "stale"}, {2, part(2)}, {1, part(1)}, {0, part(0)}}},
      {"in order around one held", {{0, part(0)}, {2, part(2)}, {1, part(1)}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Node fetcher;
    ScriptedPeer peer([&](const quor::RpcResponder& r, const std::function<bool()>&) {
      r.reply_sig(meta_item(hash, "video/mp4", content.size()));
      for (auto& [i, bytes] : c.chunks) r.reply_sig(chunk(i, bytes));
      r.reply_fin();
    });
    auto r = download_from_peer(*fetcher.queue, hash, peer.online(), quick());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(files::test::read_file(fetcher.content(hash)), content);
    // Counts bytes written and not bytes received: the replaced "stale" copy adds nothing to it.
    EXPECT_EQ(fetcher.queue->transfer_snapshot()[hash].bytes_transferred, int64_t(content.size()));
  }
}

// A file type that fails the test is replaced by application/octet-stream, and the download itself
// goes on. The refused samples are an empty string, a line break, bytes above 127 and a zero byte.
// The last one is built with an explicit length, since a plain literal would end at its zero byte.
TEST(DownloadFromPeer, PeerFileTypeIsStoredOnlyWhenPrintableAscii) {
  std::string content = "typed";
  std::string hash = sha256_hex(content);
  struct Case {
    std::string sent;
    std::string stored;
  };
  for (const Case& c : std::vector<Case>{{"image/png", "image/png"},
                                         {"", "application/octet-stream"},
                                         {"text/html\r\nSet-Cookie: a=b", "application/octet-stream"},
                                         {"image/p\xc3\xa9g", "application/octet-stream"},
                                         {std::string("a\0b", 3), "application/octet-stream"}}) {
    SCOPED_TRACE(c.sent);
    Node fetcher;
    ScriptedPeer peer([&](const quor::RpcResponder& r, const std::function<bool()>&) {
      r.reply_sig(meta_item(hash, c.sent, content.size()));
      r.reply_sig(chunk(0, content));
      r.reply_fin();
    });
    ASSERT_TRUE(download_from_peer(*fetcher.queue, hash, peer.online(), quick()));
    auto record = files::read_file_meta(fetcher.dir.path(), hash);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type, c.stored);
    EXPECT_EQ(record->name, "n.bin");
  }
}

// Three chunks of 100 bytes are sent against different announced sizes. With 200 announced, the
// signals read 0.5 and 1.0 and the third chunk then fails the attempt, so a progress of 1.0 does
// not yet mean that the file is complete; only "download.complete" does. With 0 announced, the
// first chunk is already too much and no progress is signalled.
TEST(DownloadFromPeer, ProgressReportsTheShareOfTheAnnouncedSize) {
  std::string content(300, 'p');
  std::string hash = sha256_hex(content);
  struct Case {
    size_t announced;
    std::vector<double> progress;  // of each progress signal
    std::string error;             // empty: completes
  };
  // Fewer bytes than announced is a short stream; more is refused at the
  // chunk that passes the announced size, before it is written.
  for (const Case& c : std::vector<Case>{{300, {1.0 / 3, 2.0 / 3, 1.0}, ""},
                                         {0, {}, "more bytes than the announced 0"},
                                         {200, {0.5, 1.0}, "more bytes than the announced 200"},
                                         {600, {1.0 / 6, 1.0 / 3, 0.5}, "stream ended after 300 of 600 bytes"}}) {
    SCOPED_TRACE(c.announced);
    Node fetcher;
    ScriptedPeer peer([&](const quor::RpcResponder& r, const std::function<bool()>&) {
      r.reply_sig(meta_item(hash, "x/y", c.announced));
      for (uint32_t i = 0; i < 3; i++) r.reply_sig(chunk(i, content.substr(i * 100, 100)));
      r.reply_fin();
    });
    WorkerOptions options = quick();
    options.progress_interval = std::chrono::milliseconds(0);  // a signal after every chunk
    auto r = download_from_peer(*fetcher.queue, hash, peer.online(), options);
    const bool completes = c.error.empty();
    EXPECT_EQ(r.ok(), completes);
    auto signals = fetcher.signals.of("download.progress");
    ASSERT_EQ(signals.size(), c.progress.size());
    for (size_t i = 0; i < signals.size(); i++) {
      EXPECT_DOUBLE_EQ(ds::map_get(signals[i].data.map, "progress")->number, c.progress[i]);
      // The byte count is the plain sum written so far, 100, 200 and 300, whatever size was
      // announced.
      EXPECT_EQ(*ds::map_get(signals[i].data.map, "bytesTransferred"), ds::int_value(ds::Int(100 * (i + 1))));
    }
    auto done = fetcher.signals.of("download.complete");
    if (!completes) {
      EXPECT_TRUE(done.empty());
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_FALSE(fs::exists(fetcher.content(hash)));
      EXPECT_EQ(partial_files(fetcher.dir.path() / "files"), std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(*ds::map_get(done[0].data.map, "progress"), ds::float_value(1.0));
    EXPECT_EQ(*ds::map_get(done[0].data.map, "size"), ds::int_value(ds::Int(c.announced)));
  }
}

TEST(TransferStep, UpperCaseHashNeverCompletes) {
  Node a, b;
  auto meta = a.store("case matters");
  std::string upper = meta.hash;
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // The serving side answers by the lower-case name, as a case-folding store might.
  ScriptedPeer peer([&](const quor::RpcResponder& r, const std::function<bool()>&) {
    // 12 is the true length of the text, so the size gives no ground for a refusal. The name that
    // was asked for still differs from the digest in the case of its letters, and the comparison
    // does not fold case.
    r.reply_sig(meta_item(upper, "x/y", 12));
    r.reply_sig(chunk(0, "case matters"));
    r.reply_fin();
  });
  b.queue->peer_online(peer_record(3), peer.link->client);
  b.queue->enqueue_transfer(upper, 0);
  EXPECT_EQ(transfer_step(*b.queue, quick()), WorkerStep::Done);
  EXPECT_EQ(b.queue->transfer_snapshot()[upper].state, TransferState::Failed);
  EXPECT_FALSE(fs::exists(b.content(upper)));
  EXPECT_FALSE(fs::exists(b.content(meta.hash)));
}

TEST(TransferStep, WithoutPeersTheHashGoesBackAndANoticeSaysSo) {
  Node fetcher;
  std::string a(64, 'a'), b(64, 'b');
  fetcher.queue->enqueue_transfer(a, 0);
  fetcher.queue->enqueue_transfer(b, 0);
  EXPECT_EQ(transfer_step(*fetcher.queue, quick()), WorkerStep::NoPeer);
  // The pass took a from the front and put it back at the end, so b is next. A hash without peers
  // thus cannot block those behind it.
  EXPECT_EQ(fetcher.queue->queued(), (std::vector<std::string>{b, a}));
  EXPECT_EQ(fetcher.queue->transfer_snapshot()[a].state, TransferState::NoPeer);
  auto notices = fetcher.signals.of("download.nopeer");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].data, ds::map_value({{text("hash"), text(a)}, {text("status"), text("queued")}}));
  // Both hashes are still queued. They are taken out by hand so that the next pass meets an empty
  // queue and reports Idle instead of NoPeer.
  fetcher.queue->pop_front();
  fetcher.queue->pop_front();
  EXPECT_EQ(transfer_step(*fetcher.queue, quick()), WorkerStep::Idle);
}

// The worker ends once its queue's owner lets the queue go, and so never makes
// the files directory again after the owner removed it.
TEST(TransferWorker, EndsOnceTheQueueIsLetGoAndLeavesTheRemovedDirectoryAlone) {
  auto fetcher = std::make_unique<Node>();
  // Copied now, because the node and its queue are gone by the time the path is checked.
  const fs::path dir = fetcher->queue->files_dir();
  fetcher->queue->enqueue_transfer(std::string(64, 'a'), 0);  // no peer: it keeps coming back
  WorkerOptions options = quick();
  options.nopeer_pause = std::chrono::milliseconds(1);
  // The pointer is made weak here and not left to convert later. Given a shared pointer, the
  // thread would keep its own copy for as long as the function runs, the queue would never be let
  // go, and the join below would not return.
  std::thread worker(transfer_worker, std::weak_ptr<TransferQueue>(fetcher->queue), options);
  fetcher.reset();
  worker.join();  // returns only because the queue is gone
  EXPECT_FALSE(fs::exists(dir));
}

// The worker's end, as its backend ends, stops the attempt under way and waits for it:
// the peer's metadata, arriving after the owner removed the files directory, makes
// nothing there again.
TEST(TransferWorker, EndStopsTheRunningAttemptBeforeTheOwnerRemovesTheDirectory) {
  // The order is forced by the two flags. The script reports that it was asked and then holds its
  // metadata back; the worker is ended and the directory removed in that gap; only then is the
  // metadata sent. If the attempt were still running, it would make the directory again for its
  // partial file.
  Node fetcher;
  const fs::path dir = fetcher.queue->files_dir();
  const std::string hash(64, 'b');
  std::atomic<bool> asked{false}, answer{false};
  ScriptedPeer peer([&](const quor::RpcResponder& r, const std::function<bool()>& open) {
    asked = true;
    while (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r.reply_sig(meta_item(hash, "x/y", 10));
    while (open()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  fetcher.queue->peer_online(peer_record(2), peer.link->client);
  fetcher.queue->enqueue_transfer(hash, 0);
  WorkerOptions options = quick();
  options.item_timeout = std::chrono::milliseconds(600000);  // only the end stops this attempt
  auto worker = spawn_transfer_worker(fetcher.queue, options);
  ASSERT_TRUE(worker) << worker.error();
  ASSERT_TRUE(wait_for([&] { return asked.load(); }));
  worker.value().reset();  // returns once the thread has
  // The node still holds the queue, so the worker did not end because its queue was let go: the
  // destructor closed it.
  EXPECT_TRUE(fetcher.queue->closed());
  std::error_code ec;
  fs::remove_all(dir, ec);
  answer = true;
  // Waiting here also makes sure that the late metadata has been sent before the directory is
  // looked for.
  EXPECT_TRUE(wait_for([&] { return peer.running.load() == 0; })) << "the peer's request stayed open";
  EXPECT_FALSE(fs::exists(dir));
}

TEST(TransferStep, HashThatIsNotHexFailsWithoutARequest) {
  Node fetcher;
  std::atomic<int> asked{0};
  ScriptedPeer peer([&](const quor::RpcResponder& r, const std::function<bool()>&) {
    asked++;
    r.reply_error(404, "file not found");
  });
  fetcher.queue->peer_online(peer_record(2), peer.link->client);
  fetcher.queue->enqueue_transfer("not-hex", 0);
  EXPECT_EQ(transfer_step(*fetcher.queue, quick()), WorkerStep::Done);
  // The peer is online and would answer, so a count of zero shows that the hash is refused before
  // a peer is asked.
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(fetcher.queue->transfer_snapshot()["not-hex"].state, TransferState::Failed);
}

// A peer whose link drops after the first `sent` bytes of `content`, every
// time it is asked.
struct DroppingPeer {
  std::unique_ptr<ScriptedPeer> peer;
  // The script keeps this and reads peer when it runs, which is after the constructor has set it.
  // An object of this type must therefore stay where it was built.
  DroppingPeer(const std::string& content, size_t sent) {
    std::string hash = sha256_hex(content);
    peer = std::make_unique<ScriptedPeer>([this, hash, content, sent](const quor::RpcResponder& r,
                                                                      const std::function<bool()>&) {
      r.reply_sig(meta_item(hash, "x/y", content.size()));
      r.reply_sig(chunk(0, content.substr(0, sent)));
      // No end item is sent; the stream breaks with the session. The peer's destructor closes the
      // same link again later, so close has to accept a second call.
      peer->link->close();  // the session ends and the fetcher's stream with it
    });
  }
};

// Serves `content` whole.
ScriptedPeer::Script serving(const std::string& content) {
  // The content is captured by value, so the script can outlive the argument. It goes out as a
  // single chunk, whatever its length.
  return [content](const quor::RpcResponder& r, const std::function<bool()>&) {
    r.reply_sig(meta_item(sha256_hex(content), "x/y", content.size()));
    r.reply_sig(chunk(0, content));
    r.reply_fin();
  };
}

TEST(DownloadFromPeer, LinkThatDropsMidStreamIsAShortStreamAndLeavesNothing) {
  Node fetcher;
  const std::string content = files::test::pattern_bytes(3000);
  DroppingPeer dropping(content, 1000);
  auto r = download_from_peer(*fetcher.queue, sha256_hex(content), dropping.peer->online(), quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stream ended after 1000 of 3000 bytes");
  EXPECT_EQ(r.error().kind, FailureKind::Link);
  EXPECT_EQ(partial_files(fetcher.dir.path() / "files"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fetcher.content(sha256_hex(content))));
}

// Both runs end with the same message, since no item arrived in either. What differs is the
// offline notice: with it the failure is a dropped link and worth a retry, without it the peer has
// refused.
TEST(DownloadFromPeer, StreamThatEndsBeforeItsMetadataIsALinkDropOnlyWhenThePeerWentOffline) {
  const std::string hash = sha256_hex("x");
  for (bool goes_offline : {false, true}) {
    SCOPED_TRACE(goes_offline);
    Node fetcher;
    // Lets the script reach its own peer. It is set before the download starts, and the script
    // runs only on a request.
    ScriptedPeer* self = nullptr;
    ScriptedPeer peer([&](const quor::RpcResponder& r, const std::function<bool()>&) {
      if (!goes_offline) return r.reply_error(404, "file not found");
      self->link->close();
      // The notice follows the closed link, so the attempt may see its stream end first.
      // link_settle is the time it then allows for this notice.
      fetcher.queue->peer_offline(self->online().record);
    });
    self = &peer;
    fetcher.queue->peer_online(peer.online().record, peer.link->client);
    auto r = download_from_peer(*fetcher.queue, hash, peer.online(), quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no meta frame");
    EXPECT_EQ(r.error().kind, goes_offline ? FailureKind::Link : FailureKind::Peer);
  }
}

TEST(TransferStep, EveryLinkDroppedWaitsForThePeerAndCompletesOnceItIsBack) {
  Node fetcher;
  TransferQueue& q = *fetcher.queue;
  const std::string content = files::test::pattern_bytes(3000);
  const std::string hash = sha256_hex(content);
  WorkerOptions options = quick();
  options.first_retry_pause = std::chrono::milliseconds(30);
  {
    DroppingPeer dropping(content, 1000);
    q.peer_online(peer_record(4), dropping.peer->link->client);
    q.enqueue_transfer(hash, 0);
    EXPECT_EQ(transfer_step(q, options), WorkerStep::Done);
    // The notice comes only after the pass is over. It is not needed to classify this failure: the
    // metadata had arrived, and a stream that breaks off after it is a link failure by itself.
    q.peer_offline(peer_record(4));  // the core's notice of the dropped link
  }
  // Waiting, and saying why.
  TransferStatus st = q.transfer_snapshot()[hash];
  EXPECT_EQ(st.state, TransferState::NoPeer);
  EXPECT_EQ(st.error_cause, "stream ended after 1000 of 3000 bytes; retrying once a peer is online");
  // Counts retries that were started, not attempts that failed. It becomes 1 below, when the hash
  // is queued again.
  EXPECT_EQ(st.retry_count, 0u);
  // The hash waits outside the queue, so the worker does not take it up again in the meantime.
  EXPECT_TRUE(q.queued().empty());
  EXPECT_TRUE(fetcher.signals.of("download.failed").empty());
  EXPECT_EQ(partial_files(fetcher.dir.path() / "files"), std::vector<std::string>{});

  // The pause passes with nobody online: nothing happens.
  std::this_thread::sleep_for(options.first_retry_pause * 2);
  // Twice the pause has passed, so the time is up, but a retry also needs one of the peers that
  // failed to be online.
  EXPECT_EQ(requeue_due_retries(q), 0u);
  EXPECT_TRUE(q.retry_wait(hash));

  // Another peer is no peer of this transfer; the same peer back online is.
  ScriptedPeer other(serving(content)), back(serving(content));
  q.peer_online(peer_record(8), other.link->client);
  EXPECT_EQ(requeue_due_retries(q), 0u);
  q.peer_offline(peer_record(8));
  q.peer_online(peer_record(4), back.link->client);
  // The link and its client are new. The peer is recognised by its record, which is the same as
  // the one that dropped.
  EXPECT_EQ(requeue_due_retries(q), 1u);
  EXPECT_EQ(q.queued(), std::vector<std::string>{hash});
  EXPECT_EQ(q.transfer_snapshot()[hash].retry_count, 1u);
  EXPECT_EQ(transfer_step(q, options), WorkerStep::Done);
  st = q.transfer_snapshot()[hash];
  EXPECT_EQ(st.state, TransferState::Completed);
  EXPECT_FALSE(st.error_cause);
  EXPECT_EQ(files::test::read_file(fetcher.content(hash)), content);
}

// With two retries allowed, the loop makes three attempts, with pauses of 40 ms after the first
// and 80 ms after the second. The third failure is final: there is no wait left to read, so the
// loop stops there.
TEST(TransferStep, RetriesAfterDroppedLinksAreBoundedWithAGrowingPause) {
  Node fetcher;
  TransferQueue& q = *fetcher.queue;
  const std::string content = files::test::pattern_bytes(500);
  const std::string hash = sha256_hex(content);
  WorkerOptions options = quick();
  options.first_retry_pause = std::chrono::milliseconds(40);
  options.max_link_retries = 2;
  q.enqueue_transfer(hash, 0);
  for (uint32_t attempt = 0; attempt <= options.max_link_retries; attempt++) {
    SCOPED_TRACE(attempt);
    // A fresh link each time; the peer stays online, so each retry comes
    // once its pause is over.
    DroppingPeer again(content, 100);
    // The earlier link was closed by its own script, so the same record has to come online with
    // the new client for the retry to reach a peer.
    q.peer_online(peer_record(4), again.peer->link->client);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(transfer_step(q, options), WorkerStep::Done);
    auto after = std::chrono::steady_clock::now();
    if (attempt == options.max_link_retries) break;
    auto wait = q.retry_wait(hash);
    ASSERT_TRUE(wait);
    const auto pause = options.first_retry_pause * (1 << attempt);
    // The pause starts at some moment between before and after. Measured from after it can be at
    // most the pause, and measured from before at least the pause, so both bounds hold however
    // long the pass took.
    EXPECT_LE(wait->not_before - after, pause);
    EXPECT_GE(wait->not_before - before, pause);
    ASSERT_TRUE(wait_for([&] { return requeue_due_retries(q) == 1; }));
  }
  TransferStatus st = q.transfer_snapshot()[hash];
  EXPECT_EQ(st.state, TransferState::Failed);
  EXPECT_EQ(st.retry_count, 2u);
  EXPECT_EQ(st.error_cause, "all peers failed after 2 retries: stream ended after 100 of 500 bytes");
  EXPECT_FALSE(q.retry_wait(hash));
  auto failed = fetcher.signals.of("download.failed");
  // Three attempts failed but one signal was sent: a failure that leads to a retry is not
  // announced as failed.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*ds::map_get(failed[0].data.map, "retryCount"), ds::int_value(2));
}

// A retry is made only if every peer failed through its link. Here one peer delivered wrong bytes,
// so the transfer fails at once, and its cause is the plain text without a count of retries. This
// holds in whichever order the two are asked.
TEST(TransferStep, OnePeerThatRefusesMakesTheTransferFailWithoutRetry) {
  Node fetcher;
  TransferQueue& q = *fetcher.queue;
  const std::string content = files::test::pattern_bytes(500);
  const std::string hash = sha256_hex(content);
  DroppingPeer dropping(content, 100);
  ScriptedPeer wrong([&](const quor::RpcResponder& r, const std::function<bool()>&) {
    r.reply_sig(meta_item(hash, "x/y", 5));
    r.reply_sig(chunk(0, "wrong"));
    r.reply_fin();
  });
  q.peer_online(peer_record(4), dropping.peer->link->client);
  q.peer_online(peer_record(6), wrong.link->client);
  q.enqueue_transfer(hash, 0);
  EXPECT_EQ(transfer_step(q, quick()), WorkerStep::Done);
  EXPECT_EQ(q.transfer_snapshot()[hash].state, TransferState::Failed);
  EXPECT_EQ(q.transfer_snapshot()[hash].error_cause, "all peers failed");
  EXPECT_FALSE(q.retry_wait(hash));
}

// A peer that sends the file a byte at a time, each well inside the item
// time-out, falls behind the least rate: it fails as slow (however long the
// file), is not waited for again, and the next holder serves the file.
TEST(TransferStep, PeerThatDripsAFileFailsAsSlowAndTheNextHolderServesIt) {
  Node fetcher;
  TransferQueue& q = *fetcher.queue;
  const std::string content = files::test::pattern_bytes(64 * 1024);
  const std::string hash = sha256_hex(content);
  std::atomic<bool> dripped{false};
  ScriptedPeer drip([&](const quor::RpcResponder& r, const std::function<bool()>& open) {
    dripped = true;
    r.reply_sig(meta_item(hash, "x/y", content.size()));
    // One byte every 5 ms is at most 200 bytes a second, so the 65536 bytes would take more than
    // five minutes. The rate below asks for 65536 bytes a second after 300 ms: at 400 ms that is
    // about 6550 bytes, against some 80 received.
    for (uint32_t i = 0; open() && i < content.size(); i++) {
      r.reply_sig(chunk(i, content.substr(i, 1)));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ScriptedPeer holder(serving(content));
  WorkerOptions options = quick();
  options.item_timeout = std::chrono::milliseconds(600000);  // only the least rate can end the drip
  options.min_rate = 64 * 1024;
  options.rate_grace = std::chrono::milliseconds(300);

  // A node of its own for the attempt with the drip alone, so that q starts the second half with
  // no trace of this hash.
  Node alone_fetcher;
  auto alone = download_from_peer(*alone_fetcher.queue, hash, drip.online(4), options);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind, FailureKind::Slow);
  // The byte count and the time in the message depend on the run, so only its fixed parts are
  // compared.
  EXPECT_EQ(alone.error().message.rfind("slow peer: ", 0), 0u) << alone.error().message;
  EXPECT_NE(alone.error().message.find(" of 65536 bytes in "), std::string::npos) << alone.error().message;
  EXPECT_TRUE(wait_for([&] { return drip.running.load() == 0; })) << "the slow peer's request stayed open";
  EXPECT_EQ(partial_files(alone_fetcher.dir.path() / "files"), std::vector<std::string>{});

  // The first half has already set the flag. Cleared here, it proves further down that the drip
  // was really asked in the second half and not passed over.
  dripped = false;
  // The drip must be asked first; the peers come in the order of their
  // table, so records (and the order they come online in) are tried until
  // the drip's comes first.
  for (int i = 0; i < 40 && (q.online_peers().empty() || q.online_peers()[0].client != drip.link->client); i++) {
    // Each round uses two fresh tags: 10 and 11, then 12 and 13, up to 88 and 89, which still fit
    // in a byte. The pair of the round before is taken offline first, so only two peers are online
    // at a time.
    const quor::PeerRecord rd = peer_record(uint8_t(10 + 2 * i)), rh = peer_record(uint8_t(11 + 2 * i));
    if (i > 0) {
      q.peer_offline(peer_record(uint8_t(8 + 2 * i)));
      q.peer_offline(peer_record(uint8_t(9 + 2 * i)));
    }
    // The order of arrival alternates between rounds, so the drip can come to the front whether
    // the table follows the records or the time they came online.
    if (i % 2 == 0) q.peer_online(rh, holder.link->client);
    q.peer_online(rd, drip.link->client);
    if (i % 2 == 1) q.peer_online(rh, holder.link->client);
  }
  ASSERT_EQ(q.online_peers().at(0).client, drip.link->client);
  q.enqueue_transfer(hash, 0);
  EXPECT_EQ(transfer_step(q, options), WorkerStep::Done);
  EXPECT_TRUE(dripped);
  TransferStatus st = q.transfer_snapshot()[hash];
  // A single pass did both: the slow attempt ended and the next holder was asked without the hash
  // going back to the queue.
  EXPECT_EQ(st.state, TransferState::Completed);
  EXPECT_FALSE(q.retry_wait(hash));
  EXPECT_EQ(files::test::read_file(fetcher.content(hash)), content);
}

TEST(PartialFiles, StartRemovesWhatNoLiveProcessHolds) {
  TempDir dir;
  const fs::path files = dir.path() / "files";
  // A directory whose name has the prefix of partial files. It has to survive, since only files
  // are to be removed.
  fs::create_directories(files / ".dl.dir");
  const std::string h(64, 'c');
  files::test::write_file(files / (".dl." + h + ".999999"), "left by a crash");
  files::test::write_file(files / h, "a stored file");
  // One still being written, by this process or another.
  auto held = PartialFile::create(files, h);
  ASSERT_TRUE(held) << held.error();

  EXPECT_EQ(remove_stale_partial_files(files), 1u);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(files)) left.push_back(e.path().filename());
  // Directory order is unspecified. Sorted, the held file comes before ".dl.dir", because its hash
  // begins with c, and the stored file comes last, because a dot sorts before letters.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{held.value().path().filename().string(), ".dl.dir", h}));
}

TEST(PartialFiles, CommittedFileHoldsExactlyTheBytesWrittenWhereverTheFlushesFell) {
  struct Case {
    size_t total;
    size_t piece;
  };
  // Nothing, less than a flush step, pieces that end on a step boundary,
  // that cross boundaries unevenly, and a chunk that spans a whole step.
  for (const Case& c : {Case{0, 1}, Case{100, 7}, Case{size_t(8) << 20, kChunkSize},
                        Case{(size_t(9) << 20) + 123, 333333}, Case{(size_t(6) << 20) + 1, size_t(5) << 20}}) {
    SCOPED_TRACE(std::to_string(c.total) + " bytes in pieces of " + std::to_string(c.piece));
    TempDir dir;
    std::string bytes(c.total, '\0');
    // Bytes that vary with their position, so that a piece lost, written twice or put in the wrong
    // place shows in the comparison.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = char((i * 2654435761u) >> 13);
    const std::string h(64, 'e');
    auto created = PartialFile::create(dir.path(), h);
    ASSERT_TRUE(created) << created.error();
    PartialFile file = std::move(created).value();
    // The last piece is cut to what is left: 100 bytes in pieces of 7 are 14 writes of 7 and one
    // of 2. With a total of 0 nothing is written, and the commit has to produce an empty file.
    for (size_t at = 0; at < bytes.size(); at += c.piece) {
      auto w = file.write(reinterpret_cast<const uint8_t*>(bytes.data()) + at, std::min(c.piece, bytes.size() - at));
      ASSERT_TRUE(w) << w.error();
    }
    ASSERT_TRUE(file.commit(dir.path() / h));
    EXPECT_FALSE(fs::exists(file.path()));
    // Compared inside EXPECT_TRUE, so that a failure does not print megabytes of content.
    EXPECT_TRUE(files::test::read_file(dir.path() / h) == bytes);
  }
}

// A backend's transfer start around a sync start that hands it one peer:
// the serving node behind a fake link.
struct Backend {
  TempDir dir;
  SignalRecorder signals;
  quor::RpcServer app;
  uint64_t app_session = app.add_session();
  std::shared_ptr<quor::RpcServer> sync_server = std::make_shared<quor::RpcServer>();
  std::shared_ptr<TransferQueue> queue;
  // Declared last and so destroyed first. Its destructor waits for the thread, which keeps the
  // queue, the signals and the directory alive until nothing can use them any more.
  std::shared_ptr<TransferWorker> worker;

  // The peer goes online before the worker starts, so a hash added later finds it at once and does
  // not sit through the pause for missing peers, which has its default of five seconds here.
  explicit Backend(std::shared_ptr<quor::RpcClient> peer) {
    queue = open_transfers(dir.path(), signals.emitter());
    transfer_peer_online(*queue, peer_record(7), peer);
    TransferStartOptions options;
    options.worker.item_timeout = std::chrono::milliseconds(2000);
    worker = start_transfers(queue, sync_server, signals.emitter(), options).value();
    register_transfer_methods(app, queue);
  }
  // Calls a method as the page would and returns a copy of the reply's data. The log lives only
  // for this call and its first frame is read straight away, so the method has to reply before
  // dispatch returns.
  ds::Value rpc(const std::string& op, ds::Value args) {
    ReplyLog log;
    app.dispatch(call(op, std::move(args)), log.sink(), app_session);
    return *ds::map_get(log.frames().at(0).map, "data");
  }
  // Looks a hash up in a fresh list, or gives null when it is not there. The result points into
  // holder: it is valid only while the caller keeps holder, and the next call with the same holder
  // replaces what it points to.
  const ds::Value* listed(const std::string& hash, ds::Value& holder) {
    holder = rpc("transfer.list", ds::array_value());
    for (auto& e : holder.map)
      if (e.key.is_text(hash)) return &e.value;
    return nullptr;
  }
};

TEST(TransferBetweenNodes, AddedHashIsFetchedVerifiedAndStoredWithItsRecord) {
  Node a;
  std::string content = files::test::pattern_bytes(2 * kChunkSize + 1);
  auto meta = a.store(content, "holiday.mp4", "video/mp4");
  FakeLink link(a.server);
  Backend b(link.client);

  // The page's name only labels the download: the file keeps the sender's.
  EXPECT_EQ(b.rpc("transfer.add", ds::array_value({text(meta.hash), ds::int_value(0), text("../label.mp4")})),
            ds::bool_value(true));
  ASSERT_TRUE(wait_for([&] { return !b.signals.of("download.complete").empty(); }));

  EXPECT_EQ(files::test::read_file(b.dir.path() / "files" / meta.hash), content);
  // This is where "../label.mp4" would lead if it were taken as a path from the files directory.
  EXPECT_FALSE(std::filesystem::exists(b.dir.path() / "label.mp4"));
  EXPECT_EQ(files::read_file_meta(b.dir.path(), meta.hash), meta);
  // The sender cuts the 1048577 bytes into full chunks and a remainder of one byte.
  EXPECT_EQ(link.chunk_sizes(), (std::vector<size_t>{524288, 524288, 1}));
  EXPECT_EQ(b.signals.of("download.complete")[0].data,
            ds::map_value({{text("hash"), text(meta.hash)},
                           {text("status"), text("completed")},
                           {text("progress"), ds::float_value(1.0)},
                           {text("filename"), text("holiday.mp4")},
                           {text("size"), ds::int_value(ds::Int(content.size()))}}));
  ASSERT_EQ(b.signals.of("download.start").size(), 1u);
  ds::Value holder;
  // The list is read right after the signal without another wait, so the status has to be stored
  // before "download.complete" is announced.
  const ds::Value* record = b.listed(meta.hash, holder);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(*ds::map_get(record->map, "status"), text("completed"));
  EXPECT_EQ(*ds::map_get(record->map, "bytesTransferred"), ds::int_value(ds::Int(content.size())));
  EXPECT_EQ(*ds::map_get(record->map, "totalBytes"), ds::int_value(ds::Int(content.size())));
  // The list names the file as its sender did, for the transfers panel.
  ASSERT_NE(ds::map_get(record->map, "filename"), nullptr);
  EXPECT_EQ(*ds::map_get(record->map, "filename"), text("holiday.mp4"));
}

// A serving node whose stored file no longer matches its hash sends none of
// it: the file is set aside there, and the downloader stores nothing.
TEST(TransferBetweenNodes, APeerWhoseFileIsDamagedSendsNothingAndSetsItAside) {
  Node a;
  std::string wanted = "what the document refers to";
  std::string hash = sha256_hex(wanted);
  files::test::write_file(a.content(hash), "something else entirely");
  FakeLink link(a.server);
  Backend b(link.client);

  b.rpc("transfer.add", ds::array_value({text(hash)}));
  ASSERT_TRUE(wait_for([&] { return !b.signals.of("download.failed").empty(); }));
  // No byte arrived, so progress and byte count are zero. The peer stays online after refusing,
  // which makes this a peer failure and not a dropped link: retryCount is 0 and no retry is
  // planned.
  EXPECT_EQ(b.signals.of("download.failed")[0].data,
            ds::map_value({{text("hash"), text(hash)},
                           {text("status"), text("failed")},
                           {text("progress"), ds::float_value(0.0)},
                           {text("retryCount"), ds::int_value(0)},
                           {text("bytesTransferred"), ds::int_value(0)},
                           {text("errorCause"), text("all peers failed")}}));
  EXPECT_TRUE(b.signals.of("download.complete").empty());
  std::error_code ec;
  EXPECT_FALSE(fs::exists(b.dir.path() / "files" / hash, ec));  // nothing stored
  EXPECT_FALSE(fs::exists(a.content(hash), ec));
  EXPECT_EQ(files::test::read_file(a.content(hash).parent_path() / ".damaged" / hash), "something else entirely");
  ds::Value holder;
  EXPECT_EQ(*ds::map_get(b.listed(hash, holder)->map, "status"), text("failed"));
}

TEST(TransferBetweenNodes, CancelStopsTheRunningAttemptAndRetryStartsItAgain) {
  const std::string content = files::test::pattern_bytes(4000);
  const std::string hash = sha256_hex(content);
  std::atomic<int> asked{0};
  // The first request stalls after one chunk; the next ones serve the file.
  ScriptedPeer peer([&](const quor::RpcResponder& r, const std::function<bool()>& open) {
    // The old value is compared, so the first request sees 0 and stalls, and later ones are served
    // whole.
    if (asked++ > 0) return serving(content)(r, open);
    r.reply_sig(meta_item(hash, "x/y", content.size()));
    r.reply_sig(chunk(0, content.substr(0, 1000)));
    while (open()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  Backend b(peer.link->client);

  b.rpc("transfer.add", ds::array_value({text(hash)}));
  // A partial file on disk shows that the attempt is under way, so the cancel below meets a
  // running transfer and not a queued one.
  ASSERT_TRUE(wait_for([&] { return !partial_files(b.dir.path() / "files").empty(); }));
  EXPECT_EQ(b.rpc("transfer.cancel", ds::array_value({text(hash)})), ds::bool_value(true));
  ASSERT_TRUE(wait_for([&] { return peer.running.load() == 0; })) << "the request stayed open";
  ASSERT_TRUE(wait_for([&] { return partial_files(b.dir.path() / "files").empty(); }));
  ds::Value holder;
  // Neither the status nor the signal is waited for, so both have to be in place by the time the
  // partial file is gone. The cause "cancelled" tells this end from the 2000 ms time-out that
  // would also stop the stalled stream.
  const ds::Value* record = b.listed(hash, holder);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(*ds::map_get(record->map, "status"), text("failed"));
  EXPECT_EQ(*ds::map_get(record->map, "errorCause"), text("cancelled"));
  auto failed = b.signals.of("download.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*ds::map_get(failed[0].data.map, "errorCause"), text("cancelled"));

  EXPECT_EQ(b.rpc("transfer.retry", ds::array_value({text(hash)})), ds::bool_value(true));
  ASSERT_TRUE(wait_for([&] { return !b.signals.of("download.complete").empty(); }));
  EXPECT_EQ(files::test::read_file(b.dir.path() / "files" / hash), content);
  record = b.listed(hash, holder);
  EXPECT_EQ(*ds::map_get(record->map, "status"), text("completed"));
  // A retry asked for by the user counts like an automatic one. The old cause is dropped from the
  // record once the file is complete.
  EXPECT_EQ(*ds::map_get(record->map, "retryCount"), ds::int_value(1));
  EXPECT_EQ(ds::map_get(record->map, "errorCause"), nullptr);
  EXPECT_EQ(b.signals.of("download.failed").size(), 1u);
}

// The narrowest moment for a cancel: all 64000 bytes are written and would match the hash, but the
// stream has not ended. A file is stored only after the end, so the cancel still wins and the
// complete partial file is removed.
TEST(TransferBetweenNodes, CancelWithTheWholeFileReceivedButNotEndedStoresNothing) {
  const std::string content = files::test::pattern_bytes(64 * 1000);
  const std::string hash = sha256_hex(content);
  std::atomic<int> asked{0};
  // The first request gets every chunk at once, without pausing, and never
  // its end; the next one is served whole.
  ScriptedPeer peer([&](const quor::RpcResponder& r, const std::function<bool()>& open) {
    if (asked++ > 0) return serving(content)(r, open);
    r.reply_sig(meta_item(hash, "x/y", content.size()));
    for (uint32_t i = 0; i < 64; i++) r.reply_sig(chunk(i, content.substr(i * 1000, 1000)));
    while (open()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  Backend b(peer.link->client);
  const fs::path files_dir = b.dir.path() / "files";

  b.rpc("transfer.add", ds::array_value({text(hash)}));
  // Gives 0 while there is no partial file. If the file disappears between the listing and the
  // size query, the error form of file_size returns the largest value, which cannot be taken for
  // the full size.
  auto partial_size = [&]() -> uintmax_t {
    auto names = partial_files(files_dir);
    std::error_code ec;
    return names.empty() ? 0 : fs::file_size(files_dir / names[0], ec);
  };
  ASSERT_TRUE(wait_for([&] { return partial_size() == content.size(); }));
  EXPECT_EQ(b.rpc("transfer.cancel", ds::array_value({text(hash)})), ds::bool_value(true));
  ASSERT_TRUE(wait_for([&] { return peer.running.load() == 0; })) << "the request stayed open";
  ASSERT_TRUE(wait_for([&] { return partial_files(files_dir).empty(); }));
  EXPECT_FALSE(fs::exists(files_dir / hash)) << "a cancelled transfer was stored";
  EXPECT_TRUE(b.signals.of("download.complete").empty());

  EXPECT_EQ(b.rpc("transfer.retry", ds::array_value({text(hash)})), ds::bool_value(true));
  ASSERT_TRUE(wait_for([&] { return !b.signals.of("download.complete").empty(); }));
  EXPECT_EQ(files::test::read_file(files_dir / hash), content);
  EXPECT_EQ(partial_files(files_dir), std::vector<std::string>{});
}

TEST(TransferStart, PartialFilesOfAnEarlierRunAreRemovedBeforeTheWorkerStarts) {
  TempDir dir;
  const fs::path stale = dir.path() / "files" / (".dl." + std::string(64, 'e') + ".424242");
  files::test::write_file(stale, "half a file");
  SignalRecorder signals;
  auto queue = open_transfers(dir.path(), signals.emitter());
  // The removal happens while the transfers are opened, before a worker exists that could write
  // partial files of its own.
  EXPECT_FALSE(fs::exists(stale));
  // The returned worker is not kept, so it ends within this statement: the queue is closed and the
  // thread joined before the directory goes.
  ASSERT_TRUE(start_transfers(queue, nullptr, signals.emitter()));
}

TEST(TransferStart, WithoutACoreTheBackendGoesOnWithoutPeers) {
  TempDir dir;
  SignalRecorder signals;
  auto queue = open_transfers(dir.path(), signals.emitter());
  TransferStartOptions options;
  options.worker.nopeer_pause = std::chrono::milliseconds(10);
  // Kept in a variable so that the thread runs on while the notice is waited for. Being declared
  // after the queue, the signals and the directory, it is also the first to be destroyed.
  auto worker = start_transfers(queue, nullptr, signals.emitter(), options);
  ASSERT_TRUE(worker) << worker.error();
  queue->enqueue_transfer(std::string(64, 'd'), 0);
  EXPECT_TRUE(wait_for([&] { return !signals.of("download.nopeer").empty(); }));
}

}  // namespace
}  // namespace tessra::transfer
