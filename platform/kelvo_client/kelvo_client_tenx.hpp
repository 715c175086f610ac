// Shared inside the kelvo client stand-in: the reset of its per-tenx state.
#pragma once

void kelvo_client_tenx_reset();
