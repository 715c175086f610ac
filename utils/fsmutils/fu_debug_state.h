/*
 * fu_debug_state.h - the FSM registry an application keeps for debugging and
 * the report of the library's life-cycle state.
 *
 * The registry keeps FSM pointers in 31 slots (slot: the sum of the three
 * low-order bytes of the pointer, modulo 31), each in the order added; its
 * dump goes to standard output.  The report goes to a debug socket, always
 * sent (also while redirect_debug_fd is set); after a failed send it sends
 * none of its own lines for the rest of that report.
 */
#ifndef FU_DEBUG_STATE_H
#define FU_DEBUG_STATE_H

#include "fu_types.h"

FU_BEGIN_DECLS

typedef struct fu_fsm_s fu_fsm_t;

#define FU_FSM_HIST_SLOTS 31u

/* A NULL FSM is ignored; adding an FSM twice asserts and keeps both. */
FU_EXPORT void fu_fsm_hist_add(fu_fsm_t *fsm);
/* Removes the first entry of the FSM; a miss is counted. */
FU_EXPORT void fu_fsm_hist_del(fu_fsm_t *fsm);
FU_EXPORT void fu_fsm_hist_dump(void);

/* The state report on sockfd; always 0. */
FU_EXPORT u32 fu_debug_state_print_all(int sockfd);

FU_END_DECLS

#endif /* FU_DEBUG_STATE_H */
