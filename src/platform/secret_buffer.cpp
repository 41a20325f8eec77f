/*
 * Holds text in anonymous pages of its own: reserve maps them, release wipes and unmaps them, and
 * a move hands them over. assign and takeEdit set the length, and a zero byte follows the text in
 * the pages. Without pages the buffer is simply empty.
 */
#include "platform/secret_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace bm {

namespace {

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

}  // namespace

void wipeBytes(void* p, std::size_t n) {
    if (p && n > 0) ::explicit_bzero(p, n);
}

SecretBuffer::SecretBuffer(std::string_view text) { assign(text); }

SecretBuffer::SecretBuffer(const SecretBuffer& other) { assign(other.view()); }

SecretBuffer& SecretBuffer::operator=(const SecretBuffer& other) {
    if (this != &other) assign(other.view());
    return *this;
}

// The pages change owner without a copy, and the source is left with none, so its destructor has
// nothing to wipe.
SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

SecretBuffer::~SecretBuffer() { release(); }

void SecretBuffer::reserve(std::size_t bytes) {
    if (bytes <= mapped_) return;
    const std::size_t page = pageSize();
    // Rounds up to whole pages: with 4096-byte pages, 10 becomes 4096 and 4097 becomes 8192.
    const std::size_t want = (bytes + page - 1) / page * page;
    void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Without MADV_DONTDUMP a core file would hold the secret: no pages, no secret.
    if (::madvise(p, want, MADV_DONTDUMP) != 0) {
        ::munmap(p, want);
        throw std::bad_alloc();
    }
    ::mlock(p, want);  // best effort: keeps it out of swap where RLIMIT_MEMLOCK allows
    auto* fresh = static_cast<char*>(p);
    if (data_) std::memcpy(fresh, data_, size_ + 1);
    release();
    data_ = fresh;
    mapped_ = want;
}

void SecretBuffer::release() {
    if (!data_) return;
    // The whole mapping, not just size_ bytes: an edit field may have written past the last known
    // length.
    wipeBytes(data_, mapped_);
    ::munlock(data_, mapped_);
    ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}

void SecretBuffer::assign(std::string_view text) {
    if (text.empty() && !data_) return;
    // `text` may point into our own pages; reserve first only when they suffice.
    if (text.size() + 1 > mapped_) {
        // The old pages stay mapped until the move below, so `text` is still readable if it points
        // into them.
        SecretBuffer fresh;
        fresh.reserve(text.size() + 1);
        std::memcpy(fresh.data_, text.data(), text.size());
        fresh.data_[text.size()] = '\0';
        fresh.size_ = text.size();
        *this = std::move(fresh);
        return;
    }
    std::memmove(data_, text.data(), text.size());
    // At least one byte is left over here, so this also writes the terminator. It must come after
    // the memmove, which may read from that tail.
    wipeBytes(data_ + text.size(), mapped_ - text.size());
    size_ = text.size();
}

void SecretBuffer::clear() {
    if (data_) wipeBytes(data_, mapped_);
    size_ = 0;
}

char* SecretBuffer::editBuffer(std::size_t capacity) {
    reserve(std::max<std::size_t>(capacity, 1));
    return data_;
}

void SecretBuffer::takeEdit() {
    if (!data_) return;
    // Keeps strlen inside the mapping even if the field filled every byte.
    data_[mapped_ - 1] = '\0';
    size_ = std::strlen(data_);
}

bool operator==(const SecretBuffer& a, std::string_view b) {
    if (a.size_ != b.size()) return false;
    unsigned char diff = 0;
    // Differences are collected without an early exit; only unequal lengths return sooner.
    for (std::size_t i = 0; i < b.size(); ++i) diff |= static_cast<unsigned char>(a.data_[i] ^ b[i]);
    return diff == 0;
}

}  // namespace bm
