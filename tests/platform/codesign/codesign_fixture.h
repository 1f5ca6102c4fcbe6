// A private folder per test program, the build's test PKI and the sysroot holding its
// code anchor, and helpers that make signed copies of the sample program and bundles.
#pragma once

#include "platform/codesign/code.h"
#include "platform/codesign/sign.h"
#include "platform/pkg/pki.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv::codesign::test {

namespace fs = std::filesystem;

inline constexpr const char* kVendorID = "com.qvtalvern.plugin.helper";
inline constexpr const char* kSampleName = "QV Sample";

struct World {
  std::string root, pki, sysroot;

  static World& Get() {
    static World world;
    return world;
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World() { fs::remove_all(root); }

  CodeVerifier Verifier() const { return CodeVerifier::ForSysroot(sysroot); }

  // The identity of a PKI leaf with its issuers.
  SigningIdentity Identity(const std::string& stem) const {
    const bool foreign = stem == pkg::pki::kUntrustedCode;
    std::vector<std::string> chain;
    if (foreign) {
      chain = {pki + "/" + pkg::pki::kUntrustedRoot + ".pem"};
    } else {
      chain = {pki + "/" + pkg::pki::kCodeCA + ".pem", pki + "/" + pkg::pki::kRoot + ".pem"};
    }
    return LoadIdentity(pki + "/" + stem + ".key", pki + "/" + stem + ".pem", chain);
  }

  // A fresh folder under the world's root.
  std::string Folder(const std::string& name) const {
    const std::string path = root + "/" + name + "-" + std::to_string(counter_++);
    fs::create_directories(path);
    return path;
  }

  // A copy of the sample program, signed unless `signer` is empty.
  std::string SignedFile(const std::string& signer = pkg::pki::kVendorCode, const std::string& identifier = kVendorID) const {
    const std::string path = Folder("file") + "/sample";
    fs::copy_file(QV_CODESIGN_SAMPLE, path);
    if (!signer.empty()) Sign(path, identifier, "", Identity(signer));
    return path;
  }

  // X.app with Info.plist, the sample as main executable, two resources, a nested
  // folder and a link; signed unless `signer` is empty.
  std::string SignedBundle(const std::string& signer = pkg::pki::kVendorCode, const std::string& identifier = kVendorID) const {
    const std::string app = Folder("bundle") + "/QV Sample.app";
    fs::create_directories(app + "/Contents/MacOS");
    fs::create_directories(app + "/Contents/Resources/nested");
    Write(app + "/Contents/Info.plist", InfoPlist(kSampleName));
    fs::copy_file(QV_CODESIGN_SAMPLE, app + "/Contents/MacOS/" + kSampleName);
    Write(app + "/Contents/Resources/en.txt", "hello\n");
    Write(app + "/Contents/Resources/nested/data.bin", std::string(300, 'x'));
    fs::create_symlink("en.txt", app + "/Contents/Resources/default.txt");
    if (!signer.empty()) Sign(app, identifier, "", Identity(signer));
    return app;
  }

  static std::string InfoPlist(const std::string& executable, const std::string& version = "1.0.0") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "<key>CFBundleExecutable</key><string>" + executable + "</string>\n"
           "<key>CFBundleIdentifier</key><string>com.qvtalvern.sample</string>\n"
           "<key>CFBundleShortVersionString</key><string>" + version + "</string>\n</dict>\n</plist>\n";
  }

  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  // The build's PKI and anchor, made once by qv-pki at build time (qv_sign_executable
  // needs them anyway), so that no test process spends seconds making keys; they are
  // only read. Files of the tests go to a private folder.
  World() {
    char pattern[] = "/tmp/qv-codesign-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    pki = QV_CODESIGN_BUILD_PKI;
    sysroot = QV_CODESIGN_BUILD_SYSROOT;
  }
  mutable int counter_ = 0;
};

}  // namespace qv::codesign::test
