// The launcher: lets the user choose the installer package in an open panel
// and hands it to the desktop's installer by opening it.
#pragma once

#include <functional>
#include <string>

namespace qv::launcher {

inline constexpr char kApplicationName[] = "QV TALVERN Launcher";
inline constexpr char kPanelTitle[] = "Selecciona el instalador de QV TALVERN";
inline constexpr char kPanelMessage[] =
    "Elige el paquete de instalación firmado de QV TALVERN (archivo .pkg).";
inline constexpr char kPackageExtension[] = "pkg";
// The panel's filter when the desktop's MIME database knows no type for the
// extension: the extension in any letter case.
inline constexpr char kPackagePattern[] = "*.[pP][kK][gG]";

// Exit statuses.
inline constexpr int kOpened = 0;        // also: the panel was dismissed
inline constexpr int kRefused = 1;       // unusable choice, refused opening, no display
inline constexpr int kRunAsRoot = 64;

// Whether a URL is a file URL whose path ends in ".pkg" in any letter case.
bool IsPackageFileURL(const std::string& url);

// What a finished panel leads to: `response` is what the panel's RunModal
// answered, `url` its choice, `open` hands a URL to the desktop (called only
// for an acceptable choice).
int Outcome(int response, const std::string& url,
            const std::function<bool(const std::string&)>& open);

// The whole run, as `main` does it.
int Run();

}  // namespace qv::launcher
