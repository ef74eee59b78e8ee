/*
 * The process-wide libcurl set-up that every libcurl user of the program shares (the FTPS client, the
 * service client): libcurl is pinned to its OpenSSL backend and initialised once.
 */
#ifndef QUILLMERE_CORE_CURL_GLOBAL_H
#define QUILLMERE_CORE_CURL_GLOBAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the first active TLS backend named in a libcurl ssl_version text ("(Schannel) OpenSSL/3.0.11")
   is OpenSSL or LibreSSL. Entries in parentheses are inactive backends and are skipped. */
int quillmere_curl_tls_backend_is_supported(const char* ssl_version);

/* Non-zero once the process-wide initialisation has succeeded (it runs on first use, from any thread).
   It fails when libcurl's TLS backend is not the OpenSSL this program links: certificate checks call
   OpenSSL directly on libcurl's connections. */
int quillmere_curl_global_init(void);

#ifdef __cplusplus
}
#endif

#endif
