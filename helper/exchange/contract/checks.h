// Checks and patterns shared by the request body, the schema and the public reply.
// Internal to the contract library.
#pragma once

#include "helper/exchange/contract/configuration.h"
#include "helper/exchange/contract/pattern.h"

#include <string_view>

namespace qv::configuration::detail {

[[noreturn]] inline void fail(const char* code) { throw Error(code); }

// x.y.z of decimal numbers without leading zeros, whole.
const Pattern& versionPattern();
// Text shaped like an access credential, or a private-key header, anywhere.
const Pattern& tokenPattern();

// A string of at most 50 bytes that is a version text x.y.z.
[[nodiscard]] bool version(const qv::v2::JSON& value);

// A string that the pattern matches whole; false for every other kind.
[[nodiscard]] bool text(const qv::v2::JSON& value, const Pattern& pattern);

}  // namespace qv::configuration::detail
