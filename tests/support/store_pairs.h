// What the two-process store tests share: the payload of the store sync
// service's change messages (tests/progs/sync_service.cpp) and the pairs of
// a store read from the files of a node's store root.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelvo_test {

using Pairs = std::map<std::string, std::string>;

// One change of a message: op of sync_service_ops.h, the store (or
// database) type, key and value.
struct StoreChange {
    uint8_t op;
    uint8_t type;
    std::string key, value;
};

// The payload of a change message: each change as u8 op, u8 type, u16 key
// length, u32 value length (host order), key bytes, value bytes.
std::string store_changes_payload(const std::vector<StoreChange> &changes);

// The pairs of the store at uri under the store root folder (empty when
// there is no store); exists (when given) tells whether there is one.
Pairs store_pairs_at(const std::string &folder, const std::string &uri, bool *exists = nullptr);

// What differs between got and want, for a failure message.
std::string describe_pairs(const Pairs &got, const Pairs &want);

// The start-up flags a two-process store test runs under: both store
// generations, in host and in network byte order.
struct StoreMode {
    const char *name;
    uint32_t flags;
};

inline constexpr StoreMode kStoreModes[] = {
    {"FirstGeneration", 0},
    {"FirstGenerationNetworkOrder", 0x200},
    {"SecondGeneration", 0x20},
    {"SecondGenerationNetworkOrder", 0x220},
};

}  // namespace kelvo_test
