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

namespace {

int Usage() {
  std::string variants;
  for (const std::string& n : qv::pkg::VariantNames()) variants += " " + n;
  std::fprintf(stderr,
               "usage: qv-pkgbuild --pki FOLDER [--variant NAME] [--size BYTES] [--filler BYTES]\n"
               "                   [--revoked-list FILE] [--identifier ID] [--version V]\n"
               "                   [--file DEST=SOURCE[:MODE]]... [--preinstall FILE] [--postinstall FILE] OUTPUT\n"
               "variants:%s\n",
               variants.c_str());
  return 2;
}

bool Slurp(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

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
    } else if (a == "--file" && more) {
      const std::string spec = argv[++i];
      const std::size_t eq = spec.find('=');
      if (eq == std::string::npos || eq == 0) return Usage();
      qv::pkg::PayloadFile f;
      f.path = spec.substr(0, eq);
      std::string source = spec.substr(eq + 1);
      if (const std::size_t colon = source.rfind(':'); colon != std::string::npos) {
        f.mode = static_cast<unsigned>(std::strtoul(source.c_str() + colon + 1, nullptr, 8));
        source.resize(colon);
      }
      if (!Slurp(source, f.data)) return Usage();
      content.files.push_back(std::move(f));
    } else if (request.output.empty() && !a.empty() && a[0] != '-') {
      request.output = a;
    } else {
      return Usage();
    }
  }
  if (request.output.empty() || request.pkiFolder.empty()) return Usage();
  try {
    const std::uint64_t size = qv::pkg::BuildPackage(content, request);
    std::printf("%s %llu\n", request.output.c_str(), static_cast<unsigned long long>(size));
  } catch (const qv::pkg::PkgError& e) {
    std::fprintf(stderr, "qv-pkgbuild: %s\n", e.what());
    return 1;
  }
  return 0;
}
