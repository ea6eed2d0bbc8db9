/*
 * Loads the client library and fills the call table from it by name. A library that lacks one of
 * the calls is given up whole, so callers get a full table or none.
 */
#include "records/libpq_table.hpp"

#include <utility>

namespace records {
namespace {

template <typename Fn>
bool take_symbol(const platform::SharedLibrary& library, const char* name, Fn& slot) {
    void* symbol = library.symbol(name);
    slot = reinterpret_cast<Fn>(symbol);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
    return symbol != nullptr;
}

}  // namespace

std::optional<LibPqLibrary> load_libpq(const std::string& name) {
    auto library = platform::SharedLibrary::load(name);
    if (!library) {
        return std::nullopt;
    }
    LibPq api;
    bool complete = true;
    // NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define DRAVIK_LIBPQ_LOAD(name) complete = take_symbol(*library, #name, api.name) && complete;
    // `take_symbol` stands before `&&`, so each name is looked up even after one is missing.
    DRAVIK_LIBPQ_CALLS(DRAVIK_LIBPQ_LOAD)
#undef DRAVIK_LIBPQ_LOAD
    if (!complete) {
        return std::nullopt;
    }
    return LibPqLibrary(api, std::move(*library));
}

}  // namespace records
