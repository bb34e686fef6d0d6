// Which peers are online: the sync side reports each session of the
// application's protocol as it comes and goes, this keeps the list, and
// "peers.online" answers it. Every change is also told to the window as
// "peer.online" / "peer.offline" with the session's identities.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "document-store/value.h"
#include "platform/guarded.h"
#include "tessra/backend/data/invites.h"
#include "tessra/backend/data/methods.h"

namespace tessra::data {

// One session: our identity, the peer's identity, its core and its
// application (as the sync side names them).
struct PeerSession {
  ds::Bytes luid, ruid, rhid, rsid;
  std::string protocol;
  bool operator==(const PeerSession&) const = default;
};

class PeerPresence {
 public:
  explicit PeerPresence(Emit emit) : emit_(std::move(emit)) {}

  // Adds the session (once) and emits "peer.online" [session map].
  void online(const PeerSession& s);
  // Removes the session and emits "peer.offline" [session map].
  void offline(const PeerSession& s);
  // The distinct remote identities with at least one session, in the order
  // they first came.
  std::vector<ds::Bytes> online_uids() const;

 private:
  Emit emit_;
  mutable platform::Guarded<std::vector<PeerSession>> sessions_{"online peers"};
};

// {luid, ruid, rhid, rsid, protocol}.
ds::Value session_map(const PeerSession& s);

// "peers.online": [] -> the remote uids online now, as 32-byte strings.
MethodReply peers_online(const PeerPresence& presence, const ds::Value& args);

}  // namespace tessra::data
