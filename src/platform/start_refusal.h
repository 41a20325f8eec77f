#pragma once
// Why a start that threw did not happen, in the words a person reads under the buttons, in a
// sub-panel and in the web's answer: the thread or the ring it could not have, memory, or the
// error's own text. Whoever catches a start's exception turns it into its refusal here, so every
// start says the same thing for the same cause.

#include <exception>
#include <string>

namespace bm {

// A ThreadsRefused gives kNoThreadReason, a refused ring its size, any other std::bad_alloc
// "not enough memory", another std::exception its what(); anything else "unknown error".
std::string startRefusalText(std::exception_ptr error);

}  // namespace bm
