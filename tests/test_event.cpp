// Events and event pairs: construction with and without application data,
// copy, pairs, and the message of an event by its category.
#include <cstring>

#include "kolt_ctl.h"
#include "msg_env.h"

namespace {

// Fixture for events whose size depends on a global: gresource_id_size gives the number of
// application data bytes placed behind each event. It is 0 unless a test sets it.
class Event : public kelvo_test::MsgEnv {
protected:
    void TearDown() override
    {
        // Put back before the base class cleans up, so that later tests again get events without
        // application data.
        fu_global.gresource_id_size = 0;
        MsgEnv::TearDown();
    }
    // Application data starts directly behind the event structure, in the same block.
    static u8 *data_of(fu_fsm_event_t *ev) { return reinterpret_cast<u8 *>(ev + 1); }
};

TEST_F(Event, NewEventWithoutApplicationData)
{
    fu_fsm_event_t *ev = fu_fsm_event_new();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->app_data, nullptr);
    EXPECT_EQ(ev->app_data_len, 0u);
    EXPECT_EQ(ev->event_id, 0u);
    EXPECT_EQ(ev->category, 0u);
    EXPECT_EQ(ev->sync_info.set, 0u);
    u32 module = 0, type = 0, size = 0;
    // Asks the allocator about the block, to check that it carries the event type's tag and is
    // exactly one structure long.
    ASSERT_EQ(kolt_ctl_block_info(ev, &module, &type, &size), 0);
    EXPECT_EQ(type, (u32)FU_MEM_fu_fsm_event_t);
    EXPECT_EQ(size, (u32)sizeof(fu_fsm_event_t));
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&ev));
}

TEST_F(Event, NewEventPointsAtItsOwnApplicationData)
{
    // Has to be set before the event is made, because the block's size is fixed at allocation.
    fu_global.gresource_id_size = 4;
    fu_fsm_event_t *ev = fu_fsm_event_new();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->app_data, data_of(ev));
    EXPECT_EQ(ev->app_data_len, 4u);
    EXPECT_EQ(std::memcmp(data_of(ev), "\0\0\0\0", 4), 0);
    u32 module = 0, type = 0, size = 0;
    kolt_ctl_block_info(ev, &module, &type, &size);
    // One block holds both parts, so a single free releases the event and its data.
    EXPECT_EQ(size, (u32)sizeof(fu_fsm_event_t) + 4);

    // Initialising again clears the data and keeps the pointer.
    std::memcpy(data_of(ev), "\1\2\3\4", 4);
    ev->event_id = 7;
    // Writes to the 4 bytes behind the structure as well, so with a size set it must be given an
    // event that has that room.
    fu_fsm_event_init(ev);
    EXPECT_EQ(ev->event_id, 0u);
    EXPECT_EQ(ev->app_data, data_of(ev));
    EXPECT_EQ(std::memcmp(data_of(ev), "\0\0\0\0", 4), 0);
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&ev));
}

TEST_F(Event, FailedAllocationGivesNullWithAnAssertion)
{
    kolt_ctl_fail_alloc(0, 1);
    EXPECT_EQ(fu_fsm_event_new(), nullptr);
    EXPECT_TRUE(asserted());
    // A null event is survived and reported by an assertion.
    fu_fsm_event_init(nullptr);
    EXPECT_TRUE(asserted());
}

TEST_F(Event, CopyTakesEverythingAndPointsAtItsOwnData)
{
    fu_global.gresource_id_size = 4;
    fu_fsm_event_t *src = fu_fsm_event_new();
    fu_fsm_event_t *dst = fu_fsm_event_new();
    src->event_id = 3;
    src->category = FU_EVENT_CAT_PAVO_MSG;
    src->sap = 9;
    src->msg = receive(9, 300);
    src->arg = 11;
    src->sync_info.set = 1;
    src->sync_info.value = 0x55;
    // Bytes that differ from the zeros a new event starts with, so finding them in dst proves that
    // the data was copied.
    std::memcpy(data_of(src), "\xde\xad\xbe\xef", 4);
    fu_fsm_copy_event(dst, src);
    EXPECT_EQ(dst->event_id, 3u);
    EXPECT_EQ(dst->category, FU_EVENT_CAT_PAVO_MSG);
    EXPECT_EQ(dst->sap, 9u);
    EXPECT_EQ(std::memcmp(&dst->msg, &src->msg, sizeof dst->msg), 0);
    EXPECT_EQ(dst->arg, 11u);
    EXPECT_EQ(dst->sync_info.value, 0x55u);
    // The pointer is not taken over from src. If it were, dst would point into freed memory once
    // src is released below.
    EXPECT_EQ(dst->app_data, data_of(dst));
    EXPECT_EQ(dst->app_data_len, 4u);
    EXPECT_EQ(std::memcmp(data_of(dst), "\xde\xad\xbe\xef", 4), 0);
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&src));
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&dst));
}

TEST_F(Event, CopyWithoutApplicationDataKeepsTheResourceIdWord)
{
    fu_fsm_event_t src{}, dst{};
    // With a resource id size of 0 there is no data behind the event, and app_data serves as a
    // plain word. This value is no valid address, so the copy must carry it over without following
    // it.
    src.app_data = reinterpret_cast<void *>(uintptr_t{0x1234});
    src.app_data_len = 99;  // not looked at without application data
    fu_fsm_copy_event(&dst, &src);
    EXPECT_EQ(dst.app_data, reinterpret_cast<void *>(uintptr_t{0x1234}));
    // The 99 in the source is not carried over.
    EXPECT_EQ(dst.app_data_len, 0u);
    EXPECT_FALSE(asserted());
}

TEST_F(Event, CopyFromARecordOfTheWrongDataSizeIsRefused)
{
    fu_global.gresource_id_size = 4;
    // Pairs come zeroed, so this event's data length is 0 while the global asks for 4. The copy
    // refuses the mismatch.
    fu_fsm_event_pair_t *pair = fu_fsm_event_pair_new(1);  // its event never initialised
    fu_fsm_event_t *dst = fu_fsm_event_new();
    dst->event_id = 42;
    fu_fsm_copy_event(dst, &pair->event);
    EXPECT_TRUE(asserted());
    // The refusal comes before anything is written, so the destination keeps its old id.
    EXPECT_EQ(dst->event_id, 42u);
    fu_fsm_copy_event(nullptr, dst);
    EXPECT_TRUE(asserted());
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&pair));
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&dst));
}

TEST_F(Event, PairsComeZeroedAndUnlinkedInOneBlock)
{
    fu_global.gresource_id_size = 4;
    fu_fsm_event_pair_t *block = fu_fsm_event_pair_new(3);
    ASSERT_NE(block, nullptr);
    u32 module = 0, type = 0, size = 0;
    kolt_ctl_block_info(block, &module, &type, &size);
    EXPECT_EQ(type, (u32)FU_MEM_fu_fsm_event_pair_t);
    EXPECT_EQ(size, 3 * fu_fsm_event_pair_size());
    // A pair's real size includes the data and is rounded up to the pair's alignment. It is larger
    // than sizeof, so indexing the block as a plain array would land in the wrong place;
    // fu_fsm_event_pair_at must be used.
    EXPECT_GE(fu_fsm_event_pair_size(), (u32)sizeof(fu_fsm_event_pair_t) + 4);
    EXPECT_EQ(fu_fsm_event_pair_size() % alignof(fu_fsm_event_pair_t), 0u);
    for (u32 i = 0; i < 3; ++i) {
        fu_fsm_event_pair_t *p = fu_fsm_event_pair_at(block, i);
        EXPECT_EQ(p->fsm, nullptr);
        EXPECT_EQ(p->next, nullptr);
        // Zeroed is not the same as initialised: length and pointer stay empty until
        // fu_fsm_event_init is called on the pair's event.
        EXPECT_EQ(p->event.app_data_len, 0u);
        EXPECT_EQ(p->event.app_data, nullptr);
    }
    // Initialising a pair's event gives it its own data.
    fu_fsm_event_pair_t *second = fu_fsm_event_pair_at(block, 1);
    fu_fsm_event_init(&second->event);
    EXPECT_EQ(second->event.app_data, reinterpret_cast<u8 *>(&second->event + 1));
    // The neighbouring pair is unchanged, so the second pair's data stayed within its own share of
    // the block.
    EXPECT_EQ(fu_fsm_event_pair_at(block, 2)->fsm, nullptr);
    fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&block));

    fu_fsm_event_pair_t *none = fu_fsm_event_pair_new(0);
    EXPECT_TRUE(asserted());
    // Asking for no pairs must assert; whether a block comes back is left open, so one is freed if
    // given.
    if (none)
        fu_int_free(__FILE__, __LINE__, __func__, reinterpret_cast<void **>(&none));
}

TEST_F(Event, MessageOfAnEventByCategory)
{
    fu_fsm_event_t ev{};
    EXPECT_EQ(fu_event_msg_get(nullptr), nullptr);
    ev.category = FU_EVENT_CAT_PAVO_MSG;
    // For these two categories the message is stored inside the event, so the result points into
    // ev itself.
    EXPECT_EQ(fu_event_msg_get(&ev), &ev.msg);
    ev.category = FU_EVENT_CAT_STDBY_PAVO_MSG;
    EXPECT_EQ(fu_event_msg_get(&ev), &ev.msg);

    fu_stdby_pavo_wrap_t pair{};
    ev.category = FU_EVENT_CAT_STDBY_PAVO_WRAP;
    fu_event_msg_ptr_set(&ev, &pair);
    // The wrapper is reached through the event's pointer, and its message begins after a leading
    // u32, so the result is 4 bytes into the wrapper.
    EXPECT_EQ(fu_event_msg_get(&ev), reinterpret_cast<u8 *>(&pair) + sizeof(u32));

    fu_gwrap_t w;
    fu_gwrap_init(&w, FU_GWRAP_TYPE_PAVO);
    ev.category = FU_EVENT_CAT_GWRAP;
    fu_event_msg_ptr_set(&ev, &w);
    EXPECT_EQ(fu_event_msg_get(&ev), &w.msg);
    EXPECT_EQ(fu_is_event_cat_pavo_gwrap(&ev), 1u);
    // The category alone does not decide: the event still holds a wrapper, but one of timer type
    // is not a message wrapper.
    fu_gwrap_init(&w, FU_GWRAP_TYPE_TIMER);
    EXPECT_EQ(fu_is_event_cat_pavo_gwrap(&ev), 0u);

    fu_fsm_event_t other{};
    other.category = FU_EVENT_CAT_OTHER;
    // For other categories the stored pointer is returned as it is, which is null in a zeroed
    // event.
    EXPECT_EQ(fu_event_msg_get(&other), nullptr);
    int thing = 0;
    fu_event_msg_ptr_set(&other, &thing);
    EXPECT_EQ(fu_event_msg_get(&other), &thing);
    EXPECT_EQ(fu_is_event_cat_pavo_gwrap(&other), 0u);
}

}  // namespace
