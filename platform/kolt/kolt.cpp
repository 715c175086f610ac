// Stand-in for the device's tracked allocator: allocates from the heap with a
// small header in front of each block that names its module, type and size,
// and keeps the accounting per (module, type) for kolt_ctl.h.  Like the
// device's allocator it keeps freed small blocks for reuse: a freed block of
// up to kSmallMax bytes goes onto its thread's list for its size class and
// the next allocation of that class takes it back, without a trip through
// the heap.  Under AddressSanitizer every block goes back to the heap at
// once, so that a use after free is still caught.
#include "kolt.h"
#include "kolt_ctl.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kLive = 0x6b6f6c74u;  // "kolt"
constexpr uint32_t kDead = 0x64656164u;  // "dead"

// 16 bytes keep the block at the heap's own alignment on both targets.
struct alignas(16) Header {
    uint32_t magic;
    uint32_t module;
    uint32_t type;
    uint32_t size;
};
static_assert(sizeof(Header) == 16);

// ---- reuse of small blocks ----

#if defined(__SANITIZE_ADDRESS__)
#define KOLT_REUSE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOLT_REUSE 0
#endif
#endif
#ifndef KOLT_REUSE
#define KOLT_REUSE 1
#endif

// Sizes up to kSmallMax are rounded up to their class (a multiple of 16), so
// that a kept block fits every later request of its class.
constexpr uint32_t kClassShift = 4;
constexpr uint32_t kClasses = 16;
constexpr uint32_t kSmallMax = kClasses << kClassShift;  // 256

inline bool is_small(uint32_t size)
{
    return size - 1 < kSmallMax;  // 1 .. kSmallMax
}

inline uint32_t class_of(uint32_t size)
{
    return (size - 1) >> kClassShift;
}

// The bytes asked of the heap for a block of size (header included).
inline size_t heap_size(uint32_t size)
{
    return sizeof(Header) + (is_small(size) ? (class_of(size) + 1) << kClassShift : size);
}

struct Kept {
    Kept *next;
};

// Per thread: a block freed by one thread is reused by that thread, and the
// lists of a thread that ends go back to the heap.  Plain data, so that the
// thread's copy needs no construction on use.
struct Reuse {
    Kept *head[kClasses];
    uint32_t room[kClasses];  // blocks its list still takes: none before the first keep
    bool registered;          // its end of thread is known to drop_kept
};

#if KOLT_REUSE
constexpr uint32_t kKeepPerClass = 64;  // blocks kept per class and thread

thread_local Reuse reuse __attribute__((tls_model("initial-exec")));

pthread_key_t reuse_key;
pthread_once_t reuse_once = PTHREAD_ONCE_INIT;

void drop_kept(void *p)
{
    auto *r = static_cast<Reuse *>(p);
    for (uint32_t c = 0; c < kClasses; ++c) {
        while (Kept *k = r->head[c]) {
            r->head[c] = k->next;
            std::free(reinterpret_cast<Header *>(k) - 1);
        }
        r->room[c] = 0;
    }
}

[[gnu::noinline]] void register_thread()
{
    pthread_once(&reuse_once, [] { pthread_key_create(&reuse_key, drop_kept); });
    pthread_setspecific(reuse_key, &reuse);
    reuse.registered = true;
    for (uint32_t &room : reuse.room)
        room = kKeepPerClass;
}

// The first kept block of the size's class, or NULL.
inline Kept *kept_head(uint32_t size)
{
    return is_small(size) ? reuse.head[class_of(size)] : nullptr;
}

// A kept block of the size's class, or NULL.
inline Header *take_kept(uint32_t size)
{
    if (!is_small(size))
        return nullptr;
    const uint32_t c = class_of(size);
    Kept *k = reuse.head[c];
    if (!k)
        return nullptr;
    reuse.head[c] = k->next;
    ++reuse.room[c];
    return reinterpret_cast<Header *>(k) - 1;
}

// True when a freed block of the size goes onto its list at once.
inline bool keeps(uint32_t size)
{
    return is_small(size) && reuse.room[class_of(size)] != 0;
}

// Keeps a freed block for reuse.
inline void push_kept(Header *h)
{
    const uint32_t c = class_of(h->size);
    auto *k = reinterpret_cast<Kept *>(h + 1);
    k->next = reuse.head[c];
    reuse.head[c] = k;
    --reuse.room[c];
}

// A freed block: kept for reuse when its list has room (its thread's first
// keep registers the thread), else back to the heap.
inline void release(Header *h)
{
    if (is_small(h->size) && !reuse.registered)
        register_thread();
    if (keeps(h->size)) {
        push_kept(h);
        return;
    }
    std::free(h);
}
#else
inline Header *take_kept(uint32_t) { return nullptr; }
inline Kept *kept_head(uint32_t) { return nullptr; }
inline bool keeps(uint32_t) { return false; }
inline void push_kept(Header *) {}
inline void release(Header *h) { std::free(h); }
#endif

// The two 64-bit counts are not next to each other: side by side they were
// updated through vector registers, which costs more than two plain adds.
// 32 bytes, so that a type's entry is found with a shift.
struct alignas(32) TypeStats {
    uint64_t live_bytes = 0;
    uint32_t live_blocks = 0;
    uint64_t total_allocs = 0;
};

struct Module {
    uint32_t init_calls = 0;
    std::string name;
    bool named = false;
    std::vector<const char *> type_names;
    std::vector<TypeStats> types;
    uint32_t type_count = 0;  // types.size(), kept at hand for the bound check
};

struct State {
    std::unordered_map<uint32_t, Module> modules;
    // The module asked for last, kept at hand: a caller allocates under one
    // module almost always (unordered_map nodes never move).  Before the
    // first one it is module 0, an entry with no types, as any module is
    // before its registration.
    uint32_t last_id = 0;
    Module *last = &modules[0];
    // Its counts per type, copied here so that the fast paths reach them
    // without going through `last`, and the number of them an allocation
    // finds at hand: 0 while an allocation failure is armed, so that every
    // allocation comes to alloc_slow, which counts down.
    TypeStats *last_types = nullptr;
    uint32_t last_alloc_types = 0;
    uint32_t alloc_calls = 0;
    uint32_t free_calls = 0;
    uint32_t free_null_calls = 0;
    uint32_t realloc_calls = 0;
    uint32_t bad_free_calls = 0;
    uint32_t fail_skip = 0;
    uint32_t fail_count = 0;
    uint32_t fail_realloc = 0;
};

// Made when the library is loaded, before any library that calls it, and
// never destroyed: blocks may be freed at exit.  A static object rather than
// one on the heap, so that the calls reach it without loading its address.
union Forever {
    State s;
    Forever() : s() {}
    ~Forever() {}
} the_state;

inline State &state()
{
    return the_state.s;
}

// Keeps module `m` (id `module`) at hand.
void hold(State &s, Module &m, uint32_t module)
{
    s.last = &m;
    s.last_id = module;
    s.last_types = m.types.data();
    s.last_alloc_types = s.fail_count != 0 ? 0 : m.type_count;
}

// The map look-up (and insertion) of a module other than the last one, which
// is kept at hand from then on.
[[gnu::noinline]] Module &find_module(State &s, uint32_t module)
{
    Module &m = s.modules[module];
    hold(s, m, module);
    return m;
}

inline Module &module_of(State &s, uint32_t module)
{
    if (s.last_id != module)
        return find_module(s, module);
    return *s.last;
}

Module &module_of(uint32_t module)
{
    return module_of(state(), module);
}

void resize_types(Module &m, uint32_t count)
{
    m.types.resize(count);
    m.type_count = count;
    State &s = state();
    if (s.last == &m)
        hold(s, m, s.last_id);  // the counts may have moved
}

inline TypeStats &stats(Module &m, uint32_t type)
{
    if (type >= m.type_count)
        resize_types(m, type + 1);
    return m.types[type];
}

const TypeStats *find_stats(uint32_t module, uint32_t type)
{
    auto &mods = state().modules;
    auto it = mods.find(module);
    if (it == mods.end() || type >= it->second.types.size())
        return nullptr;
    return &it->second.types[type];
}

// Counts a block in (delta > 0) or out of its type's figures (a module's
// live blocks are the sum of its types').
inline void count(TypeStats &t, const Header &h, int delta)
{
    if (delta > 0) {
        ++t.live_blocks;
        t.live_bytes += h.size;
        ++t.total_allocs;
    } else {
        --t.live_blocks;
        t.live_bytes -= h.size;
    }
}

inline void account(State &s, const Header &h, int delta)
{
    count(stats(module_of(s, h.module), h.type), h, delta);
}



// A block from the heap, accounted.
[[gnu::noinline]] void *alloc_from_heap(State &s, uint32_t module_id, uint32_t type, uint32_t size)
{
    auto *h = static_cast<Header *>(std::malloc(heap_size(size)));
    if (!h)
        return nullptr;
    *h = Header{kLive, module_id, type, size};
    account(s, *h, +1);
    return h + 1;
}

// An armed failure (fail_count non-zero; fail_skip is set only with it):
// true when this call fails.
bool fail_due(State &s)
{
    if (s.fail_skip > 0) {
        --s.fail_skip;
        return false;
    }
    if (--s.fail_count == 0)
        hold(s, *s.last, s.last_id);  // allocations may be accounted at hand again
    return true;
}

inline Header *header_of(const void *block)
{
    if (!block)
        return nullptr;
    auto *h = const_cast<Header *>(static_cast<const Header *>(block) - 1);
    return h->magic == kLive ? h : nullptr;
}

// An allocation off the fast path: an armed failure, no kept block of the
// size's class, or a module or type not at hand.
[[gnu::noinline]] void *alloc_slow(State &s, uint32_t module_id, uint32_t type, uint32_t size)
{
    ++s.alloc_calls;
    if (s.fail_count != 0 && fail_due(s))
        return nullptr;
    Header *h = take_kept(size);
    if (!h)
        return alloc_from_heap(s, module_id, type, size);
    *h = Header{kLive, module_id, type, size};
    account(s, *h, +1);
    return h + 1;
}

// A free off the fast path: NULL, no live block, a module or type not at
// hand, or a block that does not go onto its list at once.
[[gnu::noinline]] void free_slow(State &s, void *block)
{
    ++s.free_calls;
    if (!block) {
        ++s.free_null_calls;
        return;
    }
    Header *h = header_of(block);
    if (!h) {
        ++s.bad_free_calls;
        return;
    }
    account(s, *h, -1);
    h->magic = kDead;
    release(h);
}

}  // namespace

extern "C" {

int kolt_init(const char *module_name, uint32_t module_id, const char *const *type_names,
              uint32_t type_count)
{
    Module &m = module_of(module_id);
    ++m.init_calls;
    m.named = module_name != nullptr;
    m.name = module_name ? module_name : "";
    m.type_names.assign(type_names, type_names ? type_names + type_count : type_names);
    if (m.type_count < type_count)
        resize_types(m, type_count);
    return 0;
}

// The usual allocation and free (a kept block, the module and type used
// last) run without a call and without a frame.
void *kolt_alloc(uint32_t module_id, uint32_t type, uint32_t size)
{
    State &s = state();
    Kept *k = kept_head(size);
    if (__builtin_expect(k == nullptr || s.last_id != module_id || type >= s.last_alloc_types, 0))
        return alloc_slow(s, module_id, type, size);
    ++s.alloc_calls;
    Header *h = take_kept(size);
    *h = Header{kLive, module_id, type, size};
    count(s.last_types[type], *h, +1);
    return h + 1;
}

void kolt_free(void *block)
{
    State &s = state();
    if (__builtin_expect(block == nullptr, 0))
        return free_slow(s, block);
    Header *h = static_cast<Header *>(block) - 1;
    const Header held = *h;  // read once: the counts below are not known not to alias it
    // A live block's type is one its module counts (a module's counts only
    // grow), so the module alone says whether it is accounted at hand.
    if (__builtin_expect(held.magic != kLive || held.module != s.last_id || !keeps(held.size), 0))
        return free_slow(s, block);
    ++s.free_calls;
    count(s.last_types[held.type], held, -1);
    h->magic = kDead;
    push_kept(h);
}

void *kolt_realloc(void *block, uint32_t size)
{
    State &s = state();
    ++s.realloc_calls;
    if (s.fail_realloc > 0) {
        --s.fail_realloc;
        return nullptr;
    }
    if (!block)
        return nullptr;  // no module or type to account a new block to
    Header *h = header_of(block);
    if (!h)
        return nullptr;
    Header old = *h;
    auto *n = static_cast<Header *>(std::realloc(h, heap_size(size)));
    if (!n)
        return nullptr;
    account(s, old, -1);
    n->size = size;
    account(s, *n, +1);
    --stats(module_of(n->module), n->type).total_allocs;  // a resize is no new allocation
    return n + 1;
}

// ---- control ----

void kolt_ctl_reset(void)
{
    State &s = state();
    s.alloc_calls = s.free_calls = s.free_null_calls = s.realloc_calls = s.bad_free_calls = 0;
    s.fail_skip = s.fail_count = s.fail_realloc = 0;
    hold(s, *s.last, s.last_id);
}

uint32_t kolt_ctl_init_calls(uint32_t module_id)
{
    auto &mods = state().modules;
    auto it = mods.find(module_id);
    return it == mods.end() ? 0 : it->second.init_calls;
}

const char *kolt_ctl_module_name(uint32_t module_id)
{
    auto &mods = state().modules;
    auto it = mods.find(module_id);
    return it == mods.end() || !it->second.named ? nullptr : it->second.name.c_str();
}

uint32_t kolt_ctl_type_count(uint32_t module_id)
{
    auto &mods = state().modules;
    auto it = mods.find(module_id);
    return it == mods.end() ? 0 : static_cast<uint32_t>(it->second.type_names.size());
}

const char *kolt_ctl_type_name(uint32_t module_id, uint32_t type)
{
    auto &mods = state().modules;
    auto it = mods.find(module_id);
    if (it == mods.end() || type >= it->second.type_names.size())
        return nullptr;
    return it->second.type_names[type];
}

uint32_t kolt_ctl_live_blocks(uint32_t module_id, uint32_t type)
{
    const TypeStats *t = find_stats(module_id, type);
    return t ? t->live_blocks : 0;
}

uint64_t kolt_ctl_live_bytes(uint32_t module_id, uint32_t type)
{
    const TypeStats *t = find_stats(module_id, type);
    return t ? t->live_bytes : 0;
}

uint64_t kolt_ctl_total_allocs(uint32_t module_id, uint32_t type)
{
    const TypeStats *t = find_stats(module_id, type);
    return t ? t->total_allocs : 0;
}

uint32_t kolt_ctl_module_live_blocks(uint32_t module_id)
{
    auto &mods = state().modules;
    auto it = mods.find(module_id);
    if (it == mods.end())
        return 0;
    uint32_t live = 0;
    for (const TypeStats &t : it->second.types)
        live += t.live_blocks;
    return live;
}

uint32_t kolt_ctl_alloc_calls(void) { return state().alloc_calls; }
uint32_t kolt_ctl_free_calls(void) { return state().free_calls; }
uint32_t kolt_ctl_free_null_calls(void) { return state().free_null_calls; }
uint32_t kolt_ctl_realloc_calls(void) { return state().realloc_calls; }
uint32_t kolt_ctl_bad_free_calls(void) { return state().bad_free_calls; }

int kolt_ctl_block_info(const void *block, uint32_t *module_id, uint32_t *type, uint32_t *size)
{
    const Header *h = header_of(block);
    if (!h)
        return -1;
    if (module_id)
        *module_id = h->module;
    if (type)
        *type = h->type;
    if (size)
        *size = h->size;
    return 0;
}

void kolt_ctl_fail_alloc(uint32_t skip, uint32_t count)
{
    State &s = state();
    s.fail_skip = count ? skip : 0;
    s.fail_count = count;
    hold(s, *s.last, s.last_id);  // while it is armed, the allocations come to alloc_slow
}

void kolt_ctl_fail_realloc(uint32_t count) { state().fail_realloc = count; }

int kolt_ctl_reuses_blocks(void) { return KOLT_REUSE; }

}  // extern "C"
