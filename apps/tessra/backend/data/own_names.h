// A rename of an own identity in the core ("tessra-admin rename") reaches
// friends as the alias of that identity's public profile: a friend's core keeps
// the name of the card it was given, while the profile syncs to every peer and
// every screen shows its alias first.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "document-store/render_sqlite.h"
#include "document-store/store.h"
#include "document-store/value.h"
#include "platform/result.h"
#include "platform/single_flight.h"
#include "tessra/backend/data/invites.h"

namespace tessra::data {

// One request to the core: (operation, arguments) -> reply.
using CoreAsk = std::function<platform::Result<ds::Value, std::string>(const std::string&, const ds::Value&)>;

struct OwnNamesContext {
  std::shared_ptr<ds::DocumentStore> store;
  ds::RenderedDbHandle rendered;
  CoreAsk core;                    // "identity.list"
  AddDocument add_document;        // a first profile
  Emit emit;                       // "peer.notify" after a write
  std::filesystem::path seen_file;  // JSON {uid hex: name}: the core names last seen
};

// One pass: every own identity whose core name differs from the one last seen
// gets that name as its profile's alias (a profile is made when it has none).
// A name seen for the first time is only recorded, so an alias chosen in the
// window before stays. Answers how many profiles were written.
platform::Result<int, std::string> follow_own_names(const OwnNamesContext& ctx);

// Runs follow_own_names on the task runtime after the core's "identity" signal
// and after each (re)connection to the core; one pass at a time, a signal
// arriving during a pass folds into one more pass.
class OwnNamesTask : public std::enable_shared_from_this<OwnNamesTask> {
 public:
  explicit OwnNamesTask(OwnNamesContext ctx) : ctx_(std::move(ctx)) {}
  // A signal bus listener's body; returns at once.
  void on_signal(const std::string& topic, const std::vector<ds::Value>& payload);
  void run_now();

 private:
  OwnNamesContext ctx_;
  platform::SingleFlight flight_;
};

}  // namespace tessra::data
