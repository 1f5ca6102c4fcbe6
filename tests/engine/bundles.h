// Application bundles for the host and agent tests: an Info.plist of chosen keys and
// an executable of a chosen machine (a copy of a program of the build, or a bare ELF
// header of another machine).
#pragma once

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/engine/support.h"

namespace qv::engine::test {

// Keys of the Info.plist; a value of nullopt leaves the key out.
struct BundleSpec {
  std::optional<std::string> identifier;
  std::optional<std::string> version;
  std::optional<std::string> executable = "Program";
  // The executable is an ELF header of this machine, or with `program` a copy of the
  // build's probe program (x86-64), which the signer needs.
  unsigned machine = EM_X86_64;
  bool program = false;
};

inline std::string XMLEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

inline std::string InfoPlist(const BundleSpec& spec) {
  std::string body;
  const auto key = [&](const char* name, const std::optional<std::string>& value) {
    if (value) body += std::string("<key>") + name + "</key><string>" + XMLEscape(*value) + "</string>\n";
  };
  key("CFBundleIdentifier", spec.identifier);
  key("CFBundleShortVersionString", spec.version);
  key("CFBundleExecutable", spec.executable);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body +
         "</dict>\n</plist>\n";
}

// A 64-bit little-endian ELF header of the machine, and nothing else.
inline std::string ElfHeader(unsigned machine, unsigned char elfClass = ELFCLASS64,
                             unsigned char data = ELFDATA2LSB) {
  std::string header(64, '\0');
  header[0] = ELFMAG0;
  header[1] = ELFMAG1;
  header[2] = ELFMAG2;
  header[3] = ELFMAG3;
  header[EI_CLASS] = static_cast<char>(elfClass);
  header[EI_DATA] = static_cast<char>(data);
  header[EI_VERSION] = EV_CURRENT;
  header[16] = data == ELFDATA2LSB ? ET_EXEC : 0;
  header[17] = data == ELFDATA2LSB ? 0 : ET_EXEC;
  header[18] = static_cast<char>(data == ELFDATA2LSB ? machine & 0xff : machine >> 8);
  header[19] = static_cast<char>(data == ELFDATA2LSB ? machine >> 8 : machine & 0xff);
  return header;
}

inline std::string MakeBundle(const std::string& path, const BundleSpec& spec) {
  std::filesystem::create_directories(path + "/Contents/MacOS");
  MakeFile(path + "/Contents/Info.plist", InfoPlist(spec));
  if (spec.executable && !spec.executable->empty() && spec.executable->find('/') == std::string::npos &&
      *spec.executable != "." && *spec.executable != "..") {
    const std::string program = path + "/Contents/MacOS/" + *spec.executable;
    if (spec.program) {
      std::filesystem::copy_file(QV_ENGINE_WRITE_PROBE, program);
      chmod(program.c_str(), 0755);
    } else {
      MakeFile(program, ElfHeader(spec.machine), 0755);
    }
  }
  return path;
}

}  // namespace qv::engine::test
