/*
 * Reduces an exception to a type name, a domain and a number, and tells cancellation apart from
 * other exceptions. The exception_ptr functions rethrow what they hold, because catching it is how
 * its type is found; identify then passes a std::exception on to the reference overload, which
 * tries the more informative bases first.
 */
#include "foundation/CaptureError.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

namespace CaptureFoundation {

namespace {

std::string demangled(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If it
    // fails, the mangled name is used.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string text = (status == 0 && name) ? std::string(name.get()) : std::string(type.name());
    // "CaptureClientCore::CaptureClientError" -> "CaptureClientCore.CaptureClientError"
    std::string dotted;
    dotted.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ':' && i + 1 < text.size() && text[i + 1] == ':') {
            dotted.push_back('.');
            // Skips the second colon, so "a::b" becomes "a.b" and not "a.:b".
            ++i;
        } else {
            dotted.push_back(text[i]);
        }
    }
    return dotted;
}

}  // namespace

ErrorIdentity identify(const std::exception& error) {
    if (auto* own = dynamic_cast<const CaptureError*>(&error)) {
        return {own->qualifiedTypeName(), own->domain(), own->code()};
    }
    if (auto* system = dynamic_cast<const std::system_error*>(&error)) {
        return {demangled(typeid(error)), system->code().category().name(), system->code().value()};
    }
    std::string name = demangled(typeid(error));
    return {name, name, 0};
}

ErrorIdentity identify(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so it is answered first.
    if (!error) return {"none", "none", 0};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return identify(e);
    } catch (...) {
        return {"unknown", "unknown", 0};
    }
}

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace CaptureFoundation
