#include "quor-sdk/sync/sync.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <unordered_set>

#include "document-store/json_form.h"
#include "platform/runtime.h"
#include "quor-sdk/sync/sync_early.h"
#include "quor-sdk/sync/sync_protocol.h"
#include "quor-sdk/sync/sync_record.h"

namespace quor {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string abbreviate(const std::string& s) {
  if (s.size() > 8) {
    bool hex = true;
    for (char c : s) hex = hex && is_hex_digit(c);
    if (hex) return s.substr(0, 8);
  }
  return s;
}

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// UTF-8 validation with U+FFFD for each bad sequence.
std::string lossy_utf8(const std::string& in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = in[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size();
    for (size_t k = 1; ok && k < n; k++) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(in, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

std::string hex_text(const std::string& piece) {
  if (piece.empty()) return piece;
  if (piece.size() % 2 != 0) return abbreviate(piece);
  std::string bytes;
  for (size_t i = 0; i < piece.size(); i += 2) {
    if (!is_hex_digit(piece[i]) || !is_hex_digit(piece[i + 1])) return abbreviate(piece);
    bytes.push_back(char(hex_val(piece[i]) * 16 + hex_val(piece[i + 1])));
  }
  std::string text = lossy_utf8(bytes);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

std::string short_peer_key(const std::string& key) {
  const auto slash = key.find('/');
  if (slash == std::string::npos) return abbreviate(key);
  const std::string head = key.substr(0, slash);
  std::string prefix, piece;
  for (char c : head) {
    if (c == '>' || c == '@') {
      prefix += abbreviate(piece) + c;
      piece.clear();
    } else {
      piece += c;
    }
  }
  prefix += abbreviate(piece);
  const std::string rest = key.substr(slash + 1);
  const auto second = rest.find('/');
  if (second == std::string::npos) return prefix + "/" + hex_text(rest);
  return prefix + "/" + hex_text(rest.substr(0, second)) + "/" + rest.substr(second + 1);
}

std::shared_ptr<SyncState> SyncState::create(std::shared_ptr<ds::DocumentStore> store, SyncOptions options) {
  return std::shared_ptr<SyncState>(new SyncState(std::move(store), std::move(options)));
}

SyncState::SyncState(std::shared_ptr<ds::DocumentStore> store, SyncOptions options)
    : store_(std::move(store)), options_(std::move(options)) {
  options_.store_ops = with_store_defaults(std::move(options_.store_ops));
  if (!options_.followed_since && options_.roots_provider) {
    // Every root on each run, with no mark: each run goes through them all.
    auto all = options_.roots_provider;
    options_.followed_since = [all](const ds::Bytes& uid, uint64_t) { return FollowedRoots{all(uid), 0}; };
    options_.followed_among = [all](const ds::Bytes& uid, const std::vector<ds::Hash32>& asked) {
      std::vector<ds::Hash32> out;
      std::unordered_set<ds::Hash32, HashOfRoot> followed;
      for (const ds::Hash32& r : all(uid)) followed.insert(r);
      for (const ds::Hash32& r : asked)
        if (followed.count(r)) out.push_back(r);
      return out;
    };
  }
  progress_ = options_.progress ? options_.progress : std::make_shared<MemoryCursorStore>();
}

SyncState::~SyncState() {
  std::lock_guard<std::mutex> l(retry_clock_->mu);
  retry_clock_->closed = true;
  retry_clock_->cv.notify_all();
}

namespace {

// The first retry comes soon (a lost reply under load); a peer that keeps
// failing is asked at most every kRetryMost.
constexpr std::chrono::milliseconds kRetryFirst{200};
constexpr std::chrono::milliseconds kRetryMost{10000};

}  // namespace

std::chrono::milliseconds SyncState::retry_delay(unsigned failures) {
  std::chrono::milliseconds d = kRetryFirst;
  for (unsigned i = 1; i < failures && d < kRetryMost; i++) d *= 2;
  return std::min(d, kRetryMost);
}

void SyncState::retry_later(const std::string& key, std::chrono::milliseconds delay) {
  auto wait = [weak = weak_from_this(), clock = retry_clock_, key, delay] {
    {
      std::unique_lock<std::mutex> l(clock->mu);
      if (clock->cv.wait_for(l, delay, [&] { return clock->closed; })) return;
    }
    auto self = weak.lock();
    if (!self) return;
    {
      auto peers = platform::lock_or_throw(self->peers_);
      auto it = peers->find(key);
      if (it == peers->end() || !it->second.retry_pending) return;
      it->second.retry_pending = false;
    }
    self->schedule_pull(key);
  };
  // Its own thread, not a pool task: a wait must not hold up the pool's
  // shutdown.
  try {
    std::thread(std::move(wait)).detach();
  } catch (const std::system_error&) {
    auto peers = platform::lock_or_throw(peers_);
    if (auto it = peers->find(key); it != peers->end()) it->second.retry_pending = false;
    log_line("[sync] retry of " + short_peer_key(key) + " not scheduled: no thread");
  }
}

void SyncState::add_peer(ds::Bytes uid, std::shared_ptr<PeerClient> client) {
  const std::string key = client->peer_key();
  {
    auto peers = platform::lock_or_throw(peers_);
    uint64_t last = 0;
    if (auto it = peers->find(key); it != peers->end()) last = it->second.last_discover;
    // A share cut off mid-way goes on from the page it reached.
    if (last == 0) last = progress_->get(uid, kDiscoverCursor, key);
    (*peers)[key] = PeerEntry{std::move(uid), std::move(client), last, false, false, 0, false};
  }
  schedule_pull(key);
}

void SyncState::remove_peer(const std::string& key) {
  auto peers = platform::lock_or_throw(peers_);
  peers->erase(key);
}

void SyncState::trigger_pull(const ds::Bytes& uid) {
  std::vector<std::string> keys;
  {
    auto peers = platform::lock_or_throw(peers_);
    for (const auto& [key, entry] : *peers)
      if (entry.uid == uid) keys.push_back(key);
  }
  for (const auto& key : keys) schedule_pull(key);
}

void SyncState::schedule_pull(const std::string& key) {
  {
    auto peers = platform::lock_or_throw(peers_);
    auto it = peers->find(key);
    if (it == peers->end()) return;
    if (it->second.running) {
      it->second.again = true;
      return;
    }
    it->second.running = true;
    it->second.again = false;
  }
  running_++;
  platform::spawn([self = shared_from_this(), key] {
    self->pull_from_peer(key);
    self->running_--;
  });
}

bool SyncState::still_listed(const std::shared_ptr<PeerClient>& client) {
  auto peers = platform::lock_or_throw(peers_);
  auto it = peers->find(client->peer_key());
  return it != peers->end() && it->second.client == client;
}

size_t SyncState::peer_count() {
  auto peers = platform::lock_or_throw(peers_);
  return peers->size();
}

bool SyncState::has_peer(const std::string& key) {
  auto peers = platform::lock_or_throw(peers_);
  return peers->count(key) != 0;
}

uint64_t SyncState::last_discover(const std::string& key) {
  auto peers = platform::lock_or_throw(peers_);
  auto it = peers->find(key);
  return it == peers->end() ? 0 : it->second.last_discover;
}

void SyncState::set_discover_mark(const std::string& key, const ds::Bytes& uid, uint64_t mark) {
  {
    auto peers = platform::lock_or_throw(peers_);
    auto it = peers->find(key);
    if (it == peers->end() || mark <= it->second.last_discover) return;
    it->second.last_discover = mark;
  }
  progress_->set(uid, kDiscoverCursor, key, mark);
  progress_->flush();
}

InjectResult SyncState::inject(const ds::Bytes& uid, const SyncRecord& record) {
  return inject_record(*store_, record, uid);
}

namespace {

// Roots fetched from their start in one pull run, at most: a peer that keeps
// naming holes cannot keep the pull going.
constexpr size_t kMaxGapPulls = 64;

void add_gap(std::vector<ds::Hash32>& gaps, const std::optional<ds::Hash32>& root) {
  if (root && std::find(gaps.begin(), gaps.end(), *root) == gaps.end()) gaps.push_back(*root);
}

}  // namespace

std::vector<InjectResult> SyncState::take(const ds::Bytes& uid, const std::vector<SyncRecord>& records,
                                          Taken& taken, ds::ReceivedBatch& batch, ReplyAhead* ahead) {
  std::vector<InjectResult> results = inject_reply(*store_, records, uid, batch, ahead, &taken.edits);
  for (size_t i = 0; i < records.size() && i < results.size(); i++)
    if (results[i] != InjectResult::Held) taken.records.push_back(&records[i]);
  return results;
}

bool SyncState::commit(ds::ReceivedBatch& batch) {
  auto r = batch.flush(*store_);
  landed_ += batch.landed;
  if (!r) log_line("[sync] inject failed: " + r.error().display());
  return r.ok() && batch.failed == 0;
}

void SyncState::note_gaps(const Taken& taken, std::vector<ds::Hash32>& gaps) {
  for (const ds::Hash32& root : gap_roots(*store_, taken.edits)) add_gap(gaps, root);
}

bool SyncState::fill_gaps(const ds::Bytes& uid, const std::shared_ptr<PeerClient>& client,
                          std::vector<ds::Hash32> gaps, bool* failed) {
  bool changed = false;
  std::vector<ds::Hash32> done;
  while (!gaps.empty() && done.size() < kMaxGapPulls) {
    const ds::Hash32 root = gaps.front();
    gaps.erase(gaps.begin());
    if (std::find(done.begin(), done.end(), root) != done.end()) continue;
    done.push_back(root);
    const std::string short_root = ds::to_hex(root).substr(0, 12);
    size_t pulled = 0;
    const bool ok = pull_pages(client, uid, "pull " + short_root, "document.pull", pull_args(root), 0,
                               [&](ReplyPage& page, ReplyAhead* ahead) {
      pulled += page.records.size();
      Taken taken;
      ds::ReceivedBatch batch;
      take(uid, page.records, taken, batch, ahead);
      const bool stored = commit(batch);
      if (batch.landed > 0) changed = true;
      note_gaps(taken, gaps);
      return stored;
    });
    if (!ok) *failed = true;
    if (sync_log_enabled())
      log_line("[sync] gap in " + short_root + ": pulled " + std::to_string(pulled) + " items from its start");
  }
  return changed;
}

std::function<ds::Value(uint64_t)> SyncState::pull_args(const ds::Hash32& root) {
  return [root](uint64_t since) {
    return ds::array_value({ds::bytes_value(std::span<const uint8_t>(root)), ds::int_value(ds::Int(since)),
                            ds::map_value({{ds::text_value("page"), ds::bool_value(true)}})});
  };
}

namespace {

// One page as it arrived: decoded, its first windows looked at. Kept in
// one place, as the look-ahead reads its records.
struct FetchedPage {
  ReplyPage page;
  std::shared_ptr<ReplyAhead> ahead;
  std::string error;  // a failed request, else empty
  std::string decode_error;
};

}  // namespace

bool SyncState::pull_pages(const std::shared_ptr<PeerClient>& client, const ds::Bytes& uid, const std::string& what,
                           const std::string& op,
                           const std::function<ds::Value(uint64_t)>& args, uint64_t since,
                           const std::function<bool(ReplyPage&, ReplyAhead*)>& store,
                           const IdleWork* idle) {
  const std::shared_ptr<Wakeup> wake = idle ? idle->wake : nullptr;
  // Set, then notified, once the page asked last is in (or failed).
  std::shared_ptr<std::atomic<bool>> arrived;
  auto ask = [this, &client, &uid, &op, &args, &wake, &arrived](uint64_t from) {
    requests_++;
    arrived = std::make_shared<std::atomic<bool>>(false);
    return platform::spawn_blocking([client, uid, op, a = args(from), from, ds_store = store_, wake,
                                     flag = arrived]() mutable {
      struct Arrived {
        const std::shared_ptr<Wakeup>& wake;
        const std::shared_ptr<std::atomic<bool>>& flag;
        ~Arrived() {
          flag->store(true);
          if (wake) wake->notify();
        }
      } arrived_at_end{wake, flag};
      auto fetched = std::make_unique<FetchedPage>();
      auto reply = client->request(op, std::move(a));
      if (!reply) {
        fetched->error = reply.error();
        return fetched;
      }
      auto page = decode_reply_page(reply.value(), from);
      reply.value() = ds::null_value();
      if (!page) {
        fetched->decode_error = page.error();
        return fetched;
      }
      fetched->page = std::move(page.value());
      fetched->ahead = look_ahead(*ds_store, fetched->page.records, uid);
      return fetched;
    });
  };
  uint64_t cursor = since;
  // A peer that went away would leave each request waiting for its time-out.
  if (!still_listed(client)) {
    if (sync_log_enabled()) log_line("[sync] " + what + " not asked: the peer went away");
    return false;
  }
  auto pending = ask(cursor);
  for (;;) {
    // The idle work runs if it can before the page is in; else it waits.
    while (idle) {
      const uint64_t seen = wake->seen();
      if (arrived->load()) break;
      if (idle->ready()) {
        if (!idle->settle()) {
          (void)platform::block_on(std::move(pending));
          return false;
        }
        break;
      }
      wake->wait_past(seen);
    }
    auto joined = platform::block_on(std::move(pending));
    if (!joined) {
      log_line("[sync] " + what + " failed: join: " + joined.error().message);
      return false;
    }
    std::unique_ptr<FetchedPage> fetched = std::move(joined.value());
    if (!fetched->error.empty()) {
      log_line("[sync] " + what + " failed: " + fetched->error);
      return false;
    }
    if (!fetched->decode_error.empty()) {
      log_line("[sync] " + what + " decode failed: " + fetched->decode_error);
      return false;
    }
    ReplyPage& page = fetched->page;
    // The peer builds the next page while this one is stored.
    const bool more = page.more && page.next > cursor;
    const bool asked = more && still_listed(client);
    if (asked) pending = ask(page.next);
    const bool ok = store(page, fetched->ahead.get());
    if (!asked) return ok && !more;
    if (!ok) {
      (void)platform::block_on(std::move(pending));
      return false;
    }
    cursor = page.next;
  }
}

SyncState::ChangesRead SyncState::read_changes(const std::shared_ptr<PeerClient>& client, uint64_t since,
                                                std::unordered_set<ds::Hash32, HashOfRoot>& listed,
                                                std::unordered_set<ds::Hash32, HashOfRoot>& named, uint64_t* mark,
                                                size_t pages,
                                                const std::function<void(const std::vector<ds::Hash32>&)>& on_listed) {
  uint64_t cursor = since;
  for (size_t page = 1;; page++) {
    if (!still_listed(client)) return ChangesRead::Failed;
    requests_++;
    auto reply = client->request(
        "document.changes",
        ds::array_value({ds::int_value(ds::Int(cursor)), ds::map_value({{ds::text_value("page"), ds::bool_value(true)}})}));
    if (!reply) {
      // 300: the peer has no such method.
      if (reply.error().rfind("rpc error 300:", 0) == 0) return ChangesRead::Unknown;
      log_line("[sync] changes failed: " + reply.error());
      return ChangesRead::Failed;
    }
    const ds::Value& v = reply.value();
    const ds::Value* roots = v.is_map() ? ds::map_get(v.map, "roots") : nullptr;
    const ds::Value* next = v.is_map() ? ds::map_get(v.map, "next") : nullptr;
    const ds::Value* more = v.is_map() ? ds::map_get(v.map, "more") : nullptr;
    const ds::Value* named_list = v.is_map() ? ds::map_get(v.map, "named") : nullptr;
    if (!roots || !roots->is_array() || !more || !more->is_bool()) {
      log_line("[sync] changes decode failed: " + describe_value(v));
      return ChangesRead::Failed;
    }
    std::vector<ds::Hash32> page_listed;
    auto add = [](const ds::Value* list, std::unordered_set<ds::Hash32, HashOfRoot>& into,
                  std::vector<ds::Hash32>* added) {
      if (!list || !list->is_array()) return;
      for (const ds::Value& r : list->array) {
        if (!r.is_bytes() || r.bytes.size() != 32) continue;
        ds::Hash32 h{};
        std::copy(r.bytes.begin(), r.bytes.end(), h.begin());
        into.insert(h);
        if (added) added->push_back(h);
      }
    };
    add(roots, listed, on_listed ? &page_listed : nullptr);
    add(named_list, named, nullptr);
    if (on_listed && !page_listed.empty()) on_listed(page_listed);
    const uint64_t at = std::max(cursor, since_arg(next));
    if (!more->boolean || at <= cursor) {
      *mark = at;
      return ChangesRead::Done;
    }
    if (page >= pages) {
      *mark = at;
      return ChangesRead::More;
    }
    cursor = at;
  }
}

std::optional<std::vector<ds::Hash32>> SyncState::read_held(const std::shared_ptr<PeerClient>& client,
                                                            const std::vector<ds::Hash32>& roots) {
  std::vector<ds::Hash32> out;
  for (size_t at = 0; at < roots.size(); at += kHeldAsk) {
    if (!still_listed(client)) return std::nullopt;
    ds::Array asked;
    for (size_t i = at; i < std::min(roots.size(), at + kHeldAsk); i++)
      asked.push_back(ds::bytes_value(std::span<const uint8_t>(roots[i])));
    requests_++;
    auto reply = client->request("document.held", ds::array_value({ds::array_value(std::move(asked))}));
    if (!reply) {
      // An older peer: every root counts as held there.
      if (reply.error().rfind("rpc error 300:", 0) == 0) return roots;
      log_line("[sync] held failed: " + reply.error());
      return std::nullopt;
    }
    if (!reply.value().is_array()) {
      log_line("[sync] held decode failed: " + describe_value(reply.value()));
      return std::nullopt;
    }
    for (const ds::Value& r : reply.value().array) {
      if (!r.is_bytes() || r.bytes.size() != 32) continue;
      ds::Hash32 h{};
      std::copy(r.bytes.begin(), r.bytes.end(), h.begin());
      out.push_back(h);
    }
  }
  return out;
}

bool SyncState::pull_root(const std::shared_ptr<PeerClient>& client, const ds::Bytes& uid, const std::string& key,
                          const ds::Hash32& root, bool* changed, std::vector<ds::Hash32>& gaps, std::mutex& mu) {
  const std::string short_root = ds::to_hex(root).substr(0, 12);
  const uint64_t from = progress_->get(uid, root, key);
  uint64_t cursor = from;
  return pull_pages(client, uid, "pull " + short_root, "document.pull", pull_args(root), cursor,
                    [&](ReplyPage& page, ReplyAhead* ahead) {
    uint64_t mark = cursor;
    Taken taken;
    // The cursor never passes a record that failed (its core away, a
    // store error): the next pull starts from there. The rest of the
    // page is still taken; what it applied comes back as held.
    bool failed = false;
    ds::ReceivedBatch batch;
    const std::vector<InjectResult> results = take(uid, page.records, taken, batch, ahead);
    for (size_t i = 0; i < page.records.size() && i < results.size(); i++) {
      switch (results[i]) {
        case InjectResult::Applied:
        case InjectResult::Held:     // already here: nothing to fetch again
        case InjectResult::Refused:  // would be refused again
          if (!failed) mark = std::max(mark, record_time(page.records[i]));
          break;
        case InjectResult::Failed: failed = true; break;
      }
    }
    const bool stored = commit(batch);
    if (!stored) {
      mark = cursor;
      failed = true;
    }
    {
      std::lock_guard<std::mutex> l(mu);
      *changed = *changed || batch.landed > 0;
      note_gaps(taken, gaps);
    }
    if (!failed) mark = std::max(mark, page.next);
    // A root asked once and found empty is marked as asked (stamps are
    // times in ms, far above 1), so that it counts as pulled.
    if (!failed && !page.more && mark == 0) mark = kAskedOnce;
    if (mark > cursor) {
      progress_->set(uid, root, key, mark);
      if (page.more) progress_->flush();
      cursor = mark;
    }
    return !failed;
  });
}

bool SyncState::pull_group(const std::shared_ptr<PeerClient>& client, const ds::Bytes& uid, const std::string& key,
                           const std::vector<ds::Hash32>& group, bool* changed, std::vector<ds::Hash32>& gaps,
                           std::mutex& mu, bool* unknown) {
  struct Pending {
    ds::Hash32 root;
    uint64_t cursor;
    bool genesis_held = false;  // asked from the start, its genesis here already
  };
  std::vector<Pending> pending;
  pending.reserve(group.size());
  for (const ds::Hash32& r : group) pending.push_back({r, progress_->get(uid, r, key)});
  {
    // A root discover brought is pulled from the start for the children it
    // may have taken before their parent, but its genesis is not sent again.
    std::vector<ds::Hash32> fresh;
    for (const Pending& p : pending)
      if (p.cursor <= kAskedOnce) fresh.push_back(p.root);
    std::vector<bool> held;
    if (!fresh.empty())
      if (auto logged = store_->persistence->logged(fresh)) held = std::move(logged.value());
    size_t k = 0;
    for (Pending& p : pending)
      if (p.cursor <= kAskedOnce && k < held.size()) p.genesis_held = held[k++];
  }
  bool ok = true;
  while (!pending.empty()) {
    if (!still_listed(client)) return false;
    ds::Array list;
    list.reserve(pending.size());
    for (const Pending& p : pending) {
      ds::Array ask{ds::bytes_value(std::span<const uint8_t>(p.root)), ds::int_value(ds::Int(p.cursor))};
      if (p.genesis_held) ask.push_back(ds::bool_value(true));
      list.push_back(ds::array_value(std::move(ask)));
    }
    requests_++;
    const auto asked_at = std::chrono::steady_clock::now();
    auto reply = client->request("document.pull.roots", ds::array_value({ds::array_value(std::move(list))}));
    const auto replied_at = std::chrono::steady_clock::now();
    if (!reply) {
      if (reply.error().rfind("rpc error 300:", 0) == 0) {
        *unknown = true;
      } else {
        log_line("[sync] pull of " + std::to_string(pending.size()) + " roots failed: " + reply.error());
      }
      return false;
    }
    const ds::Value* pulls = reply.value().is_map() ? ds::map_get(reply.value().map, "pulls") : nullptr;
    if (!pulls || !pulls->is_array()) {
      log_line("[sync] pull of roots decode failed: " + describe_value(reply.value()));
      return false;
    }
    // Every answered root's records, stored in one batch.
    struct Answered {
      size_t at;  // in pending
      size_t from, to;  // in records
      uint64_t next;
      bool more;
    };
    std::vector<SyncRecord> records;
    std::vector<Answered> answered;
    size_t scan = 0;
    for (const ds::Value& item : pulls->array) {
      const ds::Value* root = item.is_map() ? ds::map_get(item.map, "root") : nullptr;
      const ds::Value* recs = item.is_map() ? ds::map_get(item.map, "records") : nullptr;
      const ds::Value* more = item.is_map() ? ds::map_get(item.map, "more") : nullptr;
      if (!root || !root->is_bytes() || root->bytes.size() != 32 || !recs || !more || !more->is_bool()) {
        log_line("[sync] pull of roots decode failed: " + describe_value(item));
        return false;
      }
      // Answered in the order asked.
      while (scan < pending.size() && !std::equal(root->bytes.begin(), root->bytes.end(), pending[scan].root.begin()))
        scan++;
      if (scan == pending.size()) {
        log_line("[sync] pull of roots: a root not asked was answered");
        return false;
      }
      auto decoded = decode_sync_records(*recs);
      if (!decoded) {
        log_line("[sync] pull of roots decode failed: " + decoded.error());
        return false;
      }
      const size_t from = records.size();
      for (SyncRecord& r : decoded.value()) records.push_back(std::move(r));
      answered.push_back({scan, from, records.size(), since_arg(ds::map_get(item.map, "next")), more->boolean});
      scan++;
    }
    if (answered.empty()) {
      log_line("[sync] pull of roots: no root answered");
      return false;
    }
    Taken taken;
    ds::ReceivedBatch batch;
    const std::vector<InjectResult> results = take(uid, records, taken, batch);
    const auto taken_at = std::chrono::steady_clock::now();
    const bool stored = commit(batch);
    if (sync_log_enabled()) {
      using ms = std::chrono::duration<double, std::milli>;
      const auto now = std::chrono::steady_clock::now();
      std::fprintf(stderr, "[sync] pull of %zu roots: %zu records, asked %.0f ms, taken %.0f ms, committed %.0f ms\n",
                   answered.size(), records.size(), ms(replied_at - asked_at).count(), ms(taken_at - replied_at).count(),
                   ms(now - taken_at).count());
    }
    {
      std::lock_guard<std::mutex> l(mu);
      *changed = *changed || batch.landed > 0;
      note_gaps(taken, gaps);
    }
    std::vector<bool> done(pending.size(), false);
    bool any_more = false;
    for (const Answered& a : answered) {
      Pending& p = pending[a.at];
      uint64_t mark = p.cursor;
      // As pull_root: the cursor never passes a record that failed.
      bool failed = !stored;
      for (size_t k = a.from; k < a.to && k < results.size(); k++) {
        if (results[k] == InjectResult::Failed) failed = true;
        if (!failed) mark = std::max(mark, record_time(records[k]));
      }
      if (failed) mark = stored ? mark : p.cursor;
      if (!failed) mark = std::max(mark, a.next);
      if (!failed && !a.more && mark == 0) mark = kAskedOnce;
      if (mark > p.cursor) progress_->set(uid, p.root, key, mark);
      const bool again = !failed && a.more && mark > p.cursor;
      if (failed) ok = false;
      p.cursor = std::max(p.cursor, mark);
      done[a.at] = !again;
      any_more = any_more || again;
    }
    if (any_more) progress_->flush();
    std::vector<Pending> rest;
    for (size_t i = 0; i < pending.size(); i++)
      if (!done[i]) rest.push_back(pending[i]);
    pending = std::move(rest);
  }
  return ok;
}

bool SyncState::pull_roots(const std::shared_ptr<PeerClient>& client, const ds::Bytes& uid, const std::string& key,
                           const std::vector<ds::Hash32>& roots, bool* changed, std::vector<ds::Hash32>& gaps) {
  if (roots.empty()) return true;
  std::mutex mu;  // guards *changed and gaps
  std::atomic<size_t> next{0};
  std::atomic<bool> all{true};
  // Many roots a request, several requests in flight; a peer without
  // "document.pull.roots" is asked root by root.
  std::vector<std::vector<ds::Hash32>> groups;
  for (size_t i = 0; i < roots.size(); i += kRootsPerAsk)
    groups.emplace_back(roots.begin() + long(i), roots.begin() + long(std::min(roots.size(), i + kRootsPerAsk)));
  bool unknown = false;
  if (!pull_group(client, uid, key, groups[0], changed, gaps, mu, &unknown) && !unknown) all = false;
  std::function<void()> worker;
  if (unknown) {
    worker = [&] {
      for (size_t i; (i = next++) < roots.size();)
        if (!pull_root(client, uid, key, roots[i], changed, gaps, mu)) all = false;
    };
  } else {
    next = 1;
    worker = [&] {
      bool ignored = false;
      for (size_t i; (i = next++) < groups.size();)
        if (!pull_group(client, uid, key, groups[i], changed, gaps, mu, &ignored)) all = false;
    };
  }
  const size_t lanes = std::min(unknown ? roots.size() : groups.size(), kPullLanes);
  std::vector<std::future<void>> tasks;
  for (size_t k = 1; k < lanes; k++) tasks.push_back(platform::spawn_blocking(worker));
  worker();
  for (auto& t : tasks)
    if (auto r = platform::block_on(std::move(t)); !r) all = false;
  return all;
}

void SyncState::pull_from_peer(const std::string& key) {
  for (;;) {
    // Whether this run left something unasked: then the peer is tried again.
    bool run_failed = false;
    ds::Bytes uid;
    std::shared_ptr<PeerClient> client;
    uint64_t last_discover = 0;
    uint64_t followed_mark = 0;
    bool found = false;
    {
      auto peers = platform::lock_or_throw(peers_);
      if (auto it = peers->find(key); it != peers->end()) {
        uid = it->second.uid;
        client = it->second.client;
        last_discover = it->second.last_discover;
        followed_mark = it->second.followed_mark;
        found = true;
      }
    }
    if (found) {
      pulls_++;
      const uint64_t landed_before = landed_.load();
      if (sync_log_enabled())
        log_line("[sync] pull from " + short_peer_key(key) + " (last_discover=" + std::to_string(last_discover) + ")");
      bool changed = false;
      // Edits whose prev is not here: their roots are fetched whole.
      std::vector<ds::Hash32> gaps;
      std::mutex run_mu;  // guards changed and gaps while early pulls run beside discover
      // Records this run took from the peer through discover.
      std::unordered_set<ds::Hash32, HashOfRoot> brought;
      uint64_t discover_mark = last_discover;
      // Discover must end after the walk of the changes: a root they name
      // that is not followed yet and that discover serves is then brought by
      // it, and pulled in this run. A walk from the start of the peer's log
      // (a first share) that goes on past its first page walks the rest
      // beside discover, and a last discover page asked once the walk is
      // done brings what committed before the walk's end; other walks are a
      // page or two, asked before discover.
      const uint64_t changes_from = progress_->get(uid, kChangesCursor, key);
      std::unordered_set<ds::Hash32, HashOfRoot> listed, named;
      uint64_t changes_mark = 0;
      // Early pulls (EarlyPulls): the roots the walk listed, pulled as soon
      // as a discover page brought them, beside the pages still to come.
      EarlyPulls early;
      std::function<void(const std::vector<ds::Hash32>&, bool)> offer;
      std::vector<std::future<void>> early_lanes;
      const auto join_early = [&] {
        early.close();
        for (auto& t : early_lanes)
          if (t.valid()) (void)platform::block_on(std::move(t));
      };
      struct JoinAtExit {
        const std::function<void()> join;
        ~JoinAtExit() { join(); }
      } joined_at_exit{join_early};
      const auto discover_args = [](uint64_t since) {
        return ds::array_value(
            {ds::int_value(ds::Int(since)), ds::map_value({{ds::text_value("page"), ds::bool_value(true)}})});
      };
      // A discover page is committed, then rendered while the next page is
      // taken or awaited; its mark moves and its roots are offered to the
      // early pulls once that render is done (settle_page), in page order.
      struct TakenPage {
        ds::ReceivedBatch batch;
        bool failed = false;          // a record failed (not refused): the mark stops before it
        uint64_t mark = 0;            // the records' times up to the first that failed
        uint64_t next = 0;            // the page's own next
        std::vector<ds::Hash32> here;  // applied or held
        // Set, then notified, once a render left running has ended.
        std::shared_ptr<std::atomic<bool>> rendered = std::make_shared<std::atomic<bool>>(false);
      };
      std::optional<TakenPage> rendering;
      const auto wake = std::make_shared<Wakeup>();
      // After a page that did not settle cleanly no later page moves the mark.
      bool discover_broken = false;
      const auto settle_page = [&](TakenPage& t) {
        const bool stored = commit(t.batch);
        {
          std::lock_guard<std::mutex> l(run_mu);
          changed = changed || t.batch.landed > 0;
        }
        if (discover_broken) return false;
        if (stored && offer) offer(t.here, false);
        // A page of which a genesis did not land is asked for again whole;
        // what did land comes back as held. A clean page moves the mark past
        // what the peer looked at and kept back.
        uint64_t mark = discover_mark;
        if (stored) mark = std::max(mark, t.mark);
        if (!t.failed && stored) mark = std::max(mark, t.next);
        set_discover_mark(key, uid, mark);
        discover_mark = mark;
        discover_broken = t.failed || !stored;
        return !discover_broken;
      };
      const auto settle_rendering = [&] {
        if (!rendering) return true;
        const bool ok = settle_page(*rendering);
        rendering.reset();
        return ok;
      };
      const auto store_discovered = [&](ReplyPage& page, ReplyAhead* ahead) {
        const auto began_at = std::chrono::steady_clock::now();
        TakenPage t;
        // The last page has no next one to overlap with: it renders at once,
        // on this thread, which is what a single new write arrives as.
        t.batch.render_later = page.more;
        t.batch.on_rendered = [wake, rendered = t.rendered] {
          rendered->store(true);
          wake->notify();
        };
        t.next = page.next;
        Taken taken;
        const std::vector<InjectResult> results = take(uid, page.records, taken, t.batch, ahead);
        for (const SyncRecord* r : taken.records) brought.insert(r->hash);
        for (size_t i = 0; i < page.records.size() && i < results.size(); i++) {
          if (results[i] == InjectResult::Failed) t.failed = true;
          if (!t.failed) t.mark = std::max(t.mark, record_time(page.records[i]));
          if (results[i] == InjectResult::Applied || results[i] == InjectResult::Held)
            t.here.push_back(page.records[i].hash);
        }
        {
          std::lock_guard<std::mutex> l(run_mu);
          note_gaps(taken, gaps);
        }
        const auto taken_at = std::chrono::steady_clock::now();
        // The page before has been rendering meanwhile.
        const bool before = settle_rendering();
        rendering.emplace(std::move(t));
        if (!page.records.empty() && sync_log_enabled()) {
          using ms = std::chrono::duration<double, std::milli>;
          std::fprintf(stderr, "[sync] discover returned %zu items: taken %.0f ms, the page before rendered %.0f ms later\n",
                       page.records.size(), ms(taken_at - began_at).count(),
                       ms(std::chrono::steady_clock::now() - taken_at).count());
        }
        return before;
      };
      const auto discover_pages = [&] {
        // The page before is settled while the next one is on its way, if
        // its render ends first: its roots go to the early pulls without
        // waiting for that page. If the page comes first it is taken, and
        // the render is waited for once it is committed.
        const IdleWork idle{[&] {
                              return !rendering || !rendering->batch.rendering.task.valid() ||
                                     rendering->rendered->load();
                            },
                            settle_rendering, wake};
        const bool paged = pull_pages(client, uid, "discover", "document.discover", discover_args, discover_mark,
                                      store_discovered, &idle);
        return settle_rendering() && paged;
      };
      ChangesRead walked =
          read_changes(client, changes_from, listed, named, &changes_mark, changes_from == 0 ? 1 : SIZE_MAX);
      if (options_.followed_among && (walked == ChangesRead::More || walked == ChangesRead::Done)) {
        offer = [&](const std::vector<ds::Hash32>& roots, bool are_listed) {
          const std::vector<ds::Hash32> fresh = early.match(roots, are_listed);
          if (!fresh.empty()) early.push(options_.followed_among(uid, fresh));
        };
        offer(std::vector<ds::Hash32>(listed.begin(), listed.end()), true);
        for (size_t k = 0; k < kPullLanes; k++)
          early_lanes.push_back(platform::spawn_blocking([&] {
            for (;;) {
              const std::vector<ds::Hash32> group = early.take(kRootsPerAsk);
              if (group.empty()) return;
              bool unknown = false;
              if (pull_group(client, uid, key, group, &changed, gaps, run_mu, &unknown))
                early.pulled(group);
              else if (unknown)
                early.stop();
            }
          }));
      }
      const std::function<void(const std::vector<ds::Hash32>&)> on_listed =
          offer ? [&](const std::vector<ds::Hash32>& roots) { offer(roots, true); }
                : std::function<void(const std::vector<ds::Hash32>&)>{};
      bool discovered = false;
      if (walked == ChangesRead::More) {
        const uint64_t rest_from = changes_mark;
        auto walk = platform::spawn_blocking(
            [&, rest_from] { return read_changes(client, rest_from, listed, named, &changes_mark, SIZE_MAX, on_listed); });
        discovered = discover_pages();
        auto joined = platform::block_on(std::move(walk));
        walked = joined ? joined.value() : ChangesRead::Failed;
        if (discovered && walked == ChangesRead::Done) discovered = discover_pages();
      } else {
        discovered = discover_pages();
      }
      join_early();
      if (!discovered) run_failed = true;
      // The followed roots to go through: on a walk of the peer's changes,
      // those it named and those followed since the last clean run with it;
      // for an older peer, every one.
      std::vector<ds::Hash32> roots;
      uint64_t next_followed_mark = followed_mark;
      if (options_.followed_since && options_.followed_among) {
        if (walked == ChangesRead::Done) {
          std::vector<ds::Hash32> asked(listed.begin(), listed.end());
          for (const ds::Hash32& r : named)
            if (!listed.count(r)) asked.push_back(r);
          roots = options_.followed_among(uid, asked);
          FollowedRoots fresh = options_.followed_since(uid, followed_mark);
          roots.insert(roots.end(), fresh.roots.begin(), fresh.roots.end());
          next_followed_mark = fresh.mark;
        } else if (walked == ChangesRead::Unknown) {
          roots = options_.followed_since(uid, 0).roots;
        }
      }
      {
        // A root may be named twice (a followed root is also a held one).
        std::unordered_set<ds::Hash32, HashOfRoot> once;
        std::erase_if(roots, [&](const ds::Hash32& r) { return !once.insert(r).second; });
      }
      std::vector<ds::Hash32> wanted;
      // The changes cursor moves once discover and every pull it led to are in.
      bool changes_read = walked == ChangesRead::Done && discovered;
      if (walked == ChangesRead::Failed) run_failed = true;
      if (!roots.empty()) {
        // After a discover that failed, the roots it serves are pulled too.
        switch (walked) {
          case ChangesRead::Done: {
            std::vector<ds::Hash32> unasked;
            for (const ds::Hash32& root : roots) {
              // A root that changed itself comes with discover; pulled only
              // when this run's discover did not bring it.
              if (listed.count(root) || (named.count(root) && (!discovered || !brought.count(root)))) {
                if (!offer || early.left_to_run(root)) wanted.push_back(root);
                continue;
              }
              if (progress_->get(uid, root, key) != 0) continue;
              // Never pulled from this peer. On the first walk, which began
              // at the start of the peer's log, a root it did not name has
              // nothing there up to the mark; so has one this run brought
              // from the peer (its older changes were named when it came,
              // in this walk or an earlier one). Others began to
              // be followed since the last walk: the peer is asked which of
              // them it holds, and those are pulled whole.
              if (changes_from == 0 || brought.count(root)) {
                if (changes_mark > 0) progress_->set(uid, root, key, changes_mark);
              } else {
                unasked.push_back(root);
              }
            }
            if (!unasked.empty()) {
              auto held = read_held(client, unasked);
              if (!held) {
                run_failed = true;
                changes_read = false;
              } else {
                std::unordered_set<ds::Hash32, HashOfRoot> there(held->begin(), held->end());
                for (const ds::Hash32& root : unasked) {
                  if (there.count(root))
                    wanted.push_back(root);
                  else
                    progress_->set(uid, root, key, std::max<uint64_t>(changes_mark, kAskedOnce));
                }
              }
            }
            break;
          }
          case ChangesRead::Unknown: wanted = roots; break;  // an older peer: every root, as it expects
          case ChangesRead::Failed: break;
          case ChangesRead::More: break;  // a whole walk never ends so
        }
      }
      if (!pull_roots(client, uid, key, wanted, &changed, gaps)) {
        run_failed = true;
      } else if (changes_read) {
        if (changes_mark > progress_->get(uid, kChangesCursor, key))
          progress_->set(uid, kChangesCursor, key, changes_mark);
        // Every root followed up to the mark has been gone through.
        auto peers = platform::lock_or_throw(peers_);
        if (auto it = peers->find(key); it != peers->end())
          it->second.followed_mark = std::max(it->second.followed_mark, next_followed_mark);
      }
      if (!gaps.empty() && fill_gaps(uid, client, std::move(gaps), &run_failed)) changed = true;
      progress_->flush();
      if (options_.on_changed) options_.on_changed(changed);
      // A run that stored a share leaves its pages' memory freed but held
      // by the allocator: handed back, the process shrinks to its idle size.
      if (landed_.load() - landed_before >= kTrimAfterRecords) malloc_trim(0);
    }
    std::chrono::milliseconds delay{0};
    {
      auto peers = platform::lock_or_throw(peers_);
      auto it = peers->find(key);
      if (it == peers->end()) return;
      PeerEntry& entry = it->second;
      if (!found) {
        // nothing ran: the failure count stays as it was
      } else if (run_failed) {
        entry.failures++;
      } else {
        entry.failures = 0;
      }
      if (entry.again) {
        entry.again = false;
        continue;
      }
      entry.running = false;
      if (!run_failed || entry.retry_pending) return;
      entry.retry_pending = true;
      delay = retry_delay(entry.failures);
    }
    if (sync_log_enabled())
      log_line("[sync] pull from " + short_peer_key(key) + " again in " + std::to_string(delay.count()) + " ms");
    retry_later(key, delay);
    return;
  }
}

}  // namespace quor
