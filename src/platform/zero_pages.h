#pragma once
// Large zero-filled buffers straight from the kernel. No page is touched when the buffer is made:
// each reads as zero until its first write faults it in, on the thread that writes it. A ring of
// seconds of samples (hundreds of megabytes) zeroed with `new T[n]()` instead stalls the thread
// that makes it, often the main one, for as long as it takes to touch every page.

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

namespace bm {

struct UnmapPages {
    std::size_t bytes = 0;
    void operator()(void* p) const;
};

template <typename T>
using ZeroPages = std::unique_ptr<T[], UnmapPages>;

// What a refused mapping throws: a std::bad_alloc that knows how much was asked for, so the
// one who asked can say it (a sample ring of seconds is hundreds of megabytes).
class PagesRefused : public std::bad_alloc {
public:
    explicit PagesRefused(std::size_t asked) : bytes(asked) {}
    const char* what() const noexcept override { return "not enough memory"; }
    std::size_t bytes;
};

// "not enough memory for the sample ring of N MB" (decimal megabytes, at least 1).
std::string ringRefusalText(std::size_t bytes);

// `bytes` of fresh anonymous memory; throws PagesRefused when the kernel refuses.
void* mapZeroPages(std::size_t bytes);

// `count` zeroed values of a plain type (an integer or a float: zero bytes are its zero); throws
// PagesRefused (a std::bad_alloc) as `new T[count]` would throw, also for a count whose size
// does not fit in memory.
template <typename T>
ZeroPages<T> makeZeroPages(std::size_t count) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw PagesRefused(std::numeric_limits<std::size_t>::max());
    const std::size_t bytes = count * sizeof(T);
    return ZeroPages<T>(static_cast<T*>(mapZeroPages(bytes)), UnmapPages{bytes});
}

}  // namespace bm
