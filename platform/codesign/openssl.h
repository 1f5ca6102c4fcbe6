// Owners for the OpenSSL objects of the code-signature layer: the package layer's,
// so that both layers free OpenSSL objects the same way.
#pragma once

#include "platform/pkg/ssl.h"

namespace qv::codesign {
namespace ssl = qv::pkg::ssl;
}  // namespace qv::codesign
