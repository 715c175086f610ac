// Stand-in for the device's event-history and debug-level library: keeps
// everything in memory so that tests can read it back through mirbo_ctl.h.
#include "mirbo.h"
#include "mirbo_ctl.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <tuple>
#include <vector>

// Answers history and level checks from preset results, and keeps events, log calls and
// per-instance records in one State that the control calls set up and read back. An instance must
// be made by mirbo_hist_init_for_uuid_inst before records can be logged, updated or fetched for
// it. The instance and history calls that can be made to fail ask injected for an armed result,
// which then takes the place of their normal work. Switching recording off stops the read-back
// queues, but instances still collect their records and the counters still run.
mirbo_dbg_mod_t mirbo_dbg_modname = {"mirbo_dbg"};

namespace {

// As a subtype or level in the control setters this value means the default, so it cannot have a
// result of its own.
constexpr uint32_t kAll = 0xffffffffu;
constexpr size_t kKeep = 4096;  // events and log calls kept for read-back

struct Event {
    uint32_t code;
    std::vector<uint8_t> data;
};

struct LogCall {
    mirbo_ctl_log_call_t call;
    std::vector<uint8_t> data;
};

// Invariant: bytes equals the summed sizes of records, so each change to records must adjust it
// too. The front record is the oldest, the back one the newest.
struct Instance {
    uint32_t size = 0;
    uint32_t word1 = 0;
    uint32_t word2 = 0;
    size_t bytes = 0;  // sum of the records held
    std::deque<std::vector<uint8_t>> records;
};

using InstKey = std::tuple<uint32_t, uint32_t, uint32_t>;

struct State {
    int hist_default = 0;
    std::map<uint32_t, int> hist_result;
    int level_default = 0;
    std::map<uint32_t, int> level_result;
    uint32_t hist_checks = 0;
    uint32_t level_checks = 0;
    // The last mirbo_chk_int_all words, each in a slot of its own: side by
    // side their stores were merged into vector stores, which take more
    // instructions than five plain ones.
    struct Word {
        uint32_t value;
        uint32_t unused;
    };
    Word last_all[5] = {};
    std::deque<Event> events;
    std::deque<LogCall> log_calls;
    std::map<InstKey, Instance> instances;
    uint32_t multi_calls = 0;
    uint32_t multi_uuid = 0;
    mirbo_inst_hash_fn_t multi_hash = nullptr;
    uint32_t multi_buckets = 0;
    std::deque<mirbo_ctl_pavo_event_t> pavo;
    // An entry is removed when times runs out, so an empty map means that nothing is armed.
    struct Failure {
        int result;
        uint32_t times;
    };
    std::map<std::string, Failure> failures;
    bool recording = true;  // keep what the calls hand over for read-back
};

// Made when the library is loaded, before any library that calls it, and
// never destroyed: destructors of other libraries use it at exit.  A static
// object rather than one on the heap, so that the calls reach it without
// loading its address.
union Forever {
    State s;
    // A union with a member like State needs its own constructor and destructor; the empty
    // destructor is what keeps s alive through exit.
    Forever() : s() {}
    ~Forever() {}
} the_state;

inline State &state()
{
    return the_state.s;
}

// True (and *result set) when an injected failure of `function` is due.
bool injected(const char *function, int *result)
{
    // *result is written only when this returns true, so callers must not rely on it otherwise.
    auto &f = state().failures;
    if (f.empty())
        return false; // nothing armed: no name to look up
    auto it = f.find(function);
    if (it == f.end() || it->second.times == 0)
        return false;
    *result = it->second.result;
    // With times = 2 the next two calls fail, the second removes the entry, and the third runs
    // normally.
    if (--it->second.times == 0)
        f.erase(it);
    return true;
}

// Asked by every level check: inline in each of them.
[[gnu::always_inline]] inline int level_result(uint32_t level)
{
    State &s = state();
    ++s.level_checks;
    // With no level set on its own, the map look-up is skipped and the default answers.
    if (s.level_result.empty())
        return s.level_default;
    auto it = s.level_result.find(level);
    return it == s.level_result.end() ? s.level_default : it->second;
}

template <class T>
void keep(std::deque<T> &q, T &&item)
{
    if (!state().recording)
        return;
    // Dropping the oldest entry moves every later one down an index, so the entry at index 1
    // becomes index 0.
    if (q.size() == kKeep)
        q.pop_front();
    q.push_back(std::move(item));
}

std::vector<uint8_t> bytes_of(const void *data, uint32_t length)
{
    const auto *p = static_cast<const uint8_t *>(data);
    // A null pointer gives `length` zero bytes, so the stored size still matches the length the
    // caller passed.
    return p ? std::vector<uint8_t>(p, p + length) : std::vector<uint8_t>(length, 0);
}

uint32_t copy_out(const std::vector<uint8_t> &data, void *buf, uint32_t buflen)
{
    // The full size is returned even when the copy is cut: 10 bytes into a buffer of 4 copies 4
    // and returns 10. A null buffer just asks for the size.
    if (buf && buflen)
        std::memcpy(buf, data.data(), std::min<size_t>(buflen, data.size()));
    return static_cast<uint32_t>(data.size());
}

Instance *find_inst(uint32_t uuid, uint32_t type, uint32_t id)
{
    auto &m = state().instances;
    // find rather than operator[], so that asking for an unknown instance does not create it. The
    // pointer returned stays good while other instances are added, but not across a reset.
    auto it = m.find(InstKey(uuid, type, id));
    return it == m.end() ? nullptr : &it->second;
}

}  // namespace

extern "C" {

int mirbo_hist_event_subtype_check(uint32_t event, uint32_t subtype)
{
    (void)event;
    State &s = state();
    ++s.hist_checks;
    // Only the subtype selects a result; the event plays no part in the answer.
    if (s.hist_result.empty())
        return s.hist_default;
    auto it = s.hist_result.find(subtype);
    return it == s.hist_result.end() ? s.hist_default : it->second;
}

int mirbo_hist_event(uint32_t event, uint32_t length, const void *data)
{
    keep(state().events, Event{event, bytes_of(data, length)});
    return 0;
}

int mirbo_chk_int(uint32_t level, uint32_t, uint32_t, uint32_t)
{
    return level_result(level);
}

int mirbo_chk_int_all(uint32_t level, uint32_t id16, uint32_t id32, uint32_t spare, uint32_t id8)
{
    // The slot order is the order in which mirbo_ctl_last_chk_int_all hands the words out. The
    // other level checks leave these slots alone.
    State::Word *a = state().last_all;
    a[0].value = level;
    a[1].value = id16;
    a[2].value = id32;
    a[3].value = spare;
    a[4].value = id8;
    return level_result(level);
}

int mirbo_chk(uint32_t level, uint32_t, uint32_t, uint32_t, uint32_t)
{
    return level_result(level);
}

int mirbo_hist_init_for_uuid_inst(uint32_t uuid, uint32_t inst_type, uint32_t inst_id,
                                  uint32_t size, uint32_t word1, uint32_t word2)
{
    int rc;
    if (injected("mirbo_hist_init_for_uuid_inst", &rc))
        return rc;
    // A repeated call for the same key updates the parameters and keeps the records already held;
    // a smaller size takes effect at the next logged record.
    Instance &inst = state().instances[InstKey(uuid, inst_type, inst_id)];
    inst.size = size;
    inst.word1 = word1;
    inst.word2 = word2;
    return 0;
}

int mirbo_hist_init_for_uuid_multiinst(uint32_t uuid, mirbo_inst_hash_fn_t hash, uint32_t buckets)
{
    State &s = state();
    // The call is noted before the injected failure is looked up, so a call that is made to fail
    // is still counted and its arguments can be read back.
    ++s.multi_calls;
    s.multi_uuid = uuid;
    s.multi_hash = hash;
    s.multi_buckets = buckets;
    int rc;
    if (injected("mirbo_hist_init_for_uuid_multiinst", &rc))
        return rc;
    return 0;
}

int mirbo_his_log_event_for_uuid_inst(uint32_t uuid, uint32_t event, uint32_t inst_type,
                                      uint32_t inst_id, uint32_t length, const void *data)
{
    State &s = state();
    int rc = 0;
    Instance *inst = nullptr;
    // The instance is looked up only when no failure is injected, so inst stays null for an
    // injected result, even one of 0.
    if (!injected("mirbo_his_log_event_for_uuid_inst", &rc)) {
        inst = find_inst(uuid, inst_type, inst_id);
        rc = inst ? 0 : -1;
    }
    // Failed calls are recorded too, along with their result. Testing the flag here as well as in
    // keep avoids copying the data when nothing would be kept.
    if (s.recording)
        keep(s.log_calls, LogCall{{uuid, event, inst_type, inst_id, length, rc}, bytes_of(data, length)});
    // Both tests are needed: an injected result of 0 reports success with no instance to store
    // into.
    if (rc != 0 || !inst)
        return rc;
    auto bytes = bytes_of(data, length);
    // The size must be added before the move below empties bytes. With size 10 and records of 4
    // and 4 bytes, another 4 makes 12, so the oldest is dropped and 8 remain.
    inst->bytes += bytes.size();
    inst->records.push_back(std::move(bytes));
    // The instance holds `size` bytes; the oldest records make room (one always stays).
    while (inst->records.size() > 1 && inst->bytes > inst->size) {
        inst->bytes -= inst->records.front().size();
        inst->records.pop_front();
    }
    return 0;
}

int mirbo_hist_get_log(uint32_t uuid, uint32_t inst_type, uint32_t inst_id, uint32_t buflen,
                       void *buf, uint32_t *count)
{
    int rc;
    if (injected("mirbo_hist_get_log", &rc))
        return rc;
    Instance *inst = find_inst(uuid, inst_type, inst_id);
    // A null buffer is accepted only with a buflen of 0.
    if (!inst || !count || (!buf && buflen))
        return -1;
    // Take the newest records that fit, then lay them out oldest first.
    size_t n = 0, used = 0;
    // *count is the most records wanted on entry and the number copied on return. The walk stops
    // at the first record that does not fit, so the result has no gaps. With records of 4, 6 and 8
    // bytes, oldest first, and buflen 15, it takes 8 and 6 (14 bytes), stops at 4, and the copy
    // below writes the 6 before the 8.
    for (auto it = inst->records.rbegin(); it != inst->records.rend() && n < *count; ++it) {
        if (used + it->size() > buflen)
            break;
        used += it->size();
        ++n;
    }
    auto *out = static_cast<uint8_t *>(buf);
    for (size_t i = inst->records.size() - n; i < inst->records.size(); ++i) {
        const auto &r = inst->records[i];
        std::memcpy(out, r.data(), r.size());
        out += r.size();
    }
    *count = static_cast<uint32_t>(n);
    return 0;
}

int mirbo_his_upd_prev_log(uint32_t uuid, uint32_t inst_type, uint32_t inst_id, uint32_t length,
                           const void *record)
{
    int rc;
    if (injected("mirbo_his_upd_prev_log", &rc))
        return rc;
    Instance *inst = find_inst(uuid, inst_type, inst_id);
    if (!inst || inst->records.empty())
        return -1;
    auto &last = inst->records.back();
    // The old size comes off before the record is replaced, since afterwards it is no longer
    // known.
    inst->bytes -= last.size();
    last = bytes_of(record, length);
    inst->bytes += last.size();
    return 0;
}

int mirbo_hist_get_log_info(uint32_t uuid, uint32_t inst_type, uint32_t inst_id, uint32_t info[3])
{
    int rc;
    if (injected("mirbo_hist_get_log_info", &rc))
        return rc;
    if (!info)
        return -1;
    // For an unknown instance all three words are set to 0 and the call returns -1.
    Instance *inst = find_inst(uuid, inst_type, inst_id);
    info[0] = inst ? 1 : 0;
    info[1] = inst ? static_cast<uint32_t>(inst->records.size()) : 0;
    uint32_t recsize = 0;
    // A non-zero word2 is taken as the record size; otherwise the newest record's length is used,
    // or 0 when there is none.
    if (inst)
        recsize = inst->word2 ? inst->word2
                              : (inst->records.empty() ? 0 : static_cast<uint32_t>(inst->records.back().size()));
    // Only the low 16 bits are reported, so 0x10008 reads as 8.
    info[2] = recsize & 0xffffu;
    return inst ? 0 : -1;
}

int mirbo_hist_pavo_event(uint32_t kind, const void *handle, int error, uint32_t reject)
{
    mirbo_ctl_pavo_event_t e{};
    e.kind = kind;
    if (handle)
        std::memcpy(e.handle, handle, sizeof e.handle);
    e.error = error;
    e.reject = reject;
    keep(state().pavo, std::move(e));
    return 0;
}

// ---- control ----

void mirbo_ctl_reset(void)
{
    // Everything goes back to its initial value: instances, queues, counters, preset results and
    // armed failures are dropped, and recording is on again.
    state() = State();
}

void mirbo_ctl_set_hist_check(uint32_t subtype, int result)
{
    State &s = state();
    if (subtype == kAll) {
        // Setting the default discards the results of single subtypes, so it must come before
        // them. Default 1 followed by subtype 3 at 0 gives 0 for 3 and 1 for the rest.
        s.hist_result.clear();
        s.hist_default = result;
    } else {
        s.hist_result[subtype] = result;
    }
}

void mirbo_ctl_set_level(uint32_t level, int result)
{
    State &s = state();
    if (level == kAll) {
        s.level_result.clear();
        s.level_default = result;
    } else {
        s.level_result[level] = result;
    }
}

void mirbo_ctl_set_recording(int on)
{
    state().recording = on != 0;
}

uint32_t mirbo_ctl_hist_check_calls(void) { return state().hist_checks; }
uint32_t mirbo_ctl_level_check_calls(void) { return state().level_checks; }

void mirbo_ctl_last_chk_int_all(uint32_t out[5])
{
    for (const State::Word &w : state().last_all)
        *out++ = w.value;
}

uint32_t mirbo_ctl_event_count(void) { return static_cast<uint32_t>(state().events.size()); }

uint32_t mirbo_ctl_event_get(uint32_t index, uint32_t *event, void *buf, uint32_t buflen)
{
    auto &q = state().events;
    // 0 is also the answer for an event without data; compare the index with mirbo_ctl_event_count
    // to tell them apart.
    if (index >= q.size())
        return 0;
    if (event)
        *event = q[index].code;
    return copy_out(q[index].data, buf, buflen);
}

uint32_t mirbo_ctl_log_call_count(void) { return static_cast<uint32_t>(state().log_calls.size()); }

uint32_t mirbo_ctl_log_call_get(uint32_t index, mirbo_ctl_log_call_t *call, void *buf, uint32_t buflen)
{
    auto &q = state().log_calls;
    if (index >= q.size())
        return 0;
    if (call)
        *call = q[index].call;
    return copy_out(q[index].data, buf, buflen);
}

int mirbo_ctl_inst_exists(uint32_t uuid, uint32_t inst_type, uint32_t inst_id)
{
    return find_inst(uuid, inst_type, inst_id) != nullptr;
}

int mirbo_ctl_inst_params(uint32_t uuid, uint32_t inst_type, uint32_t inst_id, uint32_t *size,
                          uint32_t *word1, uint32_t *word2)
{
    Instance *inst = find_inst(uuid, inst_type, inst_id);
    if (!inst)
        return -1;
    if (size)
        *size = inst->size;
    if (word1)
        *word1 = inst->word1;
    if (word2)
        *word2 = inst->word2;
    return 0;
}

uint32_t mirbo_ctl_inst_record_count(uint32_t uuid, uint32_t inst_type, uint32_t inst_id)
{
    Instance *inst = find_inst(uuid, inst_type, inst_id);
    // 0 means either no instance or an empty one; mirbo_ctl_inst_exists tells which.
    return inst ? static_cast<uint32_t>(inst->records.size()) : 0;
}

uint32_t mirbo_ctl_multiinst_get(uint32_t *uuid, mirbo_inst_hash_fn_t *hash, uint32_t *buckets)
{
    State &s = state();
    if (uuid)
        *uuid = s.multi_uuid;
    if (hash)
        *hash = s.multi_hash;
    if (buckets)
        *buckets = s.multi_buckets;
    // The values are those of the latest call, while the returned count covers all calls since the
    // reset; at 0 the outputs are zero and null.
    return s.multi_calls;
}

uint32_t mirbo_ctl_pavo_event_count(void) { return static_cast<uint32_t>(state().pavo.size()); }

int mirbo_ctl_pavo_event_get(uint32_t index, mirbo_ctl_pavo_event_t *out)
{
    auto &v = state().pavo;
    if (index >= v.size() || !out)
        return -1;
    *out = v[index];
    return 0;
}

void mirbo_ctl_fail_next(const char *function, int result, uint32_t times)
{
    // The name must equal the string its function passes to injected, or the entry is never used
    // up.
    if (!function)
        return;
    // Zero disarms the function. Arming it again replaces the result and the remaining count
    // rather than adding to them.
    if (times == 0)
        state().failures.erase(function);
    else
        state().failures[function] = {result, times};
}

}  // extern "C"
