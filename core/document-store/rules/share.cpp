/*
 * Decides from a document's own entries who may receive it, and turns membership into access key
 * texts. The share and token checks start from share_map, and each stops at the first grant. For
 * keys, append_member_access_keys takes members from a hook or members_of, finds the requester and
 * lets member_access_keys expand the role. Input of the wrong shape counts as absent, so nothing
 * here reports an error.
 */
#include "document-store/rules/share.h"

#include <algorithm>
#include <unordered_set>

#include "document-store/json_form.h"

namespace ds {

namespace {

// Callers read share->map right after a null test, so the type check has to stay here.
const Value* share_map(const Document& doc) {
  const Value* share = doc.get("share");
  return share && share->is_map() ? share : nullptr;
}

// Ids are compared as text with to_hex output, which is lower case. An upper-case id would be kept
// but never match, so it is refused here. 64 digits stand for 32 bytes.
bool is_lower_hex_id(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool share_allows(std::span<const uint8_t> requester, const Hash32& local_uid, const Document& doc) {
  if (requester.size() == 1 && requester[0] == 0x2a) return true;
  const Value* uid = doc.get("uid");
  // The four-iterator form also compares lengths, so a requester that is only a prefix of the uid
  // does not match.
  if (uid && uid->is_bytes() && std::equal(uid->bytes.begin(), uid->bytes.end(), requester.begin(), requester.end()))
    return true;
  // This form of std::equal takes its length from the requester alone, so the size test must come
  // first to keep the read inside local_uid.
  if (requester.size() == 32 && std::equal(requester.begin(), requester.end(), local_uid.begin())) return true;
  const Value* share = share_map(doc);
  if (!share) return false;
  // Presence is what counts: {"public": false} shares the document too.
  if (map_get(share->map, "public")) return true;
  const Value* users = map_get(share->map, "users");
  if (!users || !users->is_map()) return false;
  // Only the key matters; a null value grants as well.
  return map_get(users->map, to_hex(requester)) != nullptr;
}

bool share_has_token(const std::vector<std::string>& tokens, const Document& doc) {
  if (tokens.empty()) return false;
  const Value* share = share_map(doc);
  if (!share) return false;
  const Value* list = map_get(share->map, "tokens");
  if (!list || !list->is_array()) return false;
  // The views point into tokens, which outlives the set.
  std::unordered_set<std::string_view> wanted(tokens.begin(), tokens.end());
  // Items that are not text are passed over, so [1, "k2"] still matches k2.
  for (const Value& t : list->array)
    if (t.is_text() && wanted.count(t.text)) return true;
  return false;
}

bool share_member_match(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return false;
  std::unordered_set<std::string_view> in_b(b.begin(), b.end());
  for (const std::string& s : a)
    if (in_b.count(s)) return true;
  return false;
}

// The list must be in ascending order, or binary_search can miss a token that is present.
bool share_has_sorted_token(const std::vector<std::string>& sorted, const Document& doc) {
  if (sorted.empty()) return false;
  const Value* share = share_map(doc);
  if (!share) return false;
  const Value* list = map_get(share->map, "tokens");
  if (!list || !list->is_array()) return false;
  for (const Value& t : list->array)
    if (t.is_text() && std::binary_search(sorted.begin(), sorted.end(), t.text)) return true;
  return false;
}

// No guard for empty lists is needed: the loop or the search then finds nothing.
bool share_member_match_sorted(const std::vector<std::string>& a, const std::vector<std::string>& sorted) {
  for (const std::string& s : a)
    if (std::binary_search(sorted.begin(), sorted.end(), s)) return true;
  return false;
}

std::optional<std::vector<Member>> members_of(const Document& doc, const MemberSpec& members_spec) {
  const Value* list = doc.get(members_spec.field);
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<Member> out;
  for (const Value& el : list->array) {
    if (el.is_bytes()) {
      // Bytes of any length are accepted, so ab cd becomes "abcd", while text must be a full
      // 64-digit id.
      out.push_back({to_hex(el.bytes), std::nullopt});
    } else if (el.is_text()) {
      if (is_lower_hex_id(el.text)) out.push_back({el.text, std::nullopt});
    } else if (el.is_map()) {
      const Value* id = map_get(el.map, members_spec.id_key);
      Member m;
      if (id && id->is_bytes()) {
        m.uid_hex = to_hex(id->bytes);
      } else if (id && id->is_text() && is_lower_hex_id(id->text)) {
        m.uid_hex = id->text;
      } else {
        // One entry without a usable id is skipped and does not spoil the rest of the list.
        continue;
      }
      if (members_spec.role_key) {
        const Value* role = map_get(el.map, *members_spec.role_key);
        // A role that is not text leaves the member listed without one, which later yields the key
        // without a role.
        if (role && role->is_text()) m.role = role->text;
      }
      out.push_back(std::move(m));
    }
  }
  // A list with nothing usable reads like no list at all.
  if (out.empty()) return std::nullopt;
  return out;
}

std::string access_key(std::string_view prefix, const Hash32& id, const std::string* role) {
  std::string key(prefix);
  key += '_';
  key += to_hex(id);
  if (role) {
    key += ':';
    key += *role;
  }
  return key;
}

// Gives a key for each listed role, with no cut-off at a member's own role as in
// member_access_keys.
std::vector<std::string> context_access_keys(const std::optional<Hash32>& id, std::string_view prefix,
                                             const std::vector<std::string>& roles) {
  if (!id) return {};
  if (roles.empty()) return {access_key(prefix, *id, nullptr)};
  std::vector<std::string> out;
  for (const std::string& r : roles) out.push_back(access_key(prefix, *id, &r));
  return out;
}

std::vector<std::string> member_access_keys(const std::optional<std::string>& role, std::string_view prefix,
                                            const Hash32& id, const std::vector<std::string>& roles) {
  if (!role || roles.empty()) return {access_key(prefix, id, nullptr)};
  // Roles run from highest to lowest, so an unknown role starts at the last index. With admin,
  // editor, member, the role editor starts at 1 and gives two keys; guest starts at 2 and gives
  // one. The empty list has returned above, so the subtraction cannot wrap.
  size_t from = roles.size() - 1;
  for (size_t i = 0; i < roles.size(); i++)
    if (roles[i] == *role) {
      from = i;
      break;
    }
  std::vector<std::string> out;
  for (size_t i = from; i < roles.size(); i++) out.push_back(access_key(prefix, id, &roles[i]));
  return out;
}

void append_member_access_keys(std::string_view requester_hex, const Document& doc, const Hash32& id,
                               std::string_view prefix, const MemberSpec& members_spec, const MemberHook& hook,
                               std::vector<std::string>& out) {
  std::optional<std::vector<Member>> members;
  if (hook) members = hook(doc);
  // Only a hook result of nullopt falls back to the document. An empty list from the hook stands
  // and gives no keys.
  if (!members) members = members_of(doc, members_spec);
  if (!members) return;
  for (const Member& m : *members) {
    if (m.uid_hex != requester_hex) continue;
    for (std::string& k : member_access_keys(m.role, prefix, id, members_spec.roles)) out.push_back(std::move(k));
    // The first entry for the requester decides; later ones add nothing.
    return;
  }
}

}  // namespace ds
