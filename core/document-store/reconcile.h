// Bringing rendered.db into agreement with ds.db at start-up.
//
// Every road commits to ds.db first and renders afterwards, so a crash in
// between leaves rendered.db behind: a document missing from its type's
// table, a row with an older state, or a row of a document ds.db no longer
// holds (deleted, or moved to another type). ds.db is what counts: each such
// row is rendered again from the stored state, or removed. Run once the
// types are registered and before the store is shared.
//
// The commit of a change marks the documents it writes or removes
// (Persistence::render_marks); a successful render clears the marks through
// the renderer clearing_render_marks installs. Start-up looks only at what is
// marked, so its work follows what a crash left behind, not the store. A
// ds.db that kept no marks (written by an older version) is compared whole
// once, and marks are trusted from then on.
#pragma once

#include <cstddef>
#include <memory>

#include "document-store/errors.h"
#include "document-store/render_sqlite.h"
#include "document-store/store.h"
#include "platform/result.h"

namespace ds {

struct Reconciled {
  size_t checked = 0;   // documents compared with their rendered rows
  size_t rendered = 0;  // rows written again from ds.db
  size_t removed = 0;   // rows of documents ds.db does not hold under that type
  bool full = false;    // every document was compared (no marks were kept)
};

// Compares the marked documents (every document of a registered type when
// no marks are kept) with their rows in the registered types' tables (by the
// content a render of the stored state writes), writes what differs through
// `renderer` and clears the marks. A storage or render failure stops it,
// leaving the marks for the next start.
platform::Result<Reconciled, StoreError> reconcile_rendered(DocumentStore& store, SqliteRenderer& renderer);

// `inner`, telling `persistence` of every list it rendered (note_rendered of
// the documents the list writes or removes) so their marks go.
std::shared_ptr<Renderer> clearing_render_marks(std::shared_ptr<Persistence> persistence,
                                                std::shared_ptr<Renderer> inner);

}  // namespace ds
