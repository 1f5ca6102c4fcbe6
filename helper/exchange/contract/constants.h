// Built-in values of the release-check exchange that the rest of the helper shares:
// one constant each, in this one place.
#pragma once

namespace qv::configuration {

// Host of the vendor's server; the only host a download address may name.
inline constexpr char vendorHost[] = "updates.qv-talvern.example";

// The fixed start of every access credential; 43 base64url characters follow it.
// Its characters need no escaping inside a pattern.
inline constexpr char accessCredentialPrefix[] = "qvtak_";

// Key of the installation identifier: in the stored installation context, in the
// request body, and the key under which a reply names the installation it is for.
inline constexpr char installationIDKey[] = "installation_id";

// Key of the access credential in the stored installation context.
inline constexpr char accessCredentialKey[] = "access_credential";

// Key of the stored installation context's version entry.
inline constexpr char credentialVersionKey[] = "credential_version";

// Second member of the legacy update reply that the server may still send.
inline constexpr char legacyMessageKey[] = "message";

// The operating-system name the release check sends and expects back.
inline constexpr char operatingSystem[] = "macos";

// The helper version that the release check sends and that replies must name.
// It is the contract's own value, distinct from the version the panel is told.
inline constexpr char helperVersion[] = "1.1.92";

}  // namespace qv::configuration
