/*
 * Keeps the list of open peer sessions behind a lock and reports each change through emit_.
 * Sessions are stored whole, and the distinct remote identities are worked out when asked for, so
 * a peer with two sessions stays online until both are gone.
 */
#include "tessra/backend/data/peers.h"

#include <algorithm>

namespace tessra::data {

void PeerPresence::online(const PeerSession& s) {
  {
    auto sessions = sessions_.lock();
    // Without the lock neither the list changes nor an event goes out.
    if (!sessions) return;
    auto& list = **sessions;
    if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
  }
  // Emitted after the block has released the lock, so a listener may ask for online_uids. A
  // session already listed is announced again.
  if (emit_) emit_("peer.online", {session_map(s)});
}

void PeerPresence::offline(const PeerSession& s) {
  {
    auto sessions = sessions_.lock();
    if (!sessions) return;
    auto& list = **sessions;
    list.erase(std::remove(list.begin(), list.end(), s), list.end());
  }
  if (emit_) emit_("peer.offline", {session_map(s)});
}

std::vector<ds::Bytes> PeerPresence::online_uids() const {
  std::vector<ds::Bytes> out;
  auto sessions = sessions_.lock();
  if (!sessions) return out;
  // Two sessions with the same ruid give one entry, at the place of the earlier one.
  for (const auto& s : **sessions)
    if (std::find(out.begin(), out.end(), s.ruid) == out.end()) out.push_back(s.ruid);
  return out;
}

ds::Value session_map(const PeerSession& s) {
  return ds::map_value({{ds::text_value("luid"), ds::bytes_value(s.luid)},
                        {ds::text_value("ruid"), ds::bytes_value(s.ruid)},
                        {ds::text_value("rhid"), ds::bytes_value(s.rhid)},
                        {ds::text_value("rsid"), ds::bytes_value(s.rsid)},
                        {ds::text_value("protocol"), ds::text_value(s.protocol)}});
}

MethodReply peers_online(const PeerPresence& presence, const ds::Value&) {
  ds::Array uids;
  for (auto& uid : presence.online_uids()) uids.push_back(ds::bytes_value(std::move(uid)));
  return MethodReply::ack(ds::array_value(std::move(uids)));
}

}  // namespace tessra::data
