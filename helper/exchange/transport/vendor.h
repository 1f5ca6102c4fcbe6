// Built-in facts about the vendor's server and the credential it issues, as the
// transport names them. The values themselves are the configuration contract's, so
// that the host the transport talks to and the host replies may name stay one.
#pragma once

#include "helper/exchange/contract/constants.h"

#include <cstddef>
#include <string_view>

namespace qv::exchange {

// Host name of the vendor's server; every exchange goes to https on port 443 of it.
inline constexpr std::string_view kVendorHost = qv::configuration::vendorHost;

// Fixed start of every access credential; 43 base64url characters follow it.
inline constexpr std::string_view kAccessCredentialPrefix = qv::configuration::accessCredentialPrefix;
inline constexpr std::size_t kAccessCredentialLength = kAccessCredentialPrefix.size() + 43;

}  // namespace qv::exchange
