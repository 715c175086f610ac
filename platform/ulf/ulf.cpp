// The feature manager as one service sees it: the last state of each feature.
#include "ulf.h"
#include "ulf_ctl.h"
#include "standin_calls.hpp"

#include <map>

namespace {

enum Fn : int { F_notify_feature_status };

struct State {
    standin::Calls calls{{"ulf_notify_feature_status"}};
    standin::CallLog log{"ulf"};
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> features;  // feature -> (state, status)
};

State &st()
{
    // Allocated on first use and never deleted, so the state outlives the static destructors at
    // exit.
    static State *s = new State;
    return *s;
}

}  // namespace

extern "C" {

int ulf_notify_feature_status(uint32_t queue, uint32_t feature, uint32_t state, uint32_t status)
{
    std::string args = standin::args_text("%u, %u, %u, %u", queue, feature, state, status);
    standin::Fault ft;
    int rc = 0;
    // An armed failure comes before the state check and leaves features as it was, even for a
    // valid state.
    if (st().calls.fail(F_notify_feature_status, &ft)) {
        errno = ft.err;
        rc = ft.result;
    } else if (state != ULF_FEATURE_UP && state != ULF_FEATURE_DOWN) {
        rc = -EINVAL;
    } else {
        // The key is the feature alone: if queue 5 reports 1 and queue 6 then reports 2, only the
        // 2 remains.
        st().features[feature] = {state, status};
    }
    // Both failure paths get here too, so refused calls are recorded with their rc.
    st().log.add("ulf_notify_feature_status", args, rc);
    return rc;
}

void ulf_ctl_reset(void)
{
    st().calls.reset();
    st().log.reset();
    st().features.clear();
}

uint32_t ulf_ctl_feature_state(uint32_t feature, uint32_t *status)
{
    auto it = st().features.find(feature);
    // Leaves *status unwritten, so a caller must look at the result first.
    if (it == st().features.end()) return 0;
    if (status) *status = it->second.second;
    return it->second.first;
}

uint32_t ulf_ctl_call_record_count(void) { return st().log.count(); }
const standin_journal_entry_t *ulf_ctl_call_get(uint32_t index) { return st().log.get(index); }

STANDIN_CTL_CALL_FUNCS(ulf, st().calls)

}  // extern "C"
