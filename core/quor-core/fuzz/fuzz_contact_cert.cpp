// Any bytes as a contact request's certificate document: reading it never
// crashes, reads within the documented limits, and never yields a private key.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quor-core/base/platform.h"
#include "quor-core/link/contact_request.h"
#include "quor-core/testing/memfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = false;
  if (!installed) {
    identity_memfs::install();
    installed = true;
  }
  quor_identity id;
  int rc = quor_contact_cert_parse(data, size, &id);
  if (rc == 0) {
    if (id.num_signers < 0 || id.num_signers > 16 || id.has_privkey) abort();
    int hosts = 0;
    for (const quor_host* h = id.hosts; h; h = h->next) {
      if (h->num_transports > QUOR_HOST_TRANSPORTS_MAX || ++hosts > 16) abort();
      for (int i = 0; i < h->num_transports; i++)
        if (strnlen(h->transports[i], QUOR_TRANSPORT_FIELD) >= QUOR_TRANSPORT_FIELD) abort();
    }
    if (hosts != id.num_hosts || strnlen(id.name, QUOR_NAME_FIELD) >= QUOR_NAME_FIELD) abort();
    for (int i = 0; i < id.num_signers; i++)
      if (id.signers[i].has_privkey) abort();
  }
  quor_identity_record_free(&id);
  return 0;
}
