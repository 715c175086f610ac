/*
 * fu_mem.h - memory types and the traced allocation of every record the
 * library keeps.
 *
 * fu_int_malloc hands out zero-filled blocks of the tracked allocator kolt,
 * accounted to the library (FU_UUID) and a memory type; fu_int_free gives them
 * back and clears the caller's pointer.  Both trace at level 101 and take the
 * caller's source file, line and function for the traces and the checks.
 */
#ifndef FU_MEM_H
#define FU_MEM_H

#include <string.h>

#include "fu_debug.h"
#include "fu_types.h"
#include "kolt.h"

typedef enum fu_mem_type_e {
    FU_MEM_NONE = 0,
    FU_MEM_fu_fsm_event_t = 1,
    FU_MEM_fu_fsm_event_pair_t = 2,
    FU_MEM_fu_cq_node_t = 3,
    FU_MEM_fu_fsm_txn_entry_t = 4,
    FU_MEM_kesk_datum_t = 5,
    FU_MEM_fu_msg_id_node_wrap_t = 6,
    FU_MEM_fu_fsm_state_table_wrap_t = 7,
    FU_MEM_uint16 = 8,
    FU_MEM_kesk_data = 9,
    FU_MEM_fu_ha_qlist_t = 10,
    FU_MEM_fu_hashtable_node_t = 11,
    FU_MEM_fu_hashtable_64_node_t = 12,
    FU_MEM_hashtable_node_array_t = 13,
    FU_MEM_hashtable_64_node_array_t = 14,
    FU_MEM_fu_psel_q_entry_t = 15,
    FU_MEM_fu_kesk_delete_key_node_t = 16,
    FU_MEM_fu_kesk_data_node_t = 17,
    FU_MEM_kesk_datum_list_t = 18,
    FU_MEM_fu_out_res_node_t = 19,
    FU_MEM_fu_fsm_hadbg_entry_t = 20,
    FU_MEM_fu_stdby_pavo_wrap_t = 21,
    FU_MEM_pavo_node_addr_t = 22,
    FU_MEM_sync_to_stdby_payload_t = 23,
    FU_MEM_lc_upgrade_ht_node_t = 24,
    FU_MEM_sync_kesk_to_standby_payload_t = 25,
    FU_MEM_pavo_ref_list_t = 26,
    FU_MEM_fsm_log_buffer_t = 27,
    FU_MEM_delete_list_entry_t = 28,
    FU_MEM_fu_kesk_entry_t = 29,
    FU_MEM_fu_kesk_list_t = 30,
    FU_MEM_temp_kesk_buffer_t = 31,
    FU_MEM_fu_pavo_mnode_info_t = 32,
    FU_MEM_fu_msg_id_node_t = 33,
    FU_MEM_fu_fsm_key_data_t = 34,
    FU_MEM_fu_global_kesk_service_list_t = 35,
    FU_MEM_fu_fsm_state_table_list_t = 36,
    FU_MEM_fu_sync_kesk_actions_payload_t = 37,
    FU_MEM_fu_tca_mem_type_t = 38,
    FU_MEM_fu_pavo_wrap_t = 42,
    FU_MEM_fu_resource_lock_info_t = 43,
    FU_MEM_fu_gwrap_t = 44,
    FU_MEM_fu_lock_req_list_t = 45,
    FU_MEM_fu_lock_ev_buf_t = 46,
    FU_MEM_fu_pavo_mcast_recip_t = 48,
    FU_MEM_fu_timer_arg_t = 49,
    FU_MEM_fu_ascii_gen_info_t = 50,
    FU_MEM_fu_global_nelt_init_info_t = 51,
    FU_MEM_fu_fsm_key_list_t = 52,
    FU_MEM_fu_pavo_msg_info_t = 53,
    FU_MEM_fu_global_tilb_list_t = 54,
    FU_MEM_fu_global_tilb_entry_pavo_opc_t = 55,
    FU_MEM_fu_tilb_uri_array = 56,
    FU_MEM_update_msg_hdr_buffer = 57,
    FU_MEM_update_msg_iovec = 58,
    FU_MEM_tilb_kesk2_list_ops_t = 59,
    FU_MEM_tilb_uri_list_ops_t = 60,
    FU_MEM_pavo_opc_t = 61,
    FU_MEM_tilb_create_del_msg_t = 62,
    FU_MEM_hadro_strings_t = 63,
    FU_MEM_fu_out_res_entry_t = 64,
    FU_MEM_kesk2_dbops_buf_t = 65,
    FU_MEM_fu_pacer_bucket_stats_t = 66,
    FU_MEM_fu_pacer_cq_t = 67,
    FU_MEM_MAX = 68,
} fu_mem_type_t;

/* Module name under which the library registers its memory types. */
#define FU_MEM_MODULE_NAME "FSM Utils"

/* Where the tracked free's own checks say they are. */
#define FU_MEM_HEADER_PATH "../utils/fsmutils/fu_mem.h"
#define FU_MEM_FREE_LINE_NULL_ARG 88 /* the pointer argument is NULL */
#define FU_MEM_FREE_LINE_NULL_PTR 89 /* the pointed-to pointer is NULL */

FU_BEGIN_DECLS

/* The name of memory type `id`; NULL when the table has no such id. */
FU_EXPORT const char *__fu_mem_type_t_find(u32 id);
/* The id of the memory type named `name` (case ignored); FU_MEM_NONE when none is. */
FU_EXPORT u32 __fu_mem_type_t_str2enum(const char *name);

/* A block of `size` bytes of memory type `type`, zero-filled when `clear`, or NULL. */
static inline void *fu_int_alloc(const char *file, int line, const char *function,
                                 fu_mem_type_t type, u32 size, int clear)
{
    void *block = kolt_alloc(FU_UUID, (u32)type, size);
    if (block) {
        if (clear)
            memset(block, 0, size);
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "Malloc in %s@%s[%d]-ty[%d]%p[%d]\n", function, file,
                      line, (int)type, block, (int)size);
    } else {
        FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "Malloc Failure in %s@%s[%d] for size %d\n", function,
                      file, line, (int)size);
    }
    return block;
}

/* A zero-filled block of `size` bytes of memory type `type`, or NULL. */
static inline void *fu_int_malloc(const char *file, int line, const char *function,
                                  fu_mem_type_t type, u32 size)
{
    return fu_int_alloc(file, line, function, type, size, 1);
}

/* fu_int_free's check of the block and its trace, then the free itself (out
 * of line: the callers' usual path is the free alone). */
static __attribute__((noinline, unused)) void fu_int_free_block(const char *file, int line,
                                                                const char *function, void *block)
{
    if (!block)
        fu_assert_record(FU_MEM_HEADER_PATH, FU_MEM_FREE_LINE_NULL_PTR, "fu_int_free");
    FSM_LOG_DEBUG(FU_DEBUG_LEVEL_ERROR, "Free ptr in %s@%s[%d] for addr %p\n", function, file,
                  line, block);
    kolt_free(block);
}

/* Frees the block *ptr of fu_int_malloc and sets *ptr to NULL. */
static inline void fu_int_free(const char *file, int line, const char *function, void **ptr)
{
    void *block;
    if (!ptr) {
        fu_assert_record(FU_MEM_HEADER_PATH, FU_MEM_FREE_LINE_NULL_ARG, "fu_int_free");
        return;
    }
    /* Read and clear through memcpy: *ptr is the caller's pointer of any record type. */
    memcpy(&block, ptr, sizeof block);
    /* A block whose trace is known to be off has nothing to check or trace. */
    if (block && FU_DBG_KNOWN_OFF(FU_DEBUG_LEVEL_ERROR))
        kolt_free(block);
    else
        fu_int_free_block(file, line, function, block);
    block = NULL;
    memcpy(ptr, &block, sizeof block);
}

FU_END_DECLS

/* The two calls with the caller's own file, line and function. */
#define FU_MALLOC(type, size) fu_int_malloc(__FILE__, __LINE__, __func__, (type), (size))
/* FU_MALLOC without the clearing, for a block that the caller overwrites whole at once. */
#define FU_MALLOC_UNCLEARED(type, size) \
    fu_int_alloc(__FILE__, __LINE__, __func__, (type), (size), 0)
#define FU_FREE(p) fu_int_free(__FILE__, __LINE__, __func__, (void **)&(p))

#endif /* FU_MEM_H */
