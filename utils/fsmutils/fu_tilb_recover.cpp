// Shared-database recovery after a restart and at switchover: the standby's
// held shared-database store-sync messages are dropped and freed (all of them
// at a restart, those of the tenx that takes over at a switchover), and at a
// restart every transport queue of the main priority select is recovered.
#include "fu_tilb.h"

#include "fu_debug.h"
#include "global.h"
#include "kesk.h"
#include "kesk_sync_internal.h"
#include "pavo.h"
#include "priority_select.h"
#include "tilb.h"

extern "C" int fu_tilb_pavo_queue_recover(fu_psel_q_entry_t *entry)
{
    if (entry && entry->q_cat == FU_PSEL_Q_CAT_PAVO)
        tilb_recover((int)entry->fd);
    return 0;
}

extern "C" u32 fu_tilb_ha_recover_restart(void)
{
    pavo_ref_list_t *head = static_cast<pavo_ref_list_t *>(fu_global.tilb_sync_msgs);
    while (head)
        fu_sync_kesk_held_release(&head);
    fu_global.tilb_sync_msgs = nullptr;
    u32 key = 0;
    void *data = nullptr;
    const u32 rc = fu_global.tilb_ht.size ? fu_hashtable_get_first(&fu_global.tilb_ht, &key, &data) : FU_ERR_HT_NOT_INIT;
    if (rc != FU_OK)
        return rc;
    fu_psel_call_on_each_queue(&fu_global.psel, fu_tilb_pavo_queue_recover);
    return FU_OK;
}

extern "C" void fu_tilb_ha_recover_switchover(u16 tenx)
{
    pavo_ref_list_t *head = static_cast<pavo_ref_list_t *>(fu_global.tilb_sync_msgs);
    for (pavo_ref_list_t **link = &head; *link;) {
        if ((u16)pavo_src_tenx_id_get(&(*link)->msg) == tenx)
            fu_sync_kesk_held_release(link);
        else
            link = &(*link)->next;
    }
    fu_global.tilb_sync_msgs = head;
}
