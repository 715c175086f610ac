// The start-up argument: its default and the adders of this unit (state
// tables, the ASCII-configuration generator).
#include <string.h>

#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"

extern "C" u32 fu_global_initialize_default_arg(fu_global_init_arg_t *arg)
{
    if (!arg) {
        FSM_ASSERT(0);
        return FU_ERR_BAD_ARG;
    }
    memset(arg, 0, sizeof *arg);
    return FU_OK;
}

extern "C" u32 fu_init_arg_add_fsm_state_table(fu_global_init_arg_t *arg, fu_fsm_state_table_t *table)
{
    if (!arg || !table)
        return FU_ERR_BAD_ARG;
    fu_fsm_state_table_list_t *node =
        static_cast<fu_fsm_state_table_list_t *>(FU_MALLOC(FU_MEM_fu_fsm_state_table_list_t, sizeof *node));
    if (!node)
        return FU_ERR_NO_MEMORY;
    node->table = table;
    node->next = arg->fsm_state_tables;
    arg->fsm_state_tables = node;
    return FU_OK;
}

extern "C" u32 fu_init_arg_ascii_gen_info(fu_global_init_arg_t *arg, fu_global_nelt_init_info_t *info)
{
    if (!arg || !info)
        return FU_ERR_BAD_ARG;
    fu_global_nelt_init_info_t *copy =
        static_cast<fu_global_nelt_init_info_t *>(FU_MALLOC(FU_MEM_fu_global_nelt_init_info_t, sizeof *copy));
    if (!copy)
        return FU_ERR_NO_MEMORY;
    copy->gen_fn = info->gen_fn;
    // A later call replaces the block; the earlier one is the library's own.
    if (arg->ascii_gen_info)
        FU_FREE(arg->ascii_gen_info);
    arg->ascii_gen_info = copy;
    return FU_OK;
}
