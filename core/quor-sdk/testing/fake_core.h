// Test support: a stand-in for the core on one end of a socket pair. It
// accepts the preamble and registration, says "ready", and then answers each
// request map through a handler; tests can also push frames of their own.
// Header only; for tests.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "document-store/value.h"
#include "quor-sdk/frames.h"

namespace quor::testing {

class FakeCore {
 public:
  // Returns the reply map for a request {op, args, id}, or nothing to leave
  // it unanswered.
  using Handler = std::function<std::optional<ds::Value>(const std::string& op, const ds::Value& args, uint64_t id)>;

  explicit FakeCore(Handler handler = nullptr) : handler_(std::move(handler)) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    app_end_ = sv[0];
    core_end_.reset(sv[1]);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCore() {
    close_connection();
    if (thread_.joinable()) thread_.join();
    if (app_end_ >= 0) ::close(app_end_);
  }

  // The application's end; whoever takes it owns it.
  int take_app_end() { return std::exchange(app_end_, -1); }

  void push(const ds::Value& frame) {
    std::lock_guard<std::mutex> l(write_mu_);
    (void)write_frame(core_end_.get(), frame);
  }
  void close_connection() { ::shutdown(core_end_.get(), SHUT_RDWR); }

  // Every map received after the ready acknowledgement, in order.
  std::vector<ds::Value> received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }
  ds::Value registration() {
    std::lock_guard<std::mutex> l(mu_);
    return registration_;
  }
  bool acknowledged() const { return acked_.load(); }

 private:
  void serve() {
    char pre[3];
    size_t got = 0;
    while (got < 3) {
      ssize_t k = ::recv(core_end_.get(), pre + got, 3 - got, 0);
      if (k <= 0) return;
      got += static_cast<size_t>(k);
    }
    if (memcmp(pre, "Q.*", 3) != 0) return;
    auto reg = read_frame(core_end_.get());
    if (!reg) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      registration_ = *reg;
    }
    push(ds::map_value({{ds::text_value("type"), ds::text_value("signal")},
                        {ds::text_value("signal"), ds::text_value("ready")}}));
    auto ack = read_frame(core_end_.get());
    if (!ack) return;
    acked_.store(true);
    for (;;) {
      auto f = read_frame(core_end_.get());
      if (!f) return;
      {
        std::lock_guard<std::mutex> l(mu_);
        received_.push_back(*f);
      }
      const ds::Value* op = f->is_map() ? ds::map_get(f->map, "op") : nullptr;
      const ds::Value* id = f->is_map() ? ds::map_get(f->map, "id") : nullptr;
      const ds::Value* args = f->is_map() ? ds::map_get(f->map, "args") : nullptr;
      if (!handler_ || !op || !op->is_text() || !id || !id->is_integer()) continue;
      auto reply = handler_(op->text, args ? *args : ds::null_value(), static_cast<uint64_t>(id->integer));
      if (reply) push(*reply);
    }
  }

  Handler handler_;
  int app_end_ = -1;
  UniqueFd core_end_;
  std::thread thread_;
  std::mutex write_mu_;  // keeps pushed frames whole
  std::mutex mu_;        // guards received_ and registration_
  std::vector<ds::Value> received_;
  ds::Value registration_;
  std::atomic<bool> acked_{false};
};

inline ds::Value ack_reply(uint64_t id, ds::Value data) {
  return ds::map_value({{ds::text_value("ack"), ds::int_value(ds::Int(id))}, {ds::text_value("data"), std::move(data)}});
}

inline ds::Value err_reply(uint64_t id, int64_t code, const std::string& msg) {
  return ds::map_value({{ds::text_value("err"), ds::int_value(ds::Int(id))},
                        {ds::text_value("data"), ds::map_value({{ds::text_value("code"), ds::int_value(code)},
                                                                {ds::text_value("msg"), ds::text_value(msg)}})}});
}

}  // namespace quor::testing
