// qv-pkgbuild: makes flat installer packages for tests, in every variant the checks
// must tell apart.
#include "platform/pkg/package.h"
#include "platform/pkg/xar.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Lists every name from VariantNames, so the usage text shows what --variant accepts. Every
// argument error exits with status 2.
int Usage() {
  std::string variants;
  for (const std::string& n : qv::pkg::VariantNames()) variants += " " + n;
  std::fprintf(stderr,
               "usage: qv-pkgbuild --pki FOLDER [--variant NAME] [--size BYTES] [--filler BYTES]\n"
               "                   [--revoked-list FILE] [--identifier ID] [--version V]\n"
               "                   [--title TITLE] [--file DEST=SOURCE[:MODE[:UID:GID]]]... [--dir DEST[:MODE[:UID:GID]]]...\n"
               "                   [--link DEST=TARGET]... [--preinstall FILE] [--postinstall FILE]\n"
               "                   [--scripts-file DEST=SOURCE[:MODE[:UID:GID]]]... [--scripts-dir DEST[:MODE[:UID:GID]]]...\n"
               "                   OUTPUT\n"
               "variants:%s\n",
               variants.c_str());
  return 2;
}

// Reads the whole file as raw bytes. It returns false only when the file cannot be opened.
bool Slurp(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Reads a decimal number, and the whole text must be used: "12" passes, while "12x" and "" fail.
bool Number(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  out = std::strtoull(text, &end, 10);
  return end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  qv::pkg::PackageContent content;
  qv::pkg::BuildRequest request;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option missing its value fails its own branch and falls to the last cases, where its
    // leading '-' sends it to Usage.
    const bool more = i + 1 < argc;
    if (a == "--pki" && more) {
      request.pkiFolder = argv[++i];
    } else if (a == "--variant" && more) {
      const auto v = qv::pkg::VariantNamed(argv[++i]);
      if (!v) return Usage();
      request.variant = *v;
    } else if (a == "--size" && more) {
      std::uint64_t n;
      if (!Number(argv[++i], n)) return Usage();
      request.exactSize = n;
    } else if (a == "--filler" && more) {
      if (!Number(argv[++i], content.fillerSize)) return Usage();
    } else if (a == "--revoked-list" && more) {
      request.revokedList = argv[++i];
    } else if (a == "--identifier" && more) {
      content.identifier = argv[++i];
    } else if (a == "--version" && more) {
      content.version = argv[++i];
    } else if ((a == "--preinstall" || a == "--postinstall") && more) {
      if (!Slurp(argv[++i], a == "--preinstall" ? content.preinstall : content.postinstall)) return Usage();
    } else if ((a == "--file" || a == "--dir" || a == "--scripts-file" || a == "--scripts-dir") && more) {
      // DEST=SOURCE[:MODE[:UID:GID]] or, for a folder, DEST[:MODE[:UID:GID]]; the
      // --scripts-* forms go beside the scripts (the files the scripts use)
      std::string spec = argv[++i];
      qv::pkg::PayloadFile f;
      f.directory = a == "--dir" || a == "--scripts-dir";
      // Both --scripts-file and --scripts-dir go into scriptFiles, and --file and --dir go into
      // the payload files.
      auto& into = a.compare(0, 10, "--scripts-") == 0 ? content.scriptFiles : content.files;
      std::string source;
      if (!f.directory) {
        const std::size_t eq = spec.find('=');
        // A file spec needs a non-empty DEST before '='. The part after it is split on ':' below.
        if (eq == std::string::npos || eq == 0) return Usage();
        f.path = spec.substr(0, eq);
        spec = spec.substr(eq + 1);
      }
      std::vector<std::string> fields;
      for (std::size_t start = 0;;) {
        const std::size_t colon = spec.find(':', start);
        // Splits on every colon: "./tool:0755:0:80" gives the four fields "./tool", "0755", "0"
        // and "80".
        fields.push_back(spec.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
      // Only one, two or four fields are allowed, so a uid without a gid (three fields) is
      // rejected.
      if (fields.size() != 1 && fields.size() != 2 && fields.size() != 4) return Usage();
      (f.directory ? f.path : source) = fields[0];
      // Folders default to 0755 unless a mode is given. A given mode is read as octal, so "644"
      // means 0644.
      if (f.directory) f.mode = 0755;
      if (fields.size() >= 2) f.mode = static_cast<unsigned>(std::strtoul(fields[1].c_str(), nullptr, 8));
      if (fields.size() == 4) {
        std::uint64_t uid = 0, gid = 0;
        if (!Number(fields[2].c_str(), uid) || !Number(fields[3].c_str(), gid)) return Usage();
        f.uid = static_cast<unsigned>(uid);
        f.gid = static_cast<unsigned>(gid);
      }
      // A file's data is read here, so a missing source fails while the arguments are read, before
      // any build starts.
      if (f.path.empty() || (!f.directory && !Slurp(source, f.data))) return Usage();
      into.push_back(std::move(f));
    } else if (a == "--link" && more) {
      const std::string spec = argv[++i];
      const std::size_t eq = spec.find('=');
      // Both DEST and TARGET must be non-empty. Links always go into the payload files, never
      // beside the scripts.
      if (eq == std::string::npos || eq == 0 || eq + 1 == spec.size()) return Usage();
      qv::pkg::PayloadFile f;
      f.path = spec.substr(0, eq);
      f.link = spec.substr(eq + 1);
      f.mode = 0755;
      content.files.push_back(std::move(f));
    } else if (a == "--title" && more) {
      content.title = argv[++i];
    } else if (request.output.empty() && !a.empty() && a[0] != '-') {
      request.output = a;
    } else {
      return Usage();
    }
  }
  // --pki and an output path are required. Every other setting keeps the default from
  // PackageContent or BuildRequest.
  if (request.output.empty() || request.pkiFolder.empty()) return Usage();
  try {
    const std::uint64_t size = qv::pkg::BuildPackage(content, request);
    // Prints the output path and the size BuildPackage returns, for example "out.pkg 12345".
    std::printf("%s %llu\n", request.output.c_str(), static_cast<unsigned long long>(size));
  } catch (const qv::pkg::PkgError& e) {
    std::fprintf(stderr, "qv-pkgbuild: %s\n", e.what());
    return 1;
  }
  return 0;
}
