#include "quor-core/state/set_aside.h"

#include <cstdio>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"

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
  if (core->set_aside_count < QUOR_SET_ASIDE_MAX) {
    quor_set_aside_file& r = core->set_aside[core->set_aside_count++];
    snprintf(r.file, sizeof r.file, "%s", file);
    snprintf(r.kept_as, sizeof r.kept_as, "%s", kept_as);
  }
  return QUOR_OK;
}
