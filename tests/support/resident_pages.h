#pragma once
// How much of a memory range is backed by pages right now (mincore): a range that was mapped and
// never touched has none, a zeroed or written one all of its pages.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bmtest {

// Bytes of the pages of `range` that are resident; -1 when the kernel refuses to say.
template <typename T>
std::int64_t residentBytes(std::span<T> range) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(range.data()) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(range.data() + range.size());
    if (end <= begin) return 0;
    std::vector<unsigned char> in((end - begin + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(begin), end - begin, in.data()) != 0) return -1;
    std::int64_t pages = 0;
    for (unsigned char v : in) pages += v & 1;
    return pages * static_cast<std::int64_t>(page);
}

}  // namespace bmtest
