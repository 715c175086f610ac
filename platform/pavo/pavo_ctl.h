/*
 * Test control of the pavo stand-in: put messages into queues, read back
 * what was sent, answered, rejected, logged and released, configure what the
 * transport reports, make calls fail, and reset everything.
 *
 * Records returned by the *_get functions stay valid until pavo_ctl_reset.
 */
#ifndef PAVO_CTL_H
#define PAVO_CTL_H

#include "pavo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stops a running node (two-process mode), then forgets every queue,
 * message, record, setting and armed failure; ids start again from their
 * first value. */
void pavo_ctl_reset(void);

/* ---- putting messages into queues ---- */

/* A message to inject.  Zero-filled fields take these defaults: msg_id and
 * rr_token a new unique value, tenx_id 1, msg_type request, source address
 * {0x4, 0}, destination address {own address of the queue, the queue}. */
typedef struct pavo_ctl_msg_s {
    uint32_t opcode;
    const void *payload;   /* copied */
    uint32_t len;
    uint32_t msg_id;
    uint32_t rr_token;
    pavo_addr_t saddr;
    pavo_addr_t daddr;
    uint32_t msg_type;     /* pavo_msg_type_t */
    uint32_t sync_event;   /* pavo_event_t */
    uint32_t is_reject;
    uint32_t is_local;     /* a local event of the transport */
    uint8_t  tenx_id;      /* receiving tenx id, 1 to 5 */
    const pavo_recipient_t *recips; /* copied */
    uint32_t num_recips;
} pavo_ctl_msg_t;

/* Appends a message to the tail of the queue (created on first use), or of
 * the queue's duplicate for the message's tenx when one is bound (not for a
 * message from the system manager's SAP, PAVO_SYSMGR_SAP).
 * *out (may be NULL) gets its handle.  0, or -1 for a NULL message or a
 * payload pointer of NULL with a length (EINVAL), and for a queue after its
 * pavo_pre_unbind or pavo_unbind (ECONNREFUSED: the message is refused and
 * counted, see pavo_ctl_refused_count). */
int pavo_ctl_inject(uint32_t sap, const pavo_ctl_msg_t *m, pavo_msg_t *out);
/* The same with only opcode and payload given. */
int pavo_ctl_inject_simple(uint32_t sap, uint32_t opcode, const void *payload, uint32_t len,
                           pavo_msg_t *out);
/* Makes a live message as if it had been received from the queue already
 * (not queued).  0 or -1. */
int pavo_ctl_make_received(uint32_t sap, const pavo_ctl_msg_t *m, pavo_msg_t *out);
/* Messages waiting in the queue. */
uint32_t pavo_ctl_queue_depth(uint32_t sap);
/* A descriptor that is readable while the queue holds a message (for
 * select); -1 when it cannot be made.  Closed by pavo_ctl_reset. */
int pavo_ctl_queue_fd(uint32_t sap);

/* ---- messages alive ---- */

/* 1 while the message has not been released. */
int pavo_ctl_msg_is_live(const pavo_msg_t *msg);
/* Messages not released yet (queued, received or sent). */
uint32_t pavo_ctl_live_count(void);
/* Replaces the recipients of a live message.  0 or -1. */
int pavo_ctl_msg_set_recipients(const pavo_msg_t *msg, const pavo_recipient_t *r, uint32_t n);
/* Releases a live message (the drop path of durno); records the drop.
 * 0, or -1 with errno EINVAL for an unknown or released message and EBUSY for
 * one still waiting in a queue; the SAP's error number is set then. */
int pavo_ctl_release(uint32_t sap, const pavo_msg_t *msg);
/* Records a failed release of the message (an injected drop failure). */
void pavo_ctl_release_failed(uint32_t sap, const pavo_msg_t *msg, int err);

/* ---- what went out ---- */

typedef enum pavo_ctl_sent_kind_e {
    PAVO_CTL_SENT_SEND = 1,   /* pavo_send */
    PAVO_CTL_SENT_REJECT = 2  /* pavo_respond_reject */
} pavo_ctl_sent_kind_t;

typedef struct pavo_ctl_sent_s {
    uint32_t kind;          /* pavo_ctl_sent_kind_t */
    uint32_t sap;
    uint32_t dest_addr;     /* as passed (reject: the request's source) */
    uint32_t dest_sap;
    uint32_t opcode_arg;    /* the opcode argument (0 for a response) */
    uint32_t opcode;        /* the opcode the message carries */
    uint32_t msg_type;      /* pavo_msg_type_t */
    pavo_msg_t msg;         /* handle of the sent message */
    int has_request;
    pavo_msg_t request;
    int has_opts;
    pavo_send_opts_t opts;  /* copy of the options (iov pointer as passed) */
    const uint8_t *payload; /* copy of payload + scatter list */
    uint32_t len;
    uint32_t reject_arg1, reject_arg2;
    uint8_t reject_flag;
} pavo_ctl_sent_t;

uint32_t pavo_ctl_sent_count(void);
const pavo_ctl_sent_t *pavo_ctl_sent_get(uint32_t index); /* NULL past the end */
const pavo_ctl_sent_t *pavo_ctl_sent_last(void);         /* NULL when none */

/* ---- releases and log records ---- */

typedef struct pavo_ctl_msg_rec_s {
    uint32_t sap;
    pavo_msg_t msg;
    uint32_t opcode;
    uint32_t msg_id;
    int result;             /* 0, or -1 for a failed call */
    int err;                /* errno of a failed call */
} pavo_ctl_msg_rec_t;

uint32_t pavo_ctl_drop_count(void);   /* releases tried, failed ones included */
const pavo_ctl_msg_rec_t *pavo_ctl_drop_get(uint32_t index);
/* 1 when a successful release of the message id was recorded. */
int pavo_ctl_was_dropped(uint32_t msg_id);
uint32_t pavo_ctl_log_count(void);    /* pavo_log calls */
const pavo_ctl_msg_rec_t *pavo_ctl_log_get(uint32_t index);

/* Sends, rejects, releases and log calls are also entered in the stand-ins'
 * call journal (standin_journal_ctl.h) as "pavo_send", "pavo_respond_reject",
 * "pavo_drop" and "pavo_log".  With on 0 they are no longer recorded, nor
 * entered (for long benchmark runs; on again at reset). */
void pavo_ctl_set_recording(int on);

/* ---- what the transport reports ---- */

void pavo_ctl_set_opc_name(uint32_t opcode, const char *name); /* NULL removes */
/* With on, unknown opcodes are named "OPC_<n>" instead of NULL (off at reset). */
void pavo_ctl_set_auto_opc_names(int on);
void pavo_ctl_set_my_addr(uint32_t sap, pavo_node_addr_t addr); /* default 0x4 */
/* The queue that pavo_get_tenx_q(sap, tenx) returns (default: the tenx's
 * duplicate, sap itself for its own tenx, else none); tenx is the same
 * zero-based index (tenx id - 1). */
void pavo_ctl_set_tenx_q(uint32_t sap, uint8_t tenx, uint32_t queue);
/* The duplicate pavo_bind_dup made of sap for the tenx index, or -1. */
int32_t pavo_ctl_dup_of(uint32_t sap, uint8_t tenx);
/* The tenx that pavo_get_q_tenx(queue) returns (default 1). */
void pavo_ctl_set_q_tenx(uint32_t queue, uint32_t tenx);
/* Consumers of an opcode, as pavo_opc_num_consumers_get/_list report them. */
void pavo_ctl_set_opc_consumers(uint32_t opcode, const uint32_t *saps, uint32_t n);
/* Recipients given to every following multicast send (n 0: none). */
void pavo_ctl_set_mcast_recipients(const pavo_recipient_t *r, uint32_t n);
/* Options set with pavo_options_set: 0 and *options, or -1 when never set. */
int pavo_ctl_get_options(uint32_t queue, uint32_t opcode, uint32_t *options);
/* 1 after pavo_unbind of the queue.  A queue being taken down: after
 * pavo_pre_unbind it refuses new messages (injections, and arrivals from
 * other nodes) while those already queued are still received; pavo_unbind
 * releases the messages still queued, each recorded as a successful release
 * (journal name "pavo_unbind_release"); later calls on the queue (receive,
 * send, reject, log, options, flush, pre-unbind, unbind) fail with EBADF.
 * Messages received from it before stay live until dropped. */
int pavo_ctl_is_unbound(uint32_t queue);
/* Messages the queue refused since its pre-unbind. */
uint32_t pavo_ctl_refused_count(uint32_t queue);

/* ---- two processes ----
 *
 * In two-process mode every process of a run is one node.  A node binds one
 * AF_UNIX datagram socket <run dir>/<node address in hex>.sock; addresses are
 * short-form, the tenx in bits 2-7 and the node number above (0x104, 0x204,
 * 0x304).  Message ids and tokens carry the node number in their top byte.
 * A child joins with KELVO_PAVO_RUN_DIR and KELVO_PAVO_NODE_ADDR in its
 * environment; a test process with pavo_ctl_node_start.
 *
 * A receiver thread (all signals blocked) queues arrivals per SAP and makes
 * pavo_ctl_queue_fd readable.  A send to another node's address goes there, a
 * response to its request's source; a node that is gone gives -1 with
 * ECONNREFUSED; a peer whose queue stays full -1 with EAGAIN.
 *
 * Mirroring (KELVO_PAVO_MIRROR_TO=<peer address>, or pavo_ctl_node_set_mirror):
 * every SAP is mirrored to the peer's same SAP.  An arriving request or
 * notification is copied with sync events 1 and 2 before it becomes
 * receivable, with 3 when it is received and 4 when it is released; an
 * arriving response with 3 and 4 only; whatever the node sends with 1 and 2;
 * a message from the system manager's queue (PAVO_SYSMGR_SAP) never.  Each
 * copy keeps the original id, token, type, opcode, source and payload.  A copy
 * that cannot be delivered is counted and never fails the call it goes with.
 *
 * Notifications: pavo_options_set with PAVO_OPT_NOTIFY registers the queue
 * for the opcode in the run folder (<run dir>/notify, cleared by options
 * without the bit and when the node stops).  A notification sent to
 * PAVO_DEFAULT_DEST, its scatter list gathered, goes to every registered
 * queue of the other nodes but the sender's mirror peer, which has its
 * mirrored copies; a node that is gone is passed over.  Queues of the own
 * node get no copy.
 */

/* The system manager's SAP, on the node of the process that plays it. */
#define PAVO_SYSMGR_SAP 0x5a5au

/* Starts this process's node (a running one is stopped first).  0, or -1. */
int pavo_ctl_node_start(const char *run_dir, pavo_node_addr_t addr);
/* Stops the node (also done by pavo_ctl_reset); its socket is removed. */
void pavo_ctl_node_stop(void);
/* This process's node address (0: single-process mode). */
pavo_node_addr_t pavo_ctl_node_addr(void);
/* Mirrors node's SAPs to peer (0: no mirroring).  For another node a control
 * frame is sent.  0, or -1. */
int pavo_ctl_node_set_mirror(pavo_node_addr_t node, pavo_node_addr_t peer);
/* This node's mirror peer, and the mirror copies it could not deliver. */
pavo_node_addr_t pavo_ctl_node_mirror(void);
uint32_t pavo_ctl_node_mirror_failures(void);
/* Sends one message straight to another node, neither recorded nor
 * mirrored (the system manager's stand-in uses it).  0, or -1. */
int pavo_ctl_node_send_raw(pavo_addr_t src, pavo_addr_t dest, uint32_t opcode, uint32_t msg_type,
                           const void *payload, uint32_t len);
/* Blocks until one of this process's queues holds a message, at most ms
 * milliseconds: 1 when one does, else 0. */
int pavo_ctl_wait(int ms);

/* ---- calls and failures ---- */

/* Number of calls of an API function, by name (e.g. "pavo_send"). */
uint32_t pavo_ctl_call_count(const char *fn);
/* Makes the next call of fn return result (NULL for pointer results) with
 * errno err; it then does nothing else.  0, or -1 for an unknown name. */
int pavo_ctl_fail_next(const char *fn, int result, int err);
/* The same for the nth following call (1: the next one). */
int pavo_ctl_fail_nth(const char *fn, uint32_t nth, int result, int err);

#ifdef __cplusplus
}
#endif

#endif /* PAVO_CTL_H */
