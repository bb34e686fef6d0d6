// Bringing rendered.db into agreement with ds.db at start-up.
//
// Every road commits to ds.db first and renders afterwards, so a crash in
// between leaves rendered.db behind: a document missing from its type's
// table, a row with an older state, or a row of a document ds.db no longer
// holds (deleted, or moved to another type). ds.db is what counts: each such
// row is rendered again from the stored state, or removed. Run once the
// types are registered and before the store is shared.
#pragma once

#include <cstddef>

#include "document-store/errors.h"
#include "document-store/render_sqlite.h"
#include "document-store/store.h"
#include "platform/result.h"

namespace ds {

struct Reconciled {
  size_t rendered = 0;  // rows written again from ds.db
  size_t removed = 0;   // rows of documents ds.db does not hold under that type
};

// Compares each registered type's table with the ds.db rows of that type
// (by the content a render of the stored state writes) and writes what
// differs through `renderer`. A storage or render failure stops it.
platform::Result<Reconciled, StoreError> reconcile_rendered(DocumentStore& store, SqliteRenderer& renderer);

}  // namespace ds
