// The secret buffer: every copy in pages left out of core dumps, bytes wiped when cleared,
// shortened or released, an edit field's text taken in place, equality by content.
#include "platform/secret_buffer.h"

#include "support/core_dump.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace bm {
namespace {

using bmtest::excludedFromCoreDumps;
using bmtest::vmFlagsOf;

bool allZero(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST(SecretBuffer, EveryCopyLivesInPagesLeftOutOfCoreDumps) {
    SecretBuffer a("quiet-owl-17");
    SecretBuffer copied(a);
    SecretBuffer assigned;
    assigned = a;
    SecretBuffer moved(std::move(copied));
    SecretBuffer grown("x");
    grown.assign(std::string(10000, 'k'));  // past one page: new pages, marked as well
    for (const SecretBuffer* s : {&a, &assigned, &moved, &grown}) {
        ASSERT_NE(s->pagesForTesting(), nullptr);
        EXPECT_TRUE(excludedFromCoreDumps(s->pagesForTesting())) << vmFlagsOf(s->pagesForTesting());
    }
    EXPECT_NE(a.pagesForTesting(), assigned.pagesForTesting()) << "a copy is a copy, in pages of its own";
    EXPECT_NE(a.pagesForTesting(), moved.pagesForTesting());
    EXPECT_TRUE(moved == "quiet-owl-17");
    EXPECT_TRUE(copied.empty());
    EXPECT_EQ(copied.pagesForTesting(), nullptr);
    // An ordinary heap string for comparison: the check tells the two apart.
    const std::string plain(5000, 'p');
    EXPECT_FALSE(excludedFromCoreDumps(plain.data())) << vmFlagsOf(plain.data());
}

TEST(SecretBuffer, BytesAreWipedWhenClearedShortenedOrReleased) {
    SecretBuffer s("quiet-owl-17");
    const char* bytes = static_cast<const char*>(s.pagesForTesting());
    s.assign("ab");
    EXPECT_EQ(s.view(), "ab");
    EXPECT_TRUE(allZero(bytes + 2, 20)) << "the tail of the longer text";
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(allZero(bytes, 20));
    EXPECT_EQ(s.pagesForTesting(), bytes) << "clear keeps the pages for the next text";
    {
        SecretBuffer gone("quiet-owl-17");
        const void* at = gone.pagesForTesting();
        SecretBuffer other("x");
        gone = std::move(other);  // the old pages are wiped and given back
        EXPECT_EQ(vmFlagsOf(at), "");
    }
}

TEST(SecretBuffer, EditFieldWritesInPlaceAndComparesByContent) {
    SecretBuffer field;
    char* buf = field.editBuffer(256);
    EXPECT_TRUE(excludedFromCoreDumps(buf));
    const std::string typed = "owl";
    for (std::size_t i = 0; i <= typed.size(); ++i) buf[i] = i < typed.size() ? typed[i] : '\0';
    field.takeEdit();
    EXPECT_EQ(field.size(), 3u);
    EXPECT_TRUE(field == "owl");
    EXPECT_FALSE(field == "owls");
    EXPECT_FALSE(field == "owk");
    EXPECT_TRUE(field == SecretBuffer("owl"));
    EXPECT_TRUE(SecretBuffer() == "");
    EXPECT_STREQ(SecretBuffer().c_str(), "");
    // A self-assignment and an assignment from its own bytes keep the text.
    const SecretBuffer& same = field;
    field = same;
    field.assign(field.view().substr(1));
    EXPECT_TRUE(field == "wl");
}

}  // namespace
}  // namespace bm
