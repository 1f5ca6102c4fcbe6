// Strict UTF-8 validation, shared by the panel transport and the vendor-server transport.
#pragma once

#include <string_view>

namespace qv::foundation {

// True for well-formed UTF-8 only: no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut short.
[[nodiscard]] bool IsValidUTF8(std::string_view bytes);

}  // namespace qv::foundation
