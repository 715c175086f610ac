// The library's load-time constructor: runs once when the library is loaded,
// before any call into it.  Each step of the load is one function below,
// called in order from fu_library_load.
#include <stdlib.h>
#include <string.h>

#include "fu_debug.h"
#include "fu_hadro.h"
#include "fu_mem.h"
#include "global.h"
#include "hadro.h"

namespace {

// The memory-type names handed to the tracked allocator; they stay valid for
// the life of the process, as the allocator keeps the array.
const char *mem_type_names[FU_MEM_MAX];

// Registers the name of every memory type (ids 0 to FU_MEM_MAX - 1, NULL for
// an id without a name) with the tracked allocator under the library's module.
void load_register_mem_types()
{
    for (u32 id = 0; id < FU_MEM_MAX; ++id)
        mem_type_names[id] = __fu_mem_type_t_find(id);
    kolt_init(FU_MEM_MODULE_NAME, FU_UUID, mem_type_names, FU_MEM_MAX);
}

// The restart records: no outstanding-response counts, every tenx stateless
// until its store set-up says otherwise, and the own tenx's record from the
// system manager.  An own tenx outside 1 to 5 has no record: the records stay
// as they are (the start-up then refuses that tenx).
void load_restart_records()
{
    memset(debug_global, 0, sizeof(u32) * FU_TENX_MAX);
    for (fu_tenx_stateless_t &t : is_tenx_stateless_restart)
        t.stateless = 1;
    u32 own = hadro_tenx_get();
    if (own < 1 || own > FU_TENX_MAX)
        return;
    is_tenx_stateless_restart[own - 1].tenx_id = own;
    is_tenx_stateless_restart[own - 1].stateless = hadro_is_stateless_restart() ? 1u : 0u;
}

// Reads the CPU speed; without it no time-stamp-counter interval can be
// measured, so the process ends (the assertion line goes to the error log
// only: no backtrace record at load time).
void load_cpu_speed()
{
    if (fu_get_cpu_speed() == FU_OK)
        return;
    FSM_LOG_ERROR("fu_library_load", __LINE__, "FU initialization error while getting cpu speed. \n");
    fu_assert_log_only(__FILE__, __LINE__, "fu_library_load");
    exit(HADRO_EXITCODE_SYSERR);
}

__attribute__((constructor)) void fu_library_load()
{
    load_register_mem_types();
    load_restart_records();
    load_cpu_speed();
}

}  // namespace
