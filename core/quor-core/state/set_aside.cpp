/*
 * Moves a state file that failed to load to another name and keeps a short list of such copies in
 * the core. One function handles a failure as it happens: it moves the file, logs the new name and
 * records it. The other scans the working directory for copies left by earlier runs, sorts them by
 * name and records them as earlier ones. Both add to the same fixed array in the core, whose count
 * only grows here.
 */
#include "quor-core/state/set_aside.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/state/apps_db.h"
#include "quor-core/state/config.h"
#include "quor-core/state/identity_db.h"

namespace {

// Copies found at start take at most this many places, leaving room for this run's.
constexpr size_t kEarlierMax = QUOR_SET_ASIDE_MAX - 4;

// Once the array is full a copy is left out without an error; the callers have logged it by then,
// so the log still names it.
void record(quor_core* core, const char* file, const char* kept_as, bool earlier) {
  if (core->set_aside_count >= QUOR_SET_ASIDE_MAX) return;
  quor_set_aside_file& r = core->set_aside[core->set_aside_count++];
  snprintf(r.file, sizeof r.file, "%s", file);
  snprintf(r.kept_as, sizeof r.kept_as, "%s", kept_as);
  r.earlier = earlier;
}

}  // namespace

int quor_state_set_aside(quor_core* core, const char* file, const char* holds) {
  char kept_as[sizeof core->set_aside[0].kept_as];
  int rc = quor_fs_set_aside(file, kept_as, sizeof kept_as);
  if (rc != QUOR_OK) {
    quor_platform_log("%s could not be loaded and could not be set aside (%s): copy it away before the core "
                      "saves it again",
                      file, quor_status_text(rc));
    return rc;
  }
  quor_platform_log("%s could not be loaded; it was kept as %s (it holds %s: restore it from a backup or "
                    "keep it for repair)",
                    file, kept_as, holds);
  record(core, file, kept_as, false);
  return QUOR_OK;
}

void quor_state_find_set_aside(quor_core* core) {
  const char* files[] = {QUOR_CONFIG_FILE, QUOR_IDENTITY_DB_FILE, QUOR_APPS_FILE};
  std::vector<std::pair<std::string, const char*>> found;
  if (DIR* d = opendir(".")) {
    while (dirent* e = readdir(d)) {
      for (const char* f : files) {
        const std::string prefix = std::string(f) + ".bad";
        // A name too long for kept_as is passed over, since the record would hold it cut short.
        if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
            strlen(e->d_name) < sizeof core->set_aside[0].kept_as)
          found.emplace_back(e->d_name, f);
      }
    }
    closedir(d);
  }
  // readdir gives no particular order, so sorting makes it predictable which copies are kept when
  // there are too many.
  std::sort(found.begin(), found.end());
  for (size_t i = 0; i < found.size() && i < kEarlierMax; i++) {
    quor_platform_log("%s was set aside by an earlier run as %s", found[i].second, found[i].first.c_str());
    record(core, found[i].second, found[i].first.c_str(), true);
  }
}
