// The FSM registry of the application's debug commands and the report of the
// library's life-cycle state.
#include "fu_debug_state.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "fu_debug.h"
#include "fu_debug_enum.h"
#include "fu_debug_out.h"
#include "fu_hadro.h"
#include "fu_tilb.h"
#include "global.h"
#include "kelvo_client.h"

namespace {

// ---- registry ---------------------------------------------------------------

struct hist_node {
    // Null ends the chain.
    hist_node *next;
    // Not owned: the registry only compares and prints this address and does not read the FSM
    // behind it.
    fu_fsm_t *fsm;
};

// The first entry sits in the slot itself, so a slot with a single FSM needs no node. A count of n
// means first plus n - 1 chained nodes; with a count of 0 both pointers are null.
struct hist_slot {
    fu_fsm_t *first;
    hist_node *chain; /* the further entries, in the order added */
    u32 count;
};

// Allocated by the first add; until then delete and dump return at once.
hist_slot *hist_table = nullptr;
// Counts slots whose count is not 0, so it changes only when a slot gains its first or loses its
// last entry.
u32 hist_active_buckets = 0;
// Deletes that found no entry for their FSM.
u32 hist_search_misses = 0;

// Adds the three lowest bytes of the address and reduces the sum to a slot number. An address
// ending in 345678 (hex) gives 120 + 86 + 52 = 258, modulo FU_FSM_HIST_SLOTS. Add and delete must
// both use this function to reach the same slot.
u32 slot_of(const fu_fsm_t *fsm)
{
    const uintptr_t p = reinterpret_cast<uintptr_t>(fsm);
    return (u32)(((p & 0xffu) + ((p >> 8) & 0xffu) + ((p >> 16) & 0xffu)) % FU_FSM_HIST_SLOTS);
}

// ---- report -------------------------------------------------------------------

// Set by a failed send; the report then sends none of its own lines.
u32 fu_state_print_failed = 0;

// The arguments travel on as C varargs, so callers cast them to the type the format names, such as
// int for %d.
template <typename... Args> void report(int fd, const char *format, Args... args)
{
    if (fu_state_print_failed)
        return;
    if (fu_debug_out_printf(fd, FU_DEBUG_OUT_ALWAYS_SEND, format, args...) == -1)
        fu_state_print_failed = 1;
}

// Passes the text as an argument, not as the format, so a percent sign in it is printed as it
// stands.
void text(int fd, const char *t)
{
    report(fd, "%s", t);
}

// The position in the table is the state value, so the order of the names matters. Each text
// brings its own newline, as it completes a line begun with "App state: ". Values of 7 and above
// give "unknown".
const char *app_state_name(u32 s)
{
    static const char *const names[] = {"unknown\n",
                                        "FU_APP_STATE_ACTIVE\n",
                                        "FU_APP_STATE_STANDBY\n",
                                        "FU_APP_STATE_COLD_STANDBY\n",
                                        "FU_APP_STATE_LC_NORMAL\n",
                                        "FU_APP_STATE_LC_NON_DISRUPTIVE_UPGRADE\n",
                                        "FU_APP_STATE_MAX\n"};
    return s < sizeof names / sizeof names[0] ? names[s] : "unknown\n";
}

// Works like app_state_name: 0 to 6 index the table, and larger values do not reach it.
const char *tenx_state_name(u32 s)
{
    static const char *const names[] = {"FU_TENX_NO_INFO\n",         "FU_TENX_INIT_PROGRESS\n",
                                        "FU_TENX_ACTIVE\n",          "FU_TENX_CLEANUP_REQ\n",
                                        "FU_TENX_CLEANUP_STARTED\n", "FU_TENX_POSTCLEANUP_STARTED\n",
                                        "FU_TENX_POSTCLEANUP_DONE\n"};
    return s < sizeof names / sizeof names[0] ? names[s] : "unknown\n";
}

const char *restart_kind(bool stateless)
{
    return stateless ? "Stateless" : "Stateful";
}

// tenx counts from 1 and the arrays from 0. There is no range check here; the caller's loop keeps
// it within 1 to FU_TENX_MAX.
void tenx_block(int fd, u32 tenx)
{
    const u32 i = tenx - 1;
    const bool active = FU_APP_STATE_IS_ACTIVE_LIKE(fu_global.app_state[i]);
    report(fd, "\nTENX %d State:\n", (int)tenx);
    report(fd, "Sup is: %s\n", active ? "Active" : "Standby");
    text(fd, "App state: ");
    text(fd, app_state_name(fu_global.app_state[i]));
    // The sync flag is reported only for a tenx that is not active-like.
    if (!active)
        report(fd, "Global Sync: %s\n", (fu_global.ha_flags[i] & FU_HA_FLAG_GSYNC_DONE) ? "Done" : "Not Done");
    text(fd, "TENX State: ");
    text(fd, tenx_state_name(fu_tenx_global[i].state));
    report(fd, "%s restart \n", restart_kind(is_tenx_stateless_restart[i].stateless != 0));
    report(fd, "Total outstanding responses: %d\n", (int)debug_global[i]);
    text(fd, "\n");
}

// The range test prevents a tenx_id of 0 from wrapping to a huge index; such an id reports 0.
u32 own_outstanding()
{
    const u16 t = fu_global.tenx_id;
    return (t >= 1 && t <= FU_TENX_MAX) ? debug_global[t - 1] : 0;
}

}  // namespace

extern "C" {

// Null is ignored. Add, delete and dump share the table and take no lock themselves, so callers
// have to keep them from overlapping.
void fu_fsm_hist_add(fu_fsm_t *fsm)
{
    if (fsm == nullptr)
        return;
    if (hist_table == nullptr) {
        // Zeroed memory is exactly the empty slot state. If the allocation fails, the pointer
        // stays null and the next add tries again.
        hist_table = static_cast<hist_slot *>(calloc(FU_FSM_HIST_SLOTS, sizeof(hist_slot)));
        if (hist_table == nullptr)
            return;
    }
    hist_slot &s = hist_table[slot_of(fsm)];
    if (s.count == 0) {
        s.first = fsm;
        s.count = 1;
        ++hist_active_buckets;
        return;
    }
    FSM_ASSERT(s.first != fsm);
    // Walks the links rather than the nodes, so it ends at the null link to fill, whether that is
    // the chain's head or the last node's next. On the way each entry is compared with the new
    // one.
    hist_node **tail = &s.chain;
    for (; *tail != nullptr; tail = &(*tail)->next)
        FSM_ASSERT((*tail)->fsm != fsm);
    hist_node *n = static_cast<hist_node *>(malloc(sizeof(hist_node)));
    // Nothing has been linked or counted yet, so a failure leaves the slot as it was.
    if (n == nullptr) {
        FSM_ASSERT(n != nullptr);
        return;
    }
    n->next = nullptr;
    n->fsm = fsm;
    *tail = n;
    ++s.count;
}

// Removes one entry and keeps the order of the rest; the FSM itself is not freed.
void fu_fsm_hist_del(fu_fsm_t *fsm)
{
    if (fsm == nullptr || hist_table == nullptr)
        return;
    hist_slot &s = hist_table[slot_of(fsm)];
    bool found = false;
    if (s.count != 0 && s.first == fsm) {
        // The first chained entry moves up into the slot.
        hist_node *n = s.chain;
        // Both fields are taken from the node before it is freed. With A in the slot and B, C
        // chained, deleting A leaves B in the slot, C chained and a count of 2. With an empty
        // chain both become null and free(NULL) does nothing.
        s.first = n ? n->fsm : nullptr;
        s.chain = n ? n->next : nullptr;
        free(n);
        found = true;
    } else {
        // p addresses the link that leads to the node, so the chain's head is unlinked in the same
        // way as a later node.
        for (hist_node **p = &s.chain; *p != nullptr; p = &(*p)->next)
            if ((*p)->fsm == fsm) {
                hist_node *n = *p;
                *p = n->next;
                free(n);
                found = true;
                break;
            }
    }
    // Leaves before the count is touched, which keeps it equal to the number of entries.
    if (!found) {
        ++hist_search_misses;
        return;
    }
    if (--s.count == 0)
        --hist_active_buckets;
}

void fu_fsm_hist_dump(void)
{
    if (hist_table == nullptr)
        return;
    printf("FSMHIST: %d active buckets, %d search misses\n", (int)hist_active_buckets, (int)hist_search_misses);
    for (u32 i = 0; i < FU_FSM_HIST_SLOTS; ++i) {
        const hist_slot &s = hist_table[i];
        printf("FSMHIST: slot %d, %d entries\n", (int)i, (int)s.count);
        int n = 0;
        // Number 0 is the entry in the slot and the chain continues from 1; an empty slot prints a
        // null pointer here.
        printf("\tfsm(%d) %p\n", n++, static_cast<void *>(s.first));
        for (const hist_node *c = s.chain; c != nullptr; c = c->next)
            printf("\tfsm(%d) %p\n", n++, static_cast<void *>(c->fsm));
    }
}

// Returns 0 even when sends failed, so the result says nothing about delivery.
u32 fu_debug_state_print_all(int sockfd)
{
    // A socket that failed in an earlier report does not silence this one.
    fu_state_print_failed = 0;
    report(sockfd, "Hadro handshake status: %s\n", fu_global.handshake_done ? "Done" : "Not Done");
    // Null for a value without a row, which must not reach %s.
    const char *card = __hadro_cardstate_t_find((s32)fu_global.card_state);
    report(sockfd, "Hadro card state: %s\n", card ? card : "Unknown");
    report(sockfd, "Parent %s Hadro\n", fu_is_parent_hadro() ? "is" : "is not");
    report(sockfd, "Default TENX %s restart \n", restart_kind(fu_is_stateless_restart() != 0));
    report(sockfd, "Startup Config: %s\n", fu_is_startup_config_present() ? "Present" : "Not Present");
    text(sockfd, "TENX service type: ");
    // A globally aware service gets a block for each tenx; otherwise only the count of the
    // process's own tenx is shown.
    if (fu_global.tenx_srv_type == GLOBAL_TENX_AWARE_SERVICE) {
        text(sockfd, "GLOBAL_TENX_AWARE_SERVICE\n");
        for (u32 tenx = 1; tenx <= FU_TENX_MAX; ++tenx)
            tenx_block(sockfd, tenx);
    } else {
        text(sockfd, fu_global.tenx_srv_type == 0 ? "GLOBAL_TENX_UNAWARE_SERVICE or LOCAL_TENX_AWARE_SERVICE\n"
                                                  : "unknown");
        report(sockfd, "Total outstanding responses: %d\n", (int)own_outstanding());
    }
    text(sockfd, "Subscriber TILB information\n\n");
    // Still called after a failed send, since only report looks at the failure flag.
    kelvo_client_dbg_print_all_db(sockfd);
    text(sockfd, "Publisher TILB information\n\n");
    fu_tilb_dump_publisher_info(sockfd);
    return 0;
}

}  // extern "C"
