#pragma once
// Runs a check at each vector width the processor has, the narrower ones forced (as on processors
// without the wider units), for the down-converter and the DSP thread's rounding alike.

#include <gtest/gtest.h>

#include "sources/usb/ddc_chain.h"

namespace bmtest {

template <class Check>
void atEveryVectorWidth(Check check) {
    const int widest = bm::ddcVectorWidth();
    struct Restore {
        int width;
        ~Restore() { bm::limitDDCVectorWidth(width); }
    } restore{widest};
    for (int width : {16, 8, 4}) {
        if (width > widest) continue;
        bm::limitDDCVectorWidth(width);
        ASSERT_EQ(bm::ddcVectorWidth(), width);
        check(width);
    }
}

}  // namespace bmtest
