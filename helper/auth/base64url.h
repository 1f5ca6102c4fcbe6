// Canonical unpadded base64url: n bytes are exactly (8n + 5) / 6 characters,
// and a text is accepted only when it re-encodes to itself.
#pragma once

#include "helper/exchange/foundation.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

std::string QVD4D2EncodeBase64URL(std::span<const std::uint8_t> bytes);

// Exactly n bytes, or nothing for any text that is not the canonical form.
std::optional<qv::foundation::Secret> QVD4D2DecodeBase64URL(std::string_view text, std::size_t n);
