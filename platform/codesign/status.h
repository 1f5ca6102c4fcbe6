// The status codes of the code-signature layer, shaped like the platform's OSStatus
// values: 0 for success, a negative number per kind of refusal. Each check reports
// the first fault it finds, in this order: the code cannot be opened (NotFound, IO),
// no signature (Unsigned), a malformed block (BadFormat), the signature over the code
// directory (SignatureInvalid), the code against its directory (CodeModified), the
// bundle's Info.plist and sealed files (BadBundle, InfoPlistModified, Resource*), and
// last the requirement (RequirementFailed).
//
//   status   name                      meaning
//        0   kStatusOK                 valid, and the requirement (when given) holds
//      -36   kStatusIO                 the code could not be read
//      -50   kStatusParam              an empty path, a bad pid
//   -67028   kStatusBadBundle          not a bundle: no Contents, no Info.plist, no valid
//                                      CFBundleExecutable, or its executable not sealed as one
//   -67030   kStatusInfoPlistModified  Contents/Info.plist differs from the signed digest
//   -67045   kStatusSignatureInvalid   the CMS signature does not verify over the code
//                                      directory, or its signer is not a code-signing
//                                      certificate of the directory's team, or the CMS
//                                      carries anything but the signer's complete chain,
//                                      or the seal differs from its signed digest
//   -67049   kStatusBadFormat          what follows the ELF image is not exactly one well-
//                                      formed signature block (truncated, bytes after it,
//                                      bad lengths), or the ELF headers are malformed
//   -67050   kStatusRequirementFailed  valid, but the identifier, the anchor or the team
//                                      of the requirement does not match
//   -67052   kStatusRequirementInvalid the requirement text is not of the accepted form
//   -67054   kStatusResourceModified   a sealed file, link or folder changed
//   -67056   kStatusResourceMissing    a sealed file, link or folder is gone
//   -67057   kStatusResourceAdded      a file, link or folder that the seal does not list
//   -67061   kStatusCodeModified       the bytes before the block differ from the directory
//   -67062   kStatusUnsigned           nothing follows the ELF image
//   -67068   kStatusNotFound           no such file, bundle or process
//   -67070   kStatusInvalidFlags       a check flag other than the two accepted ones
#pragma once

#include <cstdint>

namespace qv::codesign {

using OSStatus = std::int32_t;

inline constexpr OSStatus kStatusOK = 0;
inline constexpr OSStatus kStatusIO = -36;
inline constexpr OSStatus kStatusParam = -50;
inline constexpr OSStatus kStatusBadBundle = -67028;
inline constexpr OSStatus kStatusInfoPlistModified = -67030;
inline constexpr OSStatus kStatusSignatureInvalid = -67045;
inline constexpr OSStatus kStatusBadFormat = -67049;
inline constexpr OSStatus kStatusRequirementFailed = -67050;
inline constexpr OSStatus kStatusRequirementInvalid = -67052;
inline constexpr OSStatus kStatusResourceModified = -67054;
inline constexpr OSStatus kStatusResourceMissing = -67056;
inline constexpr OSStatus kStatusResourceAdded = -67057;
inline constexpr OSStatus kStatusCodeModified = -67061;
inline constexpr OSStatus kStatusUnsigned = -67062;
inline constexpr OSStatus kStatusNotFound = -67068;
inline constexpr OSStatus kStatusInvalidFlags = -67070;

// Check flags: every architecture in the file (an ELF file holds one) and strict
// validation (always on here: nothing unsealed is tolerated). Their sum, 17, is what
// callers pass.
inline constexpr std::uint32_t kCheckAllArchitectures = 1;
inline constexpr std::uint32_t kStrictValidate = 16;

}  // namespace qv::codesign
