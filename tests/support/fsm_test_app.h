// Helpers for tests that run state tables and FSM objects: a state-table
// builder and the reset of the library state that the engine reads.
#pragma once

#include "fsmutils.h"
#include "durno_ctl.h"
#include "kolt_ctl.h"
#include "loqet_ctl.h"
#include "mirbo_ctl.h"
#include "pavo_ctl.h"
#include "platform_env.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvo_test {

// Builds the per-state arrays of a state table at run time.
class StateTable {
public:
    StateTable(u16 num_states, u16 num_events, const char *name = "test_table")
        : num_states_(num_states)
    {
        std::memset(&table_, 0, sizeof table_);
        table_.name = name;
        table_.num_states = num_states;
        table_.num_events = num_events;
        active_.assign(num_states + 1u, nullptr);
        standby_.assign(num_states + 1u, nullptr);
        for (u32 i = 0; i < num_states; ++i)
            state_names_.push_back("S" + std::to_string(i));
        for (u32 i = 0; i <= num_events; ++i)
            event_names_.push_back("E" + std::to_string(i));
        for (auto &s : state_names_)
            state_ptrs_.push_back(s.c_str());
        for (auto &e : event_names_)
            event_ptrs_.push_back(e.c_str());
        table_.state_names = state_ptrs_.data();
        table_.event_names = event_ptrs_.data();
        table_.active_trans = active_.data();
        table_.standby_trans = standby_.data();
        table_.curr_trans = active_.data();
    }
    StateTable(const StateTable &) = delete;
    StateTable &operator=(const StateTable &) = delete;

    // Sets the transitions of a state in the active (or standby) array.
    void set(u16 state, std::vector<fu_fsm_transition_t> trans, bool standby = false)
    {
        auto &lists = standby ? standby_lists_ : active_lists_;
        const size_t bytes =
            offsetof(fu_fsm_transition_list_t, trans) + trans.size() * sizeof(fu_fsm_transition_t);
        auto *list = static_cast<fu_fsm_transition_list_t *>(std::calloc(1, bytes + 1));
        list->num_trans = (u16)trans.size();
        for (size_t i = 0; i < trans.size(); ++i)
            list->trans[i] = trans[i];
        lists[state].reset(list);
        (standby ? standby_ : active_).at(state) = list;
    }
    // Puts a NULL entry or an empty list at a state.
    void clear(u16 state, bool standby = false) { (standby ? standby_ : active_).at(state) = nullptr; }
    void use_standby() { table_.curr_trans = standby_.data(); }
    void use_active() { table_.curr_trans = active_.data(); }
    void drop_standby_array() { table_.standby_trans = nullptr; }

    fu_fsm_state_table_t *get() { return &table_; }

private:
    struct FreeList {
        void operator()(fu_fsm_transition_list_t *p) const { std::free(p); }
    };
    u16 num_states_;
    fu_fsm_state_table_t table_;
    std::vector<fu_fsm_transition_list_t *> active_, standby_;
    std::map<u16, std::unique_ptr<fu_fsm_transition_list_t, FreeList>> active_lists_,
        standby_lists_;
    std::vector<std::string> state_names_, event_names_;
    std::vector<const char *> state_ptrs_, event_ptrs_;
};

inline fu_fsm_transition_t trans(u16 event, u16 next, fu_fsm_action_fn_t action, u8 flags = 0)
{
    fu_fsm_transition_t t;
    std::memset(&t, 0, sizeof t);
    t.event = event;
    t.next_state = next;
    t.action = action;
    t.flags = flags;
    return t;
}

// Puts back the parts of the library state that the engine reads, as a
// started active service of tenx 1 would have them.
inline void reset_engine_state()
{
    reset_platform();
    fu_hashtable_destroy(&fu_global.pavo_msg_info_ht);
    fu_hashtable_init(&fu_global.pavo_msg_info_ht, 16, nullptr);
    fu_fsm_context_init(&fu_global.global_ctx);
    fu_cq_destroy(&fu_global.ha_q);
    fu_cq_init(&fu_global.ha_q, 0);
    fu_global.ha_q_pending = 0;
    fu_global.tenx_id = 1;
    for (u32 &s : fu_global.app_state)
        s = 0;
    fu_global.app_state[0] = FU_APP_STATE_ACTIVE;
    fu_global.gresource_id_size = 0;
    fu_global.no_kesk_write = 0;
    fu_global.flags = 0;
    fu_global.lock_flags = 0;
    fu_global.sigterm_pending = 0;
    fu_global.fsm_mirbo_log = 0;
    fu_global.dequeue = nullptr;
    fu_global.demux = nullptr;
    fu_global.free_demux_list = nullptr;
    fu_global.post_action = nullptr;
    is_parent_hadro = 0;
}

// Registers a message-info record for an opcode (the record must outlive the test).
inline void add_msg_info(fu_pavo_msg_info_t *info, u32 opcode, u32 flags = 0)
{
    std::memset(info, 0, sizeof *info);
    info->opcode = opcode;
    info->flags = flags;
    fu_hashtable_insert(&fu_global.pavo_msg_info_ht, opcode, info);
}

// A received transport message as an event of category FU_EVENT_CAT_PAVO_MSG.
inline void make_pavo_event(fu_fsm_event_t *ev, u32 sap, u32 opcode, u16 event_id,
                            pavo_msg_t *handle = nullptr)
{
    pavo_ctl_msg_t m;
    std::memset(&m, 0, sizeof m);
    m.opcode = opcode;
    pavo_msg_t h;
    pavo_ctl_make_received(sap, &m, &h);
    fu_fsm_event_init(ev);
    ev->event_id = event_id;
    ev->category = FU_EVENT_CAT_PAVO_MSG;
    ev->sap = sap;
    ev->msg = h;
    if (handle)
        *handle = h;
}

// A new event (freed by the caller) for a newly received transport message.
inline fu_fsm_event_t *new_pavo_event(u32 sap, u32 opcode, u16 event_id, pavo_msg_t *handle)
{
    fu_fsm_event_t *e = fu_fsm_event_new();
    make_pavo_event(e, sap, opcode, event_id, handle);
    return e;
}

// An event of category FU_EVENT_CAT_GWRAP about a wrapper (freed by the caller).
inline fu_fsm_event_t *make_wrap_event(fu_gwrap_t *w)
{
    fu_fsm_event_t *e = fu_fsm_event_new();
    e->category = FU_EVENT_CAT_GWRAP;
    fu_event_msg_ptr_set(e, w);
    return e;
}

// Live blocks of the library's tracked allocator.
inline u32 live_blocks() { return kolt_ctl_module_live_blocks(FU_UUID); }

}  // namespace kelvo_test
