/*
 * Selects libcurl's OpenSSL backend, compares the version text libcurl reports with the linked
 * OpenSSL, and only then initialises libcurl. pthread_once runs these steps a single time and
 * makes concurrent first callers wait; the outcome stays in a static that later calls read, so a
 * failure is final.
 */
#include "QuillmereCore/CurlGlobal.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

static pthread_once_t init_once = PTHREAD_ONCE_INIT;
/* Non-zero until curl_global_init reports success, so each early return in global_init_once counts
   as failure. */
static int init_result = 2;

/* For "(Schannel) OpenSSL/3.0.11" this returns the tail "OpenSSL/3.0.11". An unclosed parenthesis,
   or no active name after the last one, gives NULL. */
static const char* active_backend(const char* ssl_version) {
    const char* p = ssl_version;
    if (!p) {
        return NULL;
    }
    while (*p == '(') {
        const char* close = strchr(p, ')');
        if (!close) {
            return NULL;
        }
        p = close + 1;
        while (*p == ' ') {
            ++p;
        }
    }
    return *p ? p : NULL;
}

int quillmere_curl_tls_backend_is_supported(const char* ssl_version) {
    const char* name = active_backend(ssl_version);
    if (!name) {
        return 0;
    }
    return strncmp(name, "OpenSSL/", 8) == 0 || strncmp(name, "LibreSSL/", 9) == 0;
}

/* The certificate callbacks call OpenSSL directly, so libcurl must use the very OpenSSL this program was
   linked with: same name and same major version. */
static int backend_is_linked_openssl(const char* ssl_version) {
    if (!quillmere_curl_tls_backend_is_supported(ssl_version)) {
        return 0;
    }
    const char* name = active_backend(ssl_version);
    if (strncmp(name, "OpenSSL/", 8) != 0) {
        return 0;
    }
    char* end = NULL;
    /* "OpenSSL/3.0.11" parses as 3, stopping at the dot; an unmoved `end` means there were no
       digits. */
    const long major = strtol(name + 8, &end, 10);
    return end != name + 8 && major == (long)OPENSSL_version_major();
}

static void global_init_once(void) {
    const CURLsslset selection = curl_global_sslset(CURLSSLBACKEND_OPENSSL, NULL, NULL);
    /* Too late means a backend was already chosen; the version check below decides whether it will
       do. */
    if (selection != CURLSSLSET_OK && selection != CURLSSLSET_TOO_LATE) {
        return;
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !backend_is_linked_openssl(info->ssl_version)) {
        return;
    }
    init_result = (int)curl_global_init(CURL_GLOBAL_ALL);
}

int quillmere_curl_global_init(void) {
    pthread_once(&init_once, global_init_once);
    return init_result == 0;
}
