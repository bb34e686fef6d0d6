// The operation groups about the core and its applications: general and host
// operations, admin requests and responses, the admin app's grants, and an
// app's own pins and permissions. Each bind puts its handlers into the
// core-from-app table by name; 0, or -1 when a name is not in the table.
#pragma once

struct quor_core;

int quor_host_ops_bind(quor_core* core);
int quor_admin_ops_bind(quor_core* core);
int quor_grant_ops_bind(quor_core* core);
int quor_pin_ops_bind(quor_core* core);
