// Store set-up shared by the store benchmarks: a fresh store root in a
// temporary folder, fsync off, one process of tenx 1 in the given state, and
// store entries installed for it.
#pragma once

#include "fsmutils.h"

namespace bench {

// root_template is a mkdtemp template ("/tmp/<name>.XXXXXX") that lives as
// long as the process; app_state is the own tenx's FU_APP_STATE_*.
void stores_begin(char *root_template, u32 app_state);

// Installs the store (type, name, flags) of tenx 1 under "flash:/bench/" and
// returns its entry; aborts when it cannot.
fu_kesk_entry_t *install_store(u32 type, const char *name, u32 flags = 0);

}  // namespace bench
