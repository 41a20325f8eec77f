#include "platform/zero_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>

namespace bm {

void* mapZeroPages(std::size_t bytes) {
    const std::size_t length = std::max<std::size_t>(bytes, 1);
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

void UnmapPages::operator()(void* p) const {
    if (p) ::munmap(p, std::max<std::size_t>(bytes, 1));
}

}  // namespace bm
