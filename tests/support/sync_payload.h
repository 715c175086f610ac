// Builder of store-sync payloads as the active sends them: a header of
// sequence number, first and last of chain and group count, then per group
// its type, op, add flag and record count, and the records as
// length-prefixed keys (and values for adds).  All words in network order.
#pragma once

#include <arpa/inet.h>

#include <string>
#include <utility>
#include <vector>

#include "kesk.h"

namespace kelvo_test {

using Bytes = std::vector<u8>;

inline void put32(Bytes &b, u32 v)
{
    v = htonl(v);
    const u8 *p = reinterpret_cast<const u8 *>(&v);
    b.insert(b.end(), p, p + 4);
}

inline void put(Bytes &b, const std::string &s)
{
    put32(b, (u32)s.size());
    b.insert(b.end(), s.begin(), s.end());
}

// One group of a payload: add records carry key and value, delete records
// the key alone.
struct SyncGroup {
    u32 type;
    u32 op;
    std::vector<std::pair<std::string, std::string>> records;
};

inline Bytes sync_payload(u32 seqno, u32 first, u32 last, const std::vector<SyncGroup> &groups)
{
    Bytes b;
    put32(b, seqno);
    put32(b, first);
    put32(b, last);
    put32(b, (u32)groups.size());
    for (const SyncGroup &g : groups) {
        const bool add = g.op == FU_KESK_SYNC_OP_ADD_DATA || g.op == FU_KESK_SYNC_OP_TILB_ADD_DATA;
        put32(b, g.type);
        put32(b, g.op);
        put32(b, add ? 1 : 0);
        put32(b, (u32)g.records.size());
        for (const auto &r : g.records) {
            put(b, r.first);
            if (add)
                put(b, r.second);
        }
    }
    return b;
}

}  // namespace kelvo_test
