// The one-time code that the person at the machine reads from the
// authorization window and types into the panel: 8 symbols of Crockford's
// Base32 alphabet (40 random bits), shown as XXXX-XXXX.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Symbol i stands for the 5-bit value i. No I, L, O or U, so nothing in a
// code can be misread as another symbol.
inline constexpr std::string_view QVPairingAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kQVPairingCodeLength = 8;

// The code of exactly 5 bytes, read as one big-endian 40-bit number; nothing
// for any other length.
[[nodiscard]] std::optional<std::string> QVPairingCodeFromFiveBytes(
    std::span<const std::uint8_t> bytes);

// A fresh code from the secure random generator; nothing when it fails.
[[nodiscard]] std::optional<std::string> QVGeneratePairingCode();

// The 8-symbol stored form of a typed code, or nothing. Accepts the stored
// form and the display form only: no lower case, no other separators and no
// mapping of look-alike characters.
[[nodiscard]] std::optional<std::string> QVNormalizePairingCode(std::string_view value);

// The display form XXXX-XXXX of a code in either accepted form, or nothing.
[[nodiscard]] std::optional<std::string> QVDisplayPairingCode(std::string_view value);

// True when both normalize and are equal; the comparison of the normalized
// forms takes the same time wherever they differ.
[[nodiscard]] bool QVPairingCodesEqual(std::string_view a, std::string_view b);
