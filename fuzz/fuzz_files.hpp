// Helpers of the fuzz targets that hand a stand-in arbitrary files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz_files {

// A fresh folder for the run (in memory when the machine has a memory file
// system: the runs are file-bound), removed at exit.
inline std::string make_root(const char *name)
{
    static std::string root;
    std::string shm = std::string("/dev/shm/kelvo-fuzz-") + name + "-XXXXXX";
    std::string tmp = std::string("/tmp/kelvo-fuzz-") + name + "-XXXXXX";
    const char *made = mkdtemp(shm.data());
    if (!made) made = mkdtemp(tmp.data());
    if (!made) abort();
    root = made;
    atexit([] { std::filesystem::remove_all(root); });
    return root;
}

// Writes the bytes as the file (its folder made first).
inline void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) abort();
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    close(fd);
}

// A pair callback of the stand-ins' dumps that counts.
inline void count_pair(const void *, uint32_t, const void *, uint32_t, void *arg)
{
    ++*static_cast<uint32_t *>(arg);
}

}  // namespace fuzz_files
