// The defaults left open: the STUN endpoint ICE uses without -T, the port of
// the example relay address in relay.add's argument errors, and the bound on
// an app that stops reading (quor.conf "app_stuck_seconds"). There is
// no built-in relay: the relay used when none is configured is quor.conf's
// "default_relay".
#pragma once

#define QUOR_DEFAULT_STUN_HOST "127.0.0.1"
#define QUOR_DEFAULT_STUN_PORT 3478
#define QUOR_DEFAULT_RELAY_PORT 40000
#define QUOR_DEFAULT_APP_STUCK_SECONDS 30
