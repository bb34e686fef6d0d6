/*
 * Drives the transfer methods through an RpcServer, so that argument parsing, the queue and the
 * listed records are checked together. Most tests build a fresh Methods, which binds one server
 * session to one TransferQueue, send a request through run and read back the reply logged for it.
 * They then compare up to three views of the same queue: the reply, the hashes waiting in order,
 * and the records that transfer.list returns. States that a running download would reach are
 * written straight into the queue before the call under test.
 */
#include "tessra/backend/transfer/transfer_methods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "document-store/hash.h"
#include "tessra/backend/transfer/test_support.h"

namespace tessra::transfer {
namespace {

using namespace test;

// The methods are bound to node.queue itself, so a call made through run and a change made
// directly on the queue act on the same records.
struct Methods {
  Node node;
  quor::RpcServer app;
  uint64_t session = app.add_session();
  // Counts up with each call, so no two requests of the session carry the same id.
  uint64_t next_id = 1;

  Methods() { register_transfer_methods(app, node.queue); }
  // The final reply of one call: {ack|err: id, data}.
  ds::Value run(const std::string& op, ds::Value args) {
    // A new log for each call: its size of one then shows that the handler answered before
    // dispatch returned, and only once.
    ReplyLog log;
    app.dispatch(call(op, std::move(args), next_id++), log.sink(), session);
    EXPECT_EQ(log.frames().size(), 1u);
    // A failed EXPECT does not end the test, so an empty log has to give null here instead of
    // reaching back() on nothing.
    return log.frames().empty() ? ds::null_value() : log.frames().back();
  }
  ds::Value add(ds::Value args) { return run("transfer.add", std::move(args)); }
  // The return type is a value, so the data is copied out before the temporary reply that holds it
  // is destroyed.
  ds::Value list() { return *ds::map_get(run("transfer.list", ds::array_value()).map, "data"); }
  // The pointer leads into listed, which the next call replaces: use it before asking for another
  // record. It is null for a hash not on the first page of transfer.list.
  const ds::Value* record(const std::string& hash) {
    listed = list();
    for (auto& e : listed.map)
      if (e.key.is_text(hash)) return &e.value;
    return nullptr;
  }
  ds::Value listed;
};

// Joins code and message, as in "404 transfer not found". A reply without "err" gives an empty
// string, so a call that wrongly succeeds fails the comparison instead of crashing the test.
std::string error_of(const ds::Value& reply) {
  const ds::Value* err = ds::map_get(reply.map, "err");
  if (!err) return "";
  const ds::Value* d = ds::map_get(reply.map, "data");
  return ds::int_to_string(ds::map_get(d->map, "code")->integer) + " " + ds::map_get(d->map, "msg")->text;
}

// 64 hex digits, as long as a 32-byte hash written out. No test stores a file under either, so
// adding them leads to the queue and not to a completed record.
const std::string kAbsent(64, 'a');
const std::string kAbsent2(64, 'b');

TEST(TransferAdd, ArgumentsDecideWhatIsQueued) {
  ds::Bytes raw(32);
  // The bytes run from 0xA0 to 0xBF, so each one has a letter in its hex form and upper-case
  // output would not match.
  for (size_t i = 0; i < raw.size(); i++) raw[i] = uint8_t(0xA0 + i);
  std::string raw_hex = files::hex_encode(raw.data(), raw.size());
  struct Case {
    const char* what;
    ds::Value args;
    std::string error;  // empty: ack true
    std::vector<std::string> queued;
    int64_t priority = 0;
  };
  // The bad entry comes after a good hash, which shows that the whole list is checked before
  // anything is queued. A float priority of 1.5 is neither refused nor cut to 1: the priority
  // stays 0.
  std::vector<Case> cases = {
      {"not an array", ds::map_value(), "400 args must be array", {}},
      {"empty array", ds::array_value(), "400 expected [hash|hashes, priority?, name?]", {}},
      {"integer first", ds::array_value({ds::int_value(7)}), "400 expected [hash|hashes, priority?, name?]", {}},
      {"bad entry queues nothing", ds::array_value({ds::array_value({text(kAbsent), ds::int_value(1)})}),
       "400 hash entries must be bytes|hex", {}},
      {"empty inner array", ds::array_value({ds::array_value()}), "", {}},
      {"bytes become lower-case hex", ds::array_value({ds::bytes_value(raw)}), "", {raw_hex}},
      {"text taken as written", ds::array_value({text("ABCD")}), "", {"ABCD"}},
      {"list in order", ds::array_value({ds::array_value({text(kAbsent2), ds::bytes_value(raw)})}), "",
       {kAbsent2, raw_hex}},
      {"float priority ignored", ds::array_value({text(kAbsent), ds::float_value(1.5)}), "", {kAbsent}, 0},
      {"negative priority", ds::array_value({text(kAbsent), ds::int_value(-3)}), "", {kAbsent}, -3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Methods m;
    ds::Value reply = m.add(c.args);
    if (c.error.empty()) {
      EXPECT_EQ(*ds::map_get(reply.map, "data"), ds::bool_value(true));
    } else {
      EXPECT_EQ(error_of(reply), c.error);
    }
    // Compared for refused calls too: their expected list is empty, so an error that left a hash
    // behind would show.
    EXPECT_EQ(m.node.queue->queued(), c.queued);
    for (auto& h : c.queued) {
      const ds::Value* r = m.record(h);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(*ds::map_get(r->map, "status"), text("queued"));
      EXPECT_EQ(*ds::map_get(r->map, "priority"), ds::int_value(c.priority));
    }
  }
}

// The priority of 9 is not kept, because a stored file gets a plain completed record and never
// enters the queue.
TEST(TransferAdd, StoredFileIsCompletedAtOnceAndNotQueued) {
  Methods m;
  EXPECT_TRUE(m.list().map.empty());
  auto meta = m.node.store("stored bytes");
  m.add(ds::array_value({ds::array_value({text(meta.hash)}), ds::int_value(9)}));
  EXPECT_TRUE(m.node.queue->queued().empty());
  const ds::Value* r = m.record(meta.hash);
  ASSERT_NE(r, nullptr);
  ds::Value want = ds::map_value({
      {text("hash"), text(meta.hash)},
      {text("status"), text("completed")},
      {text("progress"), ds::float_value(1.0)},
      {text("priority"), ds::int_value(0)},
      {text("retryCount"), ds::int_value(0)},
      {text("bytesTransferred"), ds::int_value(0)},
      {text("totalBytes"), ds::null_value()},
  });
  // The whole record is compared, so an unexpected "filename" or "errorCause" would fail as well.
  // The total is null since no transfer has reported a size.
  EXPECT_EQ(*r, want);
}

// A stored file whose bytes no longer match its hash is not "completed": it
// is set aside and queued, to be fetched again from a peer.
TEST(TransferAdd, AStoredFileThatIsDamagedIsSetAsideAndQueued) {
  Methods m;
  auto meta = m.node.store("stored bytes");
  const std::filesystem::path path = m.node.content(meta.hash);
  // Same length as the stored text, with only the case of the last letter changed, so comparing
  // sizes would not find the damage.
  files::test::write_file(path, "stored byteS");
  m.add(ds::array_value({ds::array_value({text(meta.hash)}), ds::int_value(9)}));
  EXPECT_EQ(m.node.queue->queued(), std::vector<std::string>{meta.hash});
  EXPECT_FALSE(std::filesystem::exists(path));
  // The damaged bytes are moved beside the store under their hash, not deleted.
  EXPECT_EQ(files::test::read_file(path.parent_path() / ".damaged" / meta.hash), "stored byteS");
}

// One queue is carried through all four states, so each expected list includes the entries left by
// the steps before it.
TEST(TransferAdd, RecordStateDecidesWhetherAHashIsQueuedAgain) {
  Methods m;
  auto& q = *m.node.queue;
  // queued: a second add changes nothing
  m.add(ds::array_value({text(kAbsent)}));
  m.add(ds::array_value({text(kAbsent)}));
  EXPECT_EQ(q.queued(), std::vector<std::string>{kAbsent});

  // nopeer: the worker already put it back, so it is queued a second time
  q.set_transfer_state(kAbsent, TransferState::NoPeer);
  m.add(ds::array_value({text(kAbsent)}));
  // Changing the state leaves the queue entry where it was, and enqueue_transfer appends without
  // looking for one, hence two.
  EXPECT_EQ(q.queued(), (std::vector<std::string>{kAbsent, kAbsent}));

  // failed: reset with the new priority
  q.update_status(kAbsent2, [](TransferStatus& st) {
    // The size and the cause are filled in so that their absence afterwards shows a rebuilt
    // record, not just a changed state.
    st.state = TransferState::Failed;
    st.total_bytes = 10;
    st.error_cause = "all peers failed";
  });
  m.add(ds::array_value({text(kAbsent2), ds::int_value(4)}));
  auto snap = q.transfer_snapshot();
  EXPECT_EQ(snap[kAbsent2].state, TransferState::Queued);
  EXPECT_FALSE(snap[kAbsent2].total_bytes);
  EXPECT_FALSE(snap[kAbsent2].error_cause);
  EXPECT_EQ(snap[kAbsent2].priority, 4);

  // completed: not queued again though its file has gone
  auto meta = m.node.store("gone later");
  m.add(ds::array_value({text(meta.hash)}));
  // With the file gone the store lookup finds nothing, so the second add is decided by the
  // completed record alone.
  std::filesystem::remove(m.node.content(meta.hash));
  m.add(ds::array_value({text(meta.hash)}));
  EXPECT_EQ(q.queued(), (std::vector<std::string>{kAbsent, kAbsent, kAbsent2}));
}

// The page's name for a download is listed before any sender has answered;
// it is cleaned, capped, and never replaces a name already there.
TEST(TransferAdd, ThePagesNameIsListedBeforeTheSenderAnswers) {
  // With 254 letters in place, the first two-byte character would end at byte 256, past the limit
  // of 255, so the cut falls back to 254 and not into the middle of the character.
  const std::string cap = std::string(kMaxLabelBytes - 1, 'x');
  struct Case {
    const char* what;
    ds::Value name;
    std::string listed;  // empty: no "filename"
  };
  // Only the escape byte of "\x1b[31m" is a control, so "[31m" stays; U+0085 is a control although
  // it takes two bytes. 0xff never occurs in UTF-8, and 0xc3 opens a character that "b" does not
  // complete, so 0xc3 goes and "b" is kept. The literal is split there because "b" would otherwise
  // be read as part of the hex escape.
  std::vector<Case> cases = {
      {"plain", text("holiday.mp4"), "holiday.mp4"},
      {"controls left out", text("a\nb\x1b[31m\x7f\u0085c.png"), "ab[31mc.png"},
      {"ill-formed UTF-8 left out", text("a\xff\xc3" "b"), "ab"},
      {"nothing left", text("\r\n\t"), ""},
      {"cut on a character boundary", text(cap + "\u00e9\u00e9"), cap},
      {"not text: ignored", ds::int_value(3), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Methods m;
    // The answer is true in every row: a name that cannot be used is dropped and does not stop the
    // download.
    EXPECT_EQ(*ds::map_get(m.add(ds::array_value({text(kAbsent), ds::int_value(0), c.name})).map, "data"),
              ds::bool_value(true));
    EXPECT_EQ(m.node.queue->queued(), std::vector<std::string>{kAbsent});
    const ds::Value* r = m.record(kAbsent);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*ds::map_get(r->map, "status"), text("queued"));
    const ds::Value* listed = ds::map_get(r->map, "filename");
    if (c.listed.empty()) {
      EXPECT_EQ(listed, nullptr);
    } else {
      ASSERT_NE(listed, nullptr);
      EXPECT_EQ(*listed, text(c.listed));
      EXPECT_LE(listed->text.size(), kMaxLabelBytes);
    }
  }

  Methods m;
  // A name cannot say which of several hashes it is for.
  EXPECT_EQ(error_of(m.add(ds::array_value({ds::array_value({text(kAbsent), text(kAbsent2)}), ds::int_value(0),
                                            text("x")}))),
            "400 a name goes with one hash");
  // The refusal comes before either hash is queued.
  EXPECT_TRUE(m.node.queue->queued().empty());
  // A later add keeps the first name; a stored file is named too.
  m.add(ds::array_value({ds::array_value({text(kAbsent)}), ds::int_value(0), text("first")}));
  // The hash is already queued, so this add changes neither its record nor its place, and its
  // label is taken.
  m.add(ds::array_value({text(kAbsent), ds::int_value(0), text("second")}));
  EXPECT_EQ(*ds::map_get(m.record(kAbsent)->map, "filename"), text("first"));
  auto meta = m.node.store("stored bytes");
  m.add(ds::array_value({text(meta.hash), ds::int_value(0), text("stored.txt")}));
  EXPECT_EQ(*ds::map_get(m.record(meta.hash)->map, "filename"), text("stored.txt"));
  // The sender's name, once heard, is the one listed; the label stays behind it.
  m.node.queue->update_status(kAbsent, [](TransferStatus& st) { st.name = "sent.bin"; });
  // The record now holds both a name and a label, and the name wins.
  EXPECT_EQ(*ds::map_get(m.record(kAbsent)->map, "filename"), text("sent.bin"));
}

TEST(TransferAdd, HashThatIsNotHexIsNeverJoinedToAPath) {
  Methods m;
  // "files/../x" would exist as a directory entry if it were joined.
  std::filesystem::create_directories(m.node.dir.path() / "x");
  m.add(ds::array_value({text("../x")}));
  // An intact entry found in the store would have been listed as completed and kept out of the
  // queue, so finding the text here shows that no lookup took place.
  EXPECT_EQ(m.node.queue->queued(), std::vector<std::string>{"../x"});
}

// Each row runs on its own Methods: the optional before step sets the state, then one call is
// judged by its answer.
TEST(TransferRetryAndCancel, ArgumentsAndStatesDecideTheAnswer) {
  struct Case {
    const char* what;
    const char* op;
    ds::Value args;
    std::function<void(TransferQueue&)> before;  // may be empty
    std::string error;                           // empty: ack true
  };
  // The state is captured by value because the returned function runs after this call has ended.
  // update_status makes the record when there is none, so the hash has a state without having been
  // added.
  auto with = [](TransferState state) {
    return [state](TransferQueue& q) { q.update_status(kAbsent, [&](TransferStatus& st) { st.state = state; }); };
  };
  std::vector<Case> cases;
  // Both methods refuse malformed arguments, unknown hashes and completed transfers in the same
  // words, so these rows are built once for each.
  for (const char* op : {"transfer.retry", "transfer.cancel"}) {
    cases.push_back({"not an array", op, ds::map_value(), {}, "400 args must be array"});
    cases.push_back({"empty array", op, ds::array_value(), {}, "400 expected [hash: bytes|hex]"});
    cases.push_back({"integer", op, ds::array_value({ds::int_value(1)}), {}, "400 expected [hash: bytes|hex]"});
    cases.push_back({"never added", op, ds::array_value({text(kAbsent)}), {}, "404 transfer not found"});
    cases.push_back({"completed", op, ds::array_value({text(kAbsent)}), with(TransferState::Completed),
                     "400 transfer is completed"});
  }
  cases.push_back({"retry queued", "transfer.retry", ds::array_value({text(kAbsent)}), with(TransferState::Queued),
                   "400 transfer is queued"});
  cases.push_back({"retry active", "transfer.retry", ds::array_value({text(kAbsent)}), with(TransferState::Active),
                   "400 transfer is active"});
  cases.push_back({"retry failed", "transfer.retry", ds::array_value({text(kAbsent)}), with(TransferState::Failed), ""});
  cases.push_back({"retry nopeer", "transfer.retry", ds::array_value({text(kAbsent)}), with(TransferState::NoPeer), ""});
  cases.push_back({"cancel failed", "transfer.cancel", ds::array_value({text(kAbsent)}), with(TransferState::Failed),
                   "400 transfer is failed"});
  // Cancel accepts what has not ended yet. A "nopeer" transfer is the one state that both methods
  // accept.
  for (TransferState st : {TransferState::Queued, TransferState::Active, TransferState::NoPeer})
    cases.push_back({state_name(st), "transfer.cancel", ds::array_value({text(kAbsent)}), with(st), ""});
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + ": " + c.what);
    Methods m;
    if (c.before) c.before(*m.node.queue);
    ds::Value reply = m.run(c.op, c.args);
    if (c.error.empty())
      EXPECT_EQ(*ds::map_get(reply.map, "data"), ds::bool_value(true)) << reply;
    else
      EXPECT_EQ(error_of(reply), c.error);
  }
}

TEST(TransferRetryAndCancel, CancelTakesTheHashOutAndRetryPutsItBackOnce) {
  Methods m;
  auto& q = *m.node.queue;
  ds::Bytes raw(32, 0xab);
  // The text form of the same 32 bytes; the test adds by text and cancels by bytes to show that
  // both lead to one record.
  const std::string hex = files::hex_encode(raw.data(), raw.size());
  m.add(ds::array_value({text(hex)}));
  m.add(ds::array_value({text(kAbsent2)}));
  // Gives the cancel a pending retry to drop; left in place, it could bring the hash back later.
  q.wait_for_retry(hex, RetryWait{});

  // The web interface sends the hex text; bytes name the same transfer.
  EXPECT_EQ(*ds::map_get(m.run("transfer.cancel", ds::array_value({ds::bytes_value(raw)})).map, "data"),
            ds::bool_value(true));
  EXPECT_EQ(q.queued(), std::vector<std::string>{kAbsent2});
  EXPECT_FALSE(q.retry_wait(hex));
  const ds::Value* r = m.record(hex);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(*ds::map_get(r->map, "status"), text("failed"));
  EXPECT_EQ(*ds::map_get(r->map, "errorCause"), text("cancelled"));
  // One cancel sends one signal, and it names the hash in hex although the request gave bytes.
  auto failed = m.node.signals.of("download.failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(*ds::map_get(failed[0].data.map, "hash"), text(hex));

  EXPECT_EQ(*ds::map_get(m.run("transfer.retry", ds::array_value({text(hex)})).map, "data"), ds::bool_value(true));
  // The hash was first in line before the cancel; the retry puts it at the back, behind the other
  // one.
  EXPECT_EQ(q.queued(), (std::vector<std::string>{kAbsent2, hex}));
  r = m.record(hex);
  EXPECT_EQ(*ds::map_get(r->map, "status"), text("queued"));
  EXPECT_EQ(*ds::map_get(r->map, "retryCount"), ds::int_value(1));
  EXPECT_EQ(ds::map_get(r->map, "errorCause"), nullptr);
  // The cancelled mark has to go with the retry, or begin_attempt would refuse the hash when its
  // turn comes.
  EXPECT_FALSE(q.is_cancelled(hex));

  // A "nopeer" hash that the worker already put back is not queued twice.
  q.set_transfer_state(kAbsent2, TransferState::NoPeer);
  m.run("transfer.retry", ds::array_value({text(kAbsent2)}));
  EXPECT_EQ(q.queued(), (std::vector<std::string>{kAbsent2, hex}));
}

// More records than one frame can carry: every answer is a page of at most 1,000 in
// hash order, and pages asked one after another cover each record once.
TEST(TransferList, AnswersAPageInHashOrderNeverPastTheRowCap) {
  Methods m;
  // Enough for one full page of 1,000 and a last page of 500.
  const size_t count = 1500;
  const std::string long_name(3000, 'n');  // 1,500 records of these are past the frame cap, 1,000 are not
  std::vector<std::string> hashes;
  for (size_t i = 0; i < count; i++) {
    char h[65];
    // 7919 and 1500 share no factor, so the products modulo 1500 take each value from 0 to 1499
    // once: 0, 419, 838, 1257, 176 and so on. Padding to 64 digits makes text order the same as
    // number order.
    std::snprintf(h, sizeof h, "%064zx", (i * 7919) % count);  // added out of order
    hashes.push_back(h);
    m.node.queue->enqueue_transfer(h, 0);
    m.node.queue->update_status(h, [&](TransferStatus& st) { return st.name = long_name + h, 0; });
  }
  std::sort(hashes.begin(), hashes.end());
  // Keeps the keys in the order received, so comparing them checks the order of the page as well
  // as its content. A reply without a map is reported and gives no keys.
  auto keys_of = [](const ds::Value& reply) {
    std::vector<std::string> keys;
    const ds::Value* data = ds::map_get(reply.map, "data");
    EXPECT_TRUE(ds::map_get(reply.map, "ack") && data && data->is_map()) << ds::diagnostic(reply);
    if (data && data->is_map())
      for (const auto& e : data->map) keys.push_back(e.key.text);
    return keys;
  };
  // Both ends are held within the list: slice(1000, 1000) stops at 1500 and gives 500 hashes.
  auto slice = [&](size_t from, size_t n) {
    from = std::min(from, hashes.size());
    return std::vector<std::string>(hashes.begin() + from, hashes.begin() + std::min(hashes.size(), from + n));
  };
  struct Case {
    const char* what;
    ds::Value args;
    std::vector<std::string> want;
  };
  // [{name: value, ...}]
  auto opts = [](std::vector<std::pair<std::string, ds::Value>> fields) {
    ds::Map m;
    for (auto& [k, v] : fields) m.push_back({text(k), std::move(v)});
    return ds::array_value({ds::map_value(std::move(m))});
  };
  auto n = [](int64_t v) { return ds::int_value(v); };
  // Unusable options are ignored, not refused. With a limit of -1 the default of 1,000 applies,
  // and skip 1499 leaves one record; the text "2" likewise leaves the full first page.
  std::vector<Case> cases = {
      {"no options: the first thousand", ds::array_value(), slice(0, 1000)},
      {"a limit past the cap", opts({{"limit", n(100000)}}), slice(0, 1000)},
      {"a page", opts({{"limit", n(3)}, {"skip", n(1)}}), slice(1, 3)},
      {"the last page", opts({{"skip", n(1000)}}), slice(1000, 1000)},
      {"skip past the end", opts({{"skip", n(5000)}}), {}},
      {"limit zero", opts({{"limit", n(0)}}), {}},
      {"a negative limit keeps the default", opts({{"limit", n(-1)}, {"skip", n(1499)}}), slice(1499, 1)},
      {"a limit that is not an integer", opts({{"limit", text("2")}}), slice(0, 1000)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ds::Value reply = m.run("transfer.list", c.args);
    // The encoded reply is measured with its envelope, as the cap is on the whole frame body and
    // not on the records alone.
    EXPECT_LE(quor::encode_value(reply).size(), quor::MAX_FRAME_BODY);
    EXPECT_EQ(keys_of(reply), c.want);
  }
  // A record keeps its fields on a page.
  ds::Value one = m.run("transfer.list", opts({{"limit", n(1)}, {"skip", n(7)}}));
  // Skipping seven of the sorted hashes makes the eighth, hashes[7], the only row.
  const ds::Value& record = ds::map_get(one.map, "data")->map.at(0).value;
  EXPECT_EQ(*ds::map_get(record.map, "hash"), text(hashes[7]));
  EXPECT_EQ(*ds::map_get(record.map, "filename"), text(long_name + hashes[7]));
}

TEST(TransferPeers, OnlineTwiceKeepsOneEntryWithTheLatestClient) {
  Node node;
  // The clients have no connection behind them; they serve only to be told apart by pointer.
  auto first = std::make_shared<quor::RpcClient>(nullptr);
  auto second = std::make_shared<quor::RpcClient>(nullptr);
  // Both records are made from the same number and so share a peer key: the second call replaces
  // the first entry.
  node.queue->peer_online(peer_record(5), first);
  node.queue->peer_online(peer_record(5), second);
  node.queue->peer_offline(peer_record(9));  // unknown: nothing happens
  auto peers = node.queue->online_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].client, second);
  node.queue->peer_offline(peer_record(5));
  EXPECT_TRUE(node.queue->online_peers().empty());
}

}  // namespace
}  // namespace tessra::transfer
