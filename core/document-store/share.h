// Who may receive a document: its `share` entry and the member lists of
// context documents, read by pure functions.
//
// share entry (a map): `public` (present: anyone), `users` (map keyed by uids
// as 64 lower-case hex digits), `tokens` (array of texts such as access keys),
// `ref` ("parent": sharing follows the parent's).
//
// Access key: "<prefix>_<64 hex>:<role>", or "<prefix>_<64 hex>" where no role
// applies. A member holds the key of its own role and of every lower role.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "document-store/value.h"

namespace ds {

// True when the requester may see the document: the wildcard requester "*",
// the document's own `uid`, the local identity, a `public` share, or the
// requester's hex among the `users` keys (compared byte for byte).
bool share_allows(std::span<const uint8_t> requester, const Hash32& local_uid, const Document& doc);

// True when a text of `share.tokens` is one of `texts`.
bool share_has_token(const std::vector<std::string>& texts, const Document& doc);

// True when `share.ref` is the text "parent".
bool share_refers_to_parent(const Document& doc);

// True when some text is in both lists.
bool share_member_match(const std::vector<std::string>& a, const std::vector<std::string>& b);

// How a document type lists its members.
struct MemberSpec {
  std::string field;                   // top-level array holding the members
  std::string id_key;                  // in a member map: the member's uid
  std::vector<std::string> roles;      // highest first
  std::optional<std::string> role_key;  // in a member map: the member's role
};

struct Member {
  std::string uid_hex;  // lower-case hex
  std::optional<std::string> role;
  bool operator==(const Member&) const = default;
};

// The members listed in the document, in array order; nothing when the field
// is missing, not an array, or yields no member. Elements that name no uid
// (text other than 64 lower-case hex digits, other kinds) are skipped.
std::optional<std::vector<Member>> members_of(const Document& doc, const MemberSpec& spec);

// One key per role, or the key without a role when `roles` is empty; none
// without an identifier.
std::vector<std::string> context_access_keys(const std::optional<Hash32>& id, const std::string& prefix,
                                             const std::vector<std::string>& roles);

// The keys of `role` and every role below it; a role not in the list holds
// only the lowest role's key; no role (or no roles) gives the key without one.
std::vector<std::string> member_access_keys(const std::optional<std::string>& role, const std::string& prefix,
                                            const Hash32& id, const std::vector<std::string>& roles);

// Supplies a document's member list in place of members_of; nothing means
// "use members_of".
using MemberHook = std::function<std::optional<std::vector<Member>>(const Document&)>;

// Appends to `out` the access keys of the member whose uid_hex equals
// `requester_hex`; appends nothing when there is no such member.
void append_member_access_keys(const std::string& requester_hex, const Document& doc, const Hash32& id,
                               const std::string& prefix, const MemberSpec& spec, const MemberHook* hook,
                               std::vector<std::string>& out);

}  // namespace ds
