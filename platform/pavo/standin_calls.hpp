// Call counting and failure injection shared by the platform stand-ins.
// Each stand-in names its functions once; every API call counts itself and
// asks whether it must fail; the control headers arm failures by name.
#pragma once

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "standin_journal.h"

namespace standin {

struct Fault {
    int result;
    int err;
};

class Calls {
  public:
    explicit Calls(std::vector<const char *> names)
        : names_(std::move(names)), counts_(names_.size(), 0), pending_(names_.size()) {}

    // Index of a function name, or -1 when the stand-in has no such function.
    int id_of(const char *fn) const
    {
        if (fn == nullptr) return -1;
        for (size_t i = 0; i < names_.size(); ++i)
            if (std::strcmp(names_[i], fn) == 0) return static_cast<int>(i);
        return -1;
    }

    // Makes the nth following call (1: the next one) of fn fail.  0, or -1 for
    // an unknown name or n of 0.
    int arm(const char *fn, uint32_t nth, int result, int err)
    {
        int id = id_of(fn);
        if (id < 0 || nth == 0) return -1;
        pending_[id].push_back(Pending{nth, Fault{result, err}});
        ++armed_;
        return 0;
    }

    // Counts one call of function id; true (and *out) when it must fail.
    bool fail(int id, Fault *out)
    {
        ++counts_[id];
        if (armed_ == 0) return false;
        auto &list = pending_[id];
        bool hit = false;
        for (size_t i = 0; i < list.size();) {
            if (--list[i].countdown == 0) {
                if (!hit) {
                    *out = list[i].fault;
                    hit = true;
                    list.erase(list.begin() + static_cast<long>(i));
                    --armed_;
                    continue;
                }
                // Two failures armed for the same call: the later one waits
                // for the next call.
                list[i].countdown = 1;
            }
            ++i;
        }
        return hit;
    }

    // The answer of a query that has nothing else to do: value, or the armed
    // failure's result (errno set).
    template <class T>
    T answer(int id, T value)
    {
        Fault ft;
        if (!fail(id, &ft)) return value;
        errno = ft.err;
        return static_cast<T>(ft.result);
    }

    uint32_t count(const char *fn) const
    {
        int id = id_of(fn);
        return id < 0 ? 0 : counts_[id];
    }

    void reset()
    {
        for (auto &c : counts_) c = 0;
        for (auto &p : pending_) p.clear();
        armed_ = 0;
    }

  private:
    struct Pending {
        uint32_t countdown;
        Fault fault;
    };
    std::vector<const char *> names_;
    std::vector<uint32_t> counts_;
    std::vector<std::vector<Pending>> pending_;
    uint32_t armed_ = 0;
};

// The arguments of a recorded call as text, printf-style.
inline std::string args_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string args_text(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// A stand-in's own record of its calls in order, each also entered in the
// shared call journal (which gives it its sequence number).  Safe to fill from
// any thread; entries stay valid until reset.
class CallLog {
  public:
    explicit CallLog(const char *lib) : lib_(lib) {}

    bool recording() const { return recording_; }

    void add(const char *fn, const std::string &args, int64_t result)
    {
        if (!recording_) return;
        uint64_t seq = standin_journal_record(lib_, fn, args.c_str(), result);
        std::lock_guard<std::mutex> lock(mu_);
        entries_.emplace_back();
        Stored &s = entries_.back();
        s.args = args;
        s.pub.seq = seq;
        s.pub.pid = static_cast<int32_t>(::getpid());
        s.pub.lib = lib_;
        s.pub.fn = fn;  // the stand-in's own name table: lives as long as it
        s.pub.args = s.args.c_str();
        s.pub.result = result;
    }

    uint32_t count()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<uint32_t>(entries_.size());
    }

    const standin_journal_entry_t *get(uint32_t i)
    {
        std::lock_guard<std::mutex> lock(mu_);
        return i < entries_.size() ? &entries_[i].pub : nullptr;
    }

    void set_recording(bool on) { recording_ = on; }

    void reset()
    {
        std::lock_guard<std::mutex> lock(mu_);
        entries_.clear();
        recording_ = true;
    }

  private:
    struct Stored {
        std::string args;
        standin_journal_entry_t pub{};
    };
    const char *lib_;
    bool recording_ = true;
    std::mutex mu_;
    std::deque<Stored> entries_;
};

}  // namespace standin

// The call-count and failure functions of a control header, defined inside
// its extern "C" block: <prefix>_ctl_call_count, _fail_next and _fail_nth.
#define STANDIN_CTL_CALL_FUNCS(prefix, calls_expr)                                      \
    uint32_t prefix##_ctl_call_count(const char *fn) { return (calls_expr).count(fn); } \
    int prefix##_ctl_fail_next(const char *fn, int result, int err)                     \
    {                                                                                   \
        return (calls_expr).arm(fn, 1, result, err);                                    \
    }                                                                                   \
    int prefix##_ctl_fail_nth(const char *fn, uint32_t nth, int result, int err)        \
    {                                                                                   \
        return (calls_expr).arm(fn, nth, result, err);                                  \
    }

namespace standin {

// Registrations of (queue, feature) pairs kept by a stand-in: a second
// register of a pair or the deregister of an unknown one is an error.
class Registry {
  public:
    // 0, or -EEXIST when the pair is registered already.
    int add(uint32_t queue, uint32_t feature)
    {
        if (has(queue, feature)) return -EEXIST;
        keys_.push_back({queue, feature});
        return 0;
    }
    // 0, or -ENOENT when the pair is not registered.
    int remove(uint32_t queue, uint32_t feature)
    {
        for (size_t i = 0; i < keys_.size(); ++i)
            if (keys_[i].first == queue && keys_[i].second == feature) {
                keys_.erase(keys_.begin() + static_cast<long>(i));
                return 0;
            }
        return -ENOENT;
    }
    bool has(uint32_t queue, uint32_t feature) const
    {
        for (const auto &k : keys_)
            if (k.first == queue && k.second == feature) return true;
        return false;
    }
    void reset() { keys_.clear(); }

  private:
    std::vector<std::pair<uint32_t, uint32_t>> keys_;
};

}  // namespace standin

namespace standin {

// A stand-in whose API is one register and one deregister call of a
// (queue, feature) pair (the command shell's parse trees, the SNMP agent's
// features): real registrations, calls recorded, failures injectable.
class RegisterLib {
  public:
    RegisterLib(const char *lib, const char *reg_fn, const char *dereg_fn)
        : calls(std::vector<const char *>{reg_fn, dereg_fn}), log(lib), reg_fn_(reg_fn), dereg_fn_(dereg_fn) {}

    int call(bool reg, uint32_t queue, uint32_t feature)
    {
        std::string args = args_text("%u, %u", queue, feature);
        Fault ft;
        int rc;
        if (calls.fail(reg ? 0 : 1, &ft)) {
            errno = ft.err;
            rc = ft.result;
        } else {
            rc = reg ? regs.add(queue, feature) : regs.remove(queue, feature);
        }
        log.add(reg ? reg_fn_ : dereg_fn_, args, rc);
        return rc;
    }

    void reset()
    {
        calls.reset();
        log.reset();
        regs.reset();
    }

    Calls calls;
    CallLog log;
    Registry regs;

  private:
    const char *reg_fn_;
    const char *dereg_fn_;
};

}  // namespace standin

// The control functions of a RegisterLib stand-in, inside its extern "C"
// block: <prefix>_ctl_reset, _is_registered, _call_record_count, _call_get
// and the call-count and failure functions.
#define STANDIN_REGISTER_LIB_CTL_FUNCS(prefix, lib_expr)                                              \
    void prefix##_ctl_reset(void) { (lib_expr).reset(); }                                             \
    int prefix##_ctl_is_registered(uint32_t queue, uint32_t feature)                                  \
    {                                                                                                 \
        return (lib_expr).regs.has(queue, feature) ? 1 : 0;                                           \
    }                                                                                                 \
    uint32_t prefix##_ctl_call_record_count(void) { return (lib_expr).log.count(); }                  \
    const standin_journal_entry_t *prefix##_ctl_call_get(uint32_t i) { return (lib_expr).log.get(i); } \
    STANDIN_CTL_CALL_FUNCS(prefix, (lib_expr).calls)
