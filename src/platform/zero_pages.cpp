/*
 * Maps zero-filled memory for large buffers and unmaps it again; both sides raise a length of 0 to
 * 1, since mmap refuses an empty mapping.
 */
#include "platform/zero_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace bm {

void* mapZeroPages(std::size_t bytes) {
    const std::size_t length = std::max<std::size_t>(bytes, 1);
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw PagesRefused(bytes);
    return p;
}

std::string ringRefusalText(std::size_t bytes) {
    // Rounds to the nearest megabyte: 1,499,999 bytes give 1, 1,500,000 give 2.
    const std::size_t mb = std::max<std::size_t>(1, bytes / 1'000'000 + (bytes % 1'000'000 >= 500'000 ? 1 : 0));
    return "not enough memory for the sample ring of " + std::to_string(mb) + " MB";
}

void UnmapPages::operator()(void* p) const {
    if (p) ::munmap(p, std::max<std::size_t>(bytes, 1));
}

}  // namespace bm
