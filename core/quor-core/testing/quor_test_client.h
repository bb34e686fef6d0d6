// Test helpers for the core's app protocol: a CBOR builder and reader, an
// application client (preamble, frames, registration, requests, signals) and
// a spawned core process in a directory of its own. Used by process tests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quor-core/cbor/cbor_stream.h"

namespace quor_test {

using Bytes = std::vector<uint8_t>;

// Builds one CBOR item; containers are indefinite-length.
class CborOut {
 public:
  CborOut& begin_map();
  CborOut& begin_array();
  CborOut& end();
  CborOut& text(const std::string& s);
  CborOut& bytes(const Bytes& b);
  CborOut& uint(uint64_t v);
  CborOut& sint(int64_t v);
  CborOut& boolean(bool v);
  CborOut& raw(const Bytes& item);
  // key then text, etc., inside a map
  CborOut& kv(const std::string& k, const std::string& v) { return text(k).text(v); }
  const Bytes& data() const { return out_; }

 private:
  void put(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  template <class F>
  CborOut& emit(F f);
  Bytes out_;
};

// Reads values out of one encoded item by dotted path ("data.code", "0.luid").
class CborIn {
 public:
  explicit CborIn(Bytes b) : buf_(std::move(b)) {}
  bool has(const std::string& path) const;
  uint8_t type(const std::string& path) const;
  std::optional<int64_t> integer(const std::string& path) const;
  std::optional<std::string> text(const std::string& path) const;
  std::optional<Bytes> bytes(const std::string& path) const;
  std::optional<bool> boolean(const std::string& path) const;
  // Number of elements of an array or pairs of a map.
  std::optional<size_t> count(const std::string& path) const;
  // The keys of a map, in order.
  std::vector<std::string> keys(const std::string& path) const;
  const Bytes& raw() const { return buf_; }

 private:
  bool find(const std::string& path, quor_cbor_value* out) const;
  Bytes buf_;
};

// {op, args, id} with args an encoded array (empty array when absent).
Bytes rpc_request(const std::string& op, uint32_t id, const Bytes& args = {});
// The registration map {wsid, name, protocols, permissions?}.
Bytes registration(const Bytes& wsid, const std::string& name, const std::vector<std::string>& protocols,
                   bool ask_admin);
Bytes frame(const Bytes& payload, uint8_t version = 0x20);
// An array of items that are already encoded (request arguments).
Bytes array_of(std::initializer_list<Bytes> items);
// The encoded bytes of the item at a top-level key of an encoded map; empty
// when the key is absent.
Bytes raw_item(const Bytes& msg, const char* key);
Bytes wsid_of(uint8_t seed);

class AppClient {
 public:
  // rcvbuf, when not 0, is set as SO_RCVBUF before connecting.
  // The default waits are generous: a loaded machine only makes a core slower.
  static std::unique_ptr<AppClient> connect_tcp(uint16_t port, int timeout_ms = 30000, int rcvbuf = 0);
  static std::unique_ptr<AppClient> connect_unix(const std::string& path, int timeout_ms = 30000);
  // Takes an already connected stream descriptor (for example an inproc end).
  explicit AppClient(int fd);
  ~AppClient();
  AppClient(const AppClient&) = delete;
  AppClient& operator=(const AppClient&) = delete;

  bool send_raw(const Bytes& b);
  bool send_preamble();
  bool send_frame(const Bytes& payload) { return send_raw(frame(payload)); }
  // The next frame's payload; nullopt on time-out or end of stream.
  std::optional<Bytes> read_frame(int timeout_ms = 5000);
  // True when the core closes the stream within the time-out.
  bool wait_closed(int timeout_ms = 5000);
  // Preamble and registration; true once {type: "signal", signal: "ready"} arrives.
  bool register_app(const Bytes& wsid, const std::string& name, const std::vector<std::string>& protocols,
                    bool ask_admin, int timeout_ms = 30000);
  // Sends a request and returns the first reply for its id (ack, err, sig or fin);
  // other frames are kept for next_message().
  std::optional<CborIn> call(const std::string& op, const Bytes& args = {}, int timeout_ms = 30000);
  uint32_t send_request(const std::string& op, const Bytes& args = {});
  std::optional<CborIn> wait_reply(uint32_t id, int timeout_ms = 30000);
  // A frame kept earlier, else the next one from the stream.
  std::optional<CborIn> next_message(int timeout_ms = 5000);
  int fd() const { return fd_; }

 private:
  int fd_;
  uint32_t next_id_ = 1;
  Bytes inbuf_;
  size_t inpos_ = 0;  // start of the unread part of inbuf_
  std::deque<Bytes> kept_;
};

// A core process in its own working directory, stdout and stderr to log files.
class CoreProcess {
 public:
  // dir must exist; args exclude the program name.
  CoreProcess(const std::string& binary, const std::string& dir, const std::vector<std::string>& args);
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const;  // stdout and stderr so far
  bool wait_output(const std::string& text, int timeout_ms = 30000) const;
  // Waits for the process to end; its exit status, or -1 on time-out / signal.
  int wait_exit(int timeout_ms = 30000);
  void kill_now(int sig = 9);
  bool running();

 private:
  pid_t pid_ = -1;
  std::string dir_;
  bool reaped_ = false;
  int status_ = 0;
};

// An identity created through an admin client, its host record naming this
// core's peer port on `address` (127.0.0.1 unless given), and its exported document for other cores
// ("identity.contact.import"). Nothing when a step fails.
struct ReachableIdentity {
  Bytes uid, hid;
  Bytes exported;  // one encoded CBOR item
};
std::optional<ReachableIdentity> make_reachable_identity(AppClient& admin, const std::string& name,
                                                         uint16_t peer_port,
                                                         const std::string& address = "127.0.0.1");

// A TCP port that was free a moment ago, outside the range the kernel hands out itself
// (so a core restarted on it finds it free again), and claimed by this process until it
// ends, so no other test process is handed it meanwhile.
uint16_t free_tcp_port();
// A fresh directory under the system temporary directory.
std::string make_temp_dir(const std::string& prefix);
// Removes a directory made for a test and all it holds; errors are ignored.
void remove_temp_dir(const std::string& dir);

// A fresh temporary directory for the life of the object, removed with all it
// holds at the end; path() is empty when none could be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {}
  ~TempDir() { remove_temp_dir(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
// A shell command's exit status (-1 when it did not exit normally) and what
// it wrote to standard output and standard error.
struct CommandRun {
  int status = -1;
  std::string out;
};
CommandRun run_command(const std::string& command);

// Polls cond every 10 ms until true or the time-out.
bool wait_until(const std::function<bool()>& cond, int timeout_ms);
std::optional<Bytes> read_file(const std::string& path);
// The paths of the copies of `file` the core set aside in dir
// ("<file>.bad-<stamp>[-n]"), sorted.
std::vector<std::string> set_aside_copies(const std::string& dir, const std::string& file);
// "peer.send" of payload to the peer map until it is acked, trying again
// while the link's output is full (507); false on any other answer or none.
bool peer_send_until_acked(AppClient& app, const Bytes& peer, const Bytes& payload);

// What a run against a reader that pauses did.
struct PausedRun {
  bool stalled = false;  // the sender stood still while the reader took nothing
  int received = 0;      // frames that came whole and in order
  int failures = 0;
};
// Sends payload(0..frames-1) through send (true once acked) while reader
// takes them as frames {type: "frame", data}; the reader stops at frame 300
// until the sender has had no ack for a second, then takes the rest.
PausedRun run_against_paused_reader(AppClient& reader, int frames, const std::function<Bytes(int)>& payload,
                                    const std::function<bool(int)>& send);

// Adds key_value (a CBOR key and its value) to the quor.conf in dir, which
// the core wrote on an earlier start; the core must not run now. False when
// the file is missing or not the core's indefinite-length map.
bool add_to_quor_conf(const std::string& dir, const Bytes& key_value);

}  // namespace quor_test
