#include "quor-core/testing/quor_test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace quor_test {

namespace {

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- CborOut ----------------------------------------------------------------

template <class F>
CborOut& CborOut::emit(F f) {
  uint8_t tmp[16];
  quor_cbor_encoder e;
  quor_cbor_enc_init(&e, tmp, sizeof tmp);
  f(&e);
  put(tmp, e.len);
  return *this;
}

CborOut& CborOut::begin_map() { return emit([](quor_cbor_encoder* e) { quor_cbor_enc_begin_indef_map(e); }); }
CborOut& CborOut::begin_array() { return emit([](quor_cbor_encoder* e) { quor_cbor_enc_begin_indef_array(e); }); }
CborOut& CborOut::end() { return emit([](quor_cbor_encoder* e) { quor_cbor_enc_break(e); }); }
CborOut& CborOut::uint(uint64_t v) { return emit([v](quor_cbor_encoder* e) { quor_cbor_enc_uint(e, v); }); }
CborOut& CborOut::sint(int64_t v) { return emit([v](quor_cbor_encoder* e) { quor_cbor_enc_int(e, v); }); }
CborOut& CborOut::boolean(bool v) { return emit([v](quor_cbor_encoder* e) { quor_cbor_enc_bool(e, v); }); }
CborOut& CborOut::raw(const Bytes& item) {
  put(item.data(), item.size());
  return *this;
}

CborOut& CborOut::text(const std::string& s) {
  Bytes b(s.size() + 9);
  quor_cbor_encoder e;
  quor_cbor_enc_init(&e, b.data(), b.size());
  quor_cbor_enc_text(&e, s.data(), s.size());
  put(b.data(), e.len);
  return *this;
}

CborOut& CborOut::bytes(const Bytes& v) {
  Bytes b(v.size() + 9);
  quor_cbor_encoder e;
  quor_cbor_enc_init(&e, b.data(), b.size());
  quor_cbor_enc_bytes(&e, v.data(), v.size());
  put(b.data(), e.len);
  return *this;
}

// ---- CborIn -----------------------------------------------------------------

bool CborIn::find(const std::string& path, quor_cbor_value* out) const {
  quor_cbor_value cur;
  if (quor_cbor_parse_init(&cur, buf_.data(), buf_.size()) != 0) return false;
  std::stringstream ss(path);
  std::string seg;
  while (!path.empty() && std::getline(ss, seg, '.')) {
    uint8_t t = quor_cbor_value_type(&cur);
    if (t == CBOR_TYPE_MAP) {
      quor_cbor_value v;
      if (quor_cbor_value_map_find(&cur, seg.c_str(), &v) != 0) return false;
      cur = v;
    } else if (t == CBOR_TYPE_ARRAY) {
      char* end = nullptr;
      long n = strtol(seg.c_str(), &end, 10);
      if (seg.empty() || *end || n < 0) return false;
      quor_cbor_value it;
      if (quor_cbor_value_enter(&cur, &it) != 0) return false;
      for (long i = 0; i < n; i++)
        if (quor_cbor_value_advance(&it) != 0) return false;
      if (quor_cbor_value_at_end(&it)) return false;
      cur = it;
    } else {
      return false;
    }
  }
  *out = cur;
  return true;
}

bool CborIn::has(const std::string& path) const {
  quor_cbor_value v;
  return find(path, &v);
}

uint8_t CborIn::type(const std::string& path) const {
  quor_cbor_value v;
  return find(path, &v) ? quor_cbor_value_type(&v) : static_cast<uint8_t>(CBOR_TYPE_INVALID);
}

std::optional<int64_t> CborIn::integer(const std::string& path) const {
  quor_cbor_value v;
  int64_t i;
  if (!find(path, &v) || quor_cbor_value_get_int64(&v, &i) != 0) return std::nullopt;
  return i;
}

std::optional<std::string> CborIn::text(const std::string& path) const {
  quor_cbor_value v;
  if (!find(path, &v) || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT) return std::nullopt;
  size_t n = 0;
  quor_cbor_value_copy_string(&v, CBOR_TYPE_TEXT, nullptr, 0, &n);
  std::string s(n + 1, '\0');
  if (quor_cbor_value_copy_string(&v, CBOR_TYPE_TEXT, reinterpret_cast<uint8_t*>(s.data()), s.size(), &n) != 0)
    return std::nullopt;
  s.resize(n);
  return s;
}

std::optional<Bytes> CborIn::bytes(const std::string& path) const {
  quor_cbor_value v;
  if (!find(path, &v) || quor_cbor_value_type(&v) != CBOR_TYPE_BYTES) return std::nullopt;
  size_t n = 0;
  quor_cbor_value_copy_string(&v, CBOR_TYPE_BYTES, nullptr, 0, &n);
  Bytes b(n + 1);
  if (quor_cbor_value_copy_string(&v, CBOR_TYPE_BYTES, b.data(), b.size(), &n) != 0) return std::nullopt;
  b.resize(n);
  return b;
}

std::optional<bool> CborIn::boolean(const std::string& path) const {
  quor_cbor_value v;
  bool b;
  if (!find(path, &v) || quor_cbor_value_get_bool(&v, &b) != 0) return std::nullopt;
  return b;
}

std::optional<size_t> CborIn::count(const std::string& path) const {
  quor_cbor_value v, it;
  if (!find(path, &v) || quor_cbor_value_enter(&v, &it) != 0) return std::nullopt;
  size_t n = 0;
  while (!quor_cbor_value_at_end(&it)) {
    if (quor_cbor_value_advance(&it) != 0) return std::nullopt;
    n++;
  }
  return quor_cbor_value_type(&v) == CBOR_TYPE_MAP ? n / 2 : n;
}

std::vector<std::string> CborIn::keys(const std::string& path) const {
  std::vector<std::string> out;
  quor_cbor_value v, it;
  if (!find(path, &v) || quor_cbor_value_type(&v) != CBOR_TYPE_MAP || quor_cbor_value_enter(&v, &it) != 0) return out;
  while (!quor_cbor_value_at_end(&it)) {
    const uint8_t* d;
    uint64_t n;
    if (quor_cbor_value_string_ref(&it, &d, &n) == 0) out.emplace_back(reinterpret_cast<const char*>(d), n);
    if (quor_cbor_value_advance(&it) != 0 || quor_cbor_value_advance(&it) != 0) break;
  }
  return out;
}

// ---- messages ---------------------------------------------------------------

Bytes rpc_request(const std::string& op, uint32_t id, const Bytes& args) {
  CborOut o;
  o.begin_map().text("op").text(op).text("args");
  if (args.empty()) {
    o.begin_array().end();
  } else {
    o.raw(args);
  }
  o.text("id").uint(id).end();
  return o.data();
}

Bytes registration(const Bytes& wsid, const std::string& name, const std::vector<std::string>& protocols,
                   bool ask_admin) {
  CborOut o;
  o.begin_map().text("wsid").bytes(wsid).kv("name", name).text("protocols").begin_array();
  for (auto& p : protocols) o.text(p);
  o.end();
  if (ask_admin) o.text("permissions").begin_map().text("admin").boolean(true).end();
  o.end();
  return o.data();
}

Bytes frame(const Bytes& payload, uint8_t version) {
  Bytes f(5 + payload.size());
  f[0] = version;
  for (int i = 0; i < 4; i++) f[1 + i] = static_cast<uint8_t>(payload.size() >> (24 - 8 * i));
  if (!payload.empty()) memcpy(f.data() + 5, payload.data(), payload.size());
  return f;
}

Bytes array_of(std::initializer_list<Bytes> items) {
  CborOut o;
  o.begin_array();
  for (const Bytes& b : items) o.raw(b);
  o.end();
  return o.data();
}

Bytes raw_item(const Bytes& msg, const char* key) {
  quor_cbor_value root, v;
  if (quor_cbor_parse_init(&root, msg.data(), msg.size()) != 0 || quor_cbor_value_map_find(&root, key, &v) != 0) return {};
  return Bytes(msg.data() + v.pos, msg.data() + v.pos + quor_cbor_value_item_size(&v));
}

Bytes wsid_of(uint8_t seed) {
  Bytes w(32);
  for (int i = 0; i < 32; i++) w[i] = static_cast<uint8_t>(seed * 31 + i + 1);
  return w;
}

// ---- AppClient --------------------------------------------------------------

AppClient::AppClient(int fd) : fd_(fd) {}
AppClient::~AppClient() {
  if (fd_ >= 0) close(fd_);
}

// What an application's own client asks for (quor-sdk's APP_SOCKET_SNDBUF),
// so that the benches' reference clients send as an application does.
static const int kAppSndbuf = 2 << 20;

static int connect_retry(int family, const sockaddr* a, socklen_t len, int timeout_ms, int rcvbuf = 0) {
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kAppSndbuf, sizeof kAppSndbuf);
    if (connect(fd, a, len) == 0) return fd;
    close(fd);
    if (now_ms() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::unique_ptr<AppClient> AppClient::connect_tcp(uint16_t port, int timeout_ms, int rcvbuf) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = connect_retry(AF_INET, reinterpret_cast<sockaddr*>(&a), sizeof a, timeout_ms, rcvbuf);
  return fd < 0 ? nullptr : std::make_unique<AppClient>(fd);
}

std::unique_ptr<AppClient> AppClient::connect_unix(const std::string& path, int timeout_ms) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  int fd = connect_retry(AF_UNIX, reinterpret_cast<sockaddr*>(&a), sizeof a, timeout_ms);
  return fd < 0 ? nullptr : std::make_unique<AppClient>(fd);
}

bool AppClient::send_raw(const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool AppClient::send_preamble() { return send_raw({'Q', '.', 0x2A}); }

std::optional<Bytes> AppClient::read_frame(int timeout_ms) {
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    // Frames are taken from inpos_ on; the consumed front goes only once it
    // is the larger part, so many buffered frames cost no more than one copy.
    const size_t have = inbuf_.size() - inpos_;
    if (have >= 5) {
      const uint8_t* h = inbuf_.data() + inpos_;
      size_t len = (size_t{h[1]} << 24) | (size_t{h[2]} << 16) | (size_t{h[3]} << 8) | h[4];
      if (have >= 5 + len) {
        Bytes p(h + 5, h + 5 + len);
        inpos_ += 5 + len;
        if (inpos_ * 2 >= inbuf_.size()) {
          inbuf_.erase(inbuf_.begin(), inbuf_.begin() + static_cast<long>(inpos_));
          inpos_ = 0;
        }
        if (len == 0) continue;
        return p;
      }
    }
    int64_t left = end - now_ms();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    uint8_t buf[65536];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    inbuf_.insert(inbuf_.end(), buf, buf + n);
  }
}

bool AppClient::wait_closed(int timeout_ms) {
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    int64_t left = end - now_ms();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    uint8_t buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

bool AppClient::register_app(const Bytes& wsid, const std::string& name, const std::vector<std::string>& protocols,
                             bool ask_admin, int timeout_ms) {
  if (!send_preamble() || !send_frame(registration(wsid, name, protocols, ask_admin))) return false;
  int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    auto f = read_frame(static_cast<int>(end - now_ms()));
    if (!f) return false;
    CborIn m(*f);
    if (m.text("type") == "signal" && m.text("signal") == "ready") return true;
    kept_.push_back(*f);
  }
  return false;
}

uint32_t AppClient::send_request(const std::string& op, const Bytes& args) {
  uint32_t id = next_id_++;
  send_frame(rpc_request(op, id, args));
  return id;
}

std::optional<CborIn> AppClient::wait_reply(uint32_t id, int timeout_ms) {
  static const char* kinds[] = {"ack", "err", "sig", "fin"};
  auto matches = [&](const Bytes& b) {
    CborIn m(b);
    for (const char* k : kinds)
      if (m.integer(k) == static_cast<int64_t>(id)) return true;
    return false;
  };
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (matches(*it)) {
      CborIn m(*it);
      kept_.erase(it);
      return m;
    }
  }
  int64_t end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    auto f = read_frame(static_cast<int>(end - now_ms()));
    if (!f) return std::nullopt;
    if (matches(*f)) return CborIn(*f);
    kept_.push_back(*f);
  }
  return std::nullopt;
}

std::optional<CborIn> AppClient::call(const std::string& op, const Bytes& args, int timeout_ms) {
  return wait_reply(send_request(op, args), timeout_ms);
}

std::optional<CborIn> AppClient::next_message(int timeout_ms) {
  if (!kept_.empty()) {
    CborIn m(kept_.front());
    kept_.pop_front();
    return m;
  }
  auto f = read_frame(timeout_ms);
  if (!f) return std::nullopt;
  return CborIn(*f);
}

// ---- CoreProcess ------------------------------------------------------------

CoreProcess::CoreProcess(const std::string& binary, const std::string& dir, const std::vector<std::string>& args)
    : dir_(dir) {
  // A restarted core must not be judged by its predecessor's output.
  unlink((dir + "/core.log").c_str());
  pid_ = fork();
  if (pid_ == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int out = open("core.log", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (out < 0) _exit(127);
    dup2(out, 1);
    dup2(out, 2);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
}

CoreProcess::~CoreProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string CoreProcess::output() const {
  auto b = read_file(dir_ + "/core.log");
  return b ? std::string(b->begin(), b->end()) : std::string();
}

bool CoreProcess::wait_output(const std::string& text, int timeout_ms) const {
  // A process that has ended prints nothing more: stop there rather than at the time-out.
  // WNOWAIT leaves it to be reaped by running() / wait_exit().
  auto ended = [&] {
    if (reaped_) return true;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  };
  wait_until([&] { return output().find(text) != std::string::npos || ended(); }, timeout_ms);
  return output().find(text) != std::string::npos;
}

bool CoreProcess::running() {
  if (reaped_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

int CoreProcess::wait_exit(int timeout_ms) {
  if (!wait_until([&] { return !running(); }, timeout_ms)) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void CoreProcess::kill_now(int sig) {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, sig);
    if (sig == SIGKILL) {
      int st;
      waitpid(pid_, &st, 0);
      reaped_ = true;
      status_ = st;
    }
  }
}

// ---- helpers ----------------------------------------------------------------

namespace {

// Ports handed to this process stay claimed by it until it ends, so that another test
// process picking at the same moment, or while a test's core is down between restarts,
// never gets the same one. The claim is an abstract socket: no file to leave behind, and
// the kernel drops it with the process.
bool claim_port(uint16_t port) {
  static std::mutex mu;  // guards claims
  static std::vector<int> claims;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // nothing to claim with: the bind check alone decides
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "quor-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(fd);
    return false;
  }
  std::lock_guard<std::mutex> lock(mu);
  claims.push_back(fd);
  return true;
}

// Whether a TCP listener could take port on every address right now.
bool tcp_port_takes(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// Below the kernel's ephemeral range: a port handed out by bind(0) or taken by an
// outgoing connection could be in use again when a test restarts its core on it.
uint16_t free_tcp_port() {
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low > 12000) {
    static std::atomic<unsigned> seed{static_cast<unsigned>(getpid()) * 2654435761u ^
                                      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
    const unsigned span = low - 10000;
    for (int tries = 0; tries < 200; tries++) {
      unsigned x = seed.fetch_add(0x9E3779B9u) * 2246822519u;
      x ^= x >> 15;
      const uint16_t port = static_cast<uint16_t>(10000 + x % span);
      if (tcp_port_takes(port) && claim_port(port)) return port;
    }
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::optional<ReachableIdentity> make_reachable_identity(AppClient& admin, const std::string& name,
                                                         uint16_t peer_port, const std::string& address) {
  auto one = [](const std::function<void(CborOut&)>& fill) {
    CborOut o;
    o.begin_array();
    fill(o);
    o.end();
    return o.data();
  };
  ReachableIdentity id;
  auto created = admin.call("identity.create", one([&](CborOut& o) { o.text(name); }));
  if (!created || !created->bytes("data.uid")) return std::nullopt;
  id.uid = *created->bytes("data.uid");
  auto host = admin.call("host.get");
  if (!host || !host->bytes("data.hid")) return std::nullopt;
  id.hid = *host->bytes("data.hid");
  auto updated = admin.call("identity.update", one([&](CborOut& o) {
                              o.bytes(id.uid).begin_map().text("hosts").begin_array().begin_map();
                              o.text("hostId").bytes(id.hid);
                              o.text("transports").begin_array().text("quor://" + address + ":" + std::to_string(peer_port));
                              o.end().end().end().end();
                            }));
  if (!updated || !updated->boolean("data.success").value_or(false)) return std::nullopt;
  auto exported = admin.call("identity.export", one([&](CborOut& o) { o.bytes(id.uid); }));
  if (!exported) return std::nullopt;
  id.exported = raw_item(exported->raw(), "data");
  if (id.exported.empty()) return std::nullopt;
  return id;
}

std::string make_temp_dir(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> b(tmpl.begin(), tmpl.end());
  b.push_back(0);
  if (!mkdtemp(b.data())) return {};
  return std::string(b.data());
}

void remove_temp_dir(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    if (cond()) return true;
    if (now_ms() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

CommandRun run_command(const std::string& command) {
  CommandRun r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::optional<Bytes> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> set_aside_copies(const std::string& dir, const std::string& file) {
  std::vector<std::string> out;
  std::error_code ec;
  const std::string prefix = file + ".bad-";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool peer_send_until_acked(AppClient& app, const Bytes& peer, const Bytes& payload) {
  CborOut args;
  args.begin_array().raw(peer).bytes(payload).end();
  for (;;) {
    auto r = app.call("peer.send", args.data(), 30000);
    if (r && r->has("ack")) return true;
    if (!r || r->integer("data.code") != 507) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

PausedRun run_against_paused_reader(AppClient& reader, int frames, const std::function<Bytes(int)>& payload,
                                    const std::function<bool(int)>& send) {
  constexpr int kPauseAt = 300;
  std::atomic<int> failures{0}, received{0};
  std::atomic<int64_t> last_ack_ms{now_ms()};
  std::atomic<bool> sender_done{false}, stalled{false};
  std::thread receiver([&] {
    for (int i = 0; i < frames; i++) {
      if (i == kPauseAt) {
        stalled = wait_until([&] { return sender_done || now_ms() - last_ack_ms > 1000; }, 20000) && !sender_done;
      }
      std::optional<CborIn> m;
      do m = reader.next_message(20000);
      while (m && m->text("type") != "frame");
      if (!m || m->bytes("data") != payload(i)) {
        failures++;
        return;
      }
      received++;
    }
  });
  for (int i = 0; i < frames && failures == 0; i++) {
    if (!send(i)) {
      failures++;
      break;
    }
    last_ack_ms = now_ms();
  }
  sender_done = true;
  receiver.join();
  return {stalled.load(), received.load(), failures.load()};
}

bool add_to_quor_conf(const std::string& dir, const Bytes& key_value) {
  std::string path = dir + "/quor.conf";
  auto conf = read_file(path);
  if (!conf || conf->empty() || conf->back() != 0xFF) return false;
  conf->insert(conf->end() - 1, key_value.begin(), key_value.end());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(conf->data()), static_cast<std::streamsize>(conf->size()));
  return static_cast<bool>(f);
}

}  // namespace quor_test
