// Who may receive a document: the checks on a document's `share` entry, the
// reading of member lists, and access keys, texts of the form
// "<prefix>_<64 hex digits>:<role>" that stand for membership of one context
// document in one role or a lower one.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/type_def.h"
#include "document-store/value.h"

namespace ds {

// May return the member list of a document in place of members_of.
using MemberHook = std::function<std::optional<std::vector<Member>>(const Document&)>;

// True if the requester may see the document: the wildcard requester "*", the
// document's owner, the local identity, `share.public` present, or the
// requester's lower-case hex among the keys of `share.users`.
bool share_allows(std::span<const uint8_t> requester, const Hash32& local_uid, const Document& doc);
// True if `share.tokens` holds one of the texts.
bool share_has_token(const std::vector<std::string>& tokens, const Document& doc);
// True if some text is in both lists.
bool share_member_match(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The same two tests against a list sorted without repeats, looked up by
// binary search: a viewer's long token list is not copied into a set per
// document.
bool share_has_sorted_token(const std::vector<std::string>& sorted, const Document& doc);
bool share_member_match_sorted(const std::vector<std::string>& a, const std::vector<std::string>& sorted);

// The members listed in the document, in order; nothing when there is no
// list or no element qualifies.
std::optional<std::vector<Member>> members_of(const Document& doc, const MemberSpec& members_spec);

// "<prefix>_<hex>:<role>" per role, or "<prefix>_<hex>" with no roles.
std::string access_key(std::string_view prefix, const Hash32& id, const std::string* role);
std::vector<std::string> context_access_keys(const std::optional<Hash32>& id, std::string_view prefix,
                                             const std::vector<std::string>& roles);
// The keys of the member's role and every lower role; a role not in the list
// holds only the lowest; no role (or no roles) gives the key without a role.
std::vector<std::string> member_access_keys(const std::optional<std::string>& role, std::string_view prefix,
                                            const Hash32& id, const std::vector<std::string>& roles);
// Appends the access keys of the requester's membership in `doc` to `out`.
void append_member_access_keys(std::string_view requester_hex, const Document& doc, const Hash32& id,
                               std::string_view prefix, const MemberSpec& members_spec, const MemberHook& hook,
                               std::vector<std::string>& out);

}  // namespace ds
