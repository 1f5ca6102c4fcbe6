/* The package verification as a C function, for callers outside the helper's own
 * code. The failure's name is QVInstallerDownloadErrorDomain ("QVInstallerDownloadV1",
 * helper/downloads/failure.h). */
#ifndef QV_HELPER_DOWNLOADS_VERIFY_EXPORTED_H
#define QV_HELPER_DOWNLOADS_VERIFY_EXPORTED_H

#ifdef __cplusplus
extern "C" {
#endif

/* Verifies the package named by `packageURL`, a file URL ("file:///path" or
 * "file://localhost/path", percent-escapes decoded), against `installerJSON`, the
 * offer's installer record as JSON text, without the store's strict file rules.
 *
 * On success returns the verifier result as compact JSON text,
 * {"notarizationVerified":true,"signatureVerified":true}, and leaves *failure NULL.
 * On failure returns NULL and, when `failure` is not NULL, stores the failure's code
 * (for example "HASH_MISMATCH") in *failure. A text that is not JSON counts as a
 * record that is no dictionary (INVALID_OFFER); a URL that names no local file
 * cannot be opened (UNSAFE_STAGING). Both returned texts are the caller's, to be
 * released with free(). NULL with *failure NULL means that memory ran out. */
char* QVVerifyInstallerPKG(const char* packageURL, const char* installerJSON, char** failure);

#ifdef __cplusplus
}
#endif

#endif
