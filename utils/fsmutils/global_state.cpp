// The library's global state record, the per-tenx records and the exported
// state variables, with their load-time values.
#include "global.h"
#include "kesk.h"

fu_global_t fu_global;
fu_tenx_global_t fu_tenx_global[5];

int is_parent_hadro = 1;
int is_stateless_restart = 1;
// Every tenx counts as restarting stateless until told otherwise.
fu_tenx_stateless_t is_tenx_stateless_restart[5] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}};
int is_startup_config_present;
volatile int currently_in_application_dequeue;
int fu_is_lib_initialized;
u32 fu_cpu_khz;
int (*grid_comp_fn)(const void *a, const void *b);
int (*pre_hadro_handshake_init_fn)(u16 tenx);
// Largest key and value sizes of the stores with unsaved records (kesk.h).
u32 max_global_ksiz;
u32 max_global_vsiz;
