// Building the platform's flat installer packages: `Distribution` and a component
// folder with `PackageInfo`, `Bom`, `Scripts` and `Payload`, signed, timestamped and
// notarized with the test PKI in whichever way a test needs.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace qv::pkg {

struct PayloadFile {
  // Relative to the install location and stored as "./<path>"; a path beginning with
  // "/" is stored as it is (for packages that a correct installer must refuse).
  std::string path;
  unsigned mode = 0644;
  std::string data;
  bool directory = false;
  std::string link;  // not empty: a symbolic link to this target
  unsigned uid = 0, gid = 0;
};

struct PackageContent {
  std::string identifier = "com.qvtalvern.installer";
  std::string version = "1.1.97";
  std::string title = "QV TALVERN";
  std::string componentName = "qv-talvern.pkg";
  std::vector<PayloadFile> files;
  std::uint64_t fillerSize = 0;  // a zero-filled file "filler" added to the payload
  std::string preinstall, postinstall;  // script texts; empty: none
  std::vector<PayloadFile> scriptFiles;  // laid beside the scripts (no links)
  int payloadLevel = 9;
};

// The ways a package can be made; each names what the stand-in tools must find.
enum class Variant {
  Good,               // signed by the vendor, timestamped, notarized, stapled
  Unsigned,
  Tampered,           // a good package with one byte of the payload flipped afterwards
  TamperedTable,      // a good package with one byte of the stored table flipped
  Untrusted,          // the vendor's name, chained to a root nobody trusts
  Expired,            // an expired vendor leaf, no timestamp
  ExpiredTimestamped, // an expired vendor leaf, timestamped while it was valid
  OtherPublisher,
  NoTimestamp,
  NoTicket,
  ForeignTicket,      // a valid ticket of another package stapled
  RevokedTicket,      // a good package whose ticket is then listed as revoked
};

std::optional<Variant> VariantNamed(const std::string& name);
std::vector<std::string> VariantNames();

struct BuildRequest {
  std::string output;
  std::string pkiFolder;      // made by MakeTestPki
  Variant variant = Variant::Good;
  std::optional<std::uint64_t> exactSize;  // pad the package to exactly this many bytes
  std::string revokedList;    // RevokedTicket: the list the ticket digest is added to
};

// The SHA-256 (hex) of the ticket stapled to `package`, empty when none; what the
// revoked-tickets list holds.
std::string StapledTicketDigest(const std::string& package);

// Builds the package; returns its size. Throws PkgError.
std::uint64_t BuildPackage(const PackageContent& content, const BuildRequest& request);

// Our own listing of the payload: one line per entry, tab-separated:
// path, type (f or d), mode (octal), uid/gid, size, SHA-256 (files only).
std::string BomText(const std::vector<PayloadFile>& files, std::uint64_t fillerSize);

}  // namespace qv::pkg
