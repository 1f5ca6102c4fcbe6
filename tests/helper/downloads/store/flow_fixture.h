// A store whose client talks to the download test server over TLS on loopback and
// whose verifier runs the stand-in package tools over packages of the test PKI.
#pragma once

#include "helper/downloads/client/curl_installer_http.h"
#include "helper/downloads/store/record.h"
#include "helper/downloads/verify/verify.h"
#include "platform/crypto/crypto.h"
#include "store_fixture.h"
#include "tests/platform/pkg/pkg_fixture.h"
#include "tests/support/download_server/server_process.h"
#include "tests/support/https_server/certificates.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace qv::downloads::testing {

using nlohmann::json;

inline std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string DigestOf(const std::string& bytes) { return Digest(bytes); }

// 2026-12-16T12:00:00Z: the wall clock of every flow test.
inline constexpr std::int64_t kNow = 1797422400;
inline std::string At(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// What the program shares between tests: the certificates and one good package.
struct FlowWorld {
  std::string certificates;
  std::string package;  // a good signed package
  std::string bytes;    // its content

  static FlowWorld& Get() {
    static FlowWorld world;
    return world;
  }

 private:
  FlowWorld() {
    const pkg::test::World& w = pkg::test::World::Get();
    certificates = w.root + "/certificates";
    std::filesystem::create_directories(certificates);
    qv::test_support::MakeTestCertificates(certificates);
    package = w.Build("flow.pkg", pkg::Variant::Good);
    bytes = Contents(package);
  }
};

class FlowTest : public StoreTest {
 protected:
  static constexpr char kReleaseSet[] = "qv-2026.12.1";

  void SetUp() override {
    StoreTest::SetUp();
    world_ = &FlowWorld::Get();
    installer_ = {{"kind", "macos_pkg"},
                  {"download_url", PackageURL()},
                  {"size", world_->bytes.size()},
                  {"sha256", DigestOf(world_->bytes)},
                  {"signature",
                   {{"scheme", "developer_id_installer"},
                    {"identity", pkg::kVendorInstallerIdentity},
                    {"team_id", pkg::kVendorTeam},
                    {"notarized", true},
                    {"stapled", true}}}};
    offer_ = json{{"release_set_id", kReleaseSet}, {"platform", "macos"}, {"installer", installer_}};
    now_ = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  }

  // A good ticket (live for 300 s at the server, 300 s ahead of the test's clock) and
  // the package.
  static json Ticket(json changes = json::object()) {
    json ticket = {{"expires_in", 300}, {"expires_at", At(kNow + 300)}};
    ticket.update(changes);
    return {{"status", 201}, {"ticket", ticket}};
  }
  json PackageReply(json changes = json::object()) const {
    json reply = {{"body_file", world_->package}, {"require_token", true}};
    reply.update(changes);
    return reply;
  }
  // A fresh server for each configuration: its replies are fixed from the start and
  // its request count starts at 0.
  void Serve(const json& ticket, const json& package) {
    const json paths = {{kTicketPath, json::array({ticket})}, {kPackagePath, json::array({package})}};
    server_.reset();
    server_ = std::make_unique<qv::test_support::DownloadServerProcess>(world_->certificates, json{{"paths", paths}});
  }
  void ServeGood() { Serve(Ticket(), PackageReply()); }

  std::unique_ptr<InstallerDownloads> MakeFlow() {
    return MakeFlowWith(
        [this] { ++snapshots_; return snapshot_; },
        [this](const std::string& id) {
          ++offers_;
          EXPECT_EQ(id, kReleaseSet);
          if (onOffer_) onOffer_();
          return offer_;
        },
        [this] { return cancelled_; });
  }

  // A store over this test's server and tools with the given callbacks, telling
  // `retired` of the release sets it retires to make room.
  std::unique_ptr<InstallerDownloads> MakeFlowWith(InstallerDownloads::Snapshot snapshot,
                                                   InstallerDownloads::Offer offer,
                                                   InstallerDownloads::Cancelled cancelled,
                                                   std::function<void(const std::string&)> retired = {}) {
    CurlInstallerHTTPOptions options;
    if (server_) options.connectTo = server_->connectTo();
    else options.connectTo = "127.0.0.1:9";  // nothing listens: no request may be sent
    options.caFile = world_->certificates + "/ca.pem";
    const pkg::test::World& w = pkg::test::World::Get();
    PackageTools tools{w.pkgutil, w.spctl, ToolLimits{}};
    StoreSurroundings surroundings;
    surroundings.now = [this] { return now_; };
    surroundings.reveal = [this](const std::string& path) { revealed_.push_back(path); };
    surroundings.retired = std::move(retired);
    return std::make_unique<InstallerDownloads>(
        root_, std::move(snapshot), std::move(offer), std::move(cancelled), std::make_shared<QVCurlInstallerHTTP>(options),
        [this, tools](const std::string& path, const json& installer) {
          ++verifications_;
          json result = PackageVerifier(tools).VerifyPKG(path, installer, true);
          if (!notarized_) result["notarizationVerified"] = false;
          return result;
        },
        surroundings);
  }

  static json Payload(const std::string& id = kReleaseSet) { return {{"releaseSetId", id}}; }
  static std::string RecordName(const std::string& id = kReleaseSet) { return Digest(id) + ".json"; }

  std::optional<json> Record() const {
    if (!Exists(at(RecordName()))) return std::nullopt;
    return json::parse(Contents(at(RecordName())));
  }
  std::string State() const {
    const std::optional<json> record = Record();
    return record ? record->value("state", "?") : "none";
  }
  std::string Receipt() const { return Record()->at("receiptId").get<std::string>(); }
  // The store's files besides the lock, with each receipt identifier written as "R".
  std::set<std::string> Files() const {
    std::set<std::string> names;
    const std::optional<json> record = Record();
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      std::string name = entry.path().filename();
      if (name == "broker.lock") continue;
      if (record && name.starts_with(record->value("receiptId", "~"))) name = "R" + name.substr(32);
      if (name == RecordName()) name = "record";
      names.insert(name);
    }
    return names;
  }
  std::vector<json> RequestsTo(const std::string& path) const {
    std::vector<json> out;
    if (!server_) return out;
    for (const json& r : server_->requests()) {
      if (r["target"].get<std::string>().starts_with(path)) out.push_back(r);
    }
    return out;
  }

  // A record of this release set saved in `state` under the current binding, with the
  // package's bytes (or `bytes`) as "<receipt>.part" or ".pkg" when asked.
  void Plant(InstallerDownloads& store, const std::string& state, const std::string& file = "",
             std::optional<std::string> bytes = std::nullopt, const std::string& receipt = std::string(32, 'a')) {
    const json record = {{"schema", 1},      {"releaseSetId", kReleaseSet},
                         {"receiptId", receipt}, {"binding", store.binding(store.context())},
                         {"installer", installer_}, {"state", state}};
    store.save(record, RecordName());
    if (!file.empty()) WriteFile(at(receipt + file), bytes.value_or(world_->bytes));
  }

  FlowWorld* world_ = nullptr;
  json installer_;
  std::optional<json> offer_;
  std::chrono::system_clock::time_point now_;
  std::unique_ptr<qv::test_support::DownloadServerProcess> server_;
  std::vector<std::string> revealed_;
  int offers_ = 0;
  int verifications_ = 0;
  bool notarized_ = true;
  std::function<void()> onOffer_;  // runs at each offer check of MakeFlow's store
};

}  // namespace qv::downloads::testing
