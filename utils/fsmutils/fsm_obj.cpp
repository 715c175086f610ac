// FSM objects: initialisation with keys, extra keys and a transition-log ring,
// re-initialisation, clean-up and destruction, and the deferred delete list.
#include "fsm_engine.h"

#include "fu_debug.h"
#include "fu_mem.h"
#include "global.h"
#include "fsm_tca.h"
#include "fu_habreak.h"
#include "syserr2str.h"

#include <cstring>

extern "C" {

// Builds FSM objects from an argument block and takes them apart again. Callers fill the block
// with defaults, may add extra keys and pass it to fu_fsm_initialize; fu_fsm_init and
// fu_fsm_init_with_log_buffer do this for an 8-byte key. On success the FSM holds its own key
// copy, the extra key list and the ring, and fu_fsm_destroy releases them after the context, the
// ring only if it is marked as owned. Separately, fdl_head heads a list shared by
// fu_fsm_add_to_delete_list, which queues objects, and fu_fsm_process_delete_list, which frees
// them later.
FU_EXPORT delete_list_entry_t *fdl_head = nullptr;

// Run this before setting any field, because it zeroes the whole block. kesk_type then starts at
// 1, the value fu_fsm_initialize also puts in place of 0.
u32 fu_fsm_initialize_default_arg(fu_fsm_init_arg_t *arg)
{
    if (arg == nullptr)
        return FU_ERR_BAD_ARG;
    std::memset(arg, 0, sizeof *arg);
    arg->kesk_type = 1;
    return FU_OK;
}

u32 fu_fsm_initialize_default_fsm_key_info(fu_fsm_key_info_t *info)
{
    if (info == nullptr)
        return FU_ERR_BAD_ARG;
    std::memset(info, 0, sizeof *info);
    return FU_OK;
}

// Puts a private copy of the key at the head of arg->extra_keys, so the caller may reuse its
// buffer. The order is reversed: adding A, then B gives B, A. The list stays with the argument
// until fu_fsm_initialize succeeds and hands the same nodes to the FSM.
u32 fu_fsm_add_key_arg(fu_fsm_init_arg_t *arg, const fu_fsm_key_arg_t *key)
{
    if (arg == nullptr || key == nullptr || key->key == nullptr || key->key_len == 0)
        return FU_ERR_BAD_ARG;
    auto *node = static_cast<fu_fsm_key_list_t *>(
        FU_MALLOC(FU_MEM_fu_fsm_key_list_t, sizeof(fu_fsm_key_list_t)));
    if (node == nullptr)
        return FU_ERR_NO_MEMORY;
    void *copy = FU_MALLOC(FU_MEM_kesk_data, key->key_len);
    if (copy == nullptr) {
        void *p = node;
        FU_FREE(p);
        return FU_ERR_NO_MEMORY;
    }
    std::memcpy(copy, key->key, key->key_len);
    node->kesk_type = key->kesk_type;
    node->key.data = copy;
    node->key.len = key->key_len;
    node->next = arg->extra_keys;
    arg->extra_keys = node;
    return FU_OK;
}

// Keeps a short key as a number in key64. On a little-endian host the bytes 0x12 0x34 give 0x1234
// with the net byte order flag and 0x3412 without it. The value is loaded with memcpy because the
// key bytes need not be aligned for a wider type.
u32 fu_fsm_fill_fsm_data64(fu_fsm_t *fsm, const fu_fsm_key_info_t *info)
{
    if (fsm == nullptr || info == nullptr || info->key == nullptr)
        return FU_OK;
    const bool net = (fu_global.flags & FU_GLOBAL_FLAG_NET_BYTE_ORDER) != 0;
    const u8 *k = info->key;
    switch (info->key_len) {
    case 1:
        fsm->key64 = k[0];
        break;
    case 2: {
        u16 v;
        std::memcpy(&v, k, 2);
        fsm->key64 = net ? __builtin_bswap16(v) : v;
        break;
    }
    case 4: {
        u32 v;
        std::memcpy(&v, k, 4);
        fsm->key64 = net ? __builtin_bswap32(v) : v;
        break;
    }
    case 8: {
        u64 v;
        std::memcpy(&v, k, 8);
        fsm->key64 = net ? __builtin_bswap64(v) : v;
        break;
    }
    default:
        break;
    }
    return FU_OK;
}

void fu_fsm_kesk_data_init(fu_fsm_kesk_data_t *data, u16 state)
{
    if (data == nullptr) {
        FSM_ASSERT(data != nullptr);
        return;
    }
    std::memset(data, 0, sizeof *data);
    data->state = state;
}

void fu_fsm_kesk_data_copy(fu_fsm_kesk_data_t *dst, const fu_fsm_kesk_data_t *src)
{
    if (dst == nullptr || src == nullptr) {
        FSM_ASSERT(dst != nullptr && src != nullptr);
        return;
    }
    std::memcpy(dst, src, sizeof *dst);
}

}  // extern "C"

namespace {

// The most significant byte of a key of 2, 4 or 8 bytes read in the
// configured byte order; 0 for other lengths.
u32 key_type_byte(const u8 *key, u32 len)
{
    if (len != 2 && len != 4 && len != 8)
        return 0;
    const bool net = (fu_global.flags & FU_GLOBAL_FLAG_NET_BYTE_ORDER) != 0;
    // For the bytes 01 02 03 04 the result is 1 with the flag, as the top byte comes first, and 4
    // without it.
    return net ? key[0] : key[len - 1];
}

}  // namespace

extern "C" {

u32 fu_kesk_get_type_from_key(const fu_fsm_key_info_t *info)
{
    if (info == nullptr) {
        FSM_ASSERT(info != nullptr);
        return 0;
    }
    if (info->key == nullptr)
        return 0;
    return key_type_byte(info->key, info->key_len);
}

// Splits an 8-byte key by its type byte. Type 25 yields byte 0 as dbg_id8, types 26 and 27 yield
// bytes 0 to 3 as dbg_id32, and 27 adds bytes 4 and 5 as dbg_id16, copied without a byte swap.
// Outputs that do not apply are 0, but a null key or another length returns before any output is
// written.
void fu_fsm_get_debug_info_from_key(const u8 *key, u32 key_len, u8 *dbg_id8, u32 *dbg_id32,
                                    u32 *dbg_id16, u32 *dbg_spare)
{
    if (key == nullptr || key_len != 8)
        return;
    const u32 type = key_type_byte(key, key_len);
    if (dbg_id8 == nullptr || dbg_id32 == nullptr || dbg_id16 == nullptr || dbg_spare == nullptr) {
        FSM_ASSERT(dbg_id8 != nullptr && dbg_id32 != nullptr && dbg_id16 != nullptr &&
                   dbg_spare != nullptr);
        return;
    }
    *dbg_id8 = 0;
    *dbg_id32 = 0;
    *dbg_id16 = 0;
    *dbg_spare = 0;
    if (type == 25) {
        *dbg_id8 = key[0];
    } else if (type == 26 || type == 27) {
        std::memcpy(dbg_id32, key, 4);
        if (type == 27) {
            u16 v;
            std::memcpy(&v, key + 4, 2);
            *dbg_id16 = v;
        }
    }
}

// Does the steps that can fail first, the ring and the key copy, and writes to the FSM only after
// both have succeeded. Pointers already in the FSM are overwritten without being freed, so one
// that still holds keys or a ring has to go through fu_fsm_destroy first.
u32 fu_fsm_initialize(fu_fsm_init_arg_t *arg)
{
    if (arg == nullptr || arg->fsm == nullptr || arg->key_info == nullptr ||
        arg->key_info->key_len == 0 || arg->key_info->key == nullptr) {
        FSM_ASSERT(arg != nullptr && arg->fsm != nullptr && arg->key_info != nullptr &&
                   arg->key_info->key_len != 0 && arg->key_info->key != nullptr);
        return FU_ERR_BAD_ARG;
    }
    fu_fsm_t *fsm = arg->fsm;
    const fu_fsm_key_info_t *ki = arg->key_info;

    // What the ring step writes back into the argument; a failed call puts it
    // back and frees a ring it made, so that nothing is lost with a local
    // argument and the FSM stays untouched.
    const u32 caller_size = arg->log_buf_size;
    const u32 caller_owned = arg->log_buf_owned;
    // Noted before log_buf is filled in, because afterwards the pointer no longer tells whether
    // this call made the ring. A ring brought by the caller is not freed on failure.
    const bool own_ring = arg->log_buf == nullptr;
    auto undo_ring = [&] {
        if (!own_ring)
            return;
        if (arg->log_buf != nullptr) {
            void *p = arg->log_buf;
            FU_FREE(p);
        }
        arg->log_buf = nullptr;
        arg->log_buf_size = caller_size;
        arg->log_buf_owned = caller_owned;
    };

    if (own_ring) {
        FSM_ASSERT(arg->log_buf_size == 0);
        arg->log_buf_size = FU_FSM_LOG_DEFAULT_SIZE;
        arg->log_buf = static_cast<u8 *>(FU_MALLOC(FU_MEM_fsm_log_buffer_t, arg->log_buf_size));
        arg->log_buf_owned = 1;
    }
    const u32 r = fu_fsm_init_log_buffer(arg->log_buf, arg->log_buf_size);
    if (r != FU_OK) {
        undo_ring();
        return r;
    }

    u8 *copy = static_cast<u8 *>(FU_MALLOC(FU_MEM_fu_fsm_key_data_t, ki->key_len));
    if (copy == nullptr) {
        FSM_ASSERT(copy != nullptr);
        undo_ring();
        return FU_ERR_NO_MEMORY;
    }

    fu_fsm_kesk_data_init(&fsm->kesk_data, (u16)arg->state);
    fsm->prev_state = (u16)arg->state;
    fsm->app_data = arg->app_data;
    fu_fsm_context_init(&fsm->ctx);
    fsm->ctx.owner = fsm;
    fsm->table = arg->table;

    // The FSM keeps this copy and not ki->key, which may be a local buffer, as it is in
    // fu_fsm_init_with_log_buffer.
    std::memcpy(copy, ki->key, ki->key_len);
    fsm->key_copy = copy;
    fsm->key.data = copy;
    fsm->key.len = ki->key_len;

    if (arg->kesk_type == 0)
        arg->kesk_type = 1;
    fsm->kesk_type = arg->kesk_type;

    if (ki->key_len > 8)
        fsm->key64 = 0;
    else
        fu_fsm_fill_fsm_data64(fsm, ki);

    fsm->log_buf = arg->log_buf;
    fsm->log_buf_owned = arg->log_buf_owned;

    std::memset(fsm->name, 0, sizeof fsm->name);
    if (arg->name != nullptr)
        std::strncpy(fsm->name, arg->name, FU_FSM_NAME_MAX);
    else
        FSM_ASSERT(arg->name != nullptr);

    fu_fsm_tca_init(arg->table);
    // From here on fu_fsm_key_cleanup frees these nodes, so the caller must not free them or give
    // them to a second FSM. After a failed call they still belong to the caller.
    fsm->extra_keys = arg->extra_keys;
    return FU_OK;
}

// Packs key_word0 into bytes 0 to 3 and key_word1 into bytes 4 to 7 of the key. On a little-endian
// host without the net byte order flag, the words 5 and 0x1B000000 give key64 0x1B00000000000005
// and the type byte 27. A null log_buf makes fu_fsm_initialize allocate a ring; for a supplied
// one, log_buf_owned set to 1 lets fu_fsm_destroy free it.
u32 fu_fsm_init_with_log_buffer(fu_fsm_t *fsm, u16 state, fu_fsm_state_table_t *table,
                                u32 key_word0, u32 key_word1, void *app_data, const char *name,
                                u32 log_buf_size, u8 *log_buf, u32 log_buf_owned)
{
    u8 key[8];
    std::memcpy(key, &key_word0, 4);
    std::memcpy(key + 4, &key_word1, 4);
    fu_fsm_key_info_t ki;
    fu_fsm_initialize_default_fsm_key_info(&ki);
    ki.key = key;
    ki.key_len = sizeof key;
    fu_fsm_init_arg_t arg;
    fu_fsm_initialize_default_arg(&arg);
    arg.fsm = fsm;
    arg.state = state;
    arg.table = table;
    arg.key_info = &ki;
    arg.app_data = app_data;
    arg.name = name;
    arg.log_buf_size = log_buf_size;
    arg.log_buf = log_buf;
    arg.log_buf_owned = log_buf_owned;
    const u32 r = fu_fsm_initialize(&arg);
    if (r != FU_OK)
        FSM_LOG_ERROR(__func__, __LINE__, "(Error) [%s]\n", syserr2str(r));
    return r;
}

u32 fu_fsm_init(fu_fsm_t *fsm, u16 state, fu_fsm_state_table_t *table, u32 key_word0,
                u32 key_word1, void *app_data, const char *name)
{
    return fu_fsm_init_with_log_buffer(fsm, state, table, key_word0, key_word1, app_data, name, 0,
                                       nullptr, 0);
}

void fu_fsm_reinit(fu_fsm_t *fsm, u16 state)
{
    if (fsm == nullptr) {
        FSM_ASSERT(fsm != nullptr);
        return;
    }
    fu_fsm_kesk_data_init(&fsm->kesk_data, state);
    // Every tenx's responses: a table value left behind would point at the
    // emptied context and its element would be lost.
    fu_tenx_fsm_clear_all_outst_resps_n_destroy_app_info_for_cat_out_ref_ptr(
        FU_TENX_ALL, &fsm->ctx, 0, 0, 0, nullptr);
    // Held transactions and pending store lists are given up first, so that no
    // held message stays undropped and no store list leaks.
    fu_fsm_reinit_context(fsm);
}

u32 fu_fsm_cleanup(fu_fsm_t *fsm)
{
    if (fsm == nullptr) {
        FSM_ASSERT(fsm != nullptr);
        return FU_ERR_BAD_ARG;
    }
    // Break-point entries name the FSM by its address, which may be reused.
    fu_habreak_forget_fsm(fsm);
    return fu_fsm_context_cleanup(&fsm->ctx);
}

// Frees the main key copy and the extra key nodes with their data. key_copy and extra_keys are set
// to null, so a second call finds nothing to free.
u32 fu_fsm_key_cleanup(fu_fsm_t *fsm)
{
    if (fsm == nullptr) {
        FSM_ASSERT(fsm != nullptr);
        return FU_ERR_BAD_ARG;
    }
    if (fsm->key_copy != nullptr) {
        void *p = fsm->key_copy;
        FU_FREE(p);
        fsm->key_copy = nullptr;
    }
    fu_fsm_key_list_t *node = fsm->extra_keys;
    while (node != nullptr) {
        fu_fsm_key_list_t *next = node->next;
        if (node->key.data != nullptr) {
            void *k = node->key.data;
            FU_FREE(k);
        }
        void *p = node;
        FU_FREE(p);
        node = next;
    }
    fsm->extra_keys = nullptr;
    return FU_OK;
}

// Releases what the FSM holds but not the fu_fsm_t itself, which stays with the caller. A ring
// whose log_buf_owned is not 1 is left alone.
u32 fu_fsm_destroy(fu_fsm_t *fsm)
{
    if (fsm == nullptr) {
        FSM_ASSERT(fsm != nullptr);
        return FU_ERR_BAD_ARG;
    }
    fu_fsm_cleanup(fsm);
    if (fsm->log_buf_owned == 1 && fsm->log_buf != nullptr) {
        void *p = fsm->log_buf;
        FU_FREE(p);
        fsm->log_buf = nullptr;
    }
    return fu_fsm_key_cleanup(fsm);
}

// Queues an object for fu_fsm_process_delete_list. The fields of desc are copied, so the caller
// may discard it. A given entry becomes the list node itself and has to stay valid until the list
// is processed; with a null entry a node is allocated.
u32 fu_fsm_add_to_delete_list(u32 spare, const delete_list_entry_t *desc,
                              delete_list_entry_t *entry)
{
    (void)spare;
    if (desc == nullptr) {
        FSM_ASSERT(desc != nullptr);
        return FU_ERR_NO_MEMORY;
    }
    if (entry == nullptr) {
        entry = static_cast<delete_list_entry_t *>(
            FU_MALLOC(FU_MEM_delete_list_entry_t, sizeof(delete_list_entry_t)));
        if (entry == nullptr) {
            FSM_LOG_ERROR(__func__, __LINE__, "(Error) Cannot alloc %d bytes\n",
                          (int)sizeof(delete_list_entry_t));
            return FU_ERR_NO_MEMORY;
        }
        entry->flags = FU_DELETE_LIST_FLAG_LIB_ALLOC;
    } else {
        // Keeps fu_fsm_process_delete_list from freeing a node that was not allocated here.
        entry->flags &= ~FU_DELETE_LIST_FLAG_LIB_ALLOC;
    }
    entry->arg = desc->arg;
    entry->free_fn = desc->free_fn;
    entry->ptr = desc->ptr;
    entry->next = nullptr;
    // Appending at the end keeps the order of adding, at the cost of a full walk per call. Because
    // tail points to a link and not to a node, the empty list needs no case of its own.
    delete_list_entry_t **tail = &fdl_head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = entry;
    return FU_OK;
}

// Frees the queued objects from oldest to newest, through free_fn if there is one and through
// FU_FREE otherwise. An object queued without free_fn must therefore be one that FU_FREE can
// release.
u32 fu_fsm_process_delete_list(void)
{
    delete_list_entry_t *e = fdl_head;
    while (e != nullptr) {
        delete_list_entry_t *next = e->next;
        if (e->free_fn != nullptr) {
            e->free_fn(e->ptr, e->arg);
        } else {
            void *p = e->ptr;
            FU_FREE(p);
        }
        if (e->flags & FU_DELETE_LIST_FLAG_LIB_ALLOC) {
            void *p = e;
            FU_FREE(p);
        }
        e = next;
    }
    fdl_head = nullptr;
    return FU_OK;
}

}  // extern "C"
