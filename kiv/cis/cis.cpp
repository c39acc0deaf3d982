// Stub: replaced by the host-driven transfer protocol.
#include "kiv/cis/cis.h"
void serve_cis_host() {}
