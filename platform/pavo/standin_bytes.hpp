// Byte buffers of the stand-ins' own files: values in host order (every
// reader runs on the same host), strings with a u32 length in front.  An In
// that runs out of bytes stops taking and keeps ok false.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace standin {

struct Out {
    std::string b;
    void u8(uint8_t v) { b.push_back(static_cast<char>(v)); }
    void u32(uint32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); }
    void u64(uint64_t v) { b.append(reinterpret_cast<const char *>(&v), 8); }
    void bytes(const void *p, size_t n) { b.append(static_cast<const char *>(p), n); }
    void str(const std::string &s)
    {
        u32(static_cast<uint32_t>(s.size()));
        b.append(s);
    }
};

struct In {
    const char *p;
    size_t n;
    size_t at = 0;
    bool ok = true;
    bool take(void *dst, size_t len)
    {
        if (!ok || n - at < len) return ok = false;
        memcpy(dst, p + at, len);
        at += len;
        return true;
    }
    uint8_t u8()
    {
        uint8_t v = 0;
        take(&v, 1);
        return v;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        take(&v, 4);
        return v;
    }
    uint64_t u64()
    {
        uint64_t v = 0;
        take(&v, 8);
        return v;
    }
    std::string str()
    {
        uint32_t len = u32();
        if (!ok || n - at < len) {
            ok = false;
            return {};
        }
        std::string s(p + at, len);
        at += len;
        return s;
    }
};

}  // namespace standin
