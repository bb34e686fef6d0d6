// uTP: a reliable ordered stream over UDP datagrams. Until it is built its
// start reports it as not initialised (utp.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

struct quor_core;

int quor_utp_init(quor_core* core);
