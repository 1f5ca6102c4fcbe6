/*
 * Builds and caches the OpenSSL certificate store for a CA bundle file and/or certificate folder,
 * and gives each caller its own reference to one shared store. acquire stats the bundle file
 * outside the lock. Under the mutex it then reparses through load whenever no store is cached or
 * the file's stamp differs from the one taken at the last parse. SystemTrustStore seeds one
 * process-lifetime store from the paths libcurl reports, and TrustStoreForFile keeps one store per
 * file name.
 */
#include "helper/exchange/transport/trust_store.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <map>
#include <utility>

namespace qv::exchange {

// X509_STORE_free drops one reference; the store is freed only when the cache and every caller
// have let go.
void X509StoreFree::operator()(X509_STORE* store) const { X509_STORE_free(store); }

bool TrustStore::FileStamp::operator==(const FileStamp& other) const {
  // Nanoseconds are compared too, so a rewrite within the same second still counts as a change.
  // Two absent stamps are all zero and compare equal.
  return present == other.present && device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

TrustStore::TrustStore(std::string file, std::string directory)
    : file_(std::move(file)), directory_(std::move(directory)) {}

TrustStore::FileStamp TrustStore::stampOf() const {
  FileStamp stamp;
  struct stat status {};
  // Only the file is stamped; the directory never triggers a reparse.
  if (file_.empty() || ::stat(file_.c_str(), &status) != 0) return stamp;
  stamp.present = true;
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.size = status.st_size;
  stamp.modified = status.st_mtim;
  return stamp;
}

// The same store libcurl builds for a connection from CURLOPT_CAINFO and CURLOPT_CAPATH,
// with the same verification flags.
X509StorePtr TrustStore::load() const {
  if (file_.empty() && directory_.empty()) return nullptr;
  X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  // Any failed load returns null, and the partly built store is freed by its smart pointer.
  if (!file_.empty() && X509_STORE_load_file(store.get(), file_.c_str()) != 1) return nullptr;
  if (!directory_.empty() && X509_STORE_load_path(store.get(), directory_.c_str()) != 1) return nullptr;
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  // OpenSSL decodes a certificate's extensions on first use and caches them inside the
  // certificate. Doing it now, before any connection can see the store, keeps
  // connections on several threads from racing on those writes.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      (void)X509_check_purpose(certificate, -1, 0);
    }
  }
  return store;
}

X509StorePtr TrustStore::acquire() {
  const FileStamp now = stampOf();
  std::lock_guard lock(mutex_);
  // A failed load leaves store_ null with the new stamp, so the next call tries again.
  if (!store_ || !(now == stamp_)) {
    store_ = load();
    stamp_ = now;
  }
  // The extra reference makes store_ and the returned pointer each own one, so the caller's free
  // leaves the cache intact.
  if (!store_ || X509_STORE_up_ref(store_.get()) != 1) return nullptr;
  return X509StorePtr(store_.get());
}

TrustStore& SystemTrustStore() {
  static TrustStore* const system = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // The age check guarantees that the cainfo and capath fields exist in the returned struct.
    const bool known = info != nullptr && info->age >= CURLVERSION_SEVENTH;
    return new TrustStore(known && info->cainfo != nullptr ? info->cainfo : "",
                          known && info->capath != nullptr ? info->capath : "");
  }();
  return *system;
}

TrustStore& TrustStoreForFile(const std::string& file) {
  static std::mutex mutex;
  static auto* const stores = new std::map<std::string, TrustStore>();
  std::lock_guard lock(mutex);
  // try_emplace builds a store only on the first request for a name. Map nodes never move, so
  // references returned earlier stay valid after the lock is released.
  return stores->try_emplace(file, file, std::string()).first->second;
}

}  // namespace qv::exchange
