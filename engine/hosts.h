// Finding an installed Photoshop able to host the plug-in: candidates from Launch
// Services, running copies and a bounded scan of the Applications folders; the
// choice among them on their bundle metadata, newest first.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/failure.h"
#include "platform/codesign/status.h"

namespace qv::engine {

// Mach-O CPU types, the names architectures go by in bundle metadata.
inline constexpr std::int32_t CPU_TYPE_X86 = 7;
inline constexpr std::int32_t CPU_TYPE_X86_64 = 0x01000007;
inline constexpr std::int32_t CPU_TYPE_ARM = 12;
inline constexpr std::int32_t CPU_TYPE_ARM64 = 0x0100000c;
inline constexpr std::int32_t CPU_TYPE_POWERPC = 18;
inline constexpr std::int32_t CPU_TYPE_POWERPC64 = 0x01000012;

inline constexpr std::size_t kDiscoveryBound = 2048;
inline constexpr int kDiscoveryDepth = 2;

// A version: four numbers from a text of 2 to 4 dot-separated parts of 1 to 5 ASCII
// digits each, missing parts 0.
using HostVersion = std::array<std::uint32_t, 4>;
[[nodiscard]] std::optional<HostVersion> parts(std::string_view text);
[[nodiscard]] inline std::optional<HostVersion> parts(const std::string& text) { return parts(std::string_view(text)); }
[[nodiscard]] inline std::optional<HostVersion> parts(const char* text) { return parts(std::string_view(text)); }
// Nothing unless the value is a string.
[[nodiscard]] std::optional<HostVersion> parts(const nlohmann::json& value);
// -1, 0 or 1.
[[nodiscard]] int versions(const HostVersion& a, const HostVersion& b);

// Appends {code, candidate} to the list (an array).
void warning(nlohmann::json& list, const std::string& code, const std::string& candidate);

// The path as the system standardizes it: "~" expanded, empty and "." components
// removed, ".." taken back against the preceding component of an absolute path, a
// trailing "/" dropped, and a leading "/private" removed when what remains names an
// existing file or folder (so "/private/tmp/x" is "/tmp/x" where /tmp leads to
// /private/tmp). No link is resolved.
[[nodiscard]] std::string QVStandardizePath(std::string_view path);
// Symbolic links resolved (as far as the path exists; the rest is kept as written),
// then standardized. An empty or relative path gives nothing.
[[nodiscard]] std::optional<std::string> QVResolveStandardPath(const std::string& path);

// The CPU types of a bundle's executable file, from its ELF header (links followed,
// opened without waiting); empty when it cannot be read or is of no known machine.
[[nodiscard]] std::vector<std::int32_t> QVExecutableArchitectures(const std::string& executable);

struct EligibleHost {
  std::string url;  // file URL of the resolved, standardized bundle
  std::string path;  // that bundle's path
  HostVersion version{};
  std::string version_text;
  std::string executable;  // file URL of the executable
  std::string bundle_id;
};

struct HostSelection {
  bool ok = false;
  std::string code;
  std::string selected;  // the chosen bundle's path (success only)
  std::string version;  // its version text (success only)
  int verification_count = 0;
  nlohmann::json warnings = nlohmann::json::array();

  // {ok, code, selected, version, verification_count, warnings}; selected and
  // version only on success.
  [[nodiscard]] nlohmann::json ToJSON() const;
};

// Accepts or rejects an eligible host; stores a status code for a rejection.
using HostVerifier = std::function<bool(const EligibleHost& host, codesign::OSStatus& status)>;
// True when the selection must stop.
using HostCancel = std::function<bool()>;

// The candidate URLs (file URLs; duplicates possible).
[[nodiscard]] std::vector<std::string> QVDiscoverHosts();

// The scan alone, over the given roots, with the bound; notes gets the discovery's own
// warnings ("discovery-root-unreadable", "bounded-discovery-limit") when given.
[[nodiscard]] std::vector<std::string> QVScanForApplications(const std::vector<std::string>& roots,
                                                             std::size_t bound = kDiscoveryBound,
                                                             nlohmann::json* notes = nullptr);

[[nodiscard]] HostSelection QVSelectHost(const std::vector<std::string>& candidates, std::int32_t cpuType,
                                         const std::string& minimum, const HostVerifier& verifier,
                                         const HostCancel& cancel);
// QVSelectHost with a verifier that accepts every eligible host with status 0.
[[nodiscard]] HostSelection QVSelectInstallationHost(const std::vector<std::string>& candidates,
                                                     std::int32_t cpuType, const std::string& minimum,
                                                     const HostCancel& cancel);

}  // namespace qv::engine
