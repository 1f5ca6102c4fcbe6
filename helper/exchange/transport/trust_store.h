// The certificate authorities that verify the vendor's server, parsed once per process
// and shared by every exchange.
//
// libcurl parses its CA bundle again for every connection unless the connections share
// a multi handle, and each exchange has a multi handle of its own; parsing the system
// bundle (some 140 roots) costs about 20 ms, far more than the rest of an exchange. A
// `TrustStore` parses its bundle on first use and again only when the file changes, so an
// updated trust store still takes effect on the next exchange.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace qv::exchange {

struct X509StoreFree {
  void operator()(X509_STORE* store) const;
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

class TrustStore {
 public:
  // `file`: a PEM bundle; `directory`: a folder of certificates named by subject hash,
  // looked up on demand. Either may be empty, not both.
  TrustStore(std::string file, std::string directory);

  // The store for one connection, with a reference the caller owns; nothing when the
  // bundle or the folder cannot be used. Safe from any thread.
  [[nodiscard]] X509StorePtr acquire();

 private:
  struct FileStamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileStamp& other) const;
  };
  FileStamp stampOf() const;
  X509StorePtr load() const;

  const std::string file_;
  const std::string directory_;
  std::mutex mutex_;
  X509StorePtr store_;  // guarded by mutex_
  FileStamp stamp_;     // guarded by mutex_: the file as it was when store_ was parsed
};

// libcurl's built-in default (its CA bundle and CA folder): the system's trust store.
TrustStore& SystemTrustStore();

// One shared store per bundle file; for tests that trust a CA of their own.
TrustStore& TrustStoreForFile(const std::string& file);

}  // namespace qv::exchange
