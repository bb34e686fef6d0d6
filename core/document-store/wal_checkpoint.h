// Checkpoints of a WAL database beside its writer.
//
// SQLite's own automatic checkpoint runs inside the commit that fills the
// log, on the writing connection: the pages are copied back and the file
// synced while that connection's lock is held, so every render and read
// queued on it waits. With checkpoint_beside the writing connection only
// notes how long its log has grown; a task on the blocking pool then copies
// the log back through a connection of its own, in PASSIVE mode: it never
// waits for the writer, nor the writer for it.
#pragma once

struct sqlite3;

namespace ds {

// Log pages after which a checkpoint starts: SQLite's own default.
inline constexpr int kCheckpointPages = 1000;
// A log this many times longer (writes that never pause, so no checkpoint
// beside them ever reaches the log's end) is checkpointed by the writer
// itself, as SQLite would, so the file stays bounded.
inline constexpr int kCheckpointInlineFactor = 16;

// Replaces the connection's automatic checkpoint by checkpoints beside it
// once its main database's log holds `pages` pages or more. The connection
// must be in WAL mode and have a file; call it before the connection is
// shared, and stop_checkpoints before it is closed.
void checkpoint_beside(sqlite3* db, int pages = kCheckpointPages);

// Waits for a checkpoint under way and forgets the connection: nothing
// touches its files once this returns. A connection never given to
// checkpoint_beside is left alone.
void stop_checkpoints(sqlite3* db);

// Checkpoint tasks that copied a log back so far, for tests; each is counted
// once it has ended, so the next one may start.
unsigned long checkpoints_beside();

}  // namespace ds
