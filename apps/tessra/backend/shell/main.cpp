// The tessra program. It takes no arguments.
#include "embedded_web_assets.h"
#include "tessra/backend/shell/app.h"

int main() { return tessra::shell::run(embedded_web_assets()); }
