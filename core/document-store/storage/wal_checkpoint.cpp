#include "document-store/wal_checkpoint.h"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/runtime.h"

namespace ds {

namespace {

// One connection's checkpoints.
struct WalState {
  std::string path;  // the main database's file
  int pages = kCheckpointPages;
  std::mutex mu;  // guards running and closing
  std::condition_variable idle;
  bool running = false;  // a checkpoint task is posted or under way
  bool closing = false;  // stop_checkpoints began: no new task starts
};

// The connections given to checkpoint_beside: what keeps each one's state
// alive while its hook may run. Never destroyed: a hook may run at exit.
struct Registry {
  std::mutex mu;  // guards by_connection
  std::unordered_map<sqlite3*, std::shared_ptr<WalState>> by_connection;
};
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

std::atomic<unsigned long> checkpoints{0};  // tasks that copied a log back

// Clears `running` however the task ends, run or dropped unrun, and counts
// a checkpoint that copied: once counted, the next one may start.
struct RunningMark {
  explicit RunningMark(std::shared_ptr<WalState> s) : state(std::move(s)) {}
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
  std::shared_ptr<WalState> state;
  bool copied = false;
  ~RunningMark() {
    std::lock_guard<std::mutex> l(state->mu);
    state->running = false;
    if (copied) checkpoints++;
    state->idle.notify_all();
  }
};

// Passes of one checkpoint task at most.
constexpr int kPassesMost = 8;

// True when a pass copied the log back.
bool checkpoint(WalState& state) {
  {
    std::lock_guard<std::mutex> l(state.mu);
    if (state.closing) return false;
  }
  // Opened for one checkpoint: its own locks, never the writer's. The writer
  // stays open (stop_checkpoints waits for this), so this one never is the
  // last connection, which would checkpoint and remove the log on close.
  sqlite3* db = nullptr;
  bool copied = false;
  // A connection finds the file in WAL mode at its first read; a checkpoint
  // before it would have no log to copy.
  if (sqlite3_open_v2(state.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr) == SQLITE_OK) {
    // The log restarts from its start only once it is copied back to its
    // end: what the writer added during a pass is copied by the next one,
    // a shorter one, until a pause in the writes lets a pass reach the end.
    for (int pass = 0; pass < kPassesMost; pass++) {
      int log = 0, done = 0;
      if (sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &done) != SQLITE_OK) break;
      copied = true;
      if (done >= log) break;
    }
  }
  sqlite3_close(db);
  return copied;
}

int on_commit(void* arg, sqlite3* db, const char* name, int pages) {
  auto* state = static_cast<WalState*>(arg);
  if (std::strcmp(name, "main") != 0 || pages < state->pages) return SQLITE_OK;
  std::shared_ptr<WalState> shared;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.by_connection.find(db);
    if (it == r.by_connection.end()) return SQLITE_OK;
    shared = it->second;
  }
  bool beside = false;
  {
    std::lock_guard<std::mutex> l(shared->mu);
    if (shared->closing) return SQLITE_OK;
    beside = !shared->running;
    shared->running = true;
  }
  if (!beside) {
    // Bounded all the same, should the writes never pause.
    if (pages >= state->pages * kCheckpointInlineFactor)
      (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  platform::spawn([mark = std::make_shared<RunningMark>(shared)] { mark->copied = checkpoint(*mark->state); });
  return SQLITE_OK;
}

}  // namespace

void checkpoint_beside(sqlite3* db, int pages) {
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return;  // in memory: nothing to copy back
  auto state = std::make_shared<WalState>();
  state->path = file;
  state->pages = pages > 0 ? pages : kCheckpointPages;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.mu);
    r.by_connection[db] = state;
  }
  // The connection's hook is the one it had for its automatic checkpoint.
  sqlite3_wal_hook(db, on_commit, state.get());
}

void stop_checkpoints(sqlite3* db) {
  std::shared_ptr<WalState> state;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.mu);
    auto it = r.by_connection.find(db);
    if (it == r.by_connection.end()) return;
    // The hook goes first: it holds the state by a plain pointer.
    sqlite3_wal_hook(db, nullptr, nullptr);
    state = std::move(it->second);
    r.by_connection.erase(it);
  }
  std::unique_lock<std::mutex> l(state->mu);
  state->closing = true;
  state->idle.wait(l, [&] { return !state->running; });
}

unsigned long checkpoints_beside() { return checkpoints.load(); }

}  // namespace ds
