// Message wrappers: the record by kind, its comparisons, and its life
// (references, holds, drops, purge with end-of-life work done once).
#include <cerrno>
#include <cstring>

#include "durno_ctl.h"
#include "kolt_ctl.h"
#include "msg_env.h"
#include "pavo_ctl.h"

namespace {

constexpr u32 kSap = 7;
constexpr u32 kOpc = 300;

class Gwrap : public kelvo_test::MsgEnv {
protected:
    void SetUp() override
    {
        MsgEnv::SetUp();
        calls = 0;
        // Both start at the opposite of what the purge test expects, so a callback that never ran
        // cannot pass for one that saw an empty context.
        seen_flags = 0xffffffffu;
        seen_pending = true;
        ask_write = false;
        queue_in_cb = false;
        fu_global.gwrap_purge_cb = &Gwrap::purge_cb;
    }

    // A transport wrapper of a received message with `refs` references.
    fu_gwrap_t *pavo_wrapper(u32 refs)
    {
        fu_gwrap_t *w = fu_gwrap_new(FU_GWRAP_TYPE_PAVO);
        EXPECT_NE(w, nullptr);
        w->sap = kSap;
        w->msg = receive(kSap, kOpc);
        // References are set by hand, as the application would; drops are counted apart from them
        // until a purge.
        w->references = refs;
        return w;
    }

    // Builds a datum as two tracked blocks, the struct and its bytes, so that leftovers can be
    // counted by memory type. The terminator is not copied: "key" gives len 3, and the data must
    // not be read as a C string.
    static kesk_datum_t *datum(const char *text)
    {
        kesk_datum_t *d = static_cast<kesk_datum_t *>(fu_int_malloc(__FILE__, __LINE__, __func__,
                                                                     FU_MEM_kesk_datum_t, sizeof(kesk_datum_t)));
        d->len = (u32)std::strlen(text);
        d->data = fu_int_malloc(__FILE__, __LINE__, __func__, FU_MEM_kesk_data, d->len);
        std::memcpy(d->data, text, d->len);
        return d;
    }

    // Purge reaches this through fu_global.gwrap_purge_cb. It takes its snapshot of the global
    // context before it queues or flags anything; otherwise it would see its own changes.
    static u32 purge_cb(fu_gwrap_t *)
    {
        calls++;
        fu_fsm_context_t *g = &fu_global.global_ctx;
        seen_flags = g->out_flags;
        seen_pending = g->kesk_runtime_list.data_list || g->kesk_config_list.data_list || g->kesk_list_ht.size;
        if (queue_in_cb) {
            // The record lasts only for this block, but its ctx is pointed at the global context,
            // so what is queued through it stays there after it is gone.
            fu_gwrap_t tmp;
            fu_gwrap_init(&tmp, FU_GWRAP_TYPE_OTHER);
            tmp.ctx = g;  // queue through the wrapper API onto the global context
            fu_pavo_wrap_add_kesk_data(&tmp, FU_KESK_TYPE_RUNTIME, datum("k"), 1, datum("v"), 1);
        }
        if (ask_write)
            g->out_flags |= FU_FSM_CONTEXT_FLAG_WRITE_KESK_DATA;
        return 0;
    }

    // Static because the callback is a plain function pointer and gets no fixture object. The
    // values would carry over from test to test if SetUp did not set them again.
    static inline u32 calls;
    static inline u32 seen_flags;
    static inline bool seen_pending;
    static inline bool ask_write;
    static inline bool queue_in_cb;
};

// ---- the record ----

TEST_F(Gwrap, PreparedWrapperIsEmptyButForItsContextAndKind)
{
    fu_gwrap_t w;
    // Filling the record with a non-zero pattern first makes the zero checks prove that the
    // initialiser wrote those fields.
    std::memset(&w, 0xab, sizeof w);
    fu_gwrap_init(&w, 9);  // any kind is taken
    EXPECT_EQ(w.type, 9u);
    // ctx points into the record itself, so a bytewise copy of a wrapper would still refer to the
    // context of its source.
    EXPECT_EQ(w.ctx, &w.local_ctx);
    EXPECT_EQ(w.references, 0u);
    EXPECT_EQ(w.holds, 0u);
    EXPECT_EQ(w.flags, 0u);
    EXPECT_EQ(w.num_lock_reqs, 0u);
    EXPECT_EQ(w.lock_req_list, nullptr);
    EXPECT_EQ(w.local_ctx.kesk_list_ht.size, 0u);
    EXPECT_EQ(w.local_ctx.open_txns.first, nullptr);

    fu_pavo_wrap_t pw;
    std::memset(&pw, 0xab, sizeof pw);
    fu_pavo_wrap_init(&pw);
    EXPECT_EQ(pw.type, FU_GWRAP_TYPE_PAVO);
    EXPECT_EQ(pw.ctx, &pw.local_ctx);

    fu_gwrap_init(nullptr, 0);
    EXPECT_TRUE(asserted());
}

TEST_F(Gwrap, MessageOfAWrapperByKind)
{
    fu_stdby_pavo_wrap_t pair{};
    int payload = 0;
    // Each kind is paired with the place its message must come from. Kind 8 still yields the
    // payload pointer, while 9 and 200 fall back to the inline handle.
    struct Case {
        u32 kind;
        int where;  // 0 inline handle, 1 payload pointer, 2 request of the pair
    } cases[] = {{FU_GWRAP_TYPE_PAVO, 0}, {FU_GWRAP_TYPE_FC2, 1},   {FU_GWRAP_TYPE_TIMER, 1},
                 {FU_GWRAP_TYPE_STDBY_PAVO, 0}, {FU_GWRAP_TYPE_STDBY_WRAP, 2}, {FU_GWRAP_TYPE_TCP, 0},
                 {FU_GWRAP_TYPE_TORQ, 1}, {FU_GWRAP_TYPE_OTHER, 1}, {8, 1}, {9, 0}, {200, 0}};
    for (const Case &c : cases) {
        fu_gwrap_t w;
        fu_gwrap_init(&w, c.kind);
        // data is filled for the inline kinds too, so returning it for one of them by mistake
        // would show.
        w.data = c.where == 2 ? static_cast<void *>(&pair) : static_cast<void *>(&payload);
        void *expect = c.where == 0 ? static_cast<void *>(&w.msg)
                       : c.where == 1 ? static_cast<void *>(&payload)
                                      : static_cast<void *>(&pair.request);
        EXPECT_EQ(fu_gwrap_msg_get(&w), expect) << c.kind;
    }
    // The request lies 4 bytes into the pair, which is what tells case 2 from a plain return of
    // the data pointer.
    EXPECT_EQ(reinterpret_cast<u8 *>(&pair.request) - reinterpret_cast<u8 *>(&pair), 4);
    EXPECT_EQ(fu_gwrap_msg_get(nullptr), nullptr);
    EXPECT_TRUE(asserted());
}

TEST_F(Gwrap, OpcodeIdAndComparisons)
{
    fu_gwrap_t a, b, t1, t2, s;
    fu_gwrap_init(&a, FU_GWRAP_TYPE_PAVO);
    fu_gwrap_init(&b, FU_GWRAP_TYPE_PAVO);
    fu_gwrap_init(&t1, FU_GWRAP_TYPE_TIMER);
    fu_gwrap_init(&t2, FU_GWRAP_TYPE_TIMER);
    fu_gwrap_init(&s, FU_GWRAP_TYPE_STDBY_PAVO);
    // Two receives give two different messages, so a and b differ until b takes over a's handle
    // below.
    a.msg = receive(kSap, kOpc);
    b.msg = receive(kSap, kOpc);
    s.msg = a.msg;
    EXPECT_EQ(fu_gwrap_opc_get(&a), kOpc);
    // The handle in s is the one whose opcode was just read as 300, yet its kind makes the answer
    // 0.
    EXPECT_EQ(fu_gwrap_opc_get(&s), 0u);
    EXPECT_EQ(fu_gwrap_msg_id_get(&a), pavo_msg_id_get(&a.msg));
    // A timer has no transport message to take an id from, so the id is the low 32 bits of the
    // record's address.
    EXPECT_EQ(fu_gwrap_msg_id_get(&t1), (u32)(uintptr_t)&t1);
    EXPECT_EQ(fu_is_gwrap_pavo(&a), 1u);
    EXPECT_EQ(fu_is_gwrap_pavo(&t1), 0u);
    // Two separate timer records count as the same, so this comparison cannot be used to tell
    // timers apart.
    EXPECT_EQ(fu_is_gwrap_same(&t1, &t2), 1u);
    EXPECT_EQ(fu_is_gwrap_same(&a, &s), 0u);  // same message, other kind
    EXPECT_EQ(fu_is_gwrap_same(&a, &b), 0u);
    b.msg = a.msg;
    EXPECT_EQ(fu_is_gwrap_same(&a, &b), 1u);
    EXPECT_EQ(fu_gwrap_has_same_pavo_msg(&a, &s.msg), 1u);
    // The check looks at the wrapper's kind before the message: swapping the roles of a and s
    // turns 1 into 0 although both hold the same handle.
    EXPECT_EQ(fu_gwrap_has_same_pavo_msg(&s, &a.msg), 0u);
    EXPECT_EQ(fu_is_gwrap_same(nullptr, &a), 0u);
    EXPECT_EQ(fu_gwrap_has_same_pavo_msg(nullptr, &a.msg), 0u);
}

TEST_F(Gwrap, NewWrapperComesFromTheTrackedAllocator)
{
    fu_gwrap_t *w = fu_gwrap_new(FU_GWRAP_TYPE_TCP);
    ASSERT_NE(w, nullptr);
    u32 module = 0, type = 0, size = 0;
    ASSERT_EQ(kolt_ctl_block_info(w, &module, &type, &size), 0);
    EXPECT_EQ(type, (u32)FU_MEM_fu_gwrap_t);
    EXPECT_EQ(size, (u32)sizeof(fu_gwrap_t));
    EXPECT_EQ(w->type, FU_GWRAP_TYPE_TCP);
    fu_pavo_wrap_purge(w);  // no references, no holds: freed
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_gwrap_t), 0u);

    // With the allocation made to fail, the constructor hands back null, so its callers have to
    // check.
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_gwrap_new(FU_GWRAP_TYPE_PAVO), nullptr);
}

// ---- counts ----

TEST_F(Gwrap, LiveCountIsReferencesLessPendingDrops)
{
    fu_gwrap_t w;
    fu_gwrap_init(&w, FU_GWRAP_TYPE_OTHER);
    w.references = 2;
    // A drop only raises pending_drops and leaves references alone. The live count is then 2 - 1 =
    // 1, which is the last reference.
    fu_pavo_wrap_drop(&w);
    EXPECT_EQ(fu_pavo_wrap_get_num_reference(&w), 1u);
    EXPECT_EQ(fu_pavo_wrap_is_last_reference(&w), 1u);
    // One reference less the one pending drop leaves 0, and the last-reference check wants exactly
    // 1.
    w.references = 1;
    EXPECT_EQ(fu_pavo_wrap_is_last_reference(&w), 0u);
    EXPECT_FALSE(asserted());

    // A drop past the references is asserted and still counted.
    EXPECT_EQ(fu_pavo_wrap_drop(&w), FU_OK);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(w.pending_drops, 2u);
    // The count is unsigned: 1 reference less 2 drops wraps to 0xffffffff. The earlier read of
    // asserted() cleared the mark, so the one seen next comes from this call.
    EXPECT_EQ(fu_pavo_wrap_get_num_reference(&w), 0xffffffffu);
    EXPECT_TRUE(asserted());

    EXPECT_EQ(fu_pavo_wrap_drop(nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_pavo_wrap_purge(nullptr), FU_ERR_BAD_ARG);
    EXPECT_EQ(fu_pavo_wrap_is_drop_done(nullptr), 0u);
}

// ---- purge ----

TEST_F(Gwrap, LastReferenceDoesTheEndOfLifeWorkAndFreesTheRecord)
{
    fu_gwrap_t *w = pavo_wrapper(1);
    // The purge below frees w, so the handle is copied to be able to ask about the message
    // afterwards.
    pavo_msg_t msg = w->msg;
    fu_pavo_wrap_add_kesk_data(w, FU_KESK_TYPE_RUNTIME, datum("key"), 1, datum("val"), 1);
    auto *req = static_cast<fu_lock_req_list_t *>(
        fu_int_malloc(__FILE__, __LINE__, __func__, FU_MEM_fu_lock_req_list_t, sizeof(fu_lock_req_list_t)));
    // The wrapper owns its lock request list from here on; purge returns it to the tracked
    // allocator, so it has to be allocated there.
    w->lock_req_list = req;
    w->num_lock_reqs = 1;
    ASSERT_EQ(fu_pavo_wrap_drop(w), FU_OK);
    EXPECT_EQ(fu_pavo_wrap_purge(w), FU_OK);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(pavo_ctl_msg_is_live(&msg), 0);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_gwrap_t), 0u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_lock_req_list_t), 0u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_data_node_t), 0u);
    // This covers the bytes of both key and value, which were handed over with the queued data.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_kesk_data), 0u);
}

TEST_F(Gwrap, PurgeWithoutPendingDropsChangesNothing)
{
    fu_gwrap_t *w = pavo_wrapper(2);
    EXPECT_EQ(fu_pavo_wrap_purge(w), FU_OK);
    EXPECT_EQ(w->references, 2u);
    EXPECT_EQ(calls, 0u);
    EXPECT_EQ(pavo_ctl_msg_is_live(&w->msg), 1);
    // Lowering the count from 2 to 1 lets a single drop bring the record to its end, so the test
    // leaves nothing behind.
    w->references = 1;
    fu_pavo_wrap_drop(w);
    fu_pavo_wrap_purge(w);
}

TEST_F(Gwrap, SeveralDropsAreAppliedInOnePurge)
{
    fu_gwrap_t *w = pavo_wrapper(3);
    pavo_msg_t msg = w->msg;
    // Three pending drops take 3 references to 0 in one step. The message is dropped once for the
    // wrapper, not once for each reference.
    for (int i = 0; i < 3; ++i)
        fu_pavo_wrap_drop(w);
    EXPECT_EQ(fu_pavo_wrap_purge(w), FU_OK);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(pavo_ctl_drop_count(), 1u);
    EXPECT_EQ(pavo_ctl_msg_is_live(&msg), 0);
}

TEST_F(Gwrap, HeldWrapperOutlivesItsLastReferenceAndIsFreedLater)
{
    fu_gwrap_t *w = pavo_wrapper(1);
    // A hold keeps only the record's memory. The callback and the message drop still happen as
    // soon as the references are gone.
    w->holds = 1;
    fu_pavo_wrap_drop(w);
    EXPECT_EQ(fu_pavo_wrap_purge(w), FU_OK);
    EXPECT_EQ(fu_pavo_wrap_is_drop_done(w), FU_GWRAP_FLAG_DROP_DONE);  // 8, not 1
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(fu_pavo_wrap_purge(w), FU_OK);  // still held: nothing again
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(pavo_ctl_drop_count(), 1u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_gwrap_t), 1u);
    // The done flag left by the first purge keeps this last one from running the callback or
    // dropping the message again.
    w->holds = 0;
    EXPECT_EQ(fu_pavo_wrap_purge(w), FU_OK);  // only the release
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_gwrap_t), 0u);
}

TEST_F(Gwrap, OtherKindsAndNoDropKeepTheirMessage)
{
    fu_gwrap_t *t = fu_gwrap_new(FU_GWRAP_TYPE_TIMER);
    t->references = 1;
    // The hold keeps the record readable after the purge, so its flags can be checked.
    t->holds = 1;
    fu_pavo_wrap_drop(t);
    fu_pavo_wrap_purge(t);
    EXPECT_EQ(fu_pavo_wrap_is_drop_done(t), FU_GWRAP_FLAG_DROP_DONE);
    EXPECT_EQ(durno_ctl_call_count("durno_drop"), 0u);
    t->holds = 0;
    fu_pavo_wrap_purge(t);

    fu_gwrap_t *w = pavo_wrapper(1);
    pavo_msg_t msg = w->msg;
    // With this flag the wrapper still reaches the done state, but its message stays live.
    w->flags |= FU_GWRAP_FLAG_NO_DROP;
    w->holds = 1;
    fu_pavo_wrap_drop(w);
    fu_pavo_wrap_purge(w);
    EXPECT_EQ(fu_pavo_wrap_is_drop_done(w), FU_GWRAP_FLAG_DROP_DONE);
    EXPECT_EQ(pavo_ctl_msg_is_live(&msg), 1);
    w->holds = 0;
    fu_pavo_wrap_purge(w);
}

TEST_F(Gwrap, FailedMessageDropKeepsTheWrapperForAnotherPurge)
{
    fu_gwrap_t *w = pavo_wrapper(1);
    pavo_msg_t msg = w->msg;
    fu_pavo_wrap_drop(w);
    durno_ctl_fail_next("durno_drop", -1, EIO);
    EXPECT_EQ(fu_pavo_wrap_purge(w), (u32)EIO);
    // The drops were already applied when the message drop failed, so both counts are 0 while the
    // done flag stays clear.
    EXPECT_EQ(w->references, 0u);
    EXPECT_EQ(w->pending_drops, 0u);
    EXPECT_EQ(fu_pavo_wrap_is_drop_done(w), 0u);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_gwrap_t), 1u);
    // No drops are pending now; zero references without the done flag are enough to start the work
    // over. A purge callback must therefore cope with a second call for the same wrapper.
    EXPECT_EQ(fu_pavo_wrap_purge(w), FU_OK);  // the whole end-of-life work again
    EXPECT_EQ(calls, 2u);
    EXPECT_EQ(pavo_ctl_msg_is_live(&msg), 0);
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_gwrap_t), 0u);
}

TEST_F(Gwrap, PurgeCallbackSeesAnEmptyGlobalContextAndItIsGivenBack)
{
    // The global context holds work of its own when the purge begins.
    fu_gwrap_t carrier;
    fu_gwrap_init(&carrier, FU_GWRAP_TYPE_OTHER);
    carrier.ctx = &fu_global.global_ctx;
    // The pointer is kept so that the check at the end can tell that this very entry came back,
    // not an equal copy.
    kesk_datum_t *key = datum("mine");
    fu_pavo_wrap_add_kesk_data(&carrier, FU_KESK_TYPE_CONFIG, key, 1, datum("x"), 1);
    fu_global.global_ctx.out_flags = FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG;

    ask_write = true;
    queue_in_cb = true;
    fu_gwrap_t *w = pavo_wrapper(1);
    fu_pavo_wrap_drop(w);
    EXPECT_EQ(fu_pavo_wrap_purge(w), FU_OK);
    EXPECT_EQ(calls, 1u);
    // The flag set on the global context before the purge is hidden from the callback, as is the
    // queued config entry.
    EXPECT_EQ(seen_flags, 0u);
    EXPECT_FALSE(seen_pending);
    // What the callback queued was written (and so emptied); the earlier work is back.
    EXPECT_EQ(fu_global.global_ctx.kesk_runtime_list.data_list, nullptr);
    ASSERT_NE(fu_global.global_ctx.kesk_config_list.data_list, nullptr);
    EXPECT_EQ(fu_global.global_ctx.kesk_config_list.data_list->key, key);
    // Only the earlier flag is back: the write request that the callback added ends with its own
    // turn and does not leak into the restored context.
    EXPECT_EQ(fu_global.global_ctx.out_flags, FU_FSM_CONTEXT_FLAG_DONT_DROP_PAVO_MSG);
}

TEST_F(Gwrap, NoStoreWriteModeDiscardsTheCallbacksChangesButWritesTheWrapper)
{
    fu_global.no_kesk_write = 1;
    ask_write = true;
    queue_in_cb = true;
    fu_gwrap_t *w = pavo_wrapper(1);
    w->holds = 1;
    // This entry sits in the wrapper's own context, which the mode does not affect; the callback's
    // entry goes to the global one and is thrown away.
    fu_pavo_wrap_add_kesk_data(w, FU_KESK_TYPE_RUNTIME, datum("k"), 1, datum("v"), 1);
    fu_pavo_wrap_drop(w);
    fu_pavo_wrap_purge(w);
    EXPECT_EQ(fu_global.global_ctx.kesk_runtime_list.data_list, nullptr);
    EXPECT_EQ(fu_global.global_ctx.out_flags, 0u);
    EXPECT_EQ(w->local_ctx.kesk_runtime_list.data_list, nullptr);  // written
    w->holds = 0;
    fu_pavo_wrap_purge(w);
    // No nodes remain, so the discarded entry was freed just like the written one.
    EXPECT_EQ(kolt_ctl_live_blocks(FU_UUID, FU_MEM_fu_kesk_data_node_t), 0u);
}

TEST_F(Gwrap, ReferencesNeverGoBelowZero)
{
    fu_gwrap_t *w = pavo_wrapper(2);
    fu_pavo_wrap_drop(w);
    fu_pavo_wrap_drop(w);
    // Two pending drops now meet one reference. Plain subtraction would wrap around, so purge
    // asserts, stops at 0 and still does the end-of-life work.
    w->references = 1;  // lowered by the application after the drops
    w->holds = 1;
    EXPECT_EQ(fu_pavo_wrap_purge(w), FU_OK);
    EXPECT_TRUE(asserted());
    EXPECT_EQ(w->references, 0u);
    EXPECT_EQ(calls, 1u);
    w->holds = 0;
    fu_pavo_wrap_purge(w);
}

// ---- the message's log ----

TEST_F(Gwrap, LogIsOpenedOnceForOpcodesThatAskForIt)
{
    fu_pavo_msg_info_t info{};
    info.opcode = kOpc;
    info.flags = FU_OPC_PAVO_LOG;
    fu_gwrap_t *w = pavo_wrapper(1);
    EXPECT_EQ(fu_pavo_wrap_open_log(w), FU_ERR_HT_NOT_FOUND);  // no record yet
    // A failed lookup leaves no mark, so a record added later is still found by the next call.
    EXPECT_EQ(w->flags, 0u);
    add_msg_info(&info);
    pavo_ctl_fail_next("pavo_log", -1, EAGAIN);
    EXPECT_EQ(fu_pavo_wrap_open_log(w), (u32)EAGAIN);
    // The decision to log is remembered, but the logged flag is missing after the failure, and
    // that makes the next call try again.
    EXPECT_EQ(w->flags, FU_GWRAP_FLAG_LOG);
    EXPECT_EQ(fu_pavo_wrap_open_log(w), FU_OK);
    // With the logged flag set this returns at once; the count of 2 below shows that the transport
    // was not called a third time.
    EXPECT_EQ(fu_pavo_wrap_open_log(w), FU_OK);
    EXPECT_EQ(w->flags, FU_GWRAP_FLAG_LOG | FU_GWRAP_FLAG_LOGGED);
    ASSERT_EQ(pavo_ctl_log_count(), 2u);  // the failed call and the one that opened it
    EXPECT_EQ(pavo_ctl_log_get(0)->result, -1);
    EXPECT_EQ(pavo_ctl_log_get(1)->result, 0);
    fu_pavo_wrap_drop(w);
    fu_pavo_wrap_purge(w);
}

TEST_F(Gwrap, LogIsNotOpenedForOtherOpcodesOrKinds)
{
    fu_pavo_msg_info_t info{};
    info.opcode = kOpc;
    add_msg_info(&info);
    fu_gwrap_t *w = pavo_wrapper(1);
    EXPECT_EQ(fu_pavo_wrap_open_log(w), FU_OK);
    // The record exists but does not ask for a log, and the refusal is noted on the wrapper.
    EXPECT_EQ(w->flags, FU_GWRAP_FLAG_NO_LOG);
    fu_gwrap_t t;
    fu_gwrap_init(&t, FU_GWRAP_TYPE_TIMER);
    t.references = 1;
    EXPECT_EQ(fu_pavo_wrap_open_log(&t), FU_OK);
    EXPECT_EQ(t.flags, 0u);
    EXPECT_EQ(pavo_ctl_log_count(), 0u);
    t.references = 0;
    EXPECT_EQ(fu_pavo_wrap_open_log(&t), FU_OK);
    EXPECT_TRUE(asserted());  // a wrapper without references
    fu_pavo_wrap_drop(w);
    fu_pavo_wrap_purge(w);
}

}  // namespace
