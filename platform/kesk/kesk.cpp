// The store client library: ordered key/value stores kept in files under a
// root folder, one file per store URI.
//
// A file is a header (limits and version) followed by one checksummed record
// per call that changed the store.  Opening a store replays its records; a
// torn record at the tail (a process killed while writing it) is dropped and
// cut off.  Create, snapshot and shrink write a whole new file under a
// temporary name and rename it over the old one.  A batch that changes
// several stores first writes an intent file naming every record it will
// append; an intent file left by a killed process is applied at the next use
// of a store.  Each record is written before its call returns, so a store
// survives a killed process.
#include "kesk_api.h"
#include "kesk_ctl.h"
#include "standin_bytes.hpp"
#include "standin_calls.hpp"
#include "standin_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifndef KELVO_DEVICE_ROOT
#define KELVO_DEVICE_ROOT ""
#endif

#if defined(__i386__)
// These sizes hold where pointers take 4 bytes: kesk_datum_t, a data pointer and a length, is 4 +
// 4 = 8 there. A build with wider pointers gets other sizes, so the checks are limited to 32-bit
// x86. A change to one of these structs breaks callers that were built with the old layout.
static_assert(sizeof(kesk_datum_t) == 8, "kesk_datum_t");
static_assert(sizeof(kesk_datum_list_t) == 8, "kesk_datum_list_t");
static_assert(sizeof(kesk_params_t) == 14, "kesk_params_t");
static_assert(sizeof(kesk2_params_t) == 16, "kesk2_params_t");
static_assert(sizeof(kesk_list_op_t) == 12, "kesk_list_op_t");
#endif

namespace {

// The values index kNames, and Call passes them to State::calls, so both lists must keep the same
// order and length. A new API function needs an entry at the same place in each, or its calls are
// counted and recorded under another function's name.
enum Fn : int {
    F_kesk2_open,
    F_kesk2_close,
    F_kesk2_destroy,
    F_kesk2_get_params,
    F_kesk2_snapshot,
    F_kesk2_store,
    F_kesk2_store_list,
    F_kesk2_delete,
    F_kesk2_fetch,
    F_kesk2_shrink,
    F_kesk2_ops_init,
    F_kesk2_ops_add_db,
    F_kesk2_ops_add,
    F_kesk2_ops_addlist,
    F_kesk2_ops_exec,
    F_kesk_sysctl_set,
    F_kesk_open,
    F_kesk_create,
    F_kesk_max_key,
    F_kesk_max_value,
    F_kesk_max_node_keys,
    F_kesk_version_set,
    F_kesk_get_params,
    F_kesk_convert_layout,
    F_kesk_destroy,
    F_kesk_snapshot,
    F_kesk_delete_list32,
    F_kesk_delete,
    F_kesk_list_ops,
    F_kesk_free_space,
};

const std::vector<const char *> kNames = {
    "kesk2_open",         "kesk2_close",       "kesk2_destroy",      "kesk2_get_params",
    "kesk2_snapshot",     "kesk2_store",       "kesk2_store_list",   "kesk2_delete",
    "kesk2_fetch",        "kesk2_shrink",      "kesk2_ops_init",     "kesk2_ops_add_db",
    "kesk2_ops_add",      "kesk2_ops_addlist", "kesk2_ops_exec",     "kesk_sysctl_set",
    "kesk_open",          "kesk_create",       "kesk_max_key",       "kesk_max_value",
    "kesk_max_node_keys", "kesk_version_set",  "kesk_get_params",    "kesk_convert_layout",
    "kesk_destroy",       "kesk_snapshot",     "kesk_delete_list32", "kesk_delete",
    "kesk_list_ops",      "kesk_free_space",
};

constexpr size_t kMaxUri = 1024;
constexpr char kHeaderMagic[8] = {'K', 'E', 'S', 'K', 'S', 'T', 'R', '1'};
constexpr uint32_t kRecordMagic = 0x4345524bu;  // "KREC"
constexpr uint32_t kIntentMagic = 0x544e494bu;  // "KINT"
// 8 bytes of magic, five 32-bit fields and a 32-bit checksum: 8 + 20 + 4 = 32. header_bytes must
// produce exactly this length, since parse_store reads the first record from this offset.
constexpr size_t kHeaderSize = 32;
// The first byte of a record's payload tells its kind. parse_store stops its replay at a kind it
// does not know, so a new kind must be taught there before anything writes it.
constexpr uint8_t kRecOps = 1;
constexpr uint8_t kRecParams = 2;
constexpr uint32_t kHandleMagic = 0x6b48444cu;
constexpr uint32_t kBatchMagic = 0x6b425443u;

// ---- checksums and byte buffers ----

uint32_t crc32(const void *data, size_t len)
{
    // The table is built on the first call and kept. This is the common reflected CRC-32 with
    // inverted start and end values, so the nine bytes "123456789" give 0xcbf43926. Headers,
    // records and intent files all depend on it: with any other result the files already on disk
    // would be refused or cut off.
    static uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    uint32_t c = 0xffffffffu;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; ++i)
        c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

using standin::In;
using standin::Out;

// ---- stores, handles, batches ----

struct Params {
    // These defaults apply to a store made by kesk_create, which keeps version 0.0. kesk2_open
    // starts from them too, but sets the major version to 1 or to the caller's value.
    uint32_t max_key = KESK_DEFAULT_MAX_KEY;
    uint32_t max_value = KESK_DEFAULT_MAX_VALUE;
    uint32_t node_keys = KESK_DEFAULT_MAX_NODE_KEYS;
    uint32_t ver_major = 0;
    uint32_t ver_minor = 0;
};

using Map = std::map<std::string, std::string>;

// One Store exists per file path in the process, and all handles on that file share it. The map
// holds the whole content as replayed from the file; changes go to the file first and to the map
// after, so the map never runs ahead of the disk.
struct Store {
    std::string path;
    std::string uri;
    Params params;
    Map map;
    int fd = -1;
    uint64_t end = 0;  // length of the valid part of the file
    // Counts the handles whose store pointer leads here. When release_handle brings it to 0 the
    // store is dropped from memory, and the next open replays the file.
    uint32_t handles = 0;
};

struct Handle {
    uint32_t magic = kHandleMagic;
    Store *store = nullptr;  // NULL once stale
    std::string uri;
};

// One operation as recorded: op 0 store (key, value), 1 delete (key).
struct Op {
    uint8_t op;
    std::string key;
    std::string value;
};

struct Batch {
    uint32_t size = 0;
    // The budget is counted in the API's nominal sizes, not in bytes really written to the
    // caller's buffer. It starts at the base size and grows with each enrolled store and each
    // operation taken.
    uint32_t used = KESK2_OPS_BASE_SIZE;
    // NONE: no store enrolled yet. GOOD: current is the handle enrolled last. NULL_DB: a NULL
    // handle was enrolled, so operations are taken but dropped at exec. FAILED: the last enrolment
    // was refused. batch_take refuses operations in the states NONE and FAILED.
    enum { NONE, GOOD, NULL_DB, FAILED } enrolled = NONE;
    bool over_budget = false;  // a store or operation did not fit: exec fails
    Handle *current = nullptr;
    struct Item {
        Handle *handle;  // NULL: enrolled as a closed store, dropped at exec
        Op op;
    };
    std::vector<Item> items;
};

// What a batch writes in its buffer: a mark and the batch's id.
struct BatchMark {
    uint32_t magic;
    uint32_t id;
};

struct Entry {
    uint64_t seq;
    std::string fn;
    std::string uri;
    uint32_t items;
    uint32_t code;
};

// A crash armed for one function. The id -1 matches no call. The countdown includes the call that
// crashes, so 1 means the very next call of that function.
struct CrashPoint {
    int fn = -1;
    uint32_t countdown = 0;
    int when = 0;
};

// parse_crash accepts crash phases from 0 upwards, so -1 cannot be mistaken for one of them.
enum Phase { P_NONE = -1 };

struct State {
    standin::Calls calls{kNames};
    std::string root;
    std::map<std::string, std::string> schemes;
    bool fsync_on = false;
    // The key is the path and not the URI because several spellings can name one file: "a:/x" and
    // "a:x" give the same path and must share one Store, or two copies of the content would drift
    // apart.
    std::unordered_map<std::string, std::unique_ptr<Store>> stores;  // by file path
    // The handles that the API accepts, owned through raw pointers. A stale handle stays in the
    // set until it is closed, which is how live can answer "stale" rather than "bad argument" for
    // it.
    std::unordered_set<Handle *> handles;
    std::vector<std::unique_ptr<Handle>> dropped;  // handles forgotten by a reset
    std::unordered_map<uint32_t, Batch> batches;
    uint32_t next_batch = 1;
    std::deque<Entry> record;
    bool recording = true;
    CrashPoint crash;
    int phase = P_NONE;  // crash phase armed for the call in progress
    // The one buffer behind kesk2_fetch. The next API call that constructs a Call frees it, and so
    // does kesk_ctl_reset, so a caller must copy the bytes before either.
    kesk_datum_t fetched{nullptr, 0};
    std::map<uint32_t, uint32_t> sysctl;
    std::map<std::string, uint32_t> free_space;  // kesk_free_space figures set by URI
    uint64_t tmp_seq = 0;

    State()
    {
        // The environment is read once, when st() is first used. Later changes to these variables
        // have no effect; the control functions must be used instead.
        const char *r = std::getenv("KELVO_KESK_ROOT");
        root = (r && *r) ? r : std::string(KELVO_DEVICE_ROOT) + "/kesk";
        if (const char *m = std::getenv("KELVO_KESK_MAP"))
            parse_map(m);
        if (const char *c = std::getenv("KELVO_KESK_CRASH"))
            parse_crash(c);
    }

    // Takes "scheme=folder" items separated by commas: "a=/x,b=/y" maps a to /x and b to /y. The
    // first '=' splits an item, so a folder may contain further ones. An item with no '=' or with
    // nothing before it is skipped.
    void parse_map(const std::string &text)
    {
        size_t at = 0;
        while (at <= text.size()) {
            size_t comma = text.find(',', at);
            std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            size_t eq = item.find('=');
            if (eq != std::string::npos && eq > 0)
                schemes[item.substr(0, eq)] = item.substr(eq + 1);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
    }

    // Takes "function:n:when", for example "kesk2_store:3:during" to crash in the third
    // kesk2_store. Text with fewer than two colons, an unknown function, a count of 0 or an
    // unknown phase arms nothing and reports nothing.
    void parse_crash(const std::string &text)
    {
        size_t a = text.find(':');
        size_t b = a == std::string::npos ? a : text.find(':', a + 1);
        if (b == std::string::npos) return;
        std::string fn = text.substr(0, a);
        uint32_t n = static_cast<uint32_t>(std::strtoul(text.substr(a + 1, b - a - 1).c_str(), nullptr, 10));
        std::string when = text.substr(b + 1);
        int w = when == "before" ? KESK_CTL_CRASH_BEFORE
                : when == "during" ? KESK_CTL_CRASH_DURING
                : when == "after"  ? KESK_CTL_CRASH_AFTER
                                   : -1;
        int id = calls.id_of(fn.c_str());
        if (id >= 0 && n > 0 && w >= 0) crash = CrashPoint{id, n, w};
    }
};

// The state is allocated once and never deleted, so calls made while the process is exiting, after
// other static objects are gone, still find it.
State &st()
{
    static State *s = new State;
    return *s;
}

// SIGKILL cannot be caught and runs no exit handlers, so the files stay exactly as the last write
// left them. The loop keeps the function from returning should the signal take a moment to arrive.
[[noreturn]] void crash_now()
{
    kill(getpid(), SIGKILL);
    for (;;) pause();
}

// ---- files ----

bool valid_scheme(const std::string &s)
{
    // A scheme without a mapping becomes a folder name below the root. Allowing just letters,
    // digits, '_' and '-' keeps dots and slashes out of that part of the path.
    if (s.empty()) return false;
    for (char c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

// The file of a URI; false for a URI that is refused (touches nothing).
bool uri_path(const char *uri, std::string *path, std::string *scheme_out = nullptr)
{
    // With no mapping for "vol", both "vol:/a/b" and "vol:a/b" give <root>/vol/a/b.kesk, because
    // one leading slash is removed. On refusal *path is left unchanged.
    if (!uri) return false;
    size_t len = strnlen(uri, kMaxUri + 1);
    if (len == 0 || len > kMaxUri) return false;
    std::string u(uri, len);
    size_t colon = u.find(':');
    if (colon == std::string::npos) return false;
    std::string scheme = u.substr(0, colon);
    if (!valid_scheme(scheme)) return false;
    std::string rest = u.substr(colon + 1);
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    if (rest.empty()) return false;
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t slash = rest.find('/', at);
        std::string part = rest.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // An empty, "." or ".." component would give one file several names or lead out of the
        // store folder, so the whole URI is refused. "vol:a//b" and "vol:a/" fail here as well.
        if (part.empty() || part == "." || part == "..") return false;
        parts.push_back(part);
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    State &s = st();
    // A mapped folder replaces root and scheme together: with vol mapped to /m, "vol:a" gives
    // /m/a.kesk and not /m/vol/a.kesk.
    auto m = s.schemes.find(scheme);
    std::string p = m != s.schemes.end() ? m->second : s.root + "/" + scheme;
    for (const std::string &part : parts) p += "/" + part;
    p += ".kesk";
    *path = p;
    if (scheme_out) *scheme_out = scheme;
    return true;
}

void make_parents(const std::string &path)
{
    // An error is not reported here. When the folder could not be made, the caller's open of the
    // temporary file fails and gives the error.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
}

bool read_file(const std::string &path, std::string *out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[65536];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        out->append(buf, static_cast<size_t>(r));
    }
    close(fd);
    return true;
}

// Writes all bytes; a crash armed for "during" the call writes only half of
// them and kills the process.
bool emit(int fd, const std::string &bytes)
{
    size_t len = bytes.size();
    // With a crash armed, a 100-byte write stops after 50 bytes. In append_record that leaves a
    // torn record for the replay to drop; in write_whole it leaves a temporary file, and the old
    // store file stays as it was.
    bool crash = st().phase == KESK_CTL_CRASH_DURING;
    if (crash) len /= 2;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped and retries
    // after a signal.
    while (done < len) {
        ssize_t w = write(fd, bytes.data() + done, len - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    if (crash) crash_now();
    if (st().fsync_on) fsync(fd);
    return true;
}

std::string header_bytes(const Params &p)
{
    // The checksum covers the 28 bytes before it, the same range parse_store checks as kHeaderSize
    // - 4. A field added here changes kHeaderSize and makes existing files unreadable.
    Out o;
    o.bytes(kHeaderMagic, sizeof kHeaderMagic);
    o.u32(p.max_key);
    o.u32(p.max_value);
    o.u32(p.node_keys);
    o.u32(p.ver_major);
    o.u32(p.ver_minor);
    o.u32(crc32(o.b.data(), o.b.size()));
    return o.b;
}

std::string record_bytes(const std::string &payload)
{
    // A record is a 12-byte frame (magic, payload length, payload checksum) and then the payload.
    // parse_store relies on the 12 both to decide whether a frame can still follow and to step to
    // the next record.
    Out o;
    o.u32(kRecordMagic);
    o.u32(static_cast<uint32_t>(payload.size()));
    o.u32(crc32(payload.data(), payload.size()));
    o.b.append(payload);
    return o.b;
}

std::string ops_payload(const std::vector<Op> &ops)
{
    // The payload is the kind, the count and the operations in order. A delete carries no value,
    // so parse_store must make the same test on the operation before it reads one.
    Out o;
    o.u8(kRecOps);
    o.u32(static_cast<uint32_t>(ops.size()));
    for (const Op &op : ops) {
        o.u8(op.op);
        o.str(op.key);
        if (op.op == KESK_OP_STORE) o.str(op.value);
    }
    return o.b;
}

std::string params_payload(const Params &p)
{
    Out o;
    o.u8(kRecParams);
    o.u32(p.max_key);
    o.u32(p.max_value);
    o.u32(p.node_keys);
    o.u32(p.ver_major);
    o.u32(p.ver_minor);
    return o.b;
}

void apply_ops(Map &map, const std::vector<Op> &ops)
{
    // Operations take effect in order, so the last one on a key wins, and deleting an absent key
    // does nothing. Live calls and the replay both go through here, which keeps a reloaded store
    // equal to the one that was in memory.
    for (const Op &op : ops) {
        if (op.op == KESK_OP_STORE)
            map[op.key] = op.value;
        else
            map.erase(op.key);
    }
}

// Replays a file: false when it is no store file; else the limits, the
// content and the length of its valid part.
bool parse_store(const std::string &file, Params *p, Map *map, uint64_t *valid_end)
{
    // A bad header refuses the whole file, while a bad record ends the replay and keeps everything
    // before it. The limits start from the header and are replaced by each later parameter record.
    if (file.size() < kHeaderSize || memcmp(file.data(), kHeaderMagic, sizeof kHeaderMagic) != 0) return false;
    In h{file.data(), kHeaderSize};
    h.at = sizeof kHeaderMagic;
    p->max_key = h.u32();
    p->max_value = h.u32();
    p->node_keys = h.u32();
    p->ver_major = h.u32();
    p->ver_minor = h.u32();
    if (h.u32() != crc32(file.data(), kHeaderSize - 4)) return false;
    map->clear();
    size_t at = kHeaderSize;
    // at never passes the end of the file, because a record is accepted only when its payload
    // fits, so the subtraction cannot wrap. Fewer than 12 bytes left cannot hold a frame and count
    // as a torn tail.
    while (file.size() - at >= 12) {
        In r{file.data() + at, file.size() - at};
        uint32_t magic = r.u32();
        uint32_t len = r.u32();
        uint32_t crc = r.u32();
        // Any break leaves at on the start of the refused record, and that becomes the valid end.
        // With a 32-byte header, one good record of 12 + 20 bytes and 10 torn bytes, the file is
        // 74 bytes long and the valid end is 64.
        if (magic != kRecordMagic || r.n - r.at < len) break;
        const char *payload = r.p + r.at;
        if (crc32(payload, len) != crc) break;
        In pl{payload, len};
        uint8_t kind = pl.u8();
        if (kind == kRecOps) {
            // The operations are gathered first and applied after the whole payload has been read,
            // so a record whose count does not match its bytes changes nothing. Testing pl.ok in
            // the loop stops a wrong count from running on.
            uint32_t n = pl.u32();
            std::vector<Op> ops;
            for (uint32_t i = 0; i < n && pl.ok; ++i) {
                Op op{pl.u8(), pl.str(), {}};
                if (op.op == KESK_OP_STORE) op.value = pl.str();
                ops.push_back(std::move(op));
            }
            if (!pl.ok) break;
            apply_ops(*map, ops);
        } else if (kind == kRecParams) {
            // The fields are read into a separate object so that a payload that is too short
            // leaves the limits of the earlier records in force.
            Params np;
            np.max_key = pl.u32();
            np.max_value = pl.u32();
            np.node_keys = pl.u32();
            np.ver_major = pl.u32();
            np.ver_minor = pl.u32();
            if (!pl.ok) break;
            *p = np;
        } else {
            break;
        }
        at += 12 + len;
    }
    *valid_end = at;
    return true;
}

std::string compact_bytes(const Params &p, const Map &map)
{
    // The shortest file with this content: the header and a single record that stores every pair.
    // An empty map gives the bare 32-byte header, with no record at all.
    std::string out = header_bytes(p);
    if (!map.empty()) {
        std::vector<Op> ops;
        ops.reserve(map.size());
        for (const auto &kv : map) ops.push_back(Op{KESK_OP_STORE, kv.first, kv.second});
        out += record_bytes(ops_payload(ops));
    }
    return out;
}

// Writes a whole store file under a temporary name and renames it into place.
bool write_whole(const std::string &path, const std::string &bytes)
{
    make_parents(path);
    // The temporary file lies beside the target so that rename stays within one file system and
    // swaps the file in one step. The process id and the counter keep names from colliding between
    // processes and between calls.
    std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(++st().tmp_seq);
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = emit(fd, bytes);
    if (ok && st().fsync_on) fsync(fd);
    close(fd);
    // Until the rename succeeds the old file is untouched, so a failure here loses nothing but the
    // temporary file.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Appends one record to a store's file; on failure the file is cut back.
bool append_record(Store *s, const std::string &rec)
{
    if (s->fd < 0) return false;
    // A partly written record must not stay in the middle of the file: the replay stops at the
    // first bad record, so whatever was appended after it would be lost at the next open.
    if (!emit(s->fd, rec)) {
        if (ftruncate(s->fd, static_cast<off_t>(s->end)) != 0) { /* the replay drops the torn tail */ }
        return false;
    }
    // end moves only after a complete write. It is the length to cut back to after a failed write
    // and the offset that exec_multi names in an intent, so it must match the file's valid length.
    s->end += rec.size();
    return true;
}

// (Re)opens a store's file for appending, cutting off a torn tail.
bool open_for_append(Store *s)
{
    // s->end must already be set, by parse_store or replace_store. A reopen is also needed after
    // write_whole, because the rename puts a new file at the path while the old descriptor still
    // refers to the replaced one.
    if (s->fd >= 0) close(s->fd);
    s->fd = open(s->path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (s->fd < 0) return false;
    struct stat sb;
    // Bytes beyond the valid end come from a torn record. New records appended after them would
    // never be reached by a replay, so they are cut off before the first append.
    if (fstat(s->fd, &sb) == 0 && static_cast<uint64_t>(sb.st_size) > s->end)
        if (ftruncate(s->fd, static_cast<off_t>(s->end)) != 0) return false;
    return true;
}

// True when a store file named in an intent file is one of this process's
// store files: under the root or a mapped folder, no "." or ".." component,
// ending in ".kesk".  An intent file never makes the recovery write elsewhere.
bool own_store_file(const std::string &path)
{
    if (path.size() < 6 || path.compare(path.size() - 5, 5, ".kesk") != 0) return false;
    if (path.find("/../") != std::string::npos || path.find("/./") != std::string::npos ||
        path.find("//") != std::string::npos)
        return false;
    const State &s = st();
    auto under = [&](const std::string &dir) {
        // The character after the folder must be a slash: with the root /data/kesk, the path
        // /data/kesk2/x.kesk starts with the same text but lies in another folder and is refused.
        return !dir.empty() && path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 &&
               path[dir.size()] == '/';
    };
    if (under(s.root)) return true;
    for (const auto &m : s.schemes)
        if (under(m.second)) return true;
    return false;
}

// Applies the intent files that a killed process left behind.
void recover_intents()
{
    // load_store runs this before it reads a store from disk, so the replay already sees the
    // recovered records. Stores that are in memory are returned without it.
    std::string dir = st().root + "/.intent";
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // Only finished intent files carry this ending. One still named ".tmp" belongs to a batch
        // that was killed before any store was touched, so it is left alone. The names are
        // collected first, so the folder is not changed while it is being read.
        if (n.size() > 7 && n.compare(n.size() - 7, 7, ".intent") == 0) names.push_back(n);
    }
    closedir(d);
    for (const std::string &n : names) {
        std::string path = dir + "/" + n;
        std::string file;
        if (!read_file(path, &file) || file.size() < 12) {
            unlink(path.c_str());
            continue;
        }
        // The last 4 bytes are the checksum over everything before them, so the reader is kept
        // from running into them.
        In in{file.data(), file.size() - 4};
        uint32_t crc = 0;
        memcpy(&crc, file.data() + file.size() - 4, 4);
        if (in.u32() != kIntentMagic || crc32(file.data(), file.size() - 4) != crc) {
            unlink(path.c_str());
            continue;
        }
        uint32_t count = in.u32();
        for (uint32_t i = 0; i < count && in.ok; ++i) {
            std::string store = in.str();
            uint64_t offset = in.u64();
            std::string rec = in.str();
            if (!in.ok) break;
            if (!own_store_file(store)) continue;
            std::string cur;
            if (!read_file(store, &cur) || cur.size() < offset) continue;
            // A record that is already in place is skipped, so applying an intent twice does no
            // harm. For a 40-byte record at offset 100, a 140-byte file ending in the same bytes
            // is left alone, while a torn one of 120 bytes is cut to 100 and the record is written
            // again.
            if (cur.size() >= offset + rec.size() && cur.compare(offset, rec.size(), rec) == 0) continue;
            int fd = open(store.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) continue;
            if (ftruncate(fd, static_cast<off_t>(offset)) == 0 && lseek(fd, 0, SEEK_END) >= 0) {
                size_t done = 0;
                while (done < rec.size()) {
                    ssize_t w = write(fd, rec.data() + done, rec.size() - done);
                    if (w <= 0) break;
                    done += static_cast<size_t>(w);
                }
            }
            close(fd);
        }
        unlink(path.c_str());
    }
}

// The store of a path in this process, loaded from its file when no handle
// holds it; NULL with the code when there is none.
Store *load_store(const std::string &path, const std::string &uri, uint32_t *code)
{
    State &s = st();
    auto it = s.stores.find(path);
    // A store in memory is returned without a look at the disk. Its uri stays the one it was first
    // loaded with, even when this call spells it differently.
    if (it != s.stores.end()) return it->second.get();
    recover_intents();
    std::string file;
    // read_file returns false only when the open itself failed, so errno still tells a missing
    // file from other errors. open_uri depends on this difference to decide whether it may create
    // the store.
    if (!read_file(path, &file)) {
        *code = errno == ENOENT ? SYSERR_KESK_NO_STORE : SYSERR_KESK_IO;
        return nullptr;
    }
    auto st_ = std::make_unique<Store>();
    st_->path = path;
    st_->uri = uri;
    // The order matters: open_for_append cuts the file to the length that parse_store has just
    // found.
    if (!parse_store(file, &st_->params, &st_->map, &st_->end) || !open_for_append(st_.get())) {
        if (st_->fd >= 0) close(st_->fd);
        *code = SYSERR_KESK_IO;
        return nullptr;
    }
    Store *raw = st_.get();
    s.stores[path] = std::move(st_);
    return raw;
}

void drop_store(Store *store)
{
    // The handles are marked stale and not deleted, because callers still hold them: further use
    // answers "stale", and each still has to be closed. The Store itself is destroyed here, so the
    // pointer must not be used afterwards.
    State &s = st();
    for (Handle *h : s.handles)
        if (h->store == store) h->store = nullptr;
    if (store->fd >= 0) close(store->fd);
    s.stores.erase(store->path);
}

Handle *new_handle(Store *store)
{
    Handle *h = new Handle;
    h->store = store;
    h->uri = store->uri;
    ++store->handles;
    st().handles.insert(h);
    return h;
}

// The live handle behind a pointer; NULL with the code for NULL, unknown and
// stale handles.
Handle *live(kesk_handle_t *p, uint32_t *code)
{
    // The pointer is looked up in the set before it is read, so a closed handle or a foreign
    // pointer is refused without touching its memory.
    Handle *h = static_cast<Handle *>(p);
    if (!h || !st().handles.count(h)) {
        *code = SYSERR_KESK_BAD_ARG;
        return nullptr;
    }
    if (!h->store) {
        *code = SYSERR_KESK_STALE;
        return nullptr;
    }
    return h;
}

void release_handle(Handle *h)
{
    State &s = st();
    s.handles.erase(h);
    // A stale handle has no store and is just freed. For a live one the store pointer is saved
    // before the delete, and the last handle to go closes the file and drops the content from
    // memory.
    Store *store = h->store;
    delete h;
    if (store && --store->handles == 0) drop_store(store);
}

// Replaces a handle by a new one on the same store; the old one goes stale.
Handle *renew(Handle *h)
{
    Store *store = h->store;
    // The new handle is made before the old one is released from the store, so the count goes from
    // 1 to 2 and back to 1. In the other order it would pass through 0. The old handle remains
    // known, and its owner still has to close it.
    Handle *n = new_handle(store);
    h->store = nullptr;
    --store->handles;
    return n;
}

// ---- datums and limits ----

bool datum_ok(const kesk_datum_t *d)
{
    // A datum of length 0 may have a NULL data pointer and stands for an empty key or value. A
    // NULL pointer with a length is refused.
    return d && !(d->len > 0 && !d->data);
}

std::string bytes_of(const kesk_datum_t *d)
{
    return d->len ? std::string(static_cast<const char *>(d->data), d->len) : std::string();
}

// 0 when the operation fits the store's limits, else the code.
uint32_t check_op(const Params &p, uint32_t op, const kesk_datum_t *key, const kesk_datum_t *value)
{
    // A length equal to the limit is allowed. The value is looked at for a store only, so a delete
    // may come with a NULL one.
    if (op > KESK_OP_DELETE || !datum_ok(key) || (op == KESK_OP_STORE && !datum_ok(value)))
        return SYSERR_KESK_BAD_ARG;
    if (key->len > p.max_key || (op == KESK_OP_STORE && value->len > p.max_value)) return SYSERR_KESK_LIMIT;
    return 0;
}

uint32_t check_op(const Params &p, const Op &op)
{
    // Used at exec on operations already copied into the batch. They were checked when taken, but
    // the store's limits may have changed since.
    if (op.key.size() > p.max_key || (op.op == KESK_OP_STORE && op.value.size() > p.max_value))
        return SYSERR_KESK_LIMIT;
    return 0;
}

// Writes one record of ops and applies them.
uint32_t commit_ops(Store *s, const std::vector<Op> &ops)
{
    // The file comes first: when the append fails, the map stays as it was and the caller gets the
    // error with nothing changed.
    if (!append_record(s, record_bytes(ops_payload(ops)))) return SYSERR_KESK_IO;
    apply_ops(s->map, ops);
    return 0;
}

uint32_t commit_params(Store *s, const Params &p)
{
    // The record carries all five values and not just the changed one, because the replay replaces
    // the whole set. Pairs already stored are not checked against the new limits.
    if (!append_record(s, record_bytes(params_payload(p)))) return SYSERR_KESK_IO;
    s->params = p;
    return 0;
}

// Replaces a store's file and content (snapshot target, shrink).
uint32_t replace_store(const std::string &path, const Params &p, const Map &map)
{
    std::string bytes = compact_bytes(p, map);
    if (!write_whole(path, bytes)) return SYSERR_KESK_IO;
    // When this process has the target in memory, its content, limits and length must follow the
    // new file, and the descriptor must move to it. Handles on the target stay live and see the
    // new content.
    auto it = st().stores.find(path);
    if (it != st().stores.end()) {
        Store *s = it->second.get();
        s->params = p;
        s->map = map;
        s->end = bytes.size();
        if (!open_for_append(s)) return SYSERR_KESK_IO;
    }
    return 0;
}

// ---- one API call: counting, failures, crash points, the call record ----

class Call {
  public:
    explicit Call(Fn f, const char *uri = nullptr) : f_(f), uri_(uri ? uri : "")
    {
        // Each API function constructs one Call before anything else. That ends the life of the
        // last fetched value, counts the call and picks up an armed failure or crash.
        State &s = st();
        if (s.fetched.data) {
            free(s.fetched.data);
            s.fetched = kesk_datum_t{nullptr, 0};
        }
        failed_ = s.calls.fail(f, &fault_);
        // The id is tested first, so only calls of the armed function count down: a countdown of 3
        // strikes at the third one. "Before" kills right here; the other phases are left in
        // State::phase for emit and the destructor.
        if (s.crash.fn == f && --s.crash.countdown == 0) {
            int when = s.crash.when;
            s.crash = CrashPoint{};
            if (when == KESK_CTL_CRASH_BEFORE) crash_now();
            s.phase = when;
        }
    }
    ~Call()
    {
        // The destructor runs after the result is settled, so the entry holds the code last given
        // to ret or injected. A path that returns an error without either would be recorded as 0.
        // With recording off no entry is made, but an armed crash still takes effect.
        State &s = st();
        if (!s.recording) {
            if (s.phase != P_NONE) crash_now();
            return;
        }
        std::string args = standin::args_text("uri=%s items=%u", uri_.c_str(), items_);
        uint64_t seq = standin_journal_record("kesk", kNames[f_], args.c_str(), code_);
        s.record.push_back(Entry{seq, kNames[f_], uri_, items_, code_});
        if (s.phase != P_NONE) crash_now();  // "after", or "during" a call that wrote nothing
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    // True with the code when an armed failure takes this call.
    bool injected(uint32_t *code)
    {
        if (!failed_) return false;
        *code = code_ = static_cast<uint32_t>(fault_.result);
        return true;
    }
    void uri(const std::string &u) { uri_ = u; }
    void items(uint32_t n) { items_ = n; }
    uint32_t ret(uint32_t code) { return code_ = code; }
    kesk_handle_t *ret(Handle *h, uint32_t code, uint32_t *out)
    {
        code_ = code;
        if (out) *out = code;
        return h;
    }

  private:
    Fn f_;
    std::string uri_;
    uint32_t items_ = 0;
    uint32_t code_ = 0;
    bool failed_ = false;
    standin::Fault fault_{0, 0};
};

// The start of a call on a handle: an armed failure, then the handle's check.
// NULL with the call's code in *rc when the call ends there.
Handle *enter(Call &c, kesk_handle_t *p, uint32_t *rc)
{
    // An armed failure comes before the handle check, so it is delivered even for a NULL or stale
    // handle. The URI is noted after the check, so a refused handle leaves an empty one in the
    // call record.
    if (c.injected(rc)) return nullptr;
    Handle *h = live(p, rc);
    if (!h) {
        c.ret(*rc);
        return nullptr;
    }
    c.uri(h->uri);
    *rc = 0;
    return h;
}

// Checks n operations against the store's limits and writes them in one
// record, or none of them; op_of(i) gives the ith.
template <class OpOf>
uint32_t write_ops(Call &c, Store *s, uint32_t n, OpOf op_of)
{
    // Everything is checked and copied before the single write, so an error in the last item
    // leaves the store unchanged. An empty list succeeds and writes no record.
    std::vector<Op> ops;
    ops.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
        const kesk_list_op_t o = op_of(i);
        uint32_t rc = check_op(s->params, o.op, o.key, o.data);
        if (rc) return c.ret(rc);
        ops.push_back(Op{static_cast<uint8_t>(o.op), bytes_of(o.key),
                         o.op == KESK_OP_STORE ? bytes_of(o.data) : std::string()});
    }
    return c.ret(ops.empty() ? 0 : commit_ops(s, ops));
}

// 0 when n items (at most 4096, with an array when there are any) may go
// in one call.
uint32_t check_count(uint32_t n, const void *array)
{
    // No items with a NULL array is accepted and counts as an empty call. The size is tested
    // first, so an excessive count answers "too many" even when the array is NULL.
    if (n > KESK_MAX_ITEMS) return SYSERR_KESK_TOO_MANY;
    return n && !array ? SYSERR_KESK_BAD_ARG : 0;
}

// enter, then check_count of the call's n items (the call records them).
Handle *enter_list(Call &c, kesk_handle_t *p, uint32_t n, const void *array, uint32_t *rc)
{
    // The count is noted before any check, so a refused call still shows how many items it was
    // given.
    c.items(n);
    Handle *h = enter(c, p, rc);
    if (!h) return nullptr;
    *rc = check_count(n, array);
    if (!*rc) return h;
    c.ret(*rc);
    return nullptr;
}

// Opens (or, with create, makes) the store of a URI and gives a handle.
kesk_handle_t *open_uri(Call &c, const char *uri, bool create, const Params *init, bool exists_code, uint32_t *code)
{
    std::string path;
    if (!uri_path(uri, &path)) return c.ret(nullptr, SYSERR_KESK_BAD_ARG, code);
    uint32_t rc = 0;
    Store *s = load_store(path, uri, &rc);
    if (s) return c.ret(new_handle(s), exists_code ? SYSERR_KESK_EXISTS : 0, code);
    // Creation happens only when the file is missing. A file that exists but cannot be read or
    // parsed gives the I/O error, so a damaged store is not overwritten by an empty one.
    if (!create || rc != SYSERR_KESK_NO_STORE) return c.ret(nullptr, rc, code);
    if (!write_whole(path, compact_bytes(*init, Map{}))) return c.ret(nullptr, SYSERR_KESK_IO, code);
    // The new file is loaded in the same way as an existing one, which gives the Store its
    // descriptor and valid length.
    s = load_store(path, uri, &rc);
    return s ? c.ret(new_handle(s), 0, code) : c.ret(nullptr, rc, code);
}

uint32_t destroy_uri(Call &c, const char *uri)
{
    std::string path;
    if (!uri_path(uri, &path)) return c.ret(SYSERR_KESK_BAD_ARG);
    auto it = st().stores.find(path);
    // Dropping the store first closes the descriptor and turns every handle on it stale. Whether
    // the file was there is then told by unlink, so a store that does not exist answers "no
    // store".
    if (it != st().stores.end()) drop_store(it->second.get());
    if (unlink(path.c_str()) != 0) return c.ret(errno == ENOENT ? SYSERR_KESK_NO_STORE : SYSERR_KESK_IO);
    return c.ret(0);
}

// Deletes keys: every present one goes in one record; KEY_NOT_FOUND when one
// was missing.
uint32_t delete_keys(Call &c, Store *s, const std::vector<const kesk_datum_t *> &keys)
{
    std::vector<Op> ops;
    bool missing = false;
    for (const kesk_datum_t *k : keys) {
        // An invalid key ends the call before anything is written, so the earlier keys in the list
        // survive too.
        if (!datum_ok(k)) return c.ret(SYSERR_KESK_BAD_ARG);
        std::string key = bytes_of(k);
        if (s->map.count(key))
            ops.push_back(Op{KESK_OP_DELETE, key, {}});
        else
            missing = true;
    }
    if (!ops.empty()) {
        uint32_t rc = commit_ops(s, ops);
        if (rc) return c.ret(rc);
    }
    // With keys a and b of which only a exists, a is deleted and the call still answers "key not
    // found". Callers must not read that code as "nothing changed".
    return c.ret(missing ? SYSERR_KESK_KEY_NOT_FOUND : 0);
}

uint32_t set_param(Fn f, kesk_handle_t *p, uint32_t Params::*field, uint32_t value)
{
    Call c(f);
    uint32_t rc = 0;
    Handle *h = enter(c, p, &rc);
    if (!h) return rc;
    Params np = h->store->params;
    np.*field = value;
    return c.ret(commit_params(h->store, np));
}

Batch *batch_of(kesk2_ops_t *b, uint32_t *code)
{
    if (!b) {
        *code = SYSERR_KESK_BAD_ARG;
        return nullptr;
    }
    // The mark is copied out and not read in place, since the caller's buffer may have any
    // alignment. Exec erases the id, so using the same buffer again without kesk2_ops_init gives
    // the batch error.
    BatchMark mark;
    memcpy(&mark, b, sizeof mark);
    auto it = st().batches.find(mark.id);
    if (mark.magic != kBatchMagic || it == st().batches.end()) {
        *code = SYSERR_KESK_BATCH;
        return nullptr;
    }
    return &it->second;
}

// Takes one operation into a batch, for the store enrolled last.
uint32_t batch_take(Batch *b, uint32_t op, const kesk_datum_t *key, const kesk_datum_t *value)
{
    if (b->enrolled == Batch::NONE || b->enrolled == Batch::FAILED) return SYSERR_KESK_BATCH;
    // A buffer of the base size plus one store and two operations takes exactly two operations;
    // the third sets over_budget. That flag stays set, so exec then refuses the whole batch.
    if (b->items.size() >= KESK_MAX_ITEMS || b->used + KESK2_OPS_OP_SIZE > b->size) {
        b->over_budget = true;
        return SYSERR_KESK_TOO_MANY;
    }
    if (b->enrolled == Batch::GOOD) {
        // The handle may have been closed or gone stale since it was enrolled, so it is checked
        // again before its store's limits are read.
        uint32_t rc = 0;
        if (!live(b->current, &rc)) return rc;
        rc = check_op(b->current->store->params, op, key, value);
        if (rc) return rc;
    } else if (op > KESK_OP_DELETE || !datum_ok(key) || (op == KESK_OP_STORE && !datum_ok(value))) {
        return SYSERR_KESK_BAD_ARG;
    }
    b->used += KESK2_OPS_OP_SIZE;
    Op o{static_cast<uint8_t>(op), bytes_of(key), op == KESK_OP_STORE ? bytes_of(value) : std::string()};
    b->items.push_back(Batch::Item{b->enrolled == Batch::GOOD ? b->current : nullptr, std::move(o)});
    return 0;
}

// Writes the intent of a batch that changes several stores, then its records.
uint32_t exec_multi(const std::vector<std::pair<Store *, std::vector<Op>>> &groups)
{
    State &s = st();
    std::vector<std::string> recs;
    Out o;
    o.u32(kIntentMagic);
    o.u32(static_cast<uint32_t>(groups.size()));
    // Each store must appear in one group only: the offset is its end before this batch, and a
    // second group for the same store would name the same offset. kesk2_ops_exec merges the
    // operations to guarantee this.
    for (const auto &g : groups) {
        recs.push_back(record_bytes(ops_payload(g.second)));
        o.str(g.first->path);
        o.u64(g.first->end);
        o.str(recs.back());
    }
    o.u32(crc32(o.b.data(), o.b.size()));
    std::string dir = s.root + "/.intent";
    std::string name = dir + "/" + std::to_string(getpid()) + "-" + std::to_string(++s.tmp_seq);
    std::filesystem::create_directories(dir);
    // The intent is written under a name that the recovery ignores and renamed when complete. A
    // failure or kill before the rename therefore leaves every store as it was.
    int fd = open((name + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return SYSERR_KESK_IO;
    bool ok = emit(fd, o.b);
    if (ok && s.fsync_on) fsync(fd);  // like every record: a killed process loses nothing either way
    close(fd);
    if (!ok || rename((name + ".tmp").c_str(), (name + ".intent").c_str()) != 0) {
        unlink((name + ".tmp").c_str());
        return SYSERR_KESK_IO;
    }
    // The intent is on disk: from here on the batch is applied as a whole,
    // now or by the recovery of the next use.
    int phase = s.phase;
    // A crash armed for "during" has already struck while the intent was written, so at most
    // "after" is left here. It is put back before returning, for the destructor of Call to act on.
    s.phase = P_NONE;
    for (size_t i = 0; i < groups.size(); ++i) {
        Store *st_ = groups[i].first;
        if (!append_record(st_, recs[i])) {
            s.phase = phase;
            return SYSERR_KESK_IO;  // left to the recovery
        }
        apply_ops(st_->map, groups[i].second);
    }
    // The intent may go only when all records are written. If the process is killed just before
    // this, the recovery finds the records in place and skips them.
    unlink((name + ".intent").c_str());
    s.phase = phase;
    return 0;
}

void store_pairs_cb(const Map &map, kesk_ctl_pair_fn fn, void *arg)
{
    // The pairs come in key order. The pointers lead into the map, so the callback must copy what
    // it wants to keep.
    for (const auto &kv : map)
        fn(kv.first.data(), static_cast<uint32_t>(kv.first.size()), kv.second.data(),
           static_cast<uint32_t>(kv.second.size()), arg);
}

bool read_store_file(const char *uri, Params *p, Map *map, int *result)
{
    // Reads the file directly, with no handle, no recovery of intents and no cutting of a torn
    // tail, so looking at a store does not change it. *result is -1 for a refused URI and 0 when
    // no readable store is there.
    std::string path, file;
    uint64_t end = 0;
    if (!uri_path(uri, &path)) {
        *result = -1;
        return false;
    }
    if (!read_file(path, &file) || !parse_store(file, p, map, &end)) {
        *result = 0;
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

/* ---------------- second generation ---------------- */

kesk_handle_t *kesk2_open(const char *uri, uint32_t flags, uint32_t, uint32_t, const kesk2_params_t *params,
                          uint32_t *code)
{
    Call c(F_kesk2_open, uri);
    uint32_t rc = 0;
    if (c.injected(&rc)) return c.ret(nullptr, rc, code);
    if (flags != KESK2_OPEN_EXISTING && flags != KESK2_OPEN_CREATE) return c.ret(nullptr, SYSERR_KESK_BAD_ARG, code);
    // These limits matter only when the store is created; an existing one keeps its own. A limit
    // of 0 means the default, but the version is taken as given, so 0 is stored as 0.
    Params init;
    init.ver_major = 1;
    if (params) {
        if (params->max_key_size) init.max_key = params->max_key_size;
        if (params->max_value_size) init.max_value = params->max_value_size;
        if (params->max_node_keys) init.node_keys = params->max_node_keys;
        init.ver_major = params->version;
    }
    return open_uri(c, uri, flags == KESK2_OPEN_CREATE, &init, false, code);
}

void kesk2_close(kesk_handle_t *p)
{
    Call c(F_kesk2_close);
    uint32_t rc = 0;
    if (c.injected(&rc)) return;
    Handle *h = static_cast<Handle *>(p);
    // Membership is tested instead of calling live, because stale handles must be accepted too:
    // closing is what frees them. NULL and unknown pointers are ignored.
    if (!h || !st().handles.count(h)) return;
    c.uri(h->uri);
    release_handle(h);
}

uint32_t kesk2_destroy(const char *uri)
{
    Call c(F_kesk2_destroy, uri);
    uint32_t rc = 0;
    if (c.injected(&rc)) return rc;
    return destroy_uri(c, uri);
}

uint32_t kesk2_get_params(kesk_handle_t *p, kesk2_params_t *params)
{
    Call c(F_kesk2_get_params);
    uint32_t rc = 0;
    if (c.injected(&rc)) return rc;
    Handle *h = live(p, &rc);
    if (!h || !params) return c.ret(h ? SYSERR_KESK_BAD_ARG : rc);
    c.uri(h->uri);
    const Params &sp = h->store->params;
    *params = kesk2_params_t{sp.max_key, sp.max_value, sp.node_keys, sp.ver_major};
    return c.ret(0);
}

uint32_t kesk2_snapshot(kesk_handle_t *src, kesk_handle_t *dst)
{
    Call c(F_kesk2_snapshot);
    uint32_t rc = 0;
    if (c.injected(&rc)) return rc;
    Handle *s = live(src, &rc);
    if (!s) return c.ret(rc);
    Handle *d = live(dst, &rc);
    if (!d) return c.ret(rc);
    c.uri(d->uri);
    c.items(static_cast<uint32_t>(s->store->map.size()));
    Params p = s->store->params;
    // The target takes over the limits as well as the content, and what it held before is lost.
    // The entry in the call record shows the target's URI and the number of pairs in the source.
    Map copy = s->store->map;
    return c.ret(replace_store(d->store->path, p, copy));
}

uint32_t kesk2_store(kesk_handle_t *p, const kesk_datum_t *key, const kesk_datum_t *value)
{
    Call c(F_kesk2_store);
    c.items(1);
    uint32_t rc = 0;
    Handle *h = enter(c, p, &rc);
    if (!h) return rc;
    rc = check_op(h->store->params, KESK_OP_STORE, key, value);
    if (rc) return c.ret(rc);
    return c.ret(commit_ops(h->store, {Op{KESK_OP_STORE, bytes_of(key), bytes_of(value)}}));
}

uint32_t kesk2_store_list(kesk_handle_t *p, const kesk_datum_list_t *list, uint32_t n)
{
    Call c(F_kesk2_store_list);
    uint32_t rc = 0;
    Handle *h = enter_list(c, p, n, list, &rc);
    if (!h) return rc;
    return write_ops(c, h->store, n, [&](uint32_t i) { return kesk_list_op_t{KESK_OP_STORE, list[i].key, list[i].data}; });
}

uint32_t kesk2_delete(kesk_handle_t *p, const kesk_datum_t *keys, uint32_t n)
{
    Call c(F_kesk2_delete);
    uint32_t rc = 0;
    Handle *h = enter_list(c, p, n, keys, &rc);
    if (!h) return rc;
    std::vector<const kesk_datum_t *> ks;
    for (uint32_t i = 0; i < n; ++i) ks.push_back(&keys[i]);
    return delete_keys(c, h->store, ks);
}

kesk_datum_t *kesk2_fetch(kesk_handle_t *p, const kesk_datum_t *key, uint32_t *code)
{
    Call c(F_kesk2_fetch);
    c.items(1);
    uint32_t rc = 0;
    if (c.injected(&rc)) {
        if (code) *code = rc;
        return nullptr;
    }
    Handle *h = live(p, &rc);
    if (!h || !datum_ok(key)) {
        c.ret(h ? SYSERR_KESK_BAD_ARG : rc);
        if (code) *code = h ? SYSERR_KESK_BAD_ARG : rc;
        return nullptr;
    }
    c.uri(h->uri);
    auto it = h->store->map.find(bytes_of(key));
    if (it == h->store->map.end()) {
        c.ret(SYSERR_KESK_KEY_NOT_FOUND);
        if (code) *code = SYSERR_KESK_KEY_NOT_FOUND;
        return nullptr;
    }
    State &s = st();
    s.fetched.len = static_cast<uint32_t>(it->second.size());
    // The extra byte makes sure that an empty value still gets a real allocation, since malloc(0)
    // may return NULL. It is not set, so the value is not terminated and its length must be used.
    s.fetched.data = malloc(it->second.size() + 1);
    memcpy(s.fetched.data, it->second.data(), it->second.size());
    c.ret(0);
    if (code) *code = 0;
    return &s.fetched;
}

kesk_handle_t *kesk2_shrink(kesk_handle_t *p, uint32_t *code)
{
    Call c(F_kesk2_shrink);
    uint32_t rc = 0;
    Handle *h = enter(c, p, &rc);
    if (!h) return c.ret(nullptr, rc, code);
    Store *s = h->store;
    Map copy = s->map;
    // Rewriting the file as one record drops overwritten and deleted data. On failure the caller's
    // handle stays usable; on success it goes stale and the returned one takes its place, while
    // other handles on the store stay live.
    rc = replace_store(s->path, s->params, copy);
    if (rc) return c.ret(nullptr, rc, code);
    return c.ret(renew(h), 0, code);
}

kesk2_ops_t *kesk2_ops_init(void *buffer, uint32_t size, uint32_t *status)
{
    Call c(F_kesk2_ops_init);
    c.items(size);
    uint32_t rc = 0;
    if (c.injected(&rc)) return c.ret(nullptr, rc, status);
    if (!buffer || size < KESK2_OPS_BASE_SIZE) return c.ret(nullptr, SYSERR_KESK_BAD_ARG, status);
    State &s = st();
    // The batch lives in State and the buffer receives just its mark, so the given size serves as
    // a budget. Ids keep counting up even over kesk_ctl_reset, so the mark of an earlier batch
    // does not match a newer one.
    uint32_t id = s.next_batch++;
    Batch b;
    b.size = size;
    s.batches[id] = std::move(b);
    BatchMark mark{kBatchMagic, id};
    memcpy(buffer, &mark, sizeof mark);
    c.ret(nullptr, 0, status);
    return buffer;
}

uint32_t kesk2_ops_add_db(kesk2_ops_t *batch, kesk_handle_t *p)
{
    Call c(F_kesk2_ops_add_db);
    uint32_t rc = 0;
    if (c.injected(&rc)) return rc;
    Batch *b = batch_of(batch, &rc);
    if (!b) return c.ret(rc);
    if (b->used + KESK2_OPS_DB_SIZE > b->size) {
        b->enrolled = Batch::FAILED;
        b->over_budget = true;
        return c.ret(SYSERR_KESK_TOO_MANY);
    }
    if (!p) {
        // A closed store: its operations are taken and dropped at exec.
        b->used += KESK2_OPS_DB_SIZE;
        b->enrolled = Batch::NULL_DB;
        b->current = nullptr;
        return c.ret(0);
    }
    Handle *h = live(p, &rc);
    if (!h) {
        // Operations that follow are refused until another store is enrolled. over_budget is not
        // set, so exec can still apply what was taken for other stores.
        b->enrolled = Batch::FAILED;
        b->current = nullptr;
        return c.ret(rc);
    }
    c.uri(h->uri);
    b->used += KESK2_OPS_DB_SIZE;
    b->enrolled = Batch::GOOD;
    b->current = h;
    return c.ret(0);
}

uint32_t kesk2_ops_add(kesk2_ops_t *batch, uint32_t op, const kesk_datum_t *key, const kesk_datum_t *value)
{
    Call c(F_kesk2_ops_add);
    c.items(1);
    uint32_t rc = 0;
    if (c.injected(&rc)) return rc;
    Batch *b = batch_of(batch, &rc);
    if (!b) return c.ret(rc);
    if (b->current) c.uri(b->current->uri);
    return c.ret(batch_take(b, op, key, value));
}

uint32_t kesk2_ops_addlist(kesk2_ops_t *batch, const kesk_list_op_t *ops, uint16_t n)
{
    Call c(F_kesk2_ops_addlist);
    c.items(n);
    uint32_t rc = 0;
    if (c.injected(&rc)) return rc;
    Batch *b = batch_of(batch, &rc);
    if (!b) return c.ret(rc);
    if (n && !ops) return c.ret(SYSERR_KESK_BAD_ARG);
    if (b->current) c.uri(b->current->uri);
    // All or nothing: a refused operation takes back the ones before it.
    const size_t items = b->items.size();
    const uint32_t used = b->used;
    for (uint16_t i = 0; i < n; ++i) {
        rc = batch_take(b, ops[i].op, ops[i].key, ops[i].data);
        if (rc) {
            // over_budget is not taken back with the items: a list that outgrew the buffer still
            // makes exec refuse the whole batch.
            b->items.resize(items);
            b->used = used;
            return c.ret(rc);
        }
    }
    return c.ret(0);
}

uint32_t kesk2_ops_exec(kesk2_ops_t *batch)
{
    Call c(F_kesk2_ops_exec);
    uint32_t rc = 0;
    if (c.injected(&rc)) return rc;
    Batch *b = batch_of(batch, &rc);
    if (!b) return c.ret(rc);
    c.items(static_cast<uint32_t>(b->items.size()));
    // The id is copied because b points into the map and must not be used once the batch is
    // erased. A batch serves one exec: from here on, every way out erases it, whether it succeeds
    // or not.
    BatchMark mark;
    memcpy(&mark, batch, sizeof mark);
    if (b->over_budget) {
        // A batch that outgrew its buffer is applied nowhere.
        st().batches.erase(mark.id);
        return c.ret(SYSERR_KESK_TOO_MANY);
    }
    // The stores in order of their first operation, each with its operations.
    std::vector<std::pair<Store *, std::vector<Op>>> groups;
    // All handles and limits are checked before anything is written, so one bad operation stops
    // the batch for every store. Grouping goes by store and not by handle, so two handles on one
    // store end up in a single record.
    for (const Batch::Item &it : b->items) {
        if (!it.handle) continue;  // after a NULL enrolment: dropped
        Handle *h = live(it.handle, &rc);
        if (!h) {
            st().batches.erase(mark.id);
            return c.ret(rc);
        }
        rc = check_op(h->store->params, it.op);
        if (rc) {
            st().batches.erase(mark.id);
            return c.ret(rc);
        }
        size_t g = 0;
        while (g < groups.size() && groups[g].first != h->store) ++g;
        if (g == groups.size()) groups.emplace_back(h->store, std::vector<Op>{});
        groups[g].second.push_back(it.op);
    }
    st().batches.erase(mark.id);
    // One store needs no intent: its operations form one record, and a torn record is dropped
    // whole by the replay.
    if (groups.size() == 1) {
        c.uri(groups[0].first->uri);
        return c.ret(commit_ops(groups[0].first, groups[0].second));
    }
    return c.ret(groups.empty() ? 0 : exec_multi(groups));
}

uint32_t kesk_sysctl_set(uint32_t key, uint32_t value)
{
    Call c(F_kesk_sysctl_set);
    uint32_t rc = 0;
    if (c.injected(&rc)) return rc;
    // The value is just remembered for kesk_ctl_sysctl_get; it changes nothing in how stores work.
    st().sysctl[key] = value;
    return c.ret(0);
}

/* ---------------- first generation ---------------- */

kesk_handle_t *kesk_open(const char *uri, uint32_t *code)
{
    Call c(F_kesk_open, uri);
    uint32_t rc = 0;
    if (c.injected(&rc)) return c.ret(nullptr, rc, code);
    // The NULL limits are not read, because without create a missing store ends in an error.
    return open_uri(c, uri, false, nullptr, false, code);
}

kesk_handle_t *kesk_create(const char *uri, uint32_t *code)
{
    Call c(F_kesk_create, uri);
    uint32_t rc = 0;
    if (c.injected(&rc)) return c.ret(nullptr, rc, code);
    std::string path;
    if (!uri_path(uri, &path)) return c.ret(nullptr, SYSERR_KESK_BAD_ARG, code);
    // An existing store answers with its handle and "exists".
    bool exists = st().stores.count(path) || access(path.c_str(), F_OK) == 0;
    // The answer to "exists" was taken above, before the open, since afterwards the store is there
    // in either case. An existing store gives both a handle and a nonzero code, so callers must
    // not treat that code as a failure.
    Params init;
    return open_uri(c, uri, true, &init, exists, code);
}

uint32_t kesk_max_key(kesk_handle_t *h, uint32_t size)
{
    return set_param(F_kesk_max_key, h, &Params::max_key, size);
}

uint32_t kesk_max_value(kesk_handle_t *h, uint32_t size)
{
    return set_param(F_kesk_max_value, h, &Params::max_value, size);
}

uint32_t kesk_max_node_keys(kesk_handle_t *h, uint32_t keys)
{
    return set_param(F_kesk_max_node_keys, h, &Params::node_keys, keys);
}

uint32_t kesk_version_set(kesk_handle_t *p, uint32_t major, uint32_t minor)
{
    Call c(F_kesk_version_set);
    uint32_t rc = 0;
    Handle *h = enter(c, p, &rc);
    if (!h) return rc;
    // Both numbers go into one record, so a killed process cannot leave the new major version with
    // the old minor one.
    Params np = h->store->params;
    np.ver_major = major;
    np.ver_minor = minor;
    return c.ret(commit_params(h->store, np));
}

uint32_t kesk_get_params(kesk_handle_t *p, kesk_params_t *params)
{
    Call c(F_kesk_get_params);
    uint32_t rc = 0;
    if (c.injected(&rc)) return rc;
    Handle *h = live(p, &rc);
    if (!h || !params) return c.ret(h ? SYSERR_KESK_BAD_ARG : rc);
    c.uri(h->uri);
    const Params &sp = h->store->params;
    // This older struct has 16-bit fields. A limit that does not fit is reported as 65535: 70000
    // would otherwise wrap to 4464 and look like a much smaller limit.
    auto w16 = [](uint32_t v) { return static_cast<uint16_t>(v > 0xffffu ? 0xffffu : v); };
    *params = kesk_params_t{};
    params->max_key_size = w16(sp.max_key);
    params->max_value_size = w16(sp.max_value);
    params->max_node_keys = w16(sp.node_keys);
    return c.ret(0);
}

kesk_handle_t *kesk_convert_layout(kesk_handle_t *p, const kesk_params_t *params, uint32_t, uint32_t *code)
{
    Call c(F_kesk_convert_layout);
    uint32_t rc = 0;
    if (c.injected(&rc)) return c.ret(nullptr, rc, code);
    Handle *h = live(p, &rc);
    if (!h || !params) return c.ret(nullptr, h ? SYSERR_KESK_BAD_ARG : rc, code);
    c.uri(h->uri);
    Params np = h->store->params;
    // Limits can only grow here: with 100 keys per node, a request for 50 changes nothing and one
    // for 200 raises it to 200. The pairs already stored therefore still fit.
    if (params->max_key_size > np.max_key) np.max_key = params->max_key_size;
    if (params->max_value_size > np.max_value) np.max_value = params->max_value_size;
    if (params->max_node_keys > np.node_keys) np.node_keys = params->max_node_keys;
    rc = commit_params(h->store, np);
    if (rc) return c.ret(nullptr, rc, code);
    return c.ret(renew(h), 0, code);
}

uint32_t kesk_destroy(const char *uri)
{
    Call c(F_kesk_destroy, uri);
    uint32_t rc = 0;
    if (c.injected(&rc)) return rc;
    return destroy_uri(c, uri);
}

uint32_t kesk_snapshot(kesk_handle_t *p, uint32_t, const char *uri)
{
    Call c(F_kesk_snapshot, uri);
    uint32_t rc = 0;
    if (c.injected(&rc)) return rc;
    Handle *h = live(p, &rc);
    if (!h) return c.ret(rc);
    std::string path;
    if (!uri_path(uri, &path)) return c.ret(SYSERR_KESK_BAD_ARG);
    c.items(static_cast<uint32_t>(h->store->map.size()));
    Params pr = h->store->params;
    Map copy = h->store->map;
    // Creates the target or replaces all of it. No handle on the target is needed, but if there
    // are any they stay live and see the new content.
    return c.ret(replace_store(path, pr, copy));
}

uint32_t kesk_delete_list32(kesk_handle_t *p, const kesk_datum_list_t *list, uint32_t n)
{
    Call c(F_kesk_delete_list32);
    uint32_t rc = 0;
    Handle *h = enter_list(c, p, n, list, &rc);
    if (!h) return rc;
    std::vector<const kesk_datum_t *> ks;
    // Only the keys are used and the data pointers are ignored. A NULL key is caught by
    // delete_keys, which then deletes nothing.
    for (uint32_t i = 0; i < n; ++i) ks.push_back(list[i].key);
    return delete_keys(c, h->store, ks);
}

uint32_t kesk_delete(kesk_handle_t *p, const kesk_datum_t *key)
{
    Call c(F_kesk_delete);
    c.items(1);
    uint32_t rc = 0;
    Handle *h = enter(c, p, &rc);
    if (!h) return rc;
    return delete_keys(c, h->store, {key});
}

uint32_t kesk_list_ops(kesk_handle_t *p, const kesk_list_op_t *ops, uint32_t n)
{
    Call c(F_kesk_list_ops);
    uint32_t rc = 0;
    Handle *h = enter_list(c, p, n, ops, &rc);
    if (!h) return rc;
    return write_ops(c, h->store, n, [&](uint32_t i) { return ops[i]; });
}

uint32_t kesk_free_space(kesk_handle_t *p, uint32_t *free_bytes)
{
    Call c(F_kesk_free_space);
    uint32_t rc = 0;
    if (c.injected(&rc)) return rc;
    Handle *h = live(p, &rc);
    if (!h || !free_bytes) return c.ret(h ? SYSERR_KESK_BAD_ARG : rc);
    c.uri(h->uri);
    // A figure set by kesk_ctl_set_free_space wins. The lookup uses the URI the store was first
    // loaded with, so the figure must be set under that same spelling.
    auto set = st().free_space.find(h->uri);
    if (set != st().free_space.end()) {
        *free_bytes = set->second;
        return c.ret(0);
    }
    // The free space is what kesk2_shrink would save. Storing one key twice with values of equal
    // size gives two records of R bytes after the header; the compact form needs one, so the
    // answer is R.
    uint64_t compact = compact_bytes(h->store->params, h->store->map).size();
    *free_bytes = static_cast<uint32_t>(h->store->end > compact ? h->store->end - compact : 0);
    return c.ret(0);
}

/* ---------------- control ---------------- */

void kesk_ctl_reset(void)
{
    State &s = st();
    // The handle objects stay allocated (marked dead) so that a handle the
    // library still holds never names a handle made after the reset.
    for (Handle *h : s.handles) {
        h->magic = 0;
        h->store = nullptr;
        s.dropped.push_back(std::unique_ptr<Handle>(h));
    }
    s.handles.clear();
    // Store has no destructor that closes its descriptor, so this must happen before the map is
    // cleared. The root, the scheme mappings, the fsync setting and the files on disk all survive
    // a reset.
    for (auto &kv : s.stores)
        if (kv.second->fd >= 0) close(kv.second->fd);
    s.stores.clear();
    s.batches.clear();
    s.record.clear();
    s.recording = true;
    s.calls.reset();
    s.crash = CrashPoint{};
    s.phase = P_NONE;
    if (s.fetched.data) free(s.fetched.data);
    s.fetched = kesk_datum_t{nullptr, 0};
    s.sysctl.clear();
    s.free_space.clear();
}

void kesk_ctl_set_free_space(const char *uri, int64_t bytes)
{
    if (!uri) return;
    // A negative number removes the figure, and kesk_free_space computes its answer from the file
    // again.
    if (bytes < 0)
        st().free_space.erase(uri);
    else
        st().free_space[uri] = static_cast<uint32_t>(bytes);
}

void kesk_ctl_set_recording(int on)
{
    st().recording = on != 0;
}

void kesk_ctl_set_root(const char *folder)
{
    // Affects URIs resolved from now on. Stores already open keep their path and go on writing to
    // the old folder.
    if (folder) st().root = folder;
}

const char *kesk_ctl_root(void)
{
    return st().root.c_str();
}

int kesk_ctl_map_scheme(const char *scheme, const char *folder)
{
    if (!scheme || !valid_scheme(scheme)) return -1;
    if (folder)
        st().schemes[scheme] = folder;
    else
        st().schemes.erase(scheme);
    return 0;
}

void kesk_ctl_set_fsync(int on)
{
    st().fsync_on = on != 0;
}

const char *kesk_ctl_path(const char *uri)
{
    // The result lies in a static string, so it holds until the next call that resolves a URI. The
    // file need not exist.
    static std::string path;
    return uri_path(uri, &path) ? path.c_str() : nullptr;
}

uint32_t kesk_ctl_call_count(const char *fn)
{
    return st().calls.count(fn);
}

int kesk_ctl_fail_next(const char *fn, uint32_t code)
{
    return st().calls.arm(fn, 1, static_cast<int>(code), 0);
}

int kesk_ctl_fail_nth(const char *fn, uint32_t nth, uint32_t code)
{
    return st().calls.arm(fn, nth, static_cast<int>(code), 0);
}

int kesk_ctl_crash_at(const char *fn, uint32_t n, int when)
{
    int id = st().calls.id_of(fn);
    if (id < 0 || n == 0 || when < KESK_CTL_CRASH_BEFORE || when > KESK_CTL_CRASH_AFTER) return -1;
    // There is one crash point at a time, so this replaces any armed earlier, including one from
    // the environment.
    st().crash = CrashPoint{id, n, when};
    return 0;
}

uint32_t kesk_ctl_record_count(void)
{
    return static_cast<uint32_t>(st().record.size());
}

int kesk_ctl_record_get(uint32_t i, kesk_ctl_call_t *out)
{
    const State &s = st();
    if (!out || i >= s.record.size()) return -1;
    const Entry &e = s.record[i];
    *out = kesk_ctl_call_t{e.seq, e.fn.c_str(), e.uri.c_str(), e.items, e.code};
    return 0;
}

uint32_t kesk_ctl_open_handles(void)
{
    uint32_t n = 0;
    for (const Handle *h : st().handles)
        if (h->store) ++n;
    return n;
}

int kesk_ctl_stat(const char *uri, kesk2_params_t *params, uint32_t *items)
{
    Params p;
    Map map;
    int result = 0;
    if (!read_store_file(uri, &p, &map, &result)) return result;
    if (params) *params = kesk2_params_t{p.max_key, p.max_value, p.node_keys, p.ver_major};
    if (items) *items = static_cast<uint32_t>(map.size());
    return 1;
}

int kesk_ctl_get(const char *uri, const void *key, uint32_t key_len, void *value, uint32_t *len)
{
    Params p;
    Map map;
    int result = 0;
    if (!read_store_file(uri, &p, &map, &result)) return -1;
    auto it = map.find(std::string(static_cast<const char *>(key), key_len));
    if (it == map.end()) return 1;
    // *len is the room on entry and the full length on return: a 10-byte value with *len 4 copies
    // 4 bytes and sets 10. Without len nothing is copied, even when value is given. A missing key
    // returns 1, a missing store -1.
    if (len) {
        uint32_t n = static_cast<uint32_t>(it->second.size());
        if (value) memcpy(value, it->second.data(), n < *len ? n : *len);
        *len = n;
    }
    return 0;
}

int kesk_ctl_dump(const char *uri, kesk_ctl_pair_fn fn, void *arg)
{
    Params p;
    Map map;
    int result = 0;
    if (!read_store_file(uri, &p, &map, &result)) return -1;
    if (fn) store_pairs_cb(map, fn, arg);
    return static_cast<int>(map.size());
}

int kesk_ctl_dump_at(const char *folder, const char *uri, kesk_ctl_pair_fn fn, void *arg)
{
    if (!folder || !*folder) return -1;
    State &s = st();
    std::string own = s.root;
    // The root is swapped for the time of the dump, so calls made from the callback also resolve
    // against the other folder. Mapped schemes do not use the root and still lead to their own
    // folders.
    s.root = folder;
    int n = kesk_ctl_dump(uri, fn, arg);
    s.root = own;
    return n;
}

uint32_t kesk_ctl_sysctl_get(uint32_t key)
{
    auto it = st().sysctl.find(key);
    return it == st().sysctl.end() ? 0 : it->second;
}

void kesk_ctl_reboot(void)
{
    State &s = st();
    // The stores are collected first because drop_store erases from the map being walked. The 9
    // compared characters are the length of "volatile:". Open handles on these stores go stale
    // before their folder is removed.
    std::vector<Store *> gone;
    for (auto &kv : s.stores)
        if (kv.second->uri.compare(0, 9, "volatile:") == 0) gone.push_back(kv.second.get());
    for (Store *store : gone) drop_store(store);
    auto m = s.schemes.find("volatile");
    std::error_code ec;
    std::filesystem::remove_all(m != s.schemes.end() ? m->second : s.root + "/volatile", ec);
}

}  // extern "C"
