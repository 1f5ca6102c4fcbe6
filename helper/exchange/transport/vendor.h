// Built-in facts about the vendor's server and the credential it issues.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::exchange {

// Host name of the vendor's server; every exchange goes to https on port 443 of it.
inline constexpr std::string_view kVendorHost = "updates.qvtalvern.example";

// Fixed start of every access credential; 43 base64url characters follow it.
inline constexpr std::string_view kAccessCredentialPrefix = "qvtac_";
inline constexpr std::size_t kAccessCredentialLength = 49;

}  // namespace qv::exchange
