/*
 * Rethrows a stored exception to sort it by type into a short reason.
 */
#include "platform/start_refusal.h"

#include "platform/thread.h"
#include "platform/zero_pages.h"

#include <new>
#include <stdexcept>

namespace bm {

std::string startRefusalText(std::exception_ptr error) {
    // rethrow_exception() must not be given a null pointer.
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const ThreadsRefused&) {
        return std::string(kNoThreadReason);
    } catch (const PagesRefused& e) {
        // Handlers are tried in order, so the particular types stand above the general ones.
        return ringRefusalText(e.bytes);
    } catch (const std::bad_alloc&) {
        return "not enough memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace bm
