/*
 * global_frag.cpp - fragmentation of large payloads into fragment
 * notifications, and their reassembly from the fragments received.
 */
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "frag.h"
#include "fu_debug.h"
#include "fsm.h"

// Cuts a large payload into numbered fragments, each sent as a notification behind a header, and
// on the receiving side gathers such fragments until they can be joined again. frag_pavo_send
// builds and sends the fragments and keeps no state. frag_list_add files each received fragment
// under its token in frag_ht, where a node holds the entries in number order and their summed
// length. frag_assemble_n_get_payload then copies the chunks out and releases the node. The table
// must be initialised before fragments are added, and the kept messages must live until assembly
// because their chunks are read in place.
FU_EXPORT fu_hashtable_64_t frag_ht;

namespace
{

// The header counts towards the message limit, so a full fragment is exactly FU_FRAG_MAX_MSG_SIZE
// bytes.
constexpr u32 kChunkMax = FU_FRAG_MAX_MSG_SIZE - FU_FRAG_HDR_SIZE;

/* The table key of a token: its 32-bit value taken as signed. */
inline u64 frag_key(u32 token)
{
    // Sign extension turns token 0x80000001 into key 0xFFFFFFFF80000001. Insert, find and delete
    // must all go through this function, or tokens with the top bit set would miss their node.
    return static_cast<u64>(static_cast<s64>(static_cast<s32>(token)));
}

/* A header word in host order; the header may lie anywhere in a payload. */
inline u32 hdr_word(const frag_hdr_t *hdr, size_t offset)
{
    u32 v;
    // Copying the bytes avoids an unaligned read, which a direct u32 access could cause.
    memcpy(&v, reinterpret_cast<const u8 *>(hdr) + offset, sizeof v);
    return ntohl(v);
}
inline u32 hdr_frag_num(const frag_hdr_t *h)
{
    return hdr_word(h, offsetof(frag_hdr_t, frag_num));
}
inline u32 hdr_token(const frag_hdr_t *h)
{
    return hdr_word(h, offsetof(frag_hdr_t, rr_token));
}
inline u32 hdr_len(const frag_hdr_t *h)
{
    return hdr_word(h, offsetof(frag_hdr_t, len));
}

inline const u8 *chunk_of(const frag_hdr_t *h)
{
    return reinterpret_cast<const u8 *>(h) + FU_FRAG_HDR_SIZE;
}

void put_word(u8 *buf, size_t offset, u32 v)
{
    // Header words travel in network byte order; hdr_word reverses this on receipt.
    v = htonl(v);
    memcpy(buf + offset, &v, sizeof v);
}

/* Frees an entry after dropping the fragment message it kept. */
void drop_entry(frag_entry_t *e)
{
    (void)fu_pavo_drop(e->sap, &e->msg);
    free(e);
}

/* True when both messages come from the same source address. */
bool same_sender(pavo_msg_t *a, pavo_msg_t *b)
{
    pavo_addr_t sa;
    pavo_addr_t sb;
    // An address that cannot be read counts as a different sender, so frag_list_add refuses the
    // fragment.
    if (pavo_saddr_get(a, &sa) != 0 || pavo_saddr_get(b, &sb) != 0) {
        return false;
    }
    return memcmp(&sa, &sb, sizeof sa) == 0;
}

/* The kept entry with this fragment number, or NULL. */
const frag_entry_t *entry_of(const frag_node_t *node, u32 num)
{
    for (const frag_entry_t *e = node->entries; e != nullptr; e = e->next) {
        if (e->frag_num == num) {
            return e;
        }
    }
    return nullptr;
}

/* Number of the first fragment missing from a node whose entries are
 * ordered by number, or the entry count when none is missing. */
u32 first_missing(const frag_node_t *node)
{
    u32 expect = 0;
    // Numbers start at 0 and strictly increase along the list, so the first mismatch is the gap:
    // entries 0, 1, 3 stop with expect at 2.
    for (const frag_entry_t *e = node->entries; e != nullptr && e->frag_num == expect;
         e = e->next) {
        ++expect;
    }
    return expect;
}

// Compares the unbroken run from 0 with the entry count: 0, 1, 3 gives 2 against 3, so it is
// incomplete. Only gaps show up here; 0 and 1 alone pass, so the caller must know by other means
// that the last fragment has arrived. A node without entries also passes.
bool complete(const frag_node_t *node)
{
    u32 count = 0;
    for (const frag_entry_t *e = node->entries; e != nullptr; e = e->next) {
        ++count;
    }
    return first_missing(node) == count;
}

} // namespace

FU_EXPORT u32 frag_assembly_init(void)
{
    return frag_assembly_init_sz(10);
}

// Sets up frag_ht with the given size and hands back the table's status; a failure is logged here
// but must still be handled by the caller.
FU_EXPORT u32 frag_assembly_init_sz(u32 size)
{
    u32 rc = fu_hashtable_64_init(&frag_ht, size, nullptr);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "hashtable init failed\n");
    }
    return rc;
}

// A payload of exactly FU_FRAG_MAX_MSG_SIZE bytes needs no fragmentation; one byte more does.
FU_EXPORT u32 frag_is_frag_required(u32 len)
{
    return len > FU_FRAG_MAX_MSG_SIZE ? 1 : 0;
}

// Sends the payload in order as fragments 0, 1, 2 and so on, each carrying the message id and
// token of parent, which the receiver uses to group them. An empty payload succeeds without
// sending anything, even with NULL pointers. A failure part way returns at once, and the fragments
// already sent are not recalled.
FU_EXPORT u32 frag_pavo_send(u32 sap, u32 dest, u32 unused1, u32 payload_opc, void *payload,
                             u32 len, u32 unused2, pavo_msg_t *parent, pavo_send_opts_t *opts,
                             u32 frag_opc, u32 options, u32 unused3)
{
    (void)dest;
    (void)unused1;
    (void)unused2;
    (void)opts;
    (void)unused3;
    if (len == 0) {
        return FU_OK;
    }
    if (payload == nullptr || parent == nullptr) {
        FSM_ASSERT(payload != nullptr);
        FSM_ASSERT(parent != nullptr);
        return FU_ERR_BAD_ARG;
    }
    const u32 msg_id = pavo_msg_id_get(parent);
    const u32 token = pavo_rr_token_get(parent);
    const u8 *src = static_cast<const u8 *>(payload);
    u32 offset = 0;
    for (u32 num = 0; offset < len; ++num) {
        const u32 rest = len - offset;
        // If kChunkMax were 1000, a payload of 2500 bytes would go out as chunks of 1000, 1000 and
        // 500.
        const u32 chunk = rest > kChunkMax ? kChunkMax : rest;
        const u32 size = chunk + FU_FRAG_HDR_SIZE;
        u8 *buf = static_cast<u8 *>(calloc(1, size));
        if (buf == nullptr) {
            return FU_ERR_NO_MEMORY;
        }
        put_word(buf, offsetof(frag_hdr_t, frag_num), num);
        put_word(buf, offsetof(frag_hdr_t, msg_id), msg_id);
        put_word(buf, offsetof(frag_hdr_t, rr_token), token);
        put_word(buf, offsetof(frag_hdr_t, opcode), payload_opc);
        // This is the chunk's length without the header; the receiver adds these up to get the
        // payload size.
        put_word(buf, offsetof(frag_hdr_t, len), chunk);
        memcpy(buf + FU_FRAG_HDR_SIZE, src + offset, chunk);
        if ((options & FU_FRAG_OPT_PAVO) != 0) {
            u32 rc = fu_pavo_send_notify(sap, frag_opc, buf, size, nullptr);
            if (rc != 0) {
                FSM_LOG_ERROR(__func__, __LINE__, "error[%x] sending pavo msg\n", rc);
                free(buf);
                return rc;
            }
        }
        FSM_LOG_DEBUG_ALWAYS("%s: frag[%x] opc[%x] payload_sz[%x] success sent\n", __func__, num,
                             frag_opc, size);
        free(buf);
        offset += chunk;
    }
    return FU_OK;
}

// Answers a request with a fragmented payload, reusing the opcode, message id and token of req.
// FU_FRAG_OPT_PAVO is forced on because frag_pavo_send sends nothing without it.
FU_EXPORT u32 frag_pavo_send_response(u32 sap, void *payload, u32 len, pavo_msg_t *req,
                                      u32 frag_opc, u32 options, u32 unused)
{
    pavo_send_opts_t opts;
    memset(&opts, 0, sizeof opts);
    opts.mode = 1; /* notification */
    // A NULL req only avoids the read here; frag_pavo_send still rejects it unless len is 0.
    const u32 opc = req != nullptr ? pavo_opc_get(req) : 0;
    return frag_pavo_send(sap, FU_PAVO_DEFAULT_DEST, 0, opc, payload, len, 0, req, &opts, frag_opc,
                          options | FU_FRAG_OPT_PAVO, unused);
}

// Checks one received fragment and files it under its token, creating the node for the first one.
// On FU_OK the node's entry holds the message and drops it later, so the caller must not drop it
// too; on a failure this code has not dropped it.
FU_EXPORT u32 frag_list_add(pavo_msg_t *msg, u32 sap, u32 options)
{
    FSM_LOG_DEBUG(101, "%s: adding entry begin\n", __func__);
    if (msg == nullptr) {
        FSM_ASSERT(msg != nullptr);
        return FU_ERR_FAILURE;
    }
    void *payload = pavo_payload_get(msg);
    if (payload == nullptr) {
        return FU_ERR_FAILURE;
    }
    if ((options & FU_FRAG_OPT_PAVO) == 0) {
        FSM_LOG_ERROR(__func__, __LINE__, "exiting got invalid option [%x]\n", options);
        FSM_ASSERT((options & FU_FRAG_OPT_PAVO) != 0);
        return FU_ERR_FAILURE;
    }
    /* The header and its chunk are read in place later on: both must lie
     * inside what was received. */
    const u32 received = pavo_payload_len_get(msg);
    // This check must come first: it keeps the subtraction in the chunk check below from wrapping.
    if (received < FU_FRAG_HDR_SIZE) {
        FSM_LOG_ERROR(__func__, __LINE__, "fragment of %u bytes is shorter than its header\n",
                      received);
        return FU_ERR_FAILURE;
    }
    frag_hdr_t *hdr = static_cast<frag_hdr_t *>(payload);
    const u32 chunk = hdr_len(hdr);
    if (chunk > received - FU_FRAG_HDR_SIZE) {
        FSM_LOG_ERROR(__func__, __LINE__, "fragment length [%x] runs past the %u bytes received\n",
                      chunk, received);
        return FU_ERR_FAILURE;
    }
    const u32 key = hdr_token(hdr);
    FSM_LOG_DEBUG(101, "%s: frag[%x] msg_id[%x]\n", __func__, hdr_frag_num(hdr), key);

    void *data = nullptr;
    frag_node_t *node = nullptr;
    u32 rc = fu_hashtable_64_find(&frag_ht, frag_key(key), &data);
    if (rc == FU_ERR_HT_NOT_FOUND) {
        FSM_LOG_ERROR(__func__, __LINE__, "did not find key[%x] in ht\n", key);
        rc = frag_create_node(&node, key);
        if (rc != FU_OK) {
            return rc;
        }
    } else if (rc != FU_OK) {
        return rc;
    } else {
        node = static_cast<frag_node_t *>(data);
        // One entry is enough to compare with, since each later fragment had to match the sender
        // already kept. A node without entries has no sender to match.
        if (node->entries != nullptr && !same_sender(&node->entries->msg, msg)) {
            FSM_LOG_ERROR(__func__, __LINE__, "fragment of key[%x] from another sender refused\n",
                          key);
            return FU_ERR_FAILURE;
        }
    }
    rc = frag_add_entry(msg, sap, hdr, node);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "error [%x] in adding frag entry\n", rc);
        return rc;
    }
    return FU_OK;
}

// Allocates an empty node and enters it in frag_ht, which then refers to it until assembly deletes
// it. If the insertion fails, the node is freed and the caller's pointer is reset to NULL.
FU_EXPORT u32 frag_create_node(frag_node_t **node, u32 key)
{
    FSM_LOG_DEBUG(101, "%s: begin\n", __func__);
    if (node == nullptr) {
        FSM_ASSERT(node != nullptr);
        return FU_ERR_FAILURE;
    }
    frag_node_t *n = static_cast<frag_node_t *>(malloc(sizeof *n));
    if (n == nullptr) {
        return FU_ERR_NO_MEMORY;
    }
    n->key = key;
    n->payload_sz = 0;
    n->entries = nullptr;
    *node = n;
    u32 rc = fu_hashtable_64_insert(&frag_ht, frag_key(key), n);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "ht insertion failed\n");
        free(n);
        *node = nullptr;
    }
    return rc;
}

// Keeps a fragment in the node, replacing an earlier one with the same number, and updates the
// gathered size. hdr must point into the payload of msg, because the entry stores the pointer and
// not a copy of the chunk.
FU_EXPORT u32 frag_add_entry(pavo_msg_t *msg, u32 sap, frag_hdr_t *hdr, frag_node_t *node)
{
    FSM_LOG_DEBUG(101, "%s: adding entry begin\n", __func__);
    if (msg == nullptr || hdr == nullptr || node == nullptr) {
        FSM_ASSERT(msg != nullptr);
        FSM_ASSERT(hdr != nullptr);
        FSM_ASSERT(node != nullptr);
        return FU_ERR_FAILURE;
    }
    const u32 num = hdr_frag_num(hdr);
    const u32 chunk = hdr_len(hdr);
    /* The gathered size stays the sum of the kept fragments' lengths: a
     * fragment that replaces one of its number takes the place of that
     * one's length, so that assembly fills every byte it hands back. */
    const frag_entry_t *kept = entry_of(node, num);
    // Read now, because the replaced entry's header goes away with its message in drop_entry.
    const u32 kept_len = kept != nullptr ? hdr_len(kept->hdr) : 0;
    // With fragments of 100, 100 and 50 bytes the size is 250; replacing a 100 by an 80 leaves
    // others at 150 and gives 230.
    const u32 others = node->payload_sz >= kept_len ? node->payload_sz - kept_len : 0;
    /* The sum of lengths from the wire must never wrap. */
    if (chunk > UINT32_MAX - others) {
        FSM_LOG_ERROR(__func__, __LINE__,
                      "fragment [%x] of key[%x] would overflow the payload size\n", num, node->key);
        return FU_ERR_FAILURE;
    }
    frag_entry_t *e = static_cast<frag_entry_t *>(calloc(1, sizeof *e));
    if (e == nullptr) {
        return FU_ERR_NO_MEMORY;
    }
    e->frag_num = num;
    // The message record is copied by value, so drop_entry can release the message after the
    // caller's record is gone.
    e->msg = *msg;
    e->sap = sap;
    e->hdr = hdr;
    e->next = nullptr;
    frag_entry_t *replaced = nullptr;
    u32 rc = frag_find_n_replace(node, e, &replaced);
    if (replaced != nullptr) {
        drop_entry(replaced);
    }
    if (rc == FU_OK) {
        node->payload_sz = others + chunk;
    }
    return rc;
}

// Links the entry into the ordered list and passes any entry it displaced to the caller, who must
// release it; replaced receives NULL if the number was new.
FU_EXPORT u32 frag_find_n_replace(frag_node_t *node, frag_entry_t *entry, frag_entry_t **replaced)
{
    FSM_LOG_DEBUG(101, "%s: begin\n", __func__);
    FSM_ASSERT(node != nullptr);
    FSM_ASSERT(entry != nullptr);
    if (node == nullptr || entry == nullptr) {
        return FU_ERR_FAILURE;
    }
    FSM_ASSERT(replaced != nullptr);
    frag_entry_t *old = nullptr;
    /* Entries stay ordered by fragment number; a number already kept is
     * replaced in its place. */
    frag_entry_t **link = &node->entries;
    // link refers to the pointer to be changed, so the head needs no special case. Adding 1 to
    // entries 0 and 2 stops at the next field of 0, and 1 is linked before 2.
    while (*link != nullptr && (*link)->frag_num < entry->frag_num) {
        link = &(*link)->next;
    }
    if (*link != nullptr && (*link)->frag_num == entry->frag_num) {
        old = *link;
        entry->next = old->next;
        old->next = nullptr;
    } else {
        entry->next = *link;
    }
    *link = entry;
    if (replaced != nullptr) {
        *replaced = old;
    } else if (old != nullptr) {
        drop_entry(old); /* nobody to hand it to: release it rather than leak it */
    }
    return FU_OK;
}

// Gives the sum of chunk lengths gathered so far for a token, which is the buffer size needed for
// assembly without FU_FRAG_OPT_ALLOC. The size is written only on FU_OK; an unknown token returns
// the table's status.
FU_EXPORT u32 frag_list_get_curr_payload_sz(u32 *size, u32 key)
{
    void *data = nullptr;
    u32 rc = fu_hashtable_64_find(&frag_ht, frag_key(key), &data);
    if (rc == FU_OK) {
        if (size == nullptr) {
            FSM_ASSERT(size != nullptr);
            return FU_ERR_FAILURE;
        }
        *size = static_cast<frag_node_t *>(data)->payload_sz;
    }
    return rc;
}

// Joins the fragments of a token and removes its node. With FU_FRAG_OPT_ALLOC the caller receives
// a malloc buffer to free; otherwise *payload must already point to at least the gathered size.
// Each error return comes before the node is touched, so the call can be repeated.
FU_EXPORT u32 frag_assemble_n_get_payload(void **payload, u32 flags, u32 key)
{
    void *data = nullptr;
    u32 rc = fu_hashtable_64_find(&frag_ht, frag_key(key), &data);
    if (rc != FU_OK) {
        FSM_LOG_ERROR(__func__, __LINE__, "could not find entry in ht\n");
        return rc;
    }
    frag_node_t *node = static_cast<frag_node_t *>(data);
    /* A payload with a fragment missing stays gathered: the missing one
     * may still arrive. */
    if (!complete(node)) {
        FSM_LOG_ERROR(__func__, __LINE__, "fragment [%x] of key[%x] missing\n", first_missing(node),
                      key);
        return FU_ERR_FAILURE;
    }
    if (payload == nullptr) {
        FSM_ASSERT(payload != nullptr);
        return FU_ERR_FAILURE;
    }
    if ((flags & FU_FRAG_OPT_ALLOC) != 0) {
        // malloc(0) may return NULL, which would look like a lack of memory, so at least one byte
        // is requested.
        void *buf = malloc(node->payload_sz != 0 ? node->payload_sz : 1);
        if (buf == nullptr) {
            return FU_ERR_NO_MEMORY;
        }
        *payload = buf;
    } else if (*payload == nullptr) {
        FSM_ASSERT(*payload != nullptr);
        return FU_ERR_FAILURE;
    }
    // The node leaves the table only once a buffer is certain, and before it is freed, so that no
    // lookup can find a dead node.
    void *deleted = nullptr;
    (void)fu_hashtable_64_delete(&frag_ht, frag_key(key), &deleted);
    FSM_ASSERT(deleted == node);
    rc = frag_fill_payload_data(*payload, node);
    // Must follow the copy, because the chunks lie inside the messages dropped here.
    frag_destroy_all_pavo_frag_msg(node);
    free(node);
    return rc;
}

// Copies the chunks back to back in list order and never writes more than payload_sz bytes,
// whatever the headers say.
FU_EXPORT u32 frag_fill_payload_data(void *payload, frag_node_t *node)
{
    if (node == nullptr || payload == nullptr) {
        FSM_ASSERT(node != nullptr);
        FSM_ASSERT(payload != nullptr);
        return FU_OK;
    }
    FSM_ASSERT(node->entries != nullptr);
    u8 *dst = static_cast<u8 *>(payload);
    const u32 bound = node->payload_sz;
    u32 filled = 0;
    // Wider than the u32 lengths it adds up, so the final comparison with bound cannot be fooled
    // by wrapping.
    u64 total = 0;
    for (const frag_entry_t *e = node->entries; e != nullptr; e = e->next) {
        const u32 chunk = hdr_len(e->hdr);
        total += chunk;
        if (filled < bound) {
            const u32 room = bound - filled;
            const u32 n = chunk < room ? chunk : room;
            memcpy(dst + filled, chunk_of(e->hdr), n);
            filled += n;
        }
    }
    /* Chunks shorter than the gathered size (entries put in by hand) leave
     * no stale heap bytes behind in what is handed back. */
    if (filled < bound) {
        memset(dst + filled, 0, bound - filled);
    }
    FSM_ASSERT(total == bound);
    return FU_OK;
}

// Drops every kept message and frees its entry. The node itself stays, with an empty list, and is
// the caller's to free.
FU_EXPORT u32 frag_destroy_all_pavo_frag_msg(frag_node_t *node)
{
    if (node == nullptr) {
        FSM_ASSERT(node != nullptr);
        return FU_OK;
    }
    frag_entry_t *e = node->entries;
    while (e != nullptr) {
        // Fetched first, since drop_entry frees e.
        frag_entry_t *next = e->next;
        drop_entry(e);
        e = next;
    }
    node->entries = nullptr;
    return FU_OK;
}
