/*
 * cqueue_dump.cpp - dumps of queues whose nodes carry events (such as ha_q),
 * with the transport message of each event and, on request, the lock
 * requests of the wrappers the events carry.
 */
#include "cqueue.h"
#include "fsm.h"
#include "fu_debug.h"
#include "fu_debug_dump.h"
#include "fu_debug_out.h"
#include "fu_time.h"
#include "pavo.h"

namespace {

// Substitutes "Unknown" when the opcode has no name, so the %s in msg_line never gets a NULL
// pointer.
const char *opc_name(const pavo_msg_t *msg)
{
    const char *n = pavo_opc_name_get(pavo_opc_get(msg));
    return n ? n : "Unknown";
}

void msg_line(int fd, const char *indent, const pavo_msg_t *msg)
{
    fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "%s%s (msg_id %d, rr_token %d)\n", indent, opc_name(msg),
                        (int)pavo_msg_id_get(msg), (int)pavo_rr_token_get(msg));
}

}  // namespace

// The queue does not record what its data pointers refer to, so a caller must pass only queues
// whose items are fu_fsm_event_t.
extern "C" void fu_cq_dump_events(int fd, fu_cq_t *cq, const char *name, int with_locks)
{
    if (cq == nullptr) {
        FSM_ASSERT(cq != nullptr);
        return;
    }
    const fu_ctime_text now(fu_fsm_get_time(nullptr), true);
    // The "max len" printed here is the high-water mark max_len_ever, not the capacity max_len.
    fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "%s: len(%d), max len(%d) [%s]\n", name ? name : "", (int)cq->len,
                        (int)cq->max_len_ever, now.buf);
    int i = 1;
    for (const fu_cq_node_t *node = cq->head; node != nullptr; node = node->next, ++i) {
        auto *ev = static_cast<fu_fsm_event_t *>(node->data);
        // Nodes linked by fu_cq_insert_node keep enqueue_time 0, so their line does not tell when
        // they were queued.
        const fu_ctime_text when(node->enqueue_time, true);
        fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "  %4d: [%s] \n      cookie 0x%x, event id %d\n", i, when.buf,
                            node->cookie, ev ? (int)ev->event_id : 0);
        if (ev == nullptr)
            continue;
        // A wrapper event keeps only a pointer in the first word of msg, so its message is read
        // through the wrapper; category 1 holds the handle in place. Other categories get just the
        // node line.
        if (fu_is_event_cat_pavo_gwrap(ev)) {
            fu_gwrap_t *w = static_cast<fu_gwrap_t *>(fu_event_msg_ptr_get(ev));
            msg_line(fd, "      ", &w->msg);
            if (with_locks)
                fu_dump_gwrap_lock_list(fd, w, "      ");
        } else if (ev->category == FU_EVENT_CAT_PAVO_MSG) {
            msg_line(fd, "          ", &ev->msg);
        }
    }
}

extern "C" void fu_cq_print_events_to_file(int fd, fu_cq_t *cq, const char *name)
{
    fu_cq_dump_events(fd, cq, name, 0);
}
