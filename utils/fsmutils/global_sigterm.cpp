// State-table registration and the SIGTERM handler.
#include "global.h"
#include "global_internal.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fsm_engine.h"
#include "fsm_tca.h"
#include "fu_debug.h"
#include "fu_mem.h"
#include "hadro.h"

namespace {

// Points a table at the transitions of the own tenx's role: the active ones
// while the own tenx is active-like, the standby ones otherwise.
void point_table(fu_fsm_state_table_t *table, bool active)
{
    table->curr_trans = active ? table->active_trans : table->standby_trans;
}

}  // namespace

extern "C" u32 fu_global_add_fsm_state_table(fu_global_t *g, fu_fsm_state_table_t *table)
{
    FSM_ASSERT(g);
    FSM_ASSERT(table);
    if (!g || !table)
        return FU_ERR_BAD_ARG;
    fu_fsm_state_table_wrap_t *node =
        static_cast<fu_fsm_state_table_wrap_t *>(FU_MALLOC(FU_MEM_fu_fsm_state_table_wrap_t, sizeof *node));
    if (!node) {
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) malloc failure - size(%d)\n", 8);
        return FU_ERR_NO_MEMORY;
    }
    node->table = table;
    node->next = g->fsm_state_tables;
    g->fsm_state_tables = node;
    point_table(table, fu_own_tenx_is_active_like() != 0);
    fu_fsm_tca_init(table);
    return FU_OK;
}

void fu_global_point_state_tables(void)
{
    bool active = fu_own_tenx_is_active_like() != 0;
    for (fu_fsm_state_table_wrap_t *n = fu_global.fsm_state_tables; n; n = n->next)
        if (n->table)
            point_table(n->table, active);
}

u32 fu_global_install_sigterm_handler(const char *caller)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fu_sigterm_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: an interrupted call fails with EINTR
    if (sigaction(SIGTERM, &sa, nullptr) != 0) {
        FSM_LOG_ERROR(caller, __LINE__, "(Error) %s in sigaction for setting sigterm_signal_handler\n",
                      strerror(errno));
        exit(HADRO_EXITCODE_SYSERR);
    }
    printf("%s: sigaction for setting sigterm_signal_handlerdone \n", caller);
    return FU_OK;
}

extern "C" u32 fu_global_sigaction_init(void)
{
    return fu_global_install_sigterm_handler(__func__);
}

// Runs inside the signal handler: only direct writes of complete texts, one
// word stored and the immediate exit.
extern "C" void fu_sigterm_signal_handler(int)
{
    static const char received[] = "fu_sigterm_signal_handler: SIGTERM received \n";
    static const char shutdown[] = "Doing graceful shutdown\n";
    ssize_t n = write(STDOUT_FILENO, received, sizeof received - 1);
    (void)n;
    if (!currently_in_application_dequeue) {
        fu_global.sigterm_pending = 1;
        return;
    }
    n = write(STDOUT_FILENO, shutdown, sizeof shutdown - 1);
    (void)n;
    _exit(HADRO_EXITCODE_SIGTERM);
}
