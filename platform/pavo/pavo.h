/*
 * pavo: the device's message transport client library.
 *
 * A service owns one or more queues (u32 ids, also called SAPs).  Messages
 * are received from a queue into a 20-byte handle, sent with an optional
 * send-options record, answered, logged and finally released by the owner
 * (durno_drop).  Every call that fails returns -1 (or NULL) and sets errno;
 * the last error of a queue is also kept for pavo_errno_get.
 */
#ifndef PAVO_H
#define PAVO_H

#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Destination of notifications: whoever consumes the opcode. */
#define PAVO_DEFAULT_DEST 0xfe000000u

/* Node addresses above this value carry the tenx id in bits 16..23, smaller
 * ones in bits 2..7. */
#define PAVO_NODE_ADDR_SHORT_MAX 0xffffffu

/* The handle of one message: five 32-bit words, copied by value. */
typedef struct pavo_msg_s {
    uint32_t msg_id;     /* transport-wide id of the message */
    uint32_t ref;        /* the transport's reference of the message (0: none) */
    uint32_t opcode;     /* 0: no message */
    uint32_t rr_token;   /* request-response token */
    uint8_t  tenx_idx;   /* receiving tenx id minus 1 */
    uint8_t  sync_event; /* pavo_event_t, 0 when the message was not mirrored */
    uint8_t  msg_type;   /* pavo_msg_type_t */
    uint8_t  flags;      /* PAVO_MSG_FLAG_* */
} pavo_msg_t;

#define PAVO_MSG_FLAG_REJECT 0x01u /* a transport reject */
#define PAVO_MSG_FLAG_LOCAL  0x02u /* a local event of the transport */

typedef enum pavo_msg_type_e {
    PAVO_MSG_TYPE_REQUEST = 0,
    PAVO_MSG_TYPE_NOTIFICATION = 1,
    PAVO_MSG_TYPE_RESPONSE = 2,
    PAVO_MSG_TYPE_MCAST = 3
} pavo_msg_type_t;

/* Mirror events of a message received by a standby copy. */
typedef enum pavo_event_e {
    PAVO_EVENT_NONE = 0,
    PAVO_EVENT_ENQUEUE_BEGIN = 1,
    PAVO_EVENT_ENQUEUE_COMMIT = 2,
    PAVO_EVENT_DEQUEUE_BEGIN = 3,
    PAVO_EVENT_DEQUEUE_COMMIT = 4
} pavo_event_t;

typedef uint32_t pavo_node_addr_t;

/* A transport address: node address and SAP. */
typedef struct pavo_addr_s {
    pavo_node_addr_t node_addr;
    uint32_t sap;
} pavo_addr_t;

/* One recipient of a multicast message. */
typedef struct pavo_recipient_s {
    pavo_node_addr_t node_addr;
    uint32_t acked; /* non-zero when the recipient acknowledged the message */
} pavo_recipient_t;

/* Send modes (word 0 of the send options). */
#define PAVO_SEND_MODE_DEFAULT 0u
#define PAVO_SEND_MODE_NOTIFY  1u
#define PAVO_SEND_MODE_MCAST   2u

/* Send options: fourteen 32-bit words on the device. */
typedef struct pavo_send_opts_s {
    uint32_t mode;          /* 0: PAVO_SEND_MODE_* */
    uint32_t rsvd1[4];      /* 4 */
    struct iovec *iov;      /* 20: scatter list sent after the payload */
    uint32_t iov_count;     /* 24: entries of iov */
    uint32_t rsvd7;         /* 28 */
    uint8_t  rsvd8[3];      /* 32 */
    uint8_t  sync;          /* 35: mirror the message to the standby */
    uint8_t  iov_valid;     /* 36: the scatter list is to be sent */
    uint8_t  rsvd9[3];      /* 37 */
    uint32_t rsvd10[4];     /* 40 */
} pavo_send_opts_t;

#ifdef __cplusplus
#define PAVO_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define PAVO_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
PAVO_STATIC_ASSERT(sizeof(pavo_msg_t) == 20, "pavo_msg_t must be 20 bytes");
PAVO_STATIC_ASSERT(sizeof(pavo_addr_t) == 8, "pavo_addr_t must be 8 bytes");
#if defined(__i386__)
PAVO_STATIC_ASSERT(sizeof(pavo_send_opts_t) == 56, "pavo_send_opts_t must be 56 bytes");
PAVO_STATIC_ASSERT(__builtin_offsetof(pavo_send_opts_t, iov) == 20, "iov at byte 20");
PAVO_STATIC_ASSERT(__builtin_offsetof(pavo_send_opts_t, iov_count) == 24, "iov_count at byte 24");
PAVO_STATIC_ASSERT(__builtin_offsetof(pavo_send_opts_t, sync) == 35, "sync at byte 35");
PAVO_STATIC_ASSERT(__builtin_offsetof(pavo_send_opts_t, iov_valid) == 36, "iov_valid at byte 36");
#endif

/* pavo_recv flags */
#define PAVO_RECV_FLAG_NOWAIT 0x1u

/* ---- receive, send, answer, log ---- */

/* Takes the oldest message of the queue into *msg.  0, or -1 (EAGAIN when the
 * queue is empty: the call never blocks). */
int pavo_recv(uint32_t sap, pavo_msg_t *msg, uint32_t flags);

/* Sends a message from the queue.  With a request the message is its
 * response (opcode 0 takes the request's opcode) and goes to the request's
 * source; otherwise it is a notification when the destination is
 * PAVO_DEFAULT_DEST or the options say so, a multicast with
 * PAVO_SEND_MODE_MCAST, else a request with a new token.  The payload is
 * copied, followed by the options' scatter list when it is set.  *sent_msg
 * receives the handle of the sent message, which the caller then owns and
 * releases with durno_drop.  0 or -1. */
int pavo_send(uint32_t sap, uint32_t dest_addr, uint32_t dest_sap, uint32_t opcode,
              const void *payload, uint32_t len, pavo_msg_t *sent_msg,
              const pavo_msg_t *request, const pavo_send_opts_t *opts);

/* Answers a request with a transport reject.  0 and *reply_msg filled, or -1. */
int pavo_respond_reject(uint32_t sap, uint32_t reject_arg1, uint32_t reject_arg2,
                        const pavo_msg_t *request, pavo_msg_t *reply_msg, uint8_t flag);

/* Releases a message, like durno_drop.  0 or -1. */
int pavo_drop(uint32_t sap, const pavo_msg_t *msg);

/* Opens the transport's log record of a received message.  0 or -1. */
int pavo_log(uint32_t sap, const pavo_msg_t *msg);

/* ---- queues ---- */

/* The queue of a tenx for that queue; the tenx is the zero-based index
 * (tenx id - 1, 0 to 4): the tenx's duplicate of the queue, or the queue
 * itself for its own tenx.  -1 with errno EINVAL for an index above 4, ENOENT
 * for a tenx without a queue. */
int32_t pavo_get_tenx_q(uint32_t sap, uint8_t tenx);
/* Duplicates the queue whose descriptor is fd for the tenx of the zero-based
 * index (a, b: 0): a queue of its own, with its own id, options, messages
 * and unbind state, that receives the tenx's messages of the queue.  A live
 * duplicate is answered again.  Its id, or -1 (EBADF: no queue has the
 * descriptor; EINVAL: an index above 4). */
int32_t pavo_bind_dup(uint32_t fd, uint8_t tenx, uint32_t a, uint32_t b);
/* The tenx that a queue belongs to (low 16 bits), or -1. */
int32_t pavo_get_q_tenx(uint32_t queue);
/* Sets the delivery options of an opcode on a queue.  0 or -1.  With
 * PAVO_OPT_NOTIFY the queue receives the opcode's notifications sent to
 * PAVO_DEFAULT_DEST by other processes. */
#define PAVO_OPT_NOTIFY 0x10u
int pavo_options_set(uint32_t queue, uint32_t opcode, uint32_t options);
/* First step of taking a queue down; afterwards pavo_is_pre_unbind is 1. */
int pavo_pre_unbind(uint32_t queue);
int pavo_is_pre_unbind(uint32_t queue);
/* Closes a queue.  0 or -1. */
int pavo_unbind(uint32_t queue, uint32_t flag);
/* Error number of the queue's last failed call (0 when none). */
int pavo_errno_get(uint32_t sap);
/* Global-sync notices with the service's own SAPs: the active's store
 * snapshot is written, the standby's global sync is done.  0, or -1 with
 * EBADF for a queue that is -1 or unknown. */
int pavo_kesk_snapshot_done(uint32_t queue, uint32_t count, const uint32_t *saps);
int pavo_gsync_done(uint32_t queue, uint32_t count, const uint32_t *saps);
/* Sends the queue's pending sync messages.  0, or -1 with errno (also the
 * queue's last error). */
int pavo_flush_sync_queue(uint32_t queue, uint32_t flags);
/* Own node address of the queue. */
pavo_node_addr_t pavo_my_addr_get(uint32_t sap);
/* The SAP that a queue descriptor belongs to; a SAP that the transport
 * knows (one it has queued, sent or failed a call on, set options or made
 * a descriptor for, or was told an address or tenx queue of) given instead
 * of a descriptor is answered as it is; 0xffffffff for anything else. */
uint32_t pavo_sap_get(int fd);
/* A queue of the SAP by kind: PAVO_TENX_FD_QUEUE gives the queue of the
 * tenx (zero-based index, as pavo_get_tenx_q).  0xffffffff with errno
 * EINVAL for another kind or an index above 4, EBADF for a SAP of
 * 0xffffffff. */
#define PAVO_TENX_FD_QUEUE 1u
uint32_t pavo_tenx_fd_get(uint32_t kind, uint8_t tenx, uint32_t sap);
/* Number of consumer SAPs of an opcode, or -1. */
int pavo_opc_num_consumers_get(uint32_t sap, uint32_t opcode);
/* Writes up to max consumer SAPs of the opcode; the number written, or -1. */
int pavo_opc_consumers_list(uint32_t sap, uint32_t opcode, uint32_t *saps, uint32_t max);

/* ---- message accessors ---- */

uint32_t pavo_opc_get(const pavo_msg_t *msg);            /* 0 when none */
const char *pavo_opc_name_get(uint32_t opcode);          /* NULL when unknown */
uint32_t pavo_msg_id_get(const pavo_msg_t *msg);
uint32_t pavo_rr_token_get(const pavo_msg_t *msg);
uint32_t pavo_msg_type_get(const pavo_msg_t *msg);       /* pavo_msg_type_t */
int pavo_is_reject(const pavo_msg_t *msg);
int pavo_is_response(const pavo_msg_t *msg);
uint32_t pavo_sync_event_get(const pavo_msg_t *msg);     /* pavo_event_t */
uint32_t pavo_local_event_get(const pavo_msg_t *msg);    /* 1 for a local event */
/* 0 and the source / destination address, or -1. */
int pavo_saddr_get(const pavo_msg_t *msg, pavo_addr_t *addr);
int pavo_daddr_get(const pavo_msg_t *msg, pavo_addr_t *addr);
/* Tenx id of the message's source address, or -1. */
int32_t pavo_src_tenx_id_get(const pavo_msg_t *msg);
/* Payload of a live message (NULL when it has none or is not known). */
void *pavo_payload_get(const pavo_msg_t *msg);
uint32_t pavo_payload_len_get(const pavo_msg_t *msg);
/* Recipients of a multicast message: count (or -1), and one of them
 * (NULL past the end). */
int pavo_num_recepients_get(const pavo_msg_t *msg);
const pavo_recipient_t *pavo_msg_recepient_get(const pavo_msg_t *msg, uint32_t index);

/* Tenx id encoded in a node address. */
static inline uint32_t pavo_node_addr_tenx(pavo_node_addr_t addr)
{
    return addr > PAVO_NODE_ADDR_SHORT_MAX ? (addr >> 16) & 0xffu : (addr & 0xfcu) >> 2;
}

#ifdef __cplusplus
}
#endif

#endif /* PAVO_H */
