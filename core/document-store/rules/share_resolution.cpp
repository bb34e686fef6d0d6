/*
 * Decides whether a viewer may receive a document, moving from its own entries to its ancestors
 * and then to an installed resolver. share_check judges one document at a time, and resolve_share
 * repeats it on each ancestor it loads until one grants or the chain ends.
 */
#include "document-store/rules/share_resolution.h"

#include <set>

#include "document-store/rules/share.h"

namespace ds {

using platform::fail;

namespace {

bool inherits(const Document& doc) { return doc.share_refers_to_parent(); }

}  // namespace

bool share_check(std::span<const uint8_t> viewer, const Hash32& hash, const Document& doc, const ShareContext& ctx) {
  // Wildcard, author, the document's own hash, public and users.
  if (share_allows(viewer, hash, doc)) return true;
  // Without held tokens nothing could match, so the token source is not called.
  if (ctx.held_tokens.empty()) return false;
  if (ctx.held_sorted ? share_has_sorted_token(ctx.held_tokens, doc) : share_has_token(ctx.held_tokens, doc))
    return true;
  if (!ctx.token_source) return false;
  auto granting = ctx.token_source(doc, hash, doc.doc_type_string());
  return ctx.held_sorted ? share_member_match_sorted(granting, ctx.held_tokens)
                         : share_member_match(granting, ctx.held_tokens);
}

platform::Result<bool, StoreError> resolve_share(std::span<const uint8_t> viewer, const Hash32& hash,
                                                 const Document& doc, const ShareContext& ctx,
                                                 const ParentLoader* fetch_parent) {
  if (share_check(viewer, hash, doc, ctx)) return true;

  const ParentLoader& load = fetch_parent ? *fetch_parent : ctx.fetch_parent;
  if (inherits(doc) && load) {
    // Starting with the document's own hash also stops a document that names itself as parent.
    std::set<Hash32> visited{hash};
    Document current = doc;
    for (;;) {
      auto parent_hash = current.parent();
      if (!parent_hash || !visited.insert(*parent_hash).second) break;
      auto parent = load(*parent_hash);
      // Returning here keeps the resolver from hiding a storage failure.
      if (!parent) return fail(parent.error());
      if (!parent.value()) break;
      if (share_check(viewer, *parent_hash, *parent.value(), ctx)) return true;
      // Tested after the parent's own check, so an ancestor that does not inherit can still grant.
      if (!inherits(*parent.value())) break;
      current = std::move(*parent.value());
    }
  }

  if (ctx.share_resolver)
    return ctx.share_resolver->resolve(doc.get("share"), viewer, hash, doc);
  return false;
}

}  // namespace ds
