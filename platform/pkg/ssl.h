// Owners for the OpenSSL objects of the package layer, so that every early return
// and every exception frees them.
#pragma once

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace qv::pkg::ssl {

// Free is a function given as a template argument, so each owner's deleter is an empty type and
// the unique_ptr stays the size of one pointer.
template <auto Free>
struct Deleter {
  // A member template, so one Deleter fits any pointer type that Free accepts.
  template <typename T>
  void operator()(T* p) const {
    // std::unique_ptr calls its deleter only for a non-null pointer, so Free is never handed null
    // by these owners.
    Free(p);
  }
};

using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo_free>>;
using Pkcs7 = std::unique_ptr<PKCS7, Deleter<PKCS7_free>>;
using TsReq = std::unique_ptr<TS_REQ, Deleter<TS_REQ_free>>;
using TsResp = std::unique_ptr<TS_RESP, Deleter<TS_RESP_free>>;
using TsRespCtx = std::unique_ptr<TS_RESP_CTX, Deleter<TS_RESP_CTX_free>>;
using TsVerifyCtx = std::unique_ptr<TS_VERIFY_CTX, Deleter<TS_VERIFY_CTX_free>>;
using TstInfo = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO_free>>;
using Asn1Int = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;

// Frees each certificate of the stack with X509_free and then the stack itself; it is for stacks
// whose entries are owned, unlike BorrowedStack below.
inline void FreeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertStack = std::unique_ptr<STACK_OF(X509), Deleter<FreeCertStack>>;

// A stack that owns only itself (CMS_get0_signers).
inline void FreeStackOnly(STACK_OF(X509) * s) { sk_X509_free(s); }
using BorrowedStack = std::unique_ptr<STACK_OF(X509), Deleter<FreeStackOnly>>;

}  // namespace qv::pkg::ssl
