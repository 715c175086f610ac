// The memory-type table: the name of every FU_MEM_* id, for the tracked
// allocator's reports and for debug tools.
#include <strings.h>

#include "fu_mem.h"

namespace {

// Maps memory-type ids to names and back through one constant table, which two exported C
// functions scan from the top. An unknown id gives null, while an unknown name falls back to
// FU_MEM_NONE. Both loops leave at the row with the empty name, so a row placed behind it would
// not be found. The functions keep no state and can be called in any order; the names they return
// are string literals that the caller must not free.
struct mem_type_row {
    // An id of 0 does not mark the end of the table; the loops look at the name for that.
    u32 id;
    // Spelled exactly like the constant, prefix included, so "fu_mem_uint16" finds its row and
    // "uint16" does not.
    const char *name;
};

// Ascending ids, ended by the row with id 0 and an empty name.
constexpr mem_type_row mem_type_rows[] = {
    {FU_MEM_NONE, "FU_MEM_NONE"},
    {FU_MEM_fu_fsm_event_t, "FU_MEM_fu_fsm_event_t"},
    {FU_MEM_fu_fsm_event_pair_t, "FU_MEM_fu_fsm_event_pair_t"},
    {FU_MEM_fu_cq_node_t, "FU_MEM_fu_cq_node_t"},
    {FU_MEM_fu_fsm_txn_entry_t, "FU_MEM_fu_fsm_txn_entry_t"},
    {FU_MEM_kesk_datum_t, "FU_MEM_kesk_datum_t"},
    {FU_MEM_fu_msg_id_node_wrap_t, "FU_MEM_fu_msg_id_node_wrap_t"},
    {FU_MEM_fu_fsm_state_table_wrap_t, "FU_MEM_fu_fsm_state_table_wrap_t"},
    {FU_MEM_uint16, "FU_MEM_uint16"},
    {FU_MEM_kesk_data, "FU_MEM_kesk_data"},
    {FU_MEM_fu_ha_qlist_t, "FU_MEM_fu_ha_qlist_t"},
    {FU_MEM_fu_hashtable_node_t, "FU_MEM_fu_hashtable_node_t"},
    {FU_MEM_fu_hashtable_64_node_t, "FU_MEM_fu_hashtable_64_node_t"},
    {FU_MEM_hashtable_node_array_t, "FU_MEM_hashtable_node_array_t"},
    {FU_MEM_hashtable_64_node_array_t, "FU_MEM_hashtable_64_node_array_t"},
    {FU_MEM_fu_psel_q_entry_t, "FU_MEM_fu_psel_q_entry_t"},
    {FU_MEM_fu_kesk_delete_key_node_t, "FU_MEM_fu_kesk_delete_key_node_t"},
    {FU_MEM_fu_kesk_data_node_t, "FU_MEM_fu_kesk_data_node_t"},
    {FU_MEM_kesk_datum_list_t, "FU_MEM_kesk_datum_list_t"},
    {FU_MEM_fu_out_res_node_t, "FU_MEM_fu_out_res_node_t"},
    {FU_MEM_fu_fsm_hadbg_entry_t, "FU_MEM_fu_fsm_hadbg_entry_t"},
    {FU_MEM_fu_stdby_pavo_wrap_t, "FU_MEM_fu_stdby_pavo_wrap_t"},
    {FU_MEM_pavo_node_addr_t, "FU_MEM_pavo_node_addr_t"},
    {FU_MEM_sync_to_stdby_payload_t, "FU_MEM_sync_to_stdby_payload_t"},
    {FU_MEM_lc_upgrade_ht_node_t, "FU_MEM_lc_upgrade_ht_node_t"},
    {FU_MEM_sync_kesk_to_standby_payload_t, "FU_MEM_sync_kesk_to_standby_payload_t"},
    {FU_MEM_pavo_ref_list_t, "FU_MEM_pavo_ref_list_t"},
    {FU_MEM_fsm_log_buffer_t, "FU_MEM_fsm_log_buffer_t"},
    {FU_MEM_delete_list_entry_t, "FU_MEM_delete_list_entry_t"},
    {FU_MEM_fu_kesk_entry_t, "FU_MEM_fu_kesk_entry_t"},
    {FU_MEM_fu_kesk_list_t, "FU_MEM_fu_kesk_list_t"},
    {FU_MEM_temp_kesk_buffer_t, "FU_MEM_temp_kesk_buffer_t"},
    {FU_MEM_fu_pavo_mnode_info_t, "FU_MEM_fu_pavo_mnode_info_t"},
    {FU_MEM_fu_msg_id_node_t, "FU_MEM_fu_msg_id_node_t"},
    {FU_MEM_fu_fsm_key_data_t, "FU_MEM_fu_fsm_key_data_t"},
    {FU_MEM_fu_global_kesk_service_list_t, "FU_MEM_fu_global_kesk_service_list_t"},
    {FU_MEM_fu_fsm_state_table_list_t, "FU_MEM_fu_fsm_state_table_list_t"},
    {FU_MEM_fu_sync_kesk_actions_payload_t, "FU_MEM_fu_sync_kesk_actions_payload_t"},
    {FU_MEM_fu_tca_mem_type_t, "FU_MEM_fu_tca_mem_type_t"},
    {FU_MEM_fu_pavo_wrap_t, "FU_MEM_fu_pavo_wrap_t"},
    {FU_MEM_fu_resource_lock_info_t, "FU_MEM_fu_resource_lock_info_t"},
    {FU_MEM_fu_gwrap_t, "FU_MEM_fu_gwrap_t"},
    {FU_MEM_fu_lock_req_list_t, "FU_MEM_fu_lock_req_list_t"},
    {FU_MEM_fu_lock_ev_buf_t, "FU_MEM_fu_lock_ev_buf_t"},
    {FU_MEM_fu_pavo_mcast_recip_t, "FU_MEM_fu_pavo_mcast_recip_t"},
    {FU_MEM_fu_timer_arg_t, "FU_MEM_fu_timer_arg_t"},
    {FU_MEM_fu_ascii_gen_info_t, "FU_MEM_fu_ascii_gen_info_t"},
    {FU_MEM_fu_global_nelt_init_info_t, "FU_MEM_fu_global_nelt_init_info_t"},
    {FU_MEM_fu_fsm_key_list_t, "FU_MEM_fu_fsm_key_list_t"},
    {FU_MEM_fu_pavo_msg_info_t, "FU_MEM_fu_pavo_msg_info_t"},
    {FU_MEM_fu_global_tilb_list_t, "FU_MEM_fu_global_tilb_list_t"},
    {FU_MEM_fu_global_tilb_entry_pavo_opc_t, "FU_MEM_fu_global_tilb_entry_pavo_opc_t"},
    {FU_MEM_fu_tilb_uri_array, "FU_MEM_fu_tilb_uri_array"},
    {FU_MEM_update_msg_hdr_buffer, "FU_MEM_update_msg_hdr_buffer"},
    {FU_MEM_update_msg_iovec, "FU_MEM_update_msg_iovec"},
    {FU_MEM_tilb_kesk2_list_ops_t, "FU_MEM_tilb_kesk2_list_ops_t"},
    {FU_MEM_tilb_uri_list_ops_t, "FU_MEM_tilb_uri_list_ops_t"},
    {FU_MEM_pavo_opc_t, "FU_MEM_pavo_opc_t"},
    {FU_MEM_tilb_create_del_msg_t, "FU_MEM_tilb_create_del_msg_t"},
    {FU_MEM_hadro_strings_t, "FU_MEM_hadro_strings_t"},
    {FU_MEM_fu_out_res_entry_t, "FU_MEM_fu_out_res_entry_t"},
    {FU_MEM_kesk2_dbops_buf_t, "FU_MEM_kesk2_dbops_buf_t"},
    {FU_MEM_fu_pacer_bucket_stats_t, "FU_MEM_fu_pacer_bucket_stats_t"},
    {FU_MEM_fu_pacer_cq_t, "FU_MEM_fu_pacer_cq_t"},
    {FU_MEM_MAX, "FU_MEM_MAX"},
    {0, ""},
};

}  // namespace

extern "C" {

// Returns null for an id without a row, which the caller has to handle before printing it as a
// string. FU_MEM_MAX has a row too, so it gives its own name rather than null.
const char *__fu_mem_type_t_find(u32 id)
{
    // The range covers the closing row as well, so the loop body has to stop there itself.
    for (const mem_type_row &row : mem_type_rows) {
        if (row.name[0] == '\0')
            break;
        // Compared only after the end test; in the other order, the closing row could answer an id
        // of 0 with its empty name.
        if (row.id == id)
            return row.name;
    }
    return nullptr;
}

// FU_MEM_NONE comes back for null, for a name in no row and for "FU_MEM_NONE" itself, so the
// result alone does not tell these cases apart.
u32 __fu_mem_type_t_str2enum(const char *name)
{
    // Null counts as a caller's mistake here, unlike in the enumeration lookups, which take it
    // silently.
    FSM_ASSERT(name != nullptr);
    // Keeps null away from strcasecmp when execution goes on after the assertion.
    if (!name)
        return FU_MEM_NONE;
    for (const mem_type_row &row : mem_type_rows) {
        if (row.name[0] == '\0')
            break;
        // Case is ignored but the full length counts: "fu_mem_fu_gwrap_t" matches,
        // "FU_MEM_fu_gwrap" does not.
        if (strcasecmp(row.name, name) == 0)
            return row.id;
    }
    return FU_MEM_NONE;
}

}  // extern "C"
