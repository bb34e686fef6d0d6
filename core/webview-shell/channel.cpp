// Page links, channels, answers and invocation arguments.
#include <glib.h>

#include <cstdio>
#include <strings.h>

#include "webview-shell/internal.h"
#include "webview-shell/ipc.h"

namespace webview_shell {

using nlohmann::json;

namespace {

// Guards log_sink and stays held while the sink runs, which keeps lines from different threads
// apart. A sink must therefore not log or replace the sink itself, as the mutex is not recursive.
std::mutex log_lock;  // "shell log"
std::function<void(std::string_view)> log_sink;

// Exceptions are stopped here because they must not unwind through GLib's C frames. Returning
// G_SOURCE_REMOVE makes the task run once, after which GLib calls delete_posted to free it.
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    shell_log(std::string("main-loop task failed: ") + e.what());
  }
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void run_pooled(gpointer data, gpointer) {
  // Takes ownership before the call, so the task is freed even when it throws.
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  try {
    (*fn)();
  } catch (const std::exception& e) {
    shell_log(std::string("worker task failed: ") + e.what());
  }
}

std::string dump(const json& v) {
  // With the replace handler, invalid UTF-8 inside a string becomes U+FFFD; the default handler
  // would throw and the answer would be lost.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void set_log_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> g(log_lock);
  log_sink = std::move(sink);
}

void shell_log(std::string_view line) {
  std::lock_guard<std::mutex> g(log_lock);
  if (log_sink) {
    log_sink(line);
  } else {
    std::fprintf(stderr, "[webview-shell] %.*s\n", static_cast<int>(line.size()), line.data());
  }
}

void post_to_main(std::function<void()> fn) {
  // Uses default priority rather than idle priority, so posted work is not held back behind
  // redraws and other higher-priority sources.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  delete_posted);
}

void run_on_worker(std::function<void()> fn) {
  // A shared pool without a thread limit: a command that waits for another command can
  // never starve it, and idle threads are reused.
  static GThreadPool* pool = g_thread_pool_new(run_pooled, nullptr, -1, FALSE, nullptr);
  // Ownership of the heap copy passes to run_pooled.
  g_thread_pool_push(pool, new std::function<void()>(std::move(fn)), nullptr);
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    // Lengths are compared first, since strncasecmp alone would accept a mere prefix. The first
    // matching header wins, and the returned pointer is valid only as long as the header list is
    // unchanged.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

// ---- page links

static void drain_link(const std::shared_ptr<PageLink>& link) {
  std::vector<std::string> items;
  WebKitWebView* view;
  {
    // Takes the whole batch and clears the flag in one locked step: an item posted afterwards sees
    // no drain scheduled and requests a new one, so none is stranded. The script is evaluated
    // after the lock is released.
    std::lock_guard<std::mutex> g(link->lock);
    items.swap(link->items);
    link->drain_scheduled = false;
    view = link->closed ? nullptr : link->view;
  }
  if (view == nullptr || items.empty()) return;
  // Items are already JSON texts and are spliced in as script literals, so two items make
  // receive([a,b]). The leading test makes the call a no-op on a page that has no bridge object.
  std::string js = "window.__webviewShell&&window.__webviewShell.receive([";
  for (std::size_t i = 0; i < items.size(); i++) {
    if (i) js += ',';
    js += items[i];
  }
  js += "])";
  webkit_web_view_evaluate_javascript(view, js.data(), static_cast<gssize>(js.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

platform::Result<void, std::string> PageLink::post(std::uint64_t for_generation, std::string item) {
  bool schedule = false;
  {
    std::lock_guard<std::mutex> g(lock);
    if (closed) return platform::fail("window '" + label + "' is closed");
    // A sender bound to generation 1 fails once a reload has raised it to 2, so late messages
    // never reach a page that did not ask for them.
    if (for_generation != generation) return platform::fail("page of window '" + label + "' was reloaded");
    items.push_back(std::move(item));
    // Only the first item of a batch schedules a drain; later ones join the queue it will empty.
    if (!drain_scheduled) {
      drain_scheduled = true;
      schedule = true;
    }
  }
  // The captured shared pointer keeps the link alive until the drain runs, which requires every
  // link to be owned by a shared_ptr.
  if (schedule) post_to_main([self = shared_from_this()] { drain_link(self); });
  return {};
}

// Leaves drain_scheduled as it is: a drain already posted will still run and picks up whatever the
// new page has queued by then.
void PageLink::new_page() {
  std::lock_guard<std::mutex> g(lock);
  generation++;
  items.clear();
  listening.clear();
}

// Closing is final: later posts fail, and a drain already on its way finds no view and does
// nothing.
void PageLink::close() {
  std::lock_guard<std::mutex> g(lock);
  closed = true;
  items.clear();
  view = nullptr;
}

// ---- channels

platform::Result<void, std::string> Channel::send(std::string_view bytes) const {
  if (!link_) return platform::fail(std::string("channel is not bound to a page"));
  // Base64 lets arbitrary bytes travel inside JSON. Id 7 with the bytes "hi" is queued as
  // ["m",7,"aGk="].
  json item = json::array({"m", id_, base64_encode(bytes)});
  return link_->post(generation_, item.dump());
}

const std::string& Channel::window_label() const {
  // The function returns a reference, so the empty label needs static storage.
  static const std::string none;
  return link_ ? link_->label : none;
}

// ---- answers

struct Responder::Core {
  std::function<void(int status, std::string body)> finish;
  std::atomic<bool> done{false};

  void answer(int status, const json& value) {
    // The exchange lets exactly one caller through, even when threads race to answer; later
    // answers are dropped silently.
    if (done.exchange(true)) return;
    finish(status, dump(value));
  }
  // Runs when the last shared owner lets go. A command that drops its responder without answering
  // thus still completes the request, with status 500.
  ~Core() {
    if (!done.load()) answer(500, json("command ended without an answer"));
  }
};

void Responder::resolve(const json& value) const {
  if (core_) core_->answer(200, value);
}

void Responder::reject_value(const json& error) const {
  if (core_) core_->answer(400, error);
}

// Turns true when an answer is claimed, which may be shortly before finish has returned.
bool Responder::answered() const { return core_ && core_->done.load(); }

std::shared_ptr<Responder::Core> make_responder_core(std::function<void(int, std::string)> finish) {
  auto core = std::make_shared<Responder::Core>();
  core->finish = std::move(finish);
  return core;
}

// ---- arguments

namespace {

// The returned pointer refers into the invocation's own JSON, so it must not outlive or survive
// changes to it. A key whose value is null counts as present and is left to the caller's type
// check.
platform::Result<const json*, std::string> member(const Invocation& inv, std::string_view name) {
  if (inv.payload.raw || !inv.payload.json.is_object()) {
    return platform::fail("command " + inv.command + " expects JSON arguments, missing '" +
                          std::string(name) + "'");
  }
  auto it = inv.payload.json.find(std::string(name));
  if (it == inv.payload.json.end()) {
    return platform::fail("command " + inv.command + " missing required argument '" +
                          std::string(name) + "'");
  }
  return &*it;
}

std::string mistyped(const Invocation& inv, std::string_view name, std::string_view want) {
  return "command " + inv.command + " invalid argument '" + std::string(name) + "': expected " +
         std::string(want);
}

}  // namespace

platform::Result<std::string, std::string> Invocation::string_arg(std::string_view name) const {
  auto m = member(*this, name);
  if (!m) return platform::fail(m.error());
  if (!(*m)->is_string()) return platform::fail(mistyped(*this, name, "a string"));
  return (*m)->get<std::string>();
}

platform::Result<bool, std::string> Invocation::bool_arg(std::string_view name) const {
  auto m = member(*this, name);
  if (!m) return platform::fail(m.error());
  if (!(*m)->is_boolean()) return platform::fail(mistyped(*this, name, "a boolean"));
  return (*m)->get<bool>();
}

platform::Result<Channel, std::string> Invocation::channel_arg(std::string_view name) const {
  auto m = member(*this, name);
  if (!m) return platform::fail(m.error());
  const json& v = **m;
  // A channel arrives as an object with a single key, such as {"$channel": 7}. Any other shape
  // yields the end iterator, so one test below covers both a wrong shape and a missing key.
  auto id = v.is_object() && v.size() == 1 ? v.find("$channel") : v.end();
  if (id == v.end() || !id->is_number_integer() || id->get<std::int64_t>() <= 0) {
    return platform::fail(mistyped(*this, name, "a channel"));
  }
  if (!page) return platform::fail(std::string("command ") + command + " has no calling page");
  Channel ch;
  ch.link_ = page;
  ch.id_ = id->get<std::uint64_t>();
  // Binds to the page that made the call, not to whichever page is current now. If a reload
  // happened meanwhile, sends on this channel fail.
  ch.generation_ = page_generation;
  return ch;
}

}  // namespace webview_shell
