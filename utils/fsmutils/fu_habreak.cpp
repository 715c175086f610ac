// HA break points: the entry list, arming and breaking, and the operators'
// command message with its answers.
#include "fu_habreak.h"

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fsm_engine.h"
#include "fu_debug.h"
#include "fu_debug_out.h"
#include "fu_mem.h"

// Keeps one process-wide list of break entries and one 32-bit word of armed points. A command
// message is decoded by fu_fsm_handle_habreak; the application's hook turns its key into an FSM or
// a table, and that table turns the event and state names into ids before an entry is added or
// deleted. At run time fu_fsm_set_ha_break_flags turns matching entries into bits, and
// fu_fsm_test_and_break asserts on a set bit. Bits stay set until a reset function clears them.
// Entries hold bare target pointers, so fu_habreak_forget_fsm has to run while the FSM still
// exists.
fu_identify_fsm_fn_t fu_identify_fsm_fn = nullptr;
int fu_global_habreak_enable = 1;
u32 fu_global_habreak_flag = 0;
// While the list is empty, last points at first, so adding the first entry needs no special case.
fu_hadbg_entry_list_t fu_hadbg_entry_list = {nullptr, &fu_hadbg_entry_list.first, 0};
u32 fu_fsm_hadbg_entry_id = 1;

namespace {

// Indexed by the break point value, so the order must follow fu_habreak_point_t.
const char *const kPointNames[] = {"INVALID",
                                   "BEFORE_ACTION",
                                   "BEFORE_KESK_WRITE",
                                   "AFTER_KESK_RUNTIME_ADD",
                                   "AFTER_KESK_RUNTIME_DEL",
                                   "AFTER_KESK_CONFIG_ADD",
                                   "AFTER_KESK_CONFIG_DEL",
                                   "BEFORE_PAVO_DROP",
                                   "INVALID-LAST"};

const char *point_name(u32 point)
{
    return point < sizeof kPointNames / sizeof kPointNames[0] ? kPointNames[point] : "Unknown";
}

// The shift count is reduced modulo 32 to keep the shift defined for a point taken straight from a
// message. Point 7 gives 0x80; point 39 gives the same bit.
u32 bit(u32 point)
{
    return 1u << (point % 32u);
}

// The text goes through "%s", so a percent sign in it is never read as a format.
void answer(int fd, const char *text)
{
    fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "%s", text);
}

// The name of an id of a table, "Unknown" without a table, at or above the
// count, or where the table has no name.
const char *id_name(const fu_fsm_state_table_t *t, bool state, u32 id)
{
    if (t == nullptr)
        return "Unknown";
    const char *const *names = state ? t->state_names : t->event_names;
    const u32 count = state ? t->num_states : t->num_events;
    if (id >= count || names == nullptr || names[id] == nullptr)
        return "Unknown";
    return names[id];
}

// The first id from 1 up to the count minus one whose name is `name`; 0 when
// none is.
u32 find_id(const fu_fsm_state_table_t *t, bool state, const char *name)
{
    if (t == nullptr)
        return 0;
    const char *const *names = state ? t->state_names : t->event_names;
    const u32 count = state ? t->num_states : t->num_events;
    for (u32 id = 1; names != nullptr && id < count; ++id)
        if (names[id] != nullptr && strcmp(names[id], name) == 0)
            return id;
    return 0;
}

// What a key resolved to. The table is the FSM's own for an FSM target and may be null there; it
// is the target itself for a table target.
struct target_s {
    u32 kind;
    void *target;
    fu_fsm_state_table_t *table;
};

// Asks the application's hook which FSM or table the key names.
bool identify(const void *key, u32 key_len, target_s *out)
{
    if (fu_identify_fsm_fn == nullptr)
        return false;
    // Starts as "not found", so a hook that returns 0 without filling in a target still counts as
    // a miss.
    fu_fsm_identity_t id = {0, nullptr};
    if (fu_identify_fsm_fn(key, key_len, &id) != 0 || id.target == nullptr)
        return false;
    out->kind = id.kind;
    out->target = id.target;
    if (id.kind == FU_HABREAK_TARGET_FSM)
        out->table = static_cast<fu_fsm_t *>(id.target)->table;
    else if (id.kind == FU_HABREAK_TARGET_TABLE)
        out->table = static_cast<fu_fsm_state_table_t *>(id.target);
    else
        return false;
    return true;
}

// Reads through the stored target on each call, so the target must still be alive.
const fu_fsm_state_table_t *entry_table(const fu_fsm_hadbg_entry_t *e)
{
    if (e->kind == FU_HABREAK_TARGET_FSM)
        return static_cast<const fu_fsm_t *>(e->target)->table;
    return static_cast<const fu_fsm_state_table_t *>(e->target);
}

const char *entry_name(const fu_fsm_hadbg_entry_t *e)
{
    if (e->kind == FU_HABREAK_TARGET_FSM)
        return static_cast<const fu_fsm_t *>(e->target)->name;
    const char *n = static_cast<const fu_fsm_state_table_t *>(e->target)->name;
    return n ? n : "";
}

// Takes the entry out without freeing it; the caller does that. Since prev is the address of
// whichever pointer leads here, the head and a middle entry are handled alike. Removing the sole
// entry sets last back to &first.
void unlink_entry(fu_fsm_hadbg_entry_t *e)
{
    fu_hadbg_entry_list_t &l = fu_hadbg_entry_list;
    if (e->next != nullptr)
        e->next->prev = e->prev;
    else
        l.last = e->prev;
    *e->prev = e->next;
    --l.count;
}

// Copies the bytes first because the message may start at any address. The bytes 00 00 00 B4 give
// 180.
u32 be32_at(const u8 *p)
{
    u32 v;
    memcpy(&v, p, sizeof v);
    return ntohl(v);
}

// A name field of the command: at most as long as the field.
std::string field(const u8 *p, size_t size)
{
    const char *s = reinterpret_cast<const char *>(p);
    return std::string(s, strnlen(s, size));
}

}  // namespace

extern "C" {

void fu_fsm_reset_ha_break_flags(void)
{
    fu_global_habreak_flag = 0;
}

void fu_fsm_reset_ha_break_flag(u32 point)
{
    fu_global_habreak_flag &= ~bit(point);
}

// Only adds bits: points armed by an earlier event stay armed unless the application resets them
// first. The state compared is the one held in the FSM at the time of the call, so this has to run
// before a transition changes it.
void fu_fsm_set_ha_break_flags(fu_fsm_t *fsm, const fu_fsm_event_t *event)
{
    if (fsm == nullptr || event == nullptr)
        return;
    for (const fu_fsm_hadbg_entry_t *e = fu_hadbg_entry_list.first; e != nullptr; e = e->next) {
        const bool target = e->kind == FU_HABREAK_TARGET_FSM ? e->target == fsm
                                                             : e->kind == FU_HABREAK_TARGET_TABLE &&
                                                                   e->target == fsm->table;
        if (target && e->event == event->event_id &&
            (e->state == FU_FSM_STATE_ANY || e->state == fsm->kesk_data.state))
            fu_global_habreak_flag |= bit(e->point);
    }
}

void fu_fsm_test_and_break(u32 point)
{
    // The asserted expression is the opposite of the condition just tested, so it fails whenever
    // this line is reached. The bit is left set, and a second test of the same point breaks again.
    if (fu_global_habreak_enable == 1 && (fu_global_habreak_flag & bit(point)) != 0)
        FSM_ASSERT(fu_global_habreak_enable != 1); /* the break: armed and enabled */
}

u32 fu_fsm_handle_habreak(int fd, const fu_habreak_msg_t *msg, u32 len)
{
    if (msg == nullptr || len < FU_HABREAK_MSG_MIN_LEN) {
        FSM_ASSERT(msg != nullptr && len >= FU_HABREAK_MSG_MIN_LEN);
        return 0;
    }
    const u8 *p = reinterpret_cast<const u8 *>(msg);
    const u32 key_len = be32_at(p + offsetof(fu_habreak_msg_t, key_len));
    // The sum is made in 64 bits, as a key length of 0xFFFFFFFF would wrap to 179 in 32 bits. A
    // 12-byte key needs a len of exactly 192; as the key starts at offset 176, it then ends inside
    // the message.
    if ((u64)len != (u64)FU_HABREAK_MSG_MIN_LEN + key_len) {
        FSM_ASSERT((u64)len == (u64)FU_HABREAK_MSG_MIN_LEN + key_len);
        return 0;
    }
    const u32 command = be32_at(p + offsetof(fu_habreak_msg_t, command));
    const u32 point = be32_at(p + offsetof(fu_habreak_msg_t, point));
    const u8 *key = p + offsetof(fu_habreak_msg_t, key);
    switch (command) {
    case FU_HABREAK_CMD_SHOW_EVENTS:
    case FU_HABREAK_CMD_SHOW_STATES:
        fu_fsm_show_fsm_state_table_details(fd, key, key_len, command);
        break;
    case FU_HABREAK_CMD_ADD:
    case FU_HABREAK_CMD_DELETE: {
        // The strings must outlive the call below, which receives pointers into them.
        const std::string ev = field(p + offsetof(fu_habreak_msg_t, event_name), sizeof msg->event_name);
        const std::string st = field(p + offsetof(fu_habreak_msg_t, state_name), sizeof msg->state_name);
        // The result is not passed on; the operator learns the outcome from the text answer alone.
        fu_fsm_add_delete_hadbg_entry(fd, key, key_len, ev.c_str(), st.c_str(), point, command);
        break;
    }
    case FU_HABREAK_CMD_DUMP:
        fu_fsm_dump_hadbg_entry(fd);
        break;
    case FU_HABREAK_CMD_INVALID:
    case FU_HABREAK_CMD_RESERVED:
        FSM_ASSERT(command != FU_HABREAK_CMD_INVALID && command != FU_HABREAK_CMD_RESERVED);
        break;
    default:
        break;
    }
    return 0;
}

u32 fu_fsm_add_delete_hadbg_entry(int fd, const void *key, u32 key_len, const char *event_name,
                                  const char *state_name, u32 point, u32 op)
{
    target_s t = {0, nullptr, nullptr};
    if (!identify(key, key_len, &t)) {
        answer(fd, "Cannot identify fsm.\n");
        return FU_ERR_BAD_ARG;
    }
    // An omitted state name leaves the any-state value in place, whereas an omitted event name is
    // refused below.
    u32 state = FU_FSM_STATE_ANY;
    if (state_name != nullptr && state_name[0] != '\0') {
        state = find_id(t.table, true, state_name);
        // A name whose id equals FU_FSM_STATE_ANY is refused too, because an entry stored with
        // that id would match every state.
        if (state == 0 || state == FU_FSM_STATE_ANY) {
            answer(fd, "Cannot match STATE name.\n");
            return FU_ERR_BAD_ARG;
        }
    }
    const u32 event = (event_name != nullptr && event_name[0] != '\0') ? find_id(t.table, false, event_name) : 0;
    if (event == 0) {
        answer(fd, "Cannot match EVENT name.\n");
        return FU_ERR_BAD_ARG;
    }
    fu_fsm_hadbg_entry_t *found = nullptr;
    // The key takes no part in the comparison: two different keys that resolve to the same target
    // count as one entry if event, state and point agree.
    for (fu_fsm_hadbg_entry_t *e = fu_hadbg_entry_list.first; e != nullptr && found == nullptr; e = e->next)
        if (e->kind == t.kind && e->target == t.target && e->event == event && e->state == state &&
            e->point == point)
            found = e;

    if (op == FU_HABREAK_CMD_ADD) {
        if (found != nullptr) {
            answer(fd, "Entry already present.\n");
            return 0;
        }
        // Summed in 64 bits so that a huge key length is refused rather than wrapped. With the
        // 32-byte fixed part, a key of 4294967290 bytes would come out as 26 in 32 bits.
        const u64 size = (u64)sizeof(fu_fsm_hadbg_entry_t) + key_len;
        auto *e = size <= UINT32_MAX ? static_cast<fu_fsm_hadbg_entry_t *>(
                                           FU_MALLOC(FU_MEM_fu_fsm_hadbg_entry_t, (u32)size))
                                     : nullptr;
        if (e == nullptr) {
            answer(fd, "Not enough memory to complete operation.\n");
            return FU_ERR_NO_MEMORY;
        }
        // An id is used up only after the allocation succeeded, and a deletion does not give it
        // back.
        e->id = fu_fsm_hadbg_entry_id++;
        e->kind = t.kind;
        e->target = t.target;
        e->event = (u16)event;
        e->state = (u16)state;
        e->point = point;
        e->key_len = key_len;
        if (key_len != 0 && key != nullptr)
            memcpy(e->key, key, key_len);
        e->next = nullptr;
        // The old end of the list must be read and written through before last moves on to the new
        // entry's next field.
        e->prev = fu_hadbg_entry_list.last;
        *fu_hadbg_entry_list.last = e;
        fu_hadbg_entry_list.last = &e->next;
        ++fu_hadbg_entry_list.count;
        answer(fd, "Entry successfully added.\n");
        return 0;
    }
    if (op == FU_HABREAK_CMD_DELETE) {
        if (found == nullptr) {
            answer(fd, "Entry not found.\n");
            return 0;
        }
        // Unlinking comes before the free because it reads the entry's own links.
        unlink_entry(found);
        answer(fd, "Entry removed.\n");
        FU_FREE(found);
        return 0;
    }
    FSM_ASSERT(op == FU_HABREAK_CMD_ADD || op == FU_HABREAK_CMD_DELETE);
    return 0;
}

u32 fu_fsm_show_fsm_state_table_details(int fd, const void *key, u32 key_len, u32 what)
{
    target_s t = {0, nullptr, nullptr};
    if (!identify(key, key_len, &t))
        return FU_ERR_BAD_ARG;
    const u32 events = t.table ? t.table->num_events : 0;
    const u32 states = t.table ? t.table->num_states : 0;
    switch (what) {
    case FU_HABREAK_CMD_SHOW_EVENTS:
        fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "Total of %d events found.\n", (int)events);
        // Id 0 is left out, in line with find_id, where 0 means no match.
        for (u32 id = 1; id < events; ++id)
            fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "    %s\n", id_name(t.table, false, id));
        break;
    case FU_HABREAK_CMD_SHOW_STATES:
        fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "Total of %d states found.\n", (int)states);
        for (u32 id = 1; id < states; ++id)
            fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT, "    %s\n", id_name(t.table, true, id));
        break;
    case FU_HABREAK_CMD_RESERVED:
        answer(fd, "Not implemented yet.\n");
        break;
    default:
        FSM_ASSERT(what >= FU_HABREAK_CMD_SHOW_EVENTS && what <= FU_HABREAK_CMD_RESERVED);
        break;
    }
    return 0;
}

u32 fu_fsm_dump_hadbg_entry(int fd)
{
    answer(fd, "\n");
    // Numbers the output by list position, not by entry id, so the numbers shift after a deletion.
    int n = 1;
    for (const fu_fsm_hadbg_entry_t *e = fu_hadbg_entry_list.first; e != nullptr; e = e->next, ++n) {
        const fu_fsm_state_table_t *t = entry_table(e);
        fu_debug_out_printf(fd, FU_DEBUG_OUT_DEFAULT,
                            "%d) %s - \n    break %s \n    at state %s\n    on event %s.\n\n", n,
                            entry_name(e), point_name(e->point), id_name(t, true, e->state),
                            id_name(t, false, e->event));
    }
    return 0;
}

}  // extern "C"

// Later dumps and matches use the stored target pointer, so no entry may outlive its FSM. Entries
// on the FSM's table stay, since they serve other FSMs as well.
void fu_habreak_forget_fsm(const fu_fsm_t *fsm)
{
    for (fu_fsm_hadbg_entry_t *e = fu_hadbg_entry_list.first; e != nullptr;) {
        // Saved first, because the entry may be freed before the loop moves on.
        fu_fsm_hadbg_entry_t *next = e->next;
        if (e->kind == FU_HABREAK_TARGET_FSM && e->target == fsm) {
            unlink_entry(e);
            FU_FREE(e);
        }
        e = next;
    }
}
