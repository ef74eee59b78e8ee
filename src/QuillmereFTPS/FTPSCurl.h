/*
 * A small C layer between the FTPS client and libcurl.
 *
 * One request runs one FTP transfer or command sequence over TLS and hands its body out through a blocking
 * read with a per-call deadline. A share groups the requests of one session: it keeps a pool of request
 * slots, each used by one request at a time, each with a control connection of its own and the TLS sessions
 * that its data connections resume; and the trust store, loaded once for the session.
 *
 * All calls on one request come from one thread at a time, except ftps_request_cancel, which any thread
 * may call while a read blocks.
 */
#ifndef QUILLMERE_FTPS_CURL_H
#define QUILLMERE_FTPS_CURL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FTPSCurlShare FTPSCurlShare;
typedef struct FTPSCurlRequest FTPSCurlRequest;

/* The caller's certificate decision: non-zero accepts the server's leaf certificate (DER bytes). */
typedef int (*ftps_verify_callback)(const unsigned char* der, size_t length, void* context);

enum {
    /* Download the file named by the URL from an offset (REST, then RETR). */
    FTPS_MODE_DOWNLOAD = 0,
    /* Machine listing of the folder named by the URL (which ends with "/"): CWD into it, then MLSD. */
    FTPS_MODE_MLSD = 1,
    /* Plain listing of the folder named by the URL: CWD into it, then LIST without an argument, so a
       folder name holding glob characters lists only its own items. */
    FTPS_MODE_LIST = 2,
    /* Log in, run the commands, stop. */
    FTPS_MODE_COMMANDS = 3,
    /* Log in, change into the folder named by the URL (which ends with "/"), then run the commands. The
       working folder is only ever changed by libcurl itself, which remembers it per connection and skips a
       CWD into the folder it is already in; a CWD among the commands would make that memory wrong. */
    FTPS_MODE_COMMANDS_IN_FOLDER = 4
};

enum {
    FTPS_BODY_CAPACITY = 262144,
    FTPS_HEADERS_CAPACITY = 65536,
    FTPS_TRACE_CAPACITY = 1024,
    FTPS_CERTIFICATE_CAPACITY = 65536
};

/* Codes of ftps_request_read besides libcurl's own results. */
enum {
    FTPS_READ_OK = 0,
    FTPS_READ_TIMED_OUT = 28,    /* CURLE_OPERATION_TIMEDOUT */
    FTPS_READ_CANCELLED = 42,    /* CURLE_ABORTED_BY_CALLBACK */
    FTPS_READ_BAD_ARGUMENT = 43, /* CURLE_BAD_FUNCTION_ARGUMENT */
    FTPS_READ_DRIVE_FAILED = 56, /* CURLE_RECV_ERROR */
    FTPS_READ_PEER_REFUSED = 60  /* CURLE_PEER_FAILED_VERIFICATION */
};

/* X.509 verification error recorded when the caller's callback refuses a certificate. */
enum { FTPS_VERIFY_ERROR_APPLICATION = 50 };

FTPSCurlShare* ftps_share_create(void);
void ftps_share_release(FTPSCurlShare* share);
/* Slots currently idle in the share's pool (for tests and diagnostics). */
size_t ftps_share_idle_slot_count(FTPSCurlShare* share);
/* Control connections of the share on which the server accepted a login and which it has not closed since,
   idle or busy, the one of `excluded` (a request of any share; may be null) left out. */
size_t ftps_share_logged_in_count(FTPSCurlShare* share, const FTPSCurlRequest* excluded);
/* Waits up to `timeout_ms` for an idle slot that holds a logged-in connection: 1 once there is one, -1 when
   there is none and no request holds a slot (nothing to wait for), 0 when the time ran out. */
int ftps_share_wait_for_connection(FTPSCurlShare* share, int64_t timeout_ms);

/* `commands` holds `command_count` quote commands, sent in order; it may be null when the count is 0. */
FTPSCurlRequest* ftps_request_create(const char* url, const char* username, const char* password,
                                     uint32_t mode, int64_t offset, int64_t timeout_ms,
                                     const char* certificate_authority_file, const char* const* commands,
                                     size_t command_count, ftps_verify_callback verify_callback,
                                     void* verify_context, FTPSCurlShare* share);

int ftps_request_read(FTPSCurlRequest* request, unsigned char* destination, size_t capacity,
                      size_t* out_length);
/* The same wait as ftps_request_read, leaving the bytes where they are: on code 0, *available bytes (0 once
   the transfer ended) wait at ftps_request_body() until ftps_request_consume drops them. Spares a reader
   that copies the bytes anyway a buffer of its own. */
int ftps_request_wait(FTPSCurlRequest* request, size_t* available);
const unsigned char* ftps_request_body(const FTPSCurlRequest* request);
void ftps_request_consume(FTPSCurlRequest* request, size_t length);

const char* ftps_request_headers(const FTPSCurlRequest* request);
const char* ftps_request_protocol_trace(const FTPSCurlRequest* request);
int64_t ftps_request_response_code(const FTPSCurlRequest* request);
int ftps_request_connection_reused(const FTPSCurlRequest* request);
/* Non-zero when the server refused the request's login (a 4xx or 5xx reply to USER or PASS). */
int ftps_request_login_refused(const FTPSCurlRequest* request);
const unsigned char* ftps_request_certificate(const FTPSCurlRequest* request, int64_t* out_length);
int ftps_request_verify_error(const FTPSCurlRequest* request);
int ftps_request_cancel(FTPSCurlRequest* request);
void ftps_request_finish(FTPSCurlRequest* request);
void ftps_request_destroy(FTPSCurlRequest* request);

/* The trace label of a command line that was sent: a known command name, or "command". Never an
   argument. */
const char* ftps_trace_command_label(const char* line, size_t length);

#ifdef __cplusplus
}
#endif

#endif
