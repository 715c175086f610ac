/* minimal_service.c - the smallest service: one state table, one FSM, the engine loop.
 * It counts PING messages.  On a host the transport stand-in (pavo_ctl.h) queues three
 * and the service stops once its queue is empty; a device service runs until SIGTERM,
 * on which the library exits with HADRO_EXITCODE_SIGTERM. */
#include <stdio.h>
#include <stdlib.h>

#include <fsmutils.h>
#include <pavo_ctl.h>

#define SERVICE_Q 30u
#define SERVICE_UUID 300u /* the service's own id */
#define OPC_PING  6001u
enum { ST_IDLE, ST_SAME_SLOT, ST_ANY_SLOT, ST_COUNTING, ST_COUNT }; /* 1, 2: SAME and ANY */
enum { EV_NONE, EV_PING };

static const char *state_names[ST_COUNT] = {"IDLE", "SAME", "ANY", "COUNTING"};
static const char *event_names[] = {"NONE", "PING"};
static fu_pavo_msg_info_t msg_info[] = {{.opcode = OPC_PING}};
static fu_fsm_t counter;
static unsigned pings;

static fu_fsm_event_t *on_ping(fu_fsm_event_t *ev, fu_fsm_context_t *ctx, u32 *err)
{
    (void)ev, (void)ctx, (void)err;
    printf("ping %u\n", ++pings);
    return NULL; /* no follow-up event */
}
static FU_FSM_TRANSITION_LIST(1) idle = {1, {{EV_PING, ST_COUNTING, on_ping, 0}}};
static FU_FSM_TRANSITION_LIST(1) counting = {1, {{EV_PING, FU_FSM_STATE_SAME, on_ping, 0}}};
static fu_fsm_transition_list_t *states[ST_COUNT] = {
    (fu_fsm_transition_list_t *)&idle, NULL, NULL, (fu_fsm_transition_list_t *)&counting};
static fu_fsm_state_table_t table = {"counter", event_names, state_names, ST_COUNT - 1,
                                     EV_PING, NULL, states, states, NULL, NULL};

static u32 dequeue(fu_fsm_event_t *ev) /* the next event, once per engine iteration */
{
    if (pavo_ctl_queue_depth(SERVICE_Q) == 0) {
        printf("%u pings, queue empty: stopping\n", pings);
        exit(0);
    }
    ev->category = FU_EVENT_CAT_PAVO_MSG;
    ev->sap = SERVICE_Q;
    return fu_pavo_recv(SERVICE_Q, &ev->msg, 0) == 0 ? FU_OK : FU_ERR_FAILURE;
}
static u32 demux(fu_fsm_event_t *ev, fu_fsm_event_pair_t **pairs) /* to (FSM, event) pairs */
{
    fu_fsm_event_pair_t *p = fu_fsm_event_pair_new(1);
    if (p == NULL)
        return FU_ERR_NO_MEMORY;
    fu_fsm_event_init(&p->event);
    fu_fsm_copy_event(&p->event, ev);
    p->event.event_id = EV_PING;
    p->fsm = &counter;
    *pairs = p;
    return FU_OK;
}
static u32 free_demux_list(fu_fsm_event_pair_t *pairs)
{
    if (pairs != NULL)
        FU_FREE(pairs);
    return FU_OK;
}

int main(void)
{
    fu_global_init_arg_t arg;
    fu_global_initialize_default_arg(&arg);
    arg.pavo_msg_info = msg_info;
    arg.pavo_msg_info_count = 1;
    arg.dequeue = dequeue;
    arg.demux = demux;
    arg.free_demux_list = free_demux_list;
    arg.pavo_q = SERVICE_Q;
    arg.uuid = SERVICE_UUID;
    arg.mode = FU_INIT_MODE_NO_HANDSHAKE_NO_KESK_WRITE; /* a host: no system manager, no stores */
    fu_init_arg_add_fsm_state_table(&arg, &table);
    if (fu_global_initialize(&arg) != FU_OK)
        return 1;
    if (fu_fsm_init(&counter, ST_IDLE, &table, 1, 0, NULL, "counter") != FU_OK)
        return 1;
    for (int i = 0; i < 3; i++)
        pavo_ctl_inject_simple(SERVICE_Q, OPC_PING, NULL, 0, NULL);
    return (int)fu_fsm_engine(); /* returns only if it cannot start */
}
