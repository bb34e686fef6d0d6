#include "quor-core/utp/utp.h"

int quor_utp_init(quor_core*) { return -1; }
