/*
 * Encodes store changes for the sync service, reads a store's pairs back from its files and words
 * the difference between two sets of pairs. Together they let a test send changes and then compare
 * what a node stored with what it expected.
 */
#include "store_pairs.h"

#include <cstring>

#include "kesk_ctl.h"

namespace kelvo_test {

std::string store_changes_payload(const std::vector<StoreChange> &changes)
{
    std::string p;
    for (const StoreChange &c : changes) {
        // An 8-byte head, then the raw bytes: key "ab" with value "xyz" takes 8 + 2 + 3 = 13
        // bytes. The key length is a u16, so keys must stay below 65536 bytes.
        uint8_t head[8] = {c.op, c.type};
        uint16_t k = (uint16_t)c.key.size();
        uint32_t v = (uint32_t)c.value.size();
        std::memcpy(head + 2, &k, 2);
        std::memcpy(head + 4, &v, 4);
        p.append(reinterpret_cast<char *>(head), 8);
        p += c.key;
        p += c.value;
    }
    return p;
}

Pairs store_pairs_at(const std::string &folder, const std::string &uri, bool *exists)
{
    Pairs out;
    int n = kesk_ctl_dump_at(
        folder.c_str(), uri.c_str(),
        [](const void *k, uint32_t kl, const void *v, uint32_t vl, void *arg) {
            (*static_cast<Pairs *>(arg))[std::string(static_cast<const char *>(k), kl)] =
                std::string(static_cast<const char *>(v), vl);
        },
        &out);
    // Zero pairs still counts as an existing store; only a negative result means there is none.
    if (exists)
        *exists = n >= 0;
    return out;
}

std::string describe_pairs(const Pairs &got, const Pairs &want)
{
    std::string d = "got " + std::to_string(got.size()) + " pairs, want " + std::to_string(want.size());
    // Stops at the first difference, checking wanted keys in sorted order before looking for extra
    // ones. Equal maps give the two counts alone.
    for (const auto &[k, v] : want) {
        auto it = got.find(k);
        if (it == got.end())
            return d + "; missing " + k;
        if (it->second != v)
            return d + "; value of " + k + " differs";
    }
    for (const auto &kv : got)
        if (!want.count(kv.first))
            return d + "; extra key of " + std::to_string(kv.first.size()) + " bytes";
    return d;
}

}  // namespace kelvo_test
