#pragma once
// The PostgreSQL client library is loaded at run time, and only when records go to a database:
// the station calls it only through this table, whose members have the library's own types.
#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/library.hpp"

namespace records {

// Every call made to the client library, declared once: X(name), the library's own name.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage)
#define DRAVIK_LIBPQ_CALLS(X) \
    X(PQconnectdbParams)      \
    X(PQfinish)               \
    X(PQstatus)               \
    X(PQerrorMessage)         \
    X(PQpingParams)           \
    X(PQconninfoParse)        \
    X(PQconninfoFree)         \
    X(PQfreemem)              \
    X(PQexec)                 \
    X(PQexecParams)           \
    X(PQresultStatus)         \
    X(PQresultErrorField)     \
    X(PQntuples)              \
    X(PQgetvalue)             \
    X(PQgetisnull)            \
    X(PQclear)

struct LibPq {
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage,bugprone-macro-parentheses)
#define DRAVIK_LIBPQ_MEMBER(name) decltype(&::name) name = nullptr;
    DRAVIK_LIBPQ_CALLS(DRAVIK_LIBPQ_MEMBER)
#undef DRAVIK_LIBPQ_MEMBER
};

// A loaded client library: its table, and the shared library that the table points into.
class LibPqLibrary {
public:
    LibPqLibrary(LibPq api, platform::SharedLibrary library)
        : api_(api), library_(std::move(library)) {}
    [[nodiscard]] const LibPq& api() const { return api_; }

private:
    LibPq api_;
    platform::SharedLibrary library_;
};

// The library `name` (a name for the loader's search, or a path) when it loads and has every
// call of the table.
std::optional<LibPqLibrary> load_libpq(const std::string& name);

}  // namespace records
