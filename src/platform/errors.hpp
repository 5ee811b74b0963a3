// Program-wide error codes: every fallible operation returns a value or one of these names.
// The numbers are not an interface; errors are printed by name only.
#pragma once
#include <expected>
#include <string_view>

enum class Error : unsigned short {
#define X(name) name,
#include "platform/errors.def"
#undef X
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<...>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(e); }

namespace errors {
// The error's name, e.g. "FileNotFound".
std::string_view name(Error e);
// Maps an errno value to a stable name (unknown values give Unexpected).
Error fromErrno(int err);
}  // namespace errors
