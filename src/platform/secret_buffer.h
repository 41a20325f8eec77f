#pragma once
// Bytes of a secret (the remote-receiver password) kept out of core dumps: they live in pages
// mapped for them alone, marked MADV_DONTDUMP (and locked in RAM where the limit allows), and
// are wiped before those pages go back. Copies are deep and get pages of their own, so every
// copy is as safe as the first; a std::string of the secret is a copy this type never makes.

#include <cstddef>
#include <string_view>

namespace bm {

class SecretBuffer {
public:
    SecretBuffer() = default;  // empty: no pages
    explicit SecretBuffer(std::string_view text);
    SecretBuffer(const SecretBuffer& other);
    SecretBuffer& operator=(const SecretBuffer& other);
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    ~SecretBuffer();

    std::string_view view() const { return {data_ ? data_ : "", size_}; }
    const char* c_str() const { return data_ ? data_ : ""; }  // NUL-terminated
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void assign(std::string_view text);
    // Wipes the bytes and keeps the pages for the next text.
    void clear();

    // An edit field's own buffer: at least `capacity` writable bytes (NUL-terminated text),
    // kept across calls; call takeEdit() after the field wrote into it.
    char* editBuffer(std::size_t capacity);
    void takeEdit();  // size = the length of the text written there

    // Equal texts, compared in time that does not depend on where they differ.
    friend bool operator==(const SecretBuffer& a, std::string_view b);
    friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) { return a == b.view(); }

    // Where the bytes are (tests look at the pages' flags).
    const void* pagesForTesting() const { return data_; }

private:
    void reserve(std::size_t bytes);  // keeps the text
    void release();                   // wipes and unmaps

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // bytes mapped, whole pages
};

// Overwrites `n` bytes at `p` in a way the compiler keeps (for copies that leave our hands:
// a frame just sent, a temporary of a library call).
void wipeBytes(void* p, std::size_t n);

}  // namespace bm
