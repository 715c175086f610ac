// The shared-database client library: databases kept in files under a root
// folder, so that every process of a device sees the same databases.
//
// Each database is a folder with three files: "meta" (id, uuid, mode, size
// limit, writer, next token, discarded tokens), "data" (the committed pairs
// and their token) and "pending" (the staged write, while there is one).
// Every call takes an flock of the root, reads what it needs from the files
// and writes each changed file to a temporary name, fsync's it and renames
// it into place; nothing is kept in memory between calls.  The order of the
// renames makes a process killed between two of them leave a state that the
// next call reads correctly: a pending write whose token is committed or
// discarded already counts as gone.
#include "tilb.h"
#include "tilb_ctl.h"
#include "standin_bytes.hpp"
#include "standin_calls.hpp"
#include "standin_journal.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#ifndef KELVO_DEVICE_ROOT
// Implements a small transactional key-value store on files, wrapped in test instrumentation. An
// API call builds a Call, which counts it and may fail or kill the process, then takes the root
// lock, loads a Db from disk, checks and rewrites it, and ends through done, which completes the
// record. A write is first staged under a new token and later committed or discarded, by its own
// process or, for a global one, by the control function that completes it. State holds what
// belongs to the process alone: records, armed failures, scripts and settings.
#define KELVO_DEVICE_ROOT ""
#endif

#if defined(__i386__)
// The sizes hold for 32-bit builds, where a pointer takes four bytes, so the check is limited to
// that platform.
static_assert(sizeof(tilb_kesk2_list_ops_t) == 12, "tilb_kesk2_list_ops_t");
static_assert(sizeof(tilb_uri_list_ops_t) == 12, "tilb_uri_list_ops_t");
static_assert(sizeof(tilb_create_err_t) == 8, "tilb_create_err_t");
#endif

namespace {

// Each value indexes kNames and the counters in Calls, so a new function must be added at the same
// position in both lists. A mismatch would count, fail and record calls under another function's
// name.
enum Fn : int {
    F_register_pavo_queue,
    F_register,
    F_create,
    F_create_blocking,
    F_open,
    F_set_maxsize,
    F_get_curr_token,
    F_close,
    F_destroy,
    F_destroy_begin,
    F_destroy_done,
    F_write_snapshot,
    F_read_snapshot,
    F_write_ex,
    F_get_context_len,
    F_get_context_len_ex,
    F_set_context,
    F_set_context_ex,
    F_write_done,
    F_discard_token,
    F_get_context,
    F_recover,
    F_list_ops,
    F_gtilb_get_context,
};

const std::vector<const char *> kNames = {
    "tilb_register_pavo_queue", "tilb_register",       "tilb_create",         "tilb_create_blocking",
    "tilb_open",                "tilb_set_maxsize",    "tilb_get_curr_token", "tilb_close",
    "tilb_destroy",             "tilb_destroy_begin",  "tilb_destroy_done",   "tilb_write_snapshot",
    "tilb_read_snapshot",       "tilb_write_ex",       "tilb_get_context_len", "tilb_get_context_len_ex",
    "tilb_set_context",         "tilb_set_context_ex", "tilb_write_done",     "tilb_discard_token",
    "tilb_get_context",         "tilb_recover",        "tilb_list_ops",       "gtilb_get_context",
};

// The first word of a file tells its kind. A decoder that finds another word refuses the file, so
// a pending file can't be read as a data file.
constexpr uint32_t kMetaMagic = 0x4d424c54u;     // "TLBM"
constexpr uint32_t kDataMagic = 0x44424c54u;     // "TLBD"
constexpr uint32_t kPendingMagic = 0x50424c54u;  // "TLBP"
constexpr uint32_t kCounterMagic = 0x43424c54u;  // "TLBC"
// Matches the uint8_t count of tilb_write_ex and bounds a context at 8 + 8 * 255 = 2048 bytes.
constexpr uint32_t kMaxCtxDbs = 255;

using standin::In;
using standin::Out;

uint32_t be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// ---- databases as read from their files ----

using Pairs = std::map<std::string, std::string>;

// The writer is a pid together with its start time, so that a later process with the same pid
// isn't taken for it; pid 0 means no writer. Tokens are handed out from next_token, and a fresh
// database has committed token 0, so its first write gets token 1.
struct Meta {
    uint32_t id = 0, uuid = 0, mode = 0, mcast = 0, max_size = TILB_DEFAULT_MAX_SIZE;
    int32_t writer_pid = 0;
    uint64_t writer_start = 0;
    uint32_t destroying = 0;
    uint32_t next_token = 1;
    std::vector<uint32_t> discarded;
};

struct Op {
    uint32_t op = 0;
    std::string key, val;
};

// The pid and start time name the process that staged the write. finish_own lets only that process
// end it, and discard_dead uses them to find writes whose process is gone.
struct Pending {
    uint32_t token = 0;
    int32_t pid = 0;
    uint64_t start = 0;
    uint32_t gop = 0;  // operation context of a global write, 0 for a local one
    std::vector<Op> ops;
};

// A snapshot of the files taken under the lock. Changing a field changes nothing on disk until
// save_meta, stage, commit or discard writes it. The pending member has a meaning only while
// has_pending is true.
struct Db {
    std::string uri;
    std::string dir;
    Meta meta;
    uint32_t token = 0;  // committed
    Pairs pairs;
    bool has_pending = false;
    Pending pending;
};

// ---- the call record ----

struct Rec {
    // Its pointers lead into the containers below, so a Rec must stay where it was built.
    tilb_ctl_call_t pub{};
    // A deque, because adding a string at the end doesn't move the earlier ones, and uri_ptrs and
    // the recorded operations already point into them.
    std::deque<std::string> strs;
    std::vector<const char *> uri_ptrs;
    std::vector<uint32_t> tokens;
    std::vector<tilb_ctl_op_t> ops;
};

struct Crash {
    int fn;
    uint32_t countdown;
    int when;
};

struct Script {
    uint32_t code;
    std::vector<tilb_create_err_t> pairs;
};

struct State {
    standin::Calls calls{kNames};
    std::string root;
    std::string side = "a";
    bool fsync = true;
    bool recording = true;
    // Also a deque: the record pointers given to tests stay valid while further calls are
    // recorded, until tilb_ctl_reset clears it.
    std::deque<Rec> recs;
    std::vector<Crash> crashes;
    bool crash_after = false;  // the running call dies once its effect is on disk
    std::map<std::string, Script> scripts;
    // Owns the array that tilb_create_blocking hands to its caller; the next such call or a reset
    // empties it.
    std::vector<tilb_create_err_t> errlist;
    bool has_gop = false;
    uint32_t last_gop = 0;
    std::string ctx_uri;
    std::vector<uint32_t> reg_opcodes;
    uint32_t reg_queue = 0;
    std::string path_buf;
    std::string id_uri_buf;
};

int crash_when(const char *w)
{
    if (std::strcmp(w, "before") == 0) return TILB_CTL_CRASH_BEFORE;
    if (std::strcmp(w, "after") == 0) return TILB_CTL_CRASH_AFTER;
    return -1;
}

// KELVO_TILB_CRASH=fn:n:before|after
void crash_from_env(State &s)
{
    const char *v = std::getenv("KELVO_TILB_CRASH");
    if (v == nullptr || *v == '\0') return;
    std::string t(v);
    // For "tilb_write_done:2:after" the first colon is at 15 and the last at 17, which leaves "2"
    // between them. With a single colon both positions are equal and the setting is ignored; a
    // count that is no number parses as 0 and is ignored too.
    size_t a = t.find(':'), b = t.rfind(':');
    if (a == std::string::npos || b == a) return;
    int fn = s.calls.id_of(t.substr(0, a).c_str());
    uint32_t n = static_cast<uint32_t>(std::strtoul(t.substr(a + 1, b - a - 1).c_str(), nullptr, 10));
    int when = crash_when(t.substr(b + 1).c_str());
    if (fn >= 0 && n > 0 && when >= 0) s.crashes.push_back(Crash{fn, n, when});
}

State &st()
{
    // The environment is read once, at the first use of the library. The new State is passed to
    // crash_from_env as an argument, because a call of st() from there would re-enter the
    // initialization of this static.
    static State *s = [] {
        State *n = new State;
        const char *root = std::getenv("KELVO_TILB_ROOT");
        n->root = root && *root ? root : std::string(KELVO_DEVICE_ROOT) + "/tilb";
        const char *side = std::getenv("KELVO_TILB_SIDE");
        if (side && *side) n->side = side;
        const char *fs = std::getenv("KELVO_TILB_FSYNC");
        if (fs && std::strcmp(fs, "0") == 0) n->fsync = false;
        crash_from_env(*n);
        return n;
    }();
    return *s;
}

// ---- processes ----

// The start time of a process (clock ticks since boot), 0 when it is gone
// or a zombie.
uint64_t start_of(int32_t pid)
{
    if (pid <= 0) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The process name stands in parentheses and may itself contain blanks or a ')', so the fields
    // are counted from the last ')'. In "41 (a) b) S 1" the state is the S.
    const char *p = std::strrchr(buf, ')');
    if (p == nullptr || p[1] == '\0') return 0;
    p += 2;  // the state
    if (*p == 'Z' || *p == 'X') return 0;
    // Field 22 is the start time; the state is field 3.
    for (int field = 3; field < 22 && *p; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return 0;
        ++p;
    }
    // Nineteen blanks separate field 3 from field 22. A line that ends too early leaves p at the
    // terminator, which converts to 0 and so reads as a process that is gone.
    return std::strtoull(p, nullptr, 10);
}

uint64_t my_start()
{
    static pid_t pid = 0;
    static uint64_t start = 0;
    // The cached value is tied to the pid. After a fork the child has another pid and reads its
    // own start time instead of using its parent's.
    if (pid != getpid()) {
        pid = getpid();
        start = start_of(pid);
    }
    return start;
}

bool alive(int32_t pid, uint64_t start)
{
    if (pid <= 0) return false;
    uint64_t now = start_of(pid);
    // A recorded start of 0 accepts whatever process has the pid now. Otherwise the times must
    // match: with pid 500 recorded at start 1000, a process 500 started at 9000 counts as gone.
    return now != 0 && (start == 0 || now == start);
}

bool is_me(int32_t pid, uint64_t start)
{
    // Stricter than alive: the start time must be equal even when the recorded one is 0.
    return pid == getpid() && start == my_start();
}

// ---- paths and files ----

bool uri_ok(const char *uri)
{
    if (uri == nullptr || *uri == '\0') return false;
    return std::strlen(uri) <= TILB_MAX_URI_LEN;
}

// [A-Za-z0-9._-] stay, every other byte (and a leading '.') becomes %XX.
std::string escape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The result is one path component: "a/b" becomes "a%2Fb". The percent sign is escaped as
        // well, so unescape gets the URI back. Escaping a leading dot keeps database folders apart
        // from ".new-" folders, which all_dirs skips.
        bool keep = std::isalnum(c) || c == '_' || c == '-' || (c == '.' && i != 0);
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

// Databases of the two global modes live in one folder shared by the sides, the others in a folder
// of their side.
std::string side_dir() { return st().root + "/side/" + escape(st().side); }
std::string global_dir() { return st().root + "/global"; }
std::string snap_path(const std::string &base, const std::string &uri)
{
    // The path has no side in it, so a snapshot written by one side can be read by another that
    // uses the same root.
    return st().root + "/snap/" + escape(base) + "/" + escape(uri);
}

bool global_mode(uint32_t mode) { return mode == TILB_CREATE_MODE_GLOBAL || mode == TILB_CREATE_MODE_GGTILB; }

void make_dirs(const std::string &dir)
{
    // The error is dropped here; the open of a file in the folder that follows in each caller
    // fails instead.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
}

bool exists(const std::string &path)
{
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0;
}

// 1 read, 0 absent, -1 error.
int read_file(const std::string &path, std::string &out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file has its own result, because the callers treat it as a normal state, such as
    // no pending write, and other errors as damage.
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return -1;
        }
        if (r == 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    ::close(fd);
    return 1;
}

void sync_dir(const std::string &dir)
{
    // A rename or unlink changes the folder, so the folder must be synced too for the change to
    // survive a power loss.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Temporary file, fsync, rename.  False on any failure (nothing replaced).
bool write_file(const std::string &dir, const std::string &name, const std::string &content)
{
    // The temporary file lies in the target's own folder, so the rename stays within one file
    // system and replaces the old file in one step.
    std::string tmp = dir + "/." + name + ".tmp" + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    // write may take only part of the data, so the loop goes on from the bytes done.
    while (done < content.size()) {
        ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(w);
    }
    // Syncing comes before the rename; in the other order a power loss could leave the final name
    // on a file whose content never reached the disk.
    if (st().fsync && ::fsync(fd) != 0) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    if (st().fsync) sync_dir(dir);
    return true;
}

bool remove_file(const std::string &dir, const std::string &name)
{
    // A file that is already absent counts as removed, which lets forget_gone run for a URI that
    // never had a record.
    if (::unlink((dir + "/" + name).c_str()) != 0 && errno != ENOENT) return false;
    if (st().fsync) sync_dir(dir);
    return true;
}

// Removes a database folder: renamed out of the way first, so that no call
// ever sees half of it.
bool remove_db_dir(const std::string &dir)
{
    static uint32_t removals = 0;
    // Pid and counter make the name unique among processes and among the removals of one process.
    // It lies directly under the root, where all_dirs doesn't look.
    std::string trash = st().root + "/.trash-" + std::to_string(getpid()) + "-" + std::to_string(++removals);
    if (::rename(dir.c_str(), trash.c_str()) != 0) return false;
    if (st().fsync) sync_dir(dir.substr(0, dir.rfind('/')));
    std::error_code ec;
    // Errors are ignored because the database ceased to exist with the rename; what stays behind
    // is only unused files.
    std::filesystem::remove_all(trash, ec);
    return true;
}

// The flock of the root, held for one call.
class RootLock {
  public:
    // Readers share the lock and changes exclude everyone else. Each object opens its own
    // descriptor, and flock treats those as separate holders even in one process. Taking a second
    // lock while holding one can therefore block forever if either is exclusive, so helpers such
    // as create_db, put_context and uri_of_id leave locking to their caller.
    explicit RootLock(bool exclusive)
    {
        // Taking the lock creates the root if needed, even for a call that only reads.
        make_dirs(st().root);
        fd_ = ::open((st().root + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (fd_ >= 0) {
            while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    ~RootLock()
    {
        // Closing the descriptor drops the lock. The kernel does the same for a killed process, so
        // a crash point doesn't leave the root locked.
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;

  private:
    int fd_ = -1;
};

// ---- the files of a database ----

std::string encode_meta(const Meta &m)
{
    // decode_meta reads the words in exactly this order and no field carries a tag, so a change
    // here needs the same change there.
    Out o;
    o.u32(kMetaMagic);
    o.u32(m.id);
    o.u32(m.uuid);
    o.u32(m.mode);
    o.u32(m.mcast);
    o.u32(m.max_size);
    o.u32(static_cast<uint32_t>(m.writer_pid));
    o.u64(m.writer_start);
    o.u32(m.destroying);
    o.u32(m.next_token);
    o.u32(static_cast<uint32_t>(m.discarded.size()));
    for (uint32_t t : m.discarded) o.u32(t);
    return o.b;
}

bool decode_meta(const std::string &s, Meta &m)
{
    In in{s.data(), s.size()};
    // A file too short for one word reads as 0 and fails this test like a wrong kind.
    if (in.u32() != kMetaMagic) return false;
    m.id = in.u32();
    m.uuid = in.u32();
    m.mode = in.u32();
    m.mcast = in.u32();
    m.max_size = in.u32();
    m.writer_pid = static_cast<int32_t>(in.u32());
    m.writer_start = in.u64();
    m.destroying = in.u32();
    m.next_token = in.u32();
    uint32_t n = in.u32();
    m.discarded.clear();
    // The count from the file is not enough to keep the loop going: the first read past the end
    // clears in.ok and stops it, and the whole file is then refused.
    for (uint32_t i = 0; in.ok && i < n; ++i) m.discarded.push_back(in.u32());
    return in.ok;
}

std::string encode_data(uint32_t token, const Pairs &pairs)
{
    Out o;
    o.u32(kDataMagic);
    o.u32(token);
    o.u32(static_cast<uint32_t>(pairs.size()));
    // The map iterates in key order, so equal contents with an equal token give equal bytes.
    for (const auto &p : pairs) {
        o.str(p.first);
        o.str(p.second);
    }
    return o.b;
}

bool decode_data(const std::string &s, uint32_t &token, Pairs &pairs)
{
    In in{s.data(), s.size()};
    if (in.u32() != kDataMagic) return false;
    token = in.u32();
    uint32_t n = in.u32();
    pairs.clear();
    for (uint32_t i = 0; in.ok && i < n; ++i) {
        std::string k = in.str();
        std::string v = in.str();
        // A pair is kept only when both of its strings were complete.
        if (in.ok) pairs.emplace(std::move(k), std::move(v));
    }
    return in.ok;
}

std::string encode_pending(const Pending &p)
{
    Out o;
    o.u32(kPendingMagic);
    o.u32(p.token);
    o.u32(static_cast<uint32_t>(p.pid));
    o.u64(p.start);
    o.u32(p.gop);
    o.u32(static_cast<uint32_t>(p.ops.size()));
    for (const Op &op : p.ops) {
        o.u32(op.op);
        o.str(op.key);
        o.str(op.val);
    }
    return o.b;
}

bool decode_pending(const std::string &s, Pending &p)
{
    In in{s.data(), s.size()};
    if (in.u32() != kPendingMagic) return false;
    p.token = in.u32();
    p.pid = static_cast<int32_t>(in.u32());
    p.start = in.u64();
    p.gop = in.u32();
    uint32_t n = in.u32();
    p.ops.clear();
    for (uint32_t i = 0; in.ok && i < n; ++i) {
        Op op;
        op.op = in.u32();
        op.key = in.str();
        op.val = in.str();
        if (in.ok) p.ops.push_back(std::move(op));
    }
    return in.ok;
}

bool discarded(const Meta &m, uint32_t token)
{
    return std::find(m.discarded.begin(), m.discarded.end(), token) != m.discarded.end();
}

// Reads the database in dir: 0, SYSERR_TILB_NOENT or TILB_ERR_IO.
uint32_t load_dir(const std::string &dir, Db &db)
{
    std::string s;
    int r = read_file(dir + "/meta", s);
    if (r == 0) return SYSERR_TILB_NOENT;
    if (r < 0 || !decode_meta(s, db.meta)) return TILB_ERR_IO;
    // A missing data file is an error and not an empty database, because make_db moves a folder
    // into place only after both files are in it.
    r = read_file(dir + "/data", s);
    if (r <= 0 || !decode_data(s, db.token, db.pairs)) return TILB_ERR_IO;
    db.dir = dir;
    db.has_pending = false;
    // The file alone doesn't prove an open write. If token 5 is committed and a leftover file
    // still holds token 5, the test 5 > 5 fails and the database loads without a pending write.
    r = read_file(dir + "/pending", s);
    if (r < 0) return TILB_ERR_IO;
    if (r > 0) {
        if (!decode_pending(s, db.pending)) return TILB_ERR_IO;
        // Committed or discarded already, by a process that died before
        // removing the file.
        db.has_pending = db.pending.token > db.token && !discarded(db.meta, db.pending.token);
    }
    return 0;
}

// The folder of a URI: this side's, else global/.  Empty when neither holds it.
std::string locate(const std::string &uri)
{
    std::string e = escape(uri);
    std::string a = side_dir() + "/" + e;
    // The meta file decides whether a database exists. This side's database wins over a global one
    // of the same URI.
    if (exists(a + "/meta")) return a;
    std::string g = global_dir() + "/" + e;
    if (exists(g + "/meta")) return g;
    return {};
}

uint32_t load(const char *uri, Db &db)
{
    if (!uri_ok(uri)) return TILB_ERR_BAD_ARG;
    std::string dir = locate(uri);
    if (dir.empty()) return SYSERR_TILB_NOENT;
    db.uri = uri;
    return load_dir(dir, db);
}

bool save_meta(const Db &db) { return write_file(db.dir, "meta", encode_meta(db.meta)); }

// A removed database leaves a record of its id and committed token, so that
// the context of its delete notification can still name it; a new database
// of the URI takes the record away.  The record of a database folder lives in
// gone/ under the root, named after the folder's path below the root.
std::string gone_name(const std::string &dir) { return escape(dir.substr(st().root.size() + 1)); }
std::string gone_dir() { return st().root + "/gone"; }

bool leave_gone(const Db &db)
{
    make_dirs(gone_dir());
    Out o;
    o.u32(db.meta.id);
    o.u32(db.token);
    // gone_name drops the root and its slash, then escapes the rest: "/r/side/a/x" under root "/r"
    // becomes "side%2Fa%2Fx". The side is part of the name, so equal URIs of two sides keep
    // separate records.
    return write_file(gone_dir(), gone_name(db.dir), o.b);
}

void forget_gone(const std::string &dir) { remove_file(gone_dir(), gone_name(dir)); }

// The id and last committed token of the URI's removed database of this
// side, or else of global/; false when there is no such record.
bool find_gone(const char *uri, uint32_t *id, uint32_t *token)
{
    if (!uri_ok(uri)) return false;
    for (const std::string &parent : {side_dir(), global_dir()}) {
        std::string s;
        // An absent, unreadable or short record moves the search on to global/.
        if (read_file(gone_dir() + "/" + gone_name(parent + "/" + escape(uri)), s) <= 0) continue;
        In in{s.data(), s.size()};
        *id = in.u32();
        *token = in.u32();
        if (in.ok) return true;
    }
    return false;
}

// The root's counters: the next database id and the next global operation
// context, both never reused.
bool next_counter(int which, uint32_t *out)
{
    // Index 0 counts database ids, index 1 operation contexts. A missing file or one of another
    // kind starts both at 1, so the first id is 1 and the file then holds 2 and 1. The raised
    // value is written before the caller uses the number, so a process killed afterwards skips a
    // number and doesn't hand it out twice.
    std::string path = st().root + "/counters";
    std::string s;
    uint32_t c[2] = {1, 1};
    if (read_file(path, s) > 0) {
        In in{s.data(), s.size()};
        if (in.u32() == kCounterMagic) {
            c[0] = in.u32();
            c[1] = in.u32();
        }
        if (!in.ok) c[0] = c[1] = 1;
    }
    *out = c[which]++;
    Out o;
    o.u32(kCounterMagic);
    o.u32(c[0]);
    o.u32(c[1]);
    return write_file(st().root, "counters", o.b);
}

uint32_t pairs_size(const Pairs &p)
{
    // Counts key and value bytes only: key "ab" with value "xyz" makes 5. The 64-bit sum is
    // capped, because a wrapped one could look small enough to pass the limit in check_write.
    uint64_t n = 0;
    for (const auto &kv : p) n += kv.first.size() + kv.second.size();
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

void apply_ops(Pairs &pairs, const std::vector<Op> &ops)
{
    // The order matters when a key comes twice: a set followed by a delete leaves it absent.
    // Deleting a key that isn't there changes nothing.
    for (const Op &op : ops) {
        if (op.op == TILB_OP_SET)
            pairs[op.key] = op.val;
        else
            pairs.erase(op.key);
    }
}

// Makes a new database folder, closed, with the pairs and token given.
uint32_t make_db(const std::string &uri, uint32_t mode, uint32_t uuid, uint32_t mcast, uint32_t max_size,
                 uint32_t token, const Pairs &pairs)
{
    std::string parent = global_mode(mode) ? global_dir() : side_dir();
    make_dirs(parent);
    Meta m;
    if (!next_counter(0, &m.id)) return TILB_ERR_IO;
    m.uuid = uuid;
    m.mode = mode;
    m.mcast = mcast;
    m.max_size = max_size;
    // New tokens must be above the committed one, or load_dir would take the first staged write
    // for a finished one. A database restored with token 7 gives its next write token 8.
    m.next_token = token + 1;
    std::string tmp = parent + "/.new-" + std::to_string(m.id);
    make_dirs(tmp);
    // Both files are complete before the folder gets its final name, so other calls find the whole
    // database or none. On failure the temporary folder is removed again.
    if (!write_file(tmp, "meta", encode_meta(m)) || !write_file(tmp, "data", encode_data(token, pairs)) ||
        ::rename(tmp.c_str(), (parent + "/" + escape(uri)).c_str()) != 0) {
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
        return TILB_ERR_IO;
    }
    forget_gone(parent + "/" + escape(uri));
    if (st().fsync) sync_dir(parent);
    return 0;
}

// Commits the pending write: the data file first (with the token), then the
// pending file goes.
uint32_t commit(Db &db)
{
    apply_ops(db.pairs, db.pending.ops);
    // The data file carries the token, so this one rename is the commit. A process killed right
    // after it leaves a pending file that load_dir ignores, and an error in removing that file
    // comes when the commit already counts.
    if (!write_file(db.dir, "data", encode_data(db.pending.token, db.pairs))) return TILB_ERR_IO;
    db.token = db.pending.token;
    db.has_pending = false;
    return remove_file(db.dir, "pending") ? 0 : TILB_ERR_IO;
}

// Discards the pending write: the token is marked first, then the file goes.
uint32_t discard(Db &db)
{
    // Without the mark, a process killed before the file is removed would leave a write that still
    // looks open. The list only grows, which lets tilb_ctl_token_state answer for old tokens as
    // well.
    db.meta.discarded.push_back(db.pending.token);
    if (!save_meta(db)) return TILB_ERR_IO;
    db.has_pending = false;
    return remove_file(db.dir, "pending") ? 0 : TILB_ERR_IO;
}

// Every database folder of this side and of global/.
std::vector<std::string> all_dirs()
{
    std::vector<std::string> out;
    for (const std::string &parent : {side_dir(), global_dir()}) {
        DIR *d = ::opendir(parent.c_str());
        // A folder that doesn't exist yet just has no databases.
        if (d == nullptr) continue;
        while (struct dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            out.push_back(parent + "/" + e->d_name);
        }
        ::closedir(d);
    }
    // readdir returns names in no fixed order; sorting makes searches and recovery visit the
    // databases in the same order each time.
    std::sort(out.begin(), out.end());
    return out;
}

std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The length test makes sure that two characters follow the percent sign; a shorter rest
        // is copied as it is.
        if (s[i] == '%' && i + 3 <= s.size()) {
            out.push_back(static_cast<char>(std::strtoul(s.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// ---- one API call: failure injection, crash points, record ----

class Call {
  public:
    Call(Fn fn, const char *uri) : fn_(fn)
    {
        State &s = st();
        standin::Fault ft;
        // The failure is only noted here. The API functions add their arguments to the record
        // before they test failed(), so a call made to fail is still recorded in full.
        if (s.calls.fail(fn, &ft)) {
            failed_ = true;
            code_ = static_cast<uint32_t>(ft.result);
        }
        for (size_t i = 0; i < s.crashes.size(); ++i) {
            Crash &c = s.crashes[i];
            // Armed points for this function count down with each of its calls, and one that
            // reaches 0 is used up. The break lets a single call fire at most one of them.
            if (c.fn != fn || --c.countdown != 0) continue;
            int when = c.when;
            s.crashes.erase(s.crashes.begin() + static_cast<long>(i));
            // SIGKILL can't be caught and runs no destructors or exit handlers, which is what a
            // crash test needs. The call has neither taken the lock nor touched a file yet.
            if (when == TILB_CTL_CRASH_BEFORE) ::kill(getpid(), SIGKILL);
            s.crash_after = true;
            break;
        }
        if (s.recording) {
            s.recs.emplace_back();
            rec_ = &s.recs.back();
            rec_->pub.fn = kNames[fn];
            if (uri) add_uri(uri);
        }
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    bool failed() const { return failed_; }
    uint32_t code() const { return code_; }

    void add_uri(const char *uri)
    {
        if (!rec_) return;
        // A null URI is recorded as an empty string, so the position in the list still matches the
        // argument.
        rec_->strs.emplace_back(uri ? uri : "");
        rec_->uri_ptrs.push_back(rec_->strs.back().c_str());
    }
    void words(uint32_t mode, uint32_t uuid, uint32_t arg, uint32_t arg2 = 0)
    {
        // A later call replaces all four words: tilb_list_ops first records its count and, once it
        // has succeeded, the operation context.
        if (!rec_) return;
        rec_->pub.mode = mode;
        rec_->pub.uuid = uuid;
        rec_->pub.arg = arg;
        rec_->pub.arg2 = arg2;
    }
    void token(uint32_t t)
    {
        if (rec_) rec_->tokens.push_back(t);
    }
    void ops(uint32_t db, const tilb_kesk2_list_ops_t *ops, uint32_t n)
    {
        // Runs before the operations are checked, so it must cope with bad ones: a missing key or
        // value leaves a null pointer in the record, and the operation is listed all the same.
        if (!rec_ || ops == nullptr) return;
        for (uint32_t i = 0; i < n; ++i) {
            tilb_ctl_op_t o{};
            o.db = db;
            o.op = ops[i].op;
            if (ops[i].key && (ops[i].key->data || ops[i].key->len == 0)) {
                rec_->strs.emplace_back(static_cast<const char *>(ops[i].key->data), ops[i].key->len);
                o.key = reinterpret_cast<const uint8_t *>(rec_->strs.back().data());
                o.key_len = ops[i].key->len;
            }
            if (ops[i].data && (ops[i].data->data || ops[i].data->len == 0)) {
                rec_->strs.emplace_back(static_cast<const char *>(ops[i].data->data), ops[i].data->len);
                o.value = reinterpret_cast<const uint8_t *>(rec_->strs.back().data());
                o.value_len = ops[i].data->len;
            }
            rec_->ops.push_back(o);
        }
    }

    // Ends the call with its result: recorded, entered in the journal, and
    // the armed crash after the effect.
    uint32_t done(uint32_t rc)
    {
        State &s = st();
        if (rec_) {
            Rec &r = *rec_;
            // The array addresses are taken only now, because the vectors may still move while
            // URIs, tokens and operations are being added.
            r.pub.uri_count = static_cast<uint32_t>(r.uri_ptrs.size());
            r.pub.uris = r.uri_ptrs.empty() ? nullptr : r.uri_ptrs.data();
            r.pub.token_count = static_cast<uint32_t>(r.tokens.size());
            r.pub.tokens = r.tokens.empty() ? nullptr : r.tokens.data();
            r.pub.op_count = static_cast<uint32_t>(r.ops.size());
            r.pub.ops = r.ops.empty() ? nullptr : r.ops.data();
            r.pub.result = rc;
            std::string args = standin::args_text("uri=%s mode=%u uuid=%u arg=%u tokens=%u ops=%u",
                                                  r.uri_ptrs.empty() ? "" : r.uri_ptrs[0], r.pub.mode, r.pub.uuid,
                                                  r.pub.arg, r.pub.token_count, r.pub.op_count);
            // The call enters the journal with its first URI only, and with recording off it isn't
            // entered at all.
            r.pub.seq = standin_journal_record("tilb", kNames[fn_], args.c_str(), rc);
        }
        // The crash comes after the journal entry, so another process can still read from the
        // journal file that the call was made. It also fires when the call ended in an error.
        if (s.crash_after) {
            s.crash_after = false;
            ::kill(getpid(), SIGKILL);
        }
        return rc;
    }

  private:
    Fn fn_;
    bool failed_ = false;
    uint32_t code_ = 0;
    Rec *rec_ = nullptr;
};

// ---- writes ----

bool datum_ok(const kesk_datum_t *d) { return d != nullptr && (d->data != nullptr || d->len == 0); }

std::string datum_str(const kesk_datum_t *d)
{
    // A zero length is handled without touching the pointer, which datum_ok allows to be null in
    // that case.
    return d->len ? std::string(static_cast<const char *>(d->data), d->len) : std::string();
}

bool copy_ops(const tilb_kesk2_list_ops_t *ops, uint32_t n, std::vector<Op> &out)
{
    // An empty list is refused, so a staged write has at least one operation. The bytes are
    // copied, and a delete's data is never looked at.
    if (n == 0 || ops == nullptr) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const tilb_kesk2_list_ops_t &o = ops[i];
        if ((o.op != TILB_OP_SET && o.op != TILB_OP_DELETE) || !datum_ok(o.key)) return false;
        if (o.op == TILB_OP_SET && !datum_ok(o.data)) return false;
        Op c;
        c.op = o.op;
        c.key = datum_str(o.key);
        if (o.op == TILB_OP_SET) c.val = datum_str(o.data);
        out.push_back(std::move(c));
    }
    return true;
}

// The checks of a write to one database, with its operations copied.
uint32_t check_write(const char *uri, const tilb_kesk2_list_ops_t *ops, uint32_t n, Db &db, std::vector<Op> &copied)
{
    if (!uri_ok(uri) || !copy_ops(ops, n, copied)) return TILB_ERR_BAD_ARG;
    uint32_t rc = load(uri, db);
    if (rc) return rc;
    if (db.meta.destroying) return TILB_ERR_DESTROYING;
    if (!is_me(db.meta.writer_pid, db.meta.writer_start)) return TILB_ERR_NOT_WRITER;
    // A database has at most one open write; it must be committed or discarded before the next one
    // is staged.
    if (db.has_pending) return TILB_ERR_PENDING;
    // The size is measured on a copy after the operations, so replacing a value counts only the
    // difference. With a limit of 10 and 8 bytes stored, a 5-byte value in place of a 3-byte one
    // gives 10 and passes.
    Pairs after = db.pairs;
    apply_ops(after, copied);
    if (pairs_size(after) > db.meta.max_size) return TILB_ERR_TOO_BIG;
    return 0;
}

// Stages the pending write: the next token is taken in the meta file first,
// so that no token is handed out twice.
uint32_t stage(Db &db, std::vector<Op> &&ops, uint32_t gop)
{
    Pending p;
    p.token = db.meta.next_token++;
    p.pid = getpid();
    p.start = my_start();
    p.gop = gop;
    p.ops = std::move(ops);
    // A process killed between the two files has used up a token without a write, which leaves a
    // gap in the numbers.
    if (!save_meta(db) || !write_file(db.dir, "pending", encode_pending(p))) return TILB_ERR_IO;
    db.pending = std::move(p);
    db.has_pending = true;
    return 0;
}

// A context made between staging and commit names the new token: with 4 committed and 5 staged it
// is 5.
uint32_t ctx_token(const Db &db) { return db.has_pending ? db.pending.token : db.token; }

uint32_t uri_list_ok(char **uris, uint32_t count)
{
    if (uris == nullptr || count == 0 || count > kMaxCtxDbs) return TILB_ERR_BAD_ARG;
    for (uint32_t i = 0; i < count; ++i)
        if (!uri_ok(uris[i])) return TILB_ERR_BAD_ARG;
    return 0;
}

// Writes the context of the databases into buf.
uint32_t put_context(char **uris, uint32_t count, void *buf, Call &c)
{
    if (buf == nullptr) return TILB_ERR_BAD_ARG;
    // The context is built aside and copied at the end, so buf stays untouched when one of the
    // databases fails. Two databases need 8 + 16 = 24 bytes, and buf must have room for that.
    std::vector<uint8_t> out(8 + 8 * size_t{count});
    put_be32(out.data(), TILB_CONTEXT_MAGIC);
    put_be32(out.data() + 4, count);
    for (uint32_t i = 0; i < count; ++i) {
        Db db;
        uint32_t rc = load(uris[i], db);
        uint32_t id = db.meta.id, token = 0;
        // The record of a removed database stands in only when no live one is found; any other
        // load error ends the call.
        if (rc == SYSERR_TILB_NOENT && find_gone(uris[i], &id, &token)) rc = 0;
        else if (rc == 0) token = ctx_token(db);
        if (rc) return rc;
        // Each database takes eight bytes, id before token, in big-endian order: the second one
        // has its id at offset 16 and its token at 20.
        put_be32(out.data() + 8 + 8 * i, id);
        put_be32(out.data() + 12 + 8 * i, token);
        c.token(token);
    }
    std::memcpy(buf, out.data(), out.size());
    return 0;
}

// Discards every pending write whose process is gone; the tokens go into
// the call's record.
void discard_dead(Call &c)
{
    for (const std::string &dir : all_dirs()) {
        Db db;
        // A database that can't be read is passed over, so that it doesn't keep the others from
        // being recovered.
        if (load_dir(dir, db) != 0 || !db.has_pending) continue;
        if (alive(db.pending.pid, db.pending.start)) continue;
        uint32_t t = db.pending.token;
        // Only tokens whose discard fully succeeded go into the record.
        if (discard(db) == 0) c.token(t);
    }
}

// The URI of the database with the id (the caller holds the root's lock).
bool uri_of_id(uint32_t id, std::string &uri)
{
    for (const std::string &dir : all_dirs()) {
        std::string m;
        Meta meta;
        // Reads the meta file alone, so the search doesn't depend on the data or pending file of
        // the databases it passes.
        if (read_file(dir + "/meta", m) > 0 && decode_meta(m, meta) && meta.id == id) {
            uri = unescape(dir.substr(dir.rfind('/') + 1));
            return true;
        }
    }
    return false;
}

uint32_t finish_global(Db &db, uint32_t a)
{
    // A first result word of 0 commits the write and any other value discards it.
    return a == 0 ? commit(db) : discard(db);
}

// Runs body on the database of the URI under the root's lock (exclusive
// for a change); the load's code when there is no such database.
template <class Body>
uint32_t on_db(const char *uri, bool exclusive, Body body)
{
    // The lock covers load, check and change as one step, so no other process can alter the
    // database in between. The body runs inside it and must not take the lock again.
    RootLock lock(exclusive);
    Db db;
    uint32_t rc = load(uri, db);
    return rc ? rc : body(db);
}

// Commits or discards this process's pending write of the database.
uint32_t finish_own(Call &c, const char *uri, bool keep)
{
    return on_db(uri, true, [&](Db &db) {
        if (!db.has_pending) return TILB_ERR_NO_PENDING;
        // The test is on the process that staged the write, not on the database's current writer,
        // so a write can still be finished after tilb_close.
        if (!is_me(db.pending.pid, db.pending.start)) return TILB_ERR_NOT_WRITER;
        c.token(db.pending.token);
        return keep ? commit(db) : discard(db);
    });
}

}  // namespace

extern "C" {

uint32_t tilb_register_pavo_queue(uint32_t queue)
{
    Call c(F_register_pavo_queue, nullptr);
    c.words(0, 0, queue);
    if (c.failed()) return c.done(c.code());
    st().reg_queue = queue;
    return c.done(0);
}

uint32_t tilb_register(uint32_t *opcodes, uint32_t count)
{
    Call c(F_register, nullptr);
    c.words(0, 0, count);
    if (c.failed()) return c.done(c.code());
    if (opcodes == nullptr || count == 0) return c.done(TILB_ERR_BAD_ARG);
    for (uint32_t i = 0; i < count; ++i) c.token(opcodes[i]);
    // A new registration replaces the earlier list.
    st().reg_opcodes.assign(opcodes, opcodes + count);
    return c.done(0);
}

static uint32_t create_db(const char *uri, uint32_t mode, uint32_t uuid, uint32_t mcast)
{
    if (!uri_ok(uri) || (mode != TILB_CREATE_MODE_NORMAL && !global_mode(mode))) return TILB_ERR_BAD_ARG;
    // The caller must hold the exclusive lock: otherwise two processes could both find the URI
    // free here and both go on to create it. A database on this side or in global/ blocks the
    // creation, whatever mode is asked for.
    if (!locate(uri).empty()) return SYSERR_KESK_EXISTS;
    return make_db(uri, mode, uuid, mcast, TILB_DEFAULT_MAX_SIZE, 0, Pairs{});
}

uint32_t tilb_create(const char *uri, uint32_t mode, uint32_t uuid, uint32_t mcast_addr)
{
    Call c(F_create, uri);
    c.words(mode, uuid, mcast_addr);
    if (c.failed()) return c.done(c.code());
    RootLock lock(true);
    return c.done(create_db(uri, mode, uuid, mcast_addr));
}

uint32_t tilb_create_blocking(const char *uri, uint32_t mode, uint32_t uuid, uint32_t mcast_addr,
                              tilb_create_err_t **errlist, uint32_t *errcount)
{
    Call c(F_create_blocking, uri);
    c.words(mode, uuid, mcast_addr);
    State &s = st();
    // The old error list and the caller's outputs are cleared before a failure can be returned, so
    // no result of an earlier call shows through.
    s.errlist.clear();
    if (errlist) *errlist = nullptr;
    if (errcount) *errcount = 0;
    if (c.failed()) return c.done(c.code());
    auto it = uri ? s.scripts.find(uri) : s.scripts.end();
    // A script stays in force for later calls of the URI. One with code 0 has no effect and leads
    // to a normal creation.
    if (it != s.scripts.end() && it->second.code != 0) {
        uint32_t code = it->second.code;
        // The database is really created if it was missing, so that the "exists" answer agrees
        // with what the next call finds on disk.
        if (code == SYSERR_KESK_EXISTS) {
            RootLock lock(true);
            uint32_t rc = create_db(uri, mode, uuid, mcast_addr);
            return c.done(rc == 0 || rc == SYSERR_KESK_EXISTS ? SYSERR_KESK_EXISTS : rc);
        }
        // Other codes bring their error pairs and create nothing; the skipped code is returned
        // without pairs.
        if (code != SYSERR_TILB_CREATE_SKIPPED) {
            s.errlist = it->second.pairs;
            if (errlist) *errlist = s.errlist.empty() ? nullptr : s.errlist.data();
            if (errcount) *errcount = static_cast<uint32_t>(s.errlist.size());
        }
        return c.done(code);
    }
    RootLock lock(true);
    return c.done(create_db(uri, mode, uuid, mcast_addr));
}

uint32_t tilb_open(const char *uri, uint32_t mode, uint32_t uuid, uint32_t arg1, uint32_t arg2)
{
    (void)arg1;
    (void)arg2;
    Call c(F_open, uri);
    c.words(mode, uuid, 0);
    if (c.failed()) return c.done(c.code());
    if (mode != TILB_OPEN_PROBE && mode != TILB_OPEN_READER && mode != TILB_OPEN_WRITER)
        return c.done(TILB_ERR_BAD_ARG);
    // Only a writer's open changes the meta file, so probes and readers can run side by side.
    RootLock lock(mode == TILB_OPEN_WRITER);
    Db db;
    uint32_t rc = load(uri, db);
    if (rc || mode != TILB_OPEN_WRITER) return c.done(rc);
    if (db.meta.destroying) return c.done(TILB_ERR_DESTROYING);
    // Opening again by the current writer is no error but has a result of its own, and nothing is
    // written.
    if (is_me(db.meta.writer_pid, db.meta.writer_start)) return c.done(SYSERR_TILB_OPEN_ACCEPTED);
    if (alive(db.meta.writer_pid, db.meta.writer_start)) return c.done(TILB_ERR_BUSY);
    // The previous writer is gone or has closed. A write staged earlier by this same process is
    // kept and can still be committed, while one of another living process keeps the database
    // busy.
    if (db.has_pending && !is_me(db.pending.pid, db.pending.start)) {
        if (alive(db.pending.pid, db.pending.start)) return c.done(TILB_ERR_BUSY);
        // The write of a writer that is gone is dropped by its successor.
        uint32_t t = db.pending.token;
        if (discard(db) != 0) return c.done(TILB_ERR_IO);
        c.token(t);
    }
    db.meta.writer_pid = getpid();
    db.meta.writer_start = my_start();
    return c.done(save_meta(db) ? 0 : TILB_ERR_IO);
}

uint32_t tilb_set_maxsize(const char *uri, uint32_t size)
{
    Call c(F_set_maxsize, uri);
    c.words(0, 0, size);
    if (c.failed()) return c.done(c.code());
    if (size == 0) return c.done(TILB_ERR_BAD_ARG);
    return c.done(on_db(uri, true, [&](Db &db) {
        // The limit isn't compared with the present size. Stored pairs stay as they are, and
        // check_write applies the new limit to the next write.
        db.meta.max_size = size;
        return save_meta(db) ? 0u : TILB_ERR_IO;
    }));
}

uint32_t tilb_get_curr_token(const char *uri)
{
    Call c(F_get_curr_token, uri);
    if (c.failed()) return c.done(c.code());
    // The return value is the token itself, so a database that can't be loaded gives 0, the same
    // as one without a commit.
    uint32_t token = 0;
    on_db(uri, false, [&](Db &db) {
        token = db.token;
        c.token(token);
        return 0u;
    });
    return c.done(token);
}

uint32_t tilb_close(const char *uri)
{
    Call c(F_close, uri);
    if (c.failed()) return c.done(c.code());
    return c.done(on_db(uri, true, [&](Db &db) {
        // Closing by a process that isn't the writer succeeds without a change. A pending write is
        // left in place.
        if (!is_me(db.meta.writer_pid, db.meta.writer_start)) return 0u;
        db.meta.writer_pid = 0;
        db.meta.writer_start = 0;
        return save_meta(db) ? 0u : TILB_ERR_IO;
    }));
}

static uint32_t remove_db(Call &c, const char *uri)
{
    return on_db(uri, true, [&](Db &db) {
        if (db.has_pending) c.token(db.pending.token);
        // The record is written before the folder goes, so there is no moment at which a context
        // finds neither. Whoever calls it, writer or not, a pending write disappears together with
        // the folder.
        return leave_gone(db) && remove_db_dir(db.dir) ? 0u : TILB_ERR_IO;
    });
}

uint32_t tilb_destroy(const char *uri)
{
    Call c(F_destroy, uri);
    if (c.failed()) return c.done(c.code());
    return c.done(remove_db(c, uri));
}

uint32_t tilb_destroy_begin(const char *uri)
{
    Call c(F_destroy_begin, uri);
    if (c.failed()) return c.done(c.code());
    return c.done(on_db(uri, true, [&](Db &db) {
        // From here on writer opens and new writes are refused, while reads and the end of a
        // staged write still work. The mark stays until the folder is removed.
        db.meta.destroying = 1;
        return save_meta(db) ? 0u : TILB_ERR_IO;
    }));
}

uint32_t tilb_destroy_done(const char *uri, uint32_t queue, uint32_t cr_del_opc)
{
    Call c(F_destroy_done, uri);
    c.words(0, 0, queue, cr_del_opc);
    if (c.failed()) return c.done(c.code());
    return c.done(remove_db(c, uri));
}

uint32_t tilb_write_snapshot(const char *uri, const char *base, uint32_t uuid)
{
    Call c(F_write_snapshot, uri);
    c.words(0, uuid, 0);
    if (c.failed()) return c.done(c.code());
    if (base == nullptr || *base == '\0') return c.done(TILB_ERR_BAD_ARG);
    return c.done(on_db(uri, true, [&](Db &db) {
        // Only committed pairs go into the snapshot, not a staged write. The file holds mode,
        // multicast word and size limit, followed by the format of the data file.
        c.token(db.token);
        std::string path = snap_path(base, uri);
        std::string dir = path.substr(0, path.rfind('/'));
        make_dirs(dir);
        Out o;
        o.u32(db.meta.mode);
        o.u32(db.meta.mcast);
        o.u32(db.meta.max_size);
        o.b += encode_data(db.token, db.pairs);
        return write_file(dir, path.substr(path.rfind('/') + 1), o.b) ? 0u : TILB_ERR_IO;
    }));
}

uint32_t tilb_read_snapshot(const char *uri, const char *base, uint32_t uuid)
{
    Call c(F_read_snapshot, uri);
    c.words(0, uuid, 0);
    if (c.failed()) return c.done(c.code());
    if (!uri_ok(uri) || base == nullptr || *base == '\0') return c.done(TILB_ERR_BAD_ARG);
    RootLock lock(true);
    if (!locate(uri).empty()) return c.done(SYSERR_KESK_EXISTS);
    std::string s;
    int r = read_file(snap_path(base, uri), s);
    if (r == 0) return c.done(TILB_ERR_NO_SNAPSHOT);
    // The three leading words take 12 bytes, and the rest must decode as a data file.
    if (r < 0 || s.size() < 12) return c.done(TILB_ERR_IO);
    uint32_t w[3];
    std::memcpy(w, s.data(), sizeof w);
    uint32_t token = 0;
    Pairs pairs;
    if (!decode_data(s.substr(12), token, pairs)) return c.done(TILB_ERR_IO);
    c.token(token);
    // Mode, limits and token come from the snapshot, the uuid from the caller. The database gets a
    // new id, and the stored mode decides whether it lands in global/.
    return c.done(make_db(uri, w[0], uuid, w[1], w[2], token, pairs));
}

uint32_t tilb_write_ex(tilb_uri_list_ops_t *lists, uint8_t count)
{
    Call c(F_write_ex, nullptr);
    c.words(0, 0, count);
    for (uint32_t i = 0; lists && i < count; ++i) {
        c.add_uri(lists[i].uri);
        c.ops(i, lists[i].ops, lists[i].num_ops);
    }
    if (c.failed()) return c.done(c.code());
    if (lists == nullptr || count == 0) return c.done(TILB_ERR_BAD_ARG);
    RootLock lock(true);
    // Every list is checked before any is staged, so a refused one leaves all the databases
    // unchanged.
    std::vector<Db> dbs(count);
    std::vector<std::vector<Op>> ops(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t rc = check_write(lists[i].uri, lists[i].ops, lists[i].num_ops, dbs[i], ops[i]);
        if (rc) return c.done(rc);
        // The same database twice is refused by comparing folders; the pending check couldn't
        // notice it, because nothing has been staged yet.
        for (uint32_t j = 0; j < i; ++j)
            if (dbs[j].dir == dbs[i].dir) return c.done(TILB_ERR_BAD_ARG);
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Each database gets a token of its own, and tilb_write_done commits them one by one.
        uint32_t rc = stage(dbs[i], std::move(ops[i]), 0);
        if (rc) return c.done(rc);
        c.token(dbs[i].pending.token);
    }
    return c.done(0);
}

uint32_t tilb_get_context_len(const char *uri, uint32_t *len)
{
    Call c(F_get_context_len, uri);
    if (c.failed()) return c.done(c.code());
    if (len == nullptr) return c.done(TILB_ERR_BAD_ARG);
    // The empty body makes this a test for a loadable database. Its lock is released on return,
    // before the one below is taken for the lookup of a removed database.
    uint32_t rc = on_db(uri, false, [&](Db &) { return 0u; });
    uint32_t id = 0, token = 0;
    if (rc == SYSERR_TILB_NOENT) {
        RootLock lock(false);
        if (find_gone(uri, &id, &token)) rc = 0;
    }
    if (rc == 0) *len = 16;
    return c.done(rc);
}

uint32_t tilb_get_context_len_ex(char **uris, uint32_t count, uint32_t *len)
{
    Call c(F_get_context_len_ex, nullptr);
    c.words(0, 0, count);
    for (uint32_t i = 0; uris && i < count; ++i) c.add_uri(uris[i]);
    if (c.failed()) return c.done(c.code());
    uint32_t rc = uri_list_ok(uris, count);
    if (rc || len == nullptr) return c.done(rc ? rc : TILB_ERR_BAD_ARG);
    RootLock lock(false);
    for (uint32_t i = 0; i < count; ++i)
        if (locate(uris[i]).empty()) return c.done(SYSERR_TILB_NOENT);
    *len = 8 + 8 * count;
    return c.done(0);
}

uint32_t tilb_set_context(const char *uri, void *buf)
{
    Call c(F_set_context, uri);
    if (c.failed()) return c.done(c.code());
    if (!uri_ok(uri)) return c.done(TILB_ERR_BAD_ARG);
    RootLock lock(false);
    // A one-element list lets put_context serve both calls; it only reads the URIs, so casting
    // const away changes nothing.
    char *one[1] = {const_cast<char *>(uri)};
    return c.done(put_context(one, 1, buf, c));
}

uint32_t tilb_set_context_ex(char **uris, uint32_t count, void *buf)
{
    Call c(F_set_context_ex, nullptr);
    c.words(0, 0, count);
    for (uint32_t i = 0; uris && i < count; ++i) c.add_uri(uris[i]);
    if (c.failed()) return c.done(c.code());
    uint32_t rc = uri_list_ok(uris, count);
    if (rc) return c.done(rc);
    RootLock lock(false);
    return c.done(put_context(uris, count, buf, c));
}

uint32_t tilb_write_done(const char *uri)
{
    Call c(F_write_done, uri);
    if (c.failed()) return c.done(c.code());
    return c.done(finish_own(c, uri, true));
}

uint32_t tilb_discard_token(const char *uri)
{
    Call c(F_discard_token, uri);
    if (c.failed()) return c.done(c.code());
    return c.done(finish_own(c, uri, false));
}

uint32_t tilb_get_context(const pavo_msg_t *msg, char **uri, uint32_t *token, uint32_t *count)
{
    Call c(F_get_context, nullptr);
    if (c.failed()) return c.done(c.code());
    if (msg == nullptr || uri == nullptr) return c.done(TILB_ERR_BAD_ARG);
    const uint32_t len = pavo_payload_len_get(msg);
    const auto *p = static_cast<const uint8_t *>(pavo_payload_get(msg));
    // Sixteen bytes are the header and one database. A longer payload is accepted, because other
    // data may follow the context.
    if (p == nullptr || len < 16 || be32(p) != TILB_CONTEXT_MAGIC) return c.done(TILB_ERR_BAD_CONTEXT);
    const uint32_t n = be32(p + 4);
    // The count is limited before it is multiplied, so 8 + 8 * n can't overflow.
    if (n == 0 || n > kMaxCtxDbs || 8 + 8 * n > len) return c.done(TILB_ERR_BAD_CONTEXT);
    State &s = st();
    {
        RootLock lock(false);
        // Only the first database of the context is looked up, and count tells the caller how many
        // there are. The URI is kept in State, so the pointer returned is good until the next call
        // of this function.
        if (!uri_of_id(be32(p + 8), s.ctx_uri)) return c.done(TILB_ERR_BAD_CONTEXT);
    }
    c.add_uri(s.ctx_uri.c_str());
    c.token(be32(p + 12));
    *uri = s.ctx_uri.data();
    if (token) *token = be32(p + 12);
    if (count) *count = n;
    return c.done(0);
}

uint32_t tilb_recover(int fd)
{
    Call c(F_recover, nullptr);
    c.words(0, 0, static_cast<uint32_t>(fd));
    if (c.failed()) return c.done(c.code());
    RootLock lock(true);
    discard_dead(c);
    return c.done(0);
}

uint32_t tilb_list_ops(const char *uri, tilb_kesk2_list_ops_t *ops, uint32_t count)
{
    Call c(F_list_ops, uri);
    c.words(0, 0, count);
    c.ops(0, ops, count);
    if (c.failed()) return c.done(c.code());
    RootLock lock(true);
    Db db;
    std::vector<Op> copied;
    uint32_t rc = check_write(uri, ops, count, db, copied);
    if (rc) return c.done(rc);
    uint32_t gop = 0;
    // The context number is taken before staging, because it is stored in the pending file, where
    // tilb_ctl_gtilb_complete finds it again. If staging then fails, the number is skipped.
    if (!next_counter(1, &gop)) return c.done(TILB_ERR_IO);
    rc = stage(db, std::move(copied), gop);
    if (rc) return c.done(rc);
    c.token(db.pending.token);
    c.words(0, 0, gop);
    // Remembered for gtilb_get_context, which reports the latest successful operation of this
    // process.
    st().has_gop = true;
    st().last_gop = gop;
    return c.done(0);
}

uint32_t gtilb_get_context(uint32_t *op_ctx)
{
    Call c(F_gtilb_get_context, nullptr);
    if (c.failed()) return c.done(c.code());
    if (op_ctx == nullptr) return c.done(TILB_ERR_BAD_ARG);
    if (!st().has_gop) return c.done(TILB_ERR_NO_GLOBAL_OP);
    *op_ctx = st().last_gop;
    c.words(0, 0, *op_ctx);
    return c.done(0);
}

/* ---------------- control ---------------- */

void tilb_ctl_reset(void)
{
    State &s = st();
    // Clears what is in memory only. The databases, the root, the side and the fsync setting stay,
    // and the crash variable of the environment isn't read again.
    s.calls.reset();
    s.recs.clear();
    s.recording = true;
    s.crashes.clear();
    s.crash_after = false;
    s.scripts.clear();
    s.errlist.clear();
    s.has_gop = false;
    s.last_gop = 0;
    s.reg_opcodes.clear();
    s.reg_queue = 0;
}

void tilb_ctl_wipe(void)
{
    if (!exists(st().root)) return;  // nothing to remove, and no root made for it
    RootLock lock(true);
    std::error_code ec;
    // The lock file is spared because it is held right now: if it were deleted, another process
    // could lock a new file of that name at the same time. The counters go too, so ids start at 1
    // again.
    for (const auto &e : std::filesystem::directory_iterator(st().root, ec))
        if (e.path().filename() != ".lock") std::filesystem::remove_all(e.path(), ec);
}

void tilb_ctl_set_root(const char *folder)
{
    if (folder && *folder) st().root = folder;
}

const char *tilb_ctl_root(void)
{
    return st().root.c_str();
}

void tilb_ctl_set_side(const char *side)
{
    st().side = side && *side ? side : "a";
}

const char *tilb_ctl_side(void)
{
    return st().side.c_str();
}

void tilb_ctl_set_fsync(int on)
{
    st().fsync = on != 0;
}

const char *tilb_ctl_path(const char *uri)
{
    if (!uri_ok(uri)) return nullptr;
    std::string dir = locate(uri);
    // For a missing database this is the folder that a non-global creation on this side would use.
    // The pointer lasts until the next call.
    st().path_buf = dir.empty() ? side_dir() + "/" + escape(uri) : dir;
    return st().path_buf.c_str();
}

int tilb_ctl_fail_next(const char *fn, uint32_t code)
{
    // The code passes through an int and is cast back in Call, which keeps its bits.
    return st().calls.arm(fn, 1, static_cast<int>(code), 0);
}

int tilb_ctl_fail_nth(const char *fn, uint32_t nth, uint32_t code)
{
    return st().calls.arm(fn, nth, static_cast<int>(code), 0);
}

uint32_t tilb_ctl_call_count(const char *fn)
{
    return st().calls.count(fn);
}

int tilb_ctl_crash_at(const char *fn, uint32_t n, int when)
{
    State &s = st();
    int id = s.calls.id_of(fn);
    if (id < 0 || n == 0 || (when != TILB_CTL_CRASH_BEFORE && when != TILB_CTL_CRASH_AFTER)) return -1;
    s.crashes.push_back(Crash{id, n, when});
    return 0;
}

void tilb_ctl_script_create_blocking(const char *uri, uint32_t code, const tilb_create_err_t *pairs, uint32_t n)
{
    State &s = st();
    // A null URI removes all the scripts.
    if (uri == nullptr) {
        s.scripts.clear();
        return;
    }
    Script sc;
    sc.code = code;
    if (pairs && n) sc.pairs.assign(pairs, pairs + n);
    s.scripts[uri] = std::move(sc);
}

uint32_t tilb_ctl_record_count(void)
{
    return static_cast<uint32_t>(st().recs.size());
}

const tilb_ctl_call_t *tilb_ctl_record_get(uint32_t i)
{
    return i < st().recs.size() ? &st().recs[i].pub : nullptr;
}

const tilb_ctl_call_t *tilb_ctl_record_last(const char *fn)
{
    auto &r = st().recs;
    // Searches from the newest record backwards; a null name ends the loop at once and gives null.
    for (auto it = r.rbegin(); fn && it != r.rend(); ++it)
        if (std::strcmp(it->pub.fn, fn) == 0) return &it->pub;
    return nullptr;
}

void tilb_ctl_set_recording(int on)
{
    // With recording off, calls are still counted and can still fail or crash.
    st().recording = on != 0;
}

int tilb_ctl_stat(const char *uri, tilb_ctl_stat_t *out)
{
    if (!uri_ok(uri)) return -1;
    RootLock lock(false);
    Db db;
    uint32_t rc = load(uri, db);
    if (rc == SYSERR_TILB_NOENT) return 0;
    if (rc) return -1;
    if (out) {
        tilb_ctl_stat_t &o = *out;
        // Zeroed first, so the pending fields read 0 when no write is open.
        o = tilb_ctl_stat_t{};
        o.id = db.meta.id;
        o.uuid = db.meta.uuid;
        o.mode = db.meta.mode;
        o.mcast_addr = db.meta.mcast;
        o.max_size = db.meta.max_size;
        o.writer_pid = db.meta.writer_pid;
        o.writer_alive = alive(db.meta.writer_pid, db.meta.writer_start) ? 1 : 0;
        o.destroying = db.meta.destroying;
        o.token = db.token;
        o.next_token = db.meta.next_token;
        o.items = static_cast<uint32_t>(db.pairs.size());
        o.size = pairs_size(db.pairs);
        o.has_pending = db.has_pending ? 1 : 0;
        if (db.has_pending) {
            o.pending_token = db.pending.token;
            o.pending_pid = db.pending.pid;
            o.pending_ops = static_cast<uint32_t>(db.pending.ops.size());
        }
    }
    return 1;
}

int tilb_ctl_get(const char *uri, const void *key, uint32_t key_len, void *value, uint32_t *len)
{
    RootLock lock(false);
    Db db;
    if (load(uri, db) != 0 || (key == nullptr && key_len)) return -1;
    auto it = db.pairs.find(std::string(static_cast<const char *>(key), key_len));
    if (it == db.pairs.end()) return 1;
    if (len) {
        // At most *len bytes are copied, but *len is then set to the full size, so the caller can
        // notice a cut. A 10-byte value with room for 4 copies 4 and reports 10.
        uint32_t n = std::min<uint32_t>(*len, static_cast<uint32_t>(it->second.size()));
        if (value && n) std::memcpy(value, it->second.data(), n);
        *len = static_cast<uint32_t>(it->second.size());
    }
    return 0;
}

static int dump_pairs(const char *uri, bool pending, tilb_ctl_pair_fn fn, void *arg)
{
    Db db;
    {
        // The lock ends with this block, so the callback may itself call functions that take it.
        RootLock lock(false);
        if (load(uri, db) != 0) return -1;
    }
    // The staged operations are applied to the loaded copy only; the files keep the write pending.
    if (pending && db.has_pending) apply_ops(db.pairs, db.pending.ops);
    for (const auto &kv : db.pairs)
        if (fn)
            fn(kv.first.data(), static_cast<uint32_t>(kv.first.size()), kv.second.data(),
               static_cast<uint32_t>(kv.second.size()), arg);
    return static_cast<int>(db.pairs.size());
}

int tilb_ctl_dump(const char *uri, tilb_ctl_pair_fn fn, void *arg)
{
    return dump_pairs(uri, false, fn, arg);
}

int tilb_ctl_dump_pending(const char *uri, tilb_ctl_pair_fn fn, void *arg)
{
    return dump_pairs(uri, true, fn, arg);
}

int tilb_ctl_token_state(const char *uri, uint32_t token)
{
    RootLock lock(false);
    Db db;
    if (load(uri, db) != 0) return -1;
    // Token 0 and numbers not yet handed out are unknown.
    if (token == 0 || token >= db.meta.next_token) return TILB_CTL_TOKEN_UNKNOWN;
    if (db.has_pending && db.pending.token == token) return TILB_CTL_TOKEN_PENDING;
    // Must come before the comparison with the committed token: if 3 was discarded and 4
    // committed, 3 is below 4 but was never committed.
    if (discarded(db.meta, token)) return TILB_CTL_TOKEN_DISCARDED;
    if (token <= db.token) return TILB_CTL_TOKEN_COMMITTED;
    return TILB_CTL_TOKEN_UNKNOWN;
}

int tilb_ctl_wait_token(const char *uri, uint32_t token, int ms)
{
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        // Each round takes and releases the lock, so the process that is to finish the write can
        // get in between.
        int s = tilb_ctl_token_state(uri, token);
        if (s < 0 || s == TILB_CTL_TOKEN_COMMITTED || s == TILB_CTL_TOKEN_DISCARDED) return s;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still gives the right sum: from 1.9 s to 2.1 s
        // it is 1000 - 800 = 200.
        long elapsed = (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
        if (elapsed >= ms) return s;
        struct timespec step = {0, 2000000};
        nanosleep(&step, nullptr);
    }
}

const char *tilb_ctl_uri_of_id(uint32_t id)
{
    RootLock lock(false);
    std::string uri;
    if (!uri_of_id(id, uri)) return nullptr;
    st().id_uri_buf = uri;
    return st().id_uri_buf.c_str();
}

int tilb_ctl_decode_update(const void *payload, uint32_t len, tilb_ctl_update_t *out)
{
    const auto *p = static_cast<const uint8_t *>(payload);
    if (p == nullptr || out == nullptr || len < 8 || be32(p) != TILB_CONTEXT_MAGIC) return -1;
    const uint32_t n = be32(p + 4);
    if (n == 0 || n > TILB_CTL_MAX_CTX_DBS) return -1;
    const uint32_t ctx = 8 + 8 * n;
    // After the context come a four-byte flag and a sixteen-byte TLV. With one database the
    // context ends at 16, the TLV starts at 20 and the application data at 36.
    const uint32_t hdr = ctx + 4 + 16;
    if (len < hdr) return -1;
    const uint8_t *tlv = p + ctx + 4;
    // Two-byte type and length, then three words that must repeat the sizes computed here and the
    // payload's real length, so a shortened or padded message is refused.
    if (((tlv[0] << 8) | tlv[1]) != 1 || ((tlv[2] << 8) | tlv[3]) != 12) return -1;
    if (be32(tlv + 4) != ctx || be32(tlv + 8) != hdr || be32(tlv + 12) != len) return -1;
    *out = tilb_ctl_update_t{};
    out->db_count = n;
    for (uint32_t i = 0; i < n; ++i) {
        out->ids[i] = be32(p + 8 + 8 * i);
        out->tokens[i] = be32(p + 12 + 8 * i);
    }
    out->ctx_size = ctx;
    // Copied byte for byte, without the big-endian conversion that the other words get.
    std::memcpy(&out->flag, p + ctx, 4);
    out->hdr_size = hdr;
    out->total_size = len;
    // Points into the caller's payload and is valid only as long as that is.
    out->app = p + hdr;
    out->app_len = len - hdr;
    return 0;
}

int tilb_ctl_gtilb_complete(uint32_t op_ctx, uint32_t a, uint32_t b, uint32_t c)
{
    // Stays 1 when no open write carries the context; the callback is called even then.
    int rc = 1;
    {
        RootLock lock(true);
        for (const std::string &dir : all_dirs()) {
            Db db;
            if (load_dir(dir, db) != 0 || !db.has_pending || db.pending.gop != op_ctx) continue;
            rc = finish_global(db, a) == 0 ? 0 : 1;
            break;
        }
    }
    // The lock has been released by now, so the callback can use the library. It is looked up by
    // name in the running program, and when it is absent the result is -1 although the write may
    // already be finished.
    dlerror();
    using Cb = void (*)(uint32_t, uint32_t, uint32_t, uint32_t);
    auto cb = reinterpret_cast<Cb>(dlsym(RTLD_DEFAULT, "gtilb_op_callback"));
    if (cb == nullptr) return -1;
    cb(op_ctx, a, b, c);
    return rc;
}

uint32_t tilb_ctl_registered_opcodes(uint32_t *out, uint32_t max)
{
    const auto &r = st().reg_opcodes;
    // At most max opcodes are copied, but the full number is returned, so a first call with a null
    // array can ask for the size.
    for (uint32_t i = 0; out && i < max && i < r.size(); ++i) out[i] = r[i];
    return static_cast<uint32_t>(r.size());
}

uint32_t tilb_ctl_registered_queue(void)
{
    return st().reg_queue;
}

}  // extern "C"
