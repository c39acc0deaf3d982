// The online service's host-driven file transfer protocol.
#pragma once

// Serves host requests after SI until the host ends the exchange.
void serve_cis_host();
