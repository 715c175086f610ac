/*
 * frag.h - fragmentation of large messages and their reassembly.
 *
 * A payload longer than FU_FRAG_MAX_MSG_SIZE is sent as fragment messages
 * (transport notifications), each a 32-byte big-endian header frag_hdr_t
 * followed by a chunk of the payload.  The receiver hands every fragment
 * message to frag_list_add, which keeps it, undropped, in the reassembly
 * table frag_ht under the parent message's request-response token; the
 * application then reads the bytes gathered (frag_list_get_curr_payload_sz)
 * and assembles the payload (frag_assemble_n_get_payload), which drops the
 * kept fragment messages.
 *
 * A received fragment is checked against its message before it is kept: a
 * payload shorter than the header, or a header length that runs past the
 * received payload, is refused; fragments of one token from two different
 * senders are not mixed.  Assembly places the chunks by fragment number
 * and refuses a payload with a missing number, which then stays gathered.
 */
#ifndef FU_FRAG_H
#define FU_FRAG_H

#include "fu_types.h"
#include "hashtable.h"
#include "pavo.h"

FU_BEGIN_DECLS

/* Longest fragment message; longer payloads need fragmentation. */
#define FU_FRAG_MAX_MSG_SIZE 0x1d000u
/* Size of the fragment header in front of every chunk. */
#define FU_FRAG_HDR_SIZE 32u

/* Options: the fragments travel as transport messages. */
#define FU_FRAG_OPT_PAVO 0x1u
/* frag_assemble_n_get_payload allocates the payload buffer (free it with free). */
#define FU_FRAG_OPT_ALLOC 0x4u

/* Fragment header on the wire; every word big-endian. */
typedef struct frag_hdr_s {
    u32 reserved0;
    u32 frag_num;  /* 0 for the first fragment, one more for each next one */
    u32 msg_id;    /* message id of the parent message */
    u32 rr_token;  /* request-response token of the parent message: the key */
    u32 opcode;    /* payload opcode */
    u32 reserved5;
    u32 reserved6;
    u32 len;       /* chunk length that follows the header */
} frag_hdr_t;
FU_ASSERT_SIZE_I386(frag_hdr_t, 32);

/* One kept fragment message (plain heap). */
typedef struct frag_entry_s {
    u32 frag_num;               /* header's frag_num, host order */
    pavo_msg_t msg;             /* copy of the received message's handle */
    u32 sap;                    /* SAP it was received on */
    frag_hdr_t *hdr;            /* header in place in the message's payload */
    struct frag_entry_s *next;  /* next entry, by fragment number; NULL at the end */
} frag_entry_t;
FU_ASSERT_SIZE_I386(frag_entry_t, 36);

/* One token being gathered (plain heap). */
typedef struct frag_node_s {
    u32 key;                /* the token, host order */
    u32 payload_sz;         /* sum of the chunk lengths of the kept fragments */
    frag_entry_t *entries;  /* kept fragments, ordered by fragment number */
} frag_node_t;
FU_ASSERT_SIZE_I386(frag_node_t, 12);

/* The reassembly table: token (sign-extended to 64 bits) -> frag_node_t. */
FU_EXPORT extern fu_hashtable_64_t frag_ht;

FU_EXPORT u32 frag_assembly_init(void);
FU_EXPORT u32 frag_assembly_init_sz(u32 size);
/* 1 when a payload of this length needs fragmentation, else 0. */
FU_EXPORT u32 frag_is_frag_required(u32 len);

/* Cuts the payload into fragment notifications of fragment opcode frag_opc
 * on sap; the header carries the parent message's id and token and the
 * payload opcode.  dest, the unused words and opts are not used. */
FU_EXPORT u32 frag_pavo_send(u32 sap, u32 dest, u32 unused1, u32 payload_opc, void *payload,
                             u32 len, u32 unused2, pavo_msg_t *parent, pavo_send_opts_t *opts,
                             u32 frag_opc, u32 options, u32 unused3);
/* frag_pavo_send with the request as parent and its opcode as payload opcode. */
FU_EXPORT u32 frag_pavo_send_response(u32 sap, void *payload, u32 len, pavo_msg_t *req,
                                      u32 frag_opc, u32 options, u32 unused);

/* Keeps a received fragment message; from FU_OK on the table owns it. */
FU_EXPORT u32 frag_list_add(pavo_msg_t *msg, u32 sap, u32 options);
FU_EXPORT u32 frag_list_get_curr_payload_sz(u32 *size, u32 key);
/* Assembles the key's payload into *payload (or a new buffer with
 * FU_FRAG_OPT_ALLOC), drops its fragment messages and forgets the key. */
FU_EXPORT u32 frag_assemble_n_get_payload(void **payload, u32 flags, u32 key);

/* Inner steps. */
FU_EXPORT u32 frag_create_node(frag_node_t **node, u32 key);
FU_EXPORT u32 frag_add_entry(pavo_msg_t *msg, u32 sap, frag_hdr_t *hdr, frag_node_t *node);
FU_EXPORT u32 frag_find_n_replace(frag_node_t *node, frag_entry_t *entry, frag_entry_t **replaced);
FU_EXPORT u32 frag_destroy_all_pavo_frag_msg(frag_node_t *node);
FU_EXPORT u32 frag_fill_payload_data(void *payload, frag_node_t *node);

FU_END_DECLS

#endif /* FU_FRAG_H */
