#define _GNU_SOURCE

#include "FTPSCurl.h"

#include "QuillmereCore/CurlGlobal.h"
#include "QuillmereCore/ReceiveBuffer.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Idle slots kept per share; more would only hold idle control connections open on the server. */
enum { MAX_IDLE_SLOTS = 16 };
/* The longest single wait of a read, so that a cancel or a deadline is noticed promptly. */
enum { POLL_INTERVAL_MS = 100 };
/* libcurl's receive buffer: large enough that a fast transfer needs few callbacks, small enough that a
   chunk always fits the empty body buffer. */
enum { RECEIVE_BUFFER_SIZE = 65536 };

/* One request slot: a multi handle, and with it a connection cache holding one control connection that the
   requests using the slot, one after another, log in on once; and the TLS sessions of that connection.
   Every data connection must resume the session of its own control connection: servers that keep sessions
   per connection (vsftpd runs one process per connection) refuse a data connection that offers another
   connection's session. So each slot keeps its sessions to itself. */
struct ftps_slot {
    int holds_connection; /* its last transfer completed: a logged-in connection most likely waits in it */
    CURLM* multi;
    CURLSH* sessions;
    pthread_mutex_t sessions_mutex; /* behind libcurl's share lock callbacks; recursive */
    long completed_transfers;
    /* Guards control_socket and logged_in against libcurl closing the socket while another thread looks
       at it: the number of a closed socket may name another file at once. */
    pthread_mutex_t control_mutex;
    curl_socket_t control_socket; /* CURL_SOCKET_BAD once libcurl closed it */
    int logged_in;                /* the server accepted a login on the control connection */
    struct ftps_slot* next;
    struct ftps_slot* next_made; /* in the share's list of every slot it made, idle or busy */
};

/* The slots of one session and the trust store its requests load once. */
struct FTPSCurlShare {
    /* guards idle, idle_count, busy_count, made and the trust store fields */
    pthread_mutex_t pool_mutex;
    pthread_cond_t slot_returned;
    atomic_int refcount;
    struct ftps_slot* idle;
    size_t idle_count;
    size_t busy_count;      /* slots out with requests */
    struct ftps_slot* made; /* every slot of the share, idle or busy */
    int trust_store_loaded;
    X509_STORE* trust_store;
    char* trust_store_file;
};

struct FTPSCurlRequest {
    CURL* easy;
    CURLM* multi;
    FTPSCurlShare* attached_share;
    struct ftps_slot* slot;
    struct curl_slist* quote_list;
    atomic_char cancelled;
    pthread_mutex_t wake_mutex; /* guards wakeable_multi, which cancel wakes from any thread */
    CURLM* wakeable_multi;
    char paused;
    char finished;
    char added;
    char verify_refused;
    char completed; /* the transfer ended successfully */
    char user_sent; /* a USER command went out: the request logged in on a new connection */
    char body_started;
    char passive_sent; /* EPSV or PASV went out: sockets opened from now on are data connections */
    /* Commands sent that no final reply has answered yet. libcurl can give up on a command and leave its
       reply unread (a PASV it sends after RETR was refused reads RETR's refusal, and PASV's own reply stays
       on the line); the next request on that connection would read that stale reply as its own answer. */
    long unanswered_commands;
    char login_pending; /* USER or PASS went out and its final reply has not come */
    char login_refused; /* the server answered USER or PASS with a refusal (4xx or 5xx) */
    curl_socket_t control_socket;
    curl_socket_t data_socket;
    short control_ready; /* readiness of the two sockets when the read last looked */
    short data_ready;
    long slot_prior_transfers;
    int result;
    int64_t response_code;
    int64_t timeout_ms;
    size_t body_length;
    size_t header_length;
    size_t trace_length;
    int64_t certificate_length;
    ftps_verify_callback verify_callback;
    void* verify_context;
    int verify_error;
    char* certificate_authority_file;
    X509_STORE* own_trust_store;
    unsigned char body[FTPS_BODY_CAPACITY];
    char headers[FTPS_HEADERS_CAPACITY];
    char trace[FTPS_TRACE_CAPACITY];
    unsigned char certificate_der[FTPS_CERTIFICATE_CAPACITY];
};

/* ---- Share and its slot pool ---- */

static void sessions_lock(CURL* handle, curl_lock_data data, curl_lock_access access, void* userptr) {
    (void)handle;
    (void)data;
    (void)access;
    pthread_mutex_lock(&((struct ftps_slot*)userptr)->sessions_mutex);
}

static void sessions_unlock(CURL* handle, curl_lock_data data, void* userptr) {
    (void)handle;
    (void)data;
    pthread_mutex_unlock(&((struct ftps_slot*)userptr)->sessions_mutex);
}

static void slot_destroy(struct ftps_slot* slot) {
    if (!slot) {
        return;
    }
    /* Its connections close in the multi handle's clean-up, through close_socket: control_mutex goes last. */
    if (slot->multi) {
        /* Closing a cached connection sends QUIT through the connection cache's own handle, which takes
           its time limits from the handle added last. A short-lived handle with a one-second limit keeps
           the close from waiting long on a peer that no longer answers. */
        CURL* limiter = curl_easy_init();
        if (limiter) {
            curl_easy_setopt(limiter, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(limiter, CURLOPT_SERVER_RESPONSE_TIMEOUT, 1L);
            curl_easy_setopt(limiter, CURLOPT_TIMEOUT_MS, 1000L);
            if (curl_multi_add_handle(slot->multi, limiter) == CURLM_OK) {
                curl_multi_remove_handle(slot->multi, limiter);
            }
            curl_easy_cleanup(limiter);
        }
        curl_multi_cleanup(slot->multi);
    }
    if (slot->sessions) {
        curl_share_cleanup(slot->sessions);
        pthread_mutex_destroy(&slot->sessions_mutex);
    }
    pthread_mutex_destroy(&slot->control_mutex);
    free(slot);
}

static struct ftps_slot* slot_create(void) {
    struct ftps_slot* slot = calloc(1, sizeof *slot);
    if (!slot) {
        return NULL;
    }
    slot->control_socket = CURL_SOCKET_BAD;
    if (pthread_mutex_init(&slot->control_mutex, NULL) != 0) {
        free(slot);
        return NULL;
    }
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        pthread_mutex_destroy(&slot->control_mutex);
        free(slot);
        return NULL;
    }
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int mutex_made = pthread_mutex_init(&slot->sessions_mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    if (!mutex_made) {
        pthread_mutex_destroy(&slot->control_mutex);
        free(slot);
        return NULL;
    }
    slot->sessions = curl_share_init();
    if (!slot->sessions ||
        curl_share_setopt(slot->sessions, CURLSHOPT_LOCKFUNC, sessions_lock) != CURLSHE_OK ||
        curl_share_setopt(slot->sessions, CURLSHOPT_UNLOCKFUNC, sessions_unlock) != CURLSHE_OK ||
        curl_share_setopt(slot->sessions, CURLSHOPT_USERDATA, slot) != CURLSHE_OK ||
        curl_share_setopt(slot->sessions, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        if (slot->sessions) {
            curl_share_cleanup(slot->sessions);
        }
        pthread_mutex_destroy(&slot->sessions_mutex);
        pthread_mutex_destroy(&slot->control_mutex);
        free(slot);
        return NULL;
    }
    slot->multi = curl_multi_init();
    if (!slot->multi) {
        slot_destroy(slot);
        return NULL;
    }
    return slot;
}

FTPSCurlShare* ftps_share_create(void) {
    if (!quillmere_curl_global_init()) {
        return NULL;
    }
    FTPSCurlShare* share = calloc(1, sizeof *share);
    if (!share) {
        return NULL;
    }
    if (pthread_mutex_init(&share->pool_mutex, NULL) != 0) {
        free(share);
        return NULL;
    }
    pthread_condattr_t attributes;
    int condition_made = pthread_condattr_init(&attributes) == 0;
    if (condition_made) {
        condition_made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                         pthread_cond_init(&share->slot_returned, &attributes) == 0;
        pthread_condattr_destroy(&attributes);
    }
    if (!condition_made) {
        pthread_mutex_destroy(&share->pool_mutex);
        free(share);
        return NULL;
    }
    atomic_init(&share->refcount, 1);
    return share;
}

void ftps_share_release(FTPSCurlShare* share) {
    if (!share) {
        return;
    }
    if (atomic_fetch_sub(&share->refcount, 1) != 1) {
        return;
    }
    /* No request holds a slot any more: every slot is idle. */
    share->made = NULL;
    while (share->idle) {
        struct ftps_slot* slot = share->idle;
        share->idle = slot->next;
        slot_destroy(slot);
    }
    X509_STORE_free(share->trust_store);
    free(share->trust_store_file);
    pthread_cond_destroy(&share->slot_returned);
    pthread_mutex_destroy(&share->pool_mutex);
    free(share);
}

size_t ftps_share_idle_slot_count(FTPSCurlShare* share) {
    if (!share) {
        return 0;
    }
    pthread_mutex_lock(&share->pool_mutex);
    const size_t count = share->idle_count;
    pthread_mutex_unlock(&share->pool_mutex);
    return count;
}

int ftps_share_wait_for_connection(FTPSCurlShare* share, int64_t timeout_ms) {
    if (!share) {
        return -1;
    }
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += (time_t)(timeout_ms / 1000);
    deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int answer = 0;
    pthread_mutex_lock(&share->pool_mutex);
    for (;;) {
        /* Slots holding a connection wait at the front of the idle list. */
        if (share->idle && share->idle->holds_connection) {
            answer = 1;
            break;
        }
        if (share->busy_count == 0) {
            answer = -1;
            break;
        }
        if (pthread_cond_timedwait(&share->slot_returned, &share->pool_mutex, &deadline) != 0) {
            break;
        }
    }
    pthread_mutex_unlock(&share->pool_mutex);
    return answer;
}

/* Whether a control connection still stands: the server has not closed or reset it. What it may have sent
   (a reply not read yet) stays where it is. */
static int control_connection_stands(curl_socket_t socket) {
    struct pollfd look = {socket, POLLIN | POLLRDHUP, 0};
    if (poll(&look, 1, 0) < 0) {
        return 0;
    }
    return (look.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) == 0;
}

static int slot_logged_in(struct ftps_slot* slot) {
    pthread_mutex_lock(&slot->control_mutex);
    const int logged_in = slot->logged_in && slot->control_socket != CURL_SOCKET_BAD &&
                          control_connection_stands(slot->control_socket);
    pthread_mutex_unlock(&slot->control_mutex);
    return logged_in;
}

size_t ftps_share_logged_in_count(FTPSCurlShare* share, const FTPSCurlRequest* excluded) {
    if (!share) {
        return 0;
    }
    const struct ftps_slot* own = excluded ? excluded->slot : NULL;
    size_t count = 0;
    pthread_mutex_lock(&share->pool_mutex);
    for (struct ftps_slot* slot = share->made; slot; slot = slot->next_made) {
        if (slot != own && slot_logged_in(slot)) {
            count++;
        }
    }
    pthread_mutex_unlock(&share->pool_mutex);
    return count;
}

/* Called with the pool mutex held, before the slot is destroyed. */
static void share_forget_slot(FTPSCurlShare* share, struct ftps_slot* slot) {
    for (struct ftps_slot** link = &share->made; *link; link = &(*link)->next_made) {
        if (*link == slot) {
            *link = slot->next_made;
            return;
        }
    }
}

static struct ftps_slot* share_take_slot(FTPSCurlShare* share) {
    pthread_mutex_lock(&share->pool_mutex);
    struct ftps_slot* slot = share->idle;
    if (slot) {
        share->idle = slot->next;
        share->idle_count--;
    }
    share->busy_count++;
    pthread_mutex_unlock(&share->pool_mutex);
    if (slot) {
        slot->next = NULL;
        return slot;
    }
    slot = slot_create();
    pthread_mutex_lock(&share->pool_mutex);
    if (slot) {
        slot->next_made = share->made;
        share->made = slot;
    } else {
        share->busy_count--;
        pthread_cond_broadcast(&share->slot_returned);
    }
    pthread_mutex_unlock(&share->pool_mutex);
    return slot;
}

/* A slot whose last transfer completed most likely holds a logged-in connection: it goes to the front,
   where the next request takes it. Others go to the back. A discarded slot is closed instead. */
static void share_return_slot(FTPSCurlShare* share, struct ftps_slot* slot, int holds_connection,
                              int discard) {
    pthread_mutex_lock(&share->pool_mutex);
    share->busy_count--;
    slot->holds_connection = holds_connection;
    if (!discard && share->idle_count < MAX_IDLE_SLOTS) {
        if (holds_connection || !share->idle) {
            slot->next = share->idle;
            share->idle = slot;
        } else {
            struct ftps_slot* last = share->idle;
            while (last->next) {
                last = last->next;
            }
            slot->next = NULL;
            last->next = slot;
        }
        share->idle_count++;
        slot = NULL;
    } else {
        share_forget_slot(share, slot);
    }
    pthread_cond_broadcast(&share->slot_returned);
    pthread_mutex_unlock(&share->pool_mutex);
    slot_destroy(slot);
}

/* ---- Trust store: loaded once per share ---- */

static X509_STORE* load_trust_store(const char* certificate_authority_file) {
    X509_STORE* store = X509_STORE_new();
    if (!store) {
        return NULL;
    }
    const int loaded = certificate_authority_file ? X509_STORE_load_file(store, certificate_authority_file)
                                                  : X509_STORE_set_default_paths(store);
    if (loaded != 1) {
        X509_STORE_free(store);
        return NULL;
    }
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    return store;
}

static int same_file(const char* a, const char* b) {
    if (!a || !b) {
        return a == b;
    }
    return strcmp(a, b) == 0;
}

static X509_STORE* request_trust_store(FTPSCurlRequest* request) {
    if (request->own_trust_store) {
        return request->own_trust_store;
    }
    FTPSCurlShare* share = request->attached_share;
    if (share) {
        int matches = 0;
        X509_STORE* store = NULL;
        pthread_mutex_lock(&share->pool_mutex);
        if (!share->trust_store_loaded) {
            share->trust_store_loaded = 1;
            share->trust_store = load_trust_store(request->certificate_authority_file);
            if (request->certificate_authority_file) {
                share->trust_store_file = strdup(request->certificate_authority_file);
            }
        }
        matches = same_file(share->trust_store_file, request->certificate_authority_file);
        store = share->trust_store;
        pthread_mutex_unlock(&share->pool_mutex);
        if (matches) {
            return store;
        }
    }
    request->own_trust_store = load_trust_store(request->certificate_authority_file);
    return request->own_trust_store;
}

/* ---- Callbacks ---- */

static int verify_certificate(X509_STORE_CTX* store_context, void* argument) {
    FTPSCurlRequest* request = argument;
    X509* certificate = X509_STORE_CTX_get0_cert(store_context);
    if (!certificate) {
        X509_STORE_CTX_set_error(store_context, FTPS_VERIFY_ERROR_APPLICATION);
        return 0;
    }
    const int length = i2d_X509(certificate, NULL);
    if (length < 1 || length > FTPS_CERTIFICATE_CAPACITY) {
        X509_STORE_CTX_set_error(store_context, FTPS_VERIFY_ERROR_APPLICATION);
        return 0;
    }
    unsigned char* output = request->certificate_der;
    if (i2d_X509(certificate, &output) != length) {
        X509_STORE_CTX_set_error(store_context, FTPS_VERIFY_ERROR_APPLICATION);
        return 0;
    }
    request->certificate_length = length;

    if (request->verify_callback) {
        const int accepted =
            request->verify_callback(request->certificate_der, (size_t)length, request->verify_context);
        if (accepted) {
            X509_STORE_CTX_set_error(store_context, X509_V_OK);
            request->verify_refused = 0;
            request->verify_error = 0;
            return 1;
        }
        X509_STORE_CTX_set_error(store_context, FTPS_VERIFY_ERROR_APPLICATION);
        request->verify_refused = 1;
        request->verify_error = FTPS_VERIFY_ERROR_APPLICATION;
        return 0;
    }
    const int verified = X509_verify_cert(store_context);
    request->verify_refused = verified != 1;
    request->verify_error = X509_STORE_CTX_get_error(store_context);
    return verified;
}

static CURLcode configure_tls_context(CURL* easy, void* ssl_context, void* argument) {
    (void)easy;
    FTPSCurlRequest* request = argument;
    SSL_CTX* context = ssl_context;
    if (!request->verify_callback) {
        X509_STORE* store = request_trust_store(request);
        if (!store || X509_STORE_up_ref(store) != 1) {
            return CURLE_SSL_CACERT_BADFILE;
        }
        SSL_CTX_set_cert_store(context, store);
    }
    SSL_CTX_set_cert_verify_callback(context, verify_certificate, request);
    return CURLE_OK;
}

static size_t receive_body(char* data, size_t size, size_t count, void* argument) {
    FTPSCurlRequest* request = argument;
    if (atomic_load(&request->cancelled)) {
        return 0;
    }
    const size_t length = size * count;
    if (length > FTPS_BODY_CAPACITY - request->body_length) {
        request->paused = 1;
        return CURL_WRITEFUNC_PAUSE;
    }
    memcpy(request->body + request->body_length, data, length);
    request->body_length += length;
    request->body_started = 1;
    return length;
}

static size_t receive_header(char* data, size_t size, size_t count, void* argument) {
    FTPSCurlRequest* request = argument;
    const size_t length = size * count;
    if (length >= FTPS_HEADERS_CAPACITY - request->header_length) {
        return 0;
    }
    memcpy(request->headers + request->header_length, data, length);
    request->header_length += length;
    request->headers[request->header_length] = '\0';
    return length;
}

static const char* const traced_commands[] = {"AUTH", "USER", "PASS", "ACCT", "PBSZ", "PROT", "PWD",
                                              "FEAT", "CWD",  "TYPE", "EPSV", "PASV", "MLSD", "MLST",
                                              "LIST", "SIZE", "MDTM", "REST", "RETR", "QUIT"};

const char* ftps_trace_command_label(const char* line, size_t length) {
    for (size_t i = 0; i < sizeof traced_commands / sizeof traced_commands[0]; ++i) {
        const char* name = traced_commands[i];
        const size_t name_length = strlen(name);
        if (length > name_length && memcmp(line, name, name_length) == 0 &&
            (line[name_length] == '\r' || line[name_length] == ' ')) {
            return name;
        }
    }
    return "command";
}

static void trace_append(FTPSCurlRequest* request, const char* label, size_t length) {
    const size_t separator = request->trace_length > 0 ? 1 : 0;
    if (request->trace_length + separator + length + 1 > FTPS_TRACE_CAPACITY) {
        return;
    }
    if (separator) {
        request->trace[request->trace_length++] = ' ';
    }
    memcpy(request->trace + request->trace_length, label, length);
    request->trace_length += length;
    request->trace[request->trace_length] = '\0';
}

static int is_final_reply_line(const char* data, size_t size) {
    return size >= 4 && data[0] >= '1' && data[0] <= '5' && data[1] >= '0' && data[1] <= '9' &&
           data[2] >= '0' && data[2] <= '9' && data[3] == ' ';
}

static int record_trace(CURL* easy, curl_infotype type, char* data, size_t size, void* argument) {
    FTPSCurlRequest* request = argument;
    if (easy != request->easy) {
        return 0;
    }
    if (type == CURLINFO_HEADER_OUT) {
        const char* label = ftps_trace_command_label(data, size);
        if (strcmp(label, "USER") == 0) {
            request->user_sent = 1;
        }
        request->login_pending = strcmp(label, "USER") == 0 || strcmp(label, "PASS") == 0;
        if (strcmp(label, "EPSV") == 0 || strcmp(label, "PASV") == 0) {
            request->passive_sent = 1;
        }
        trace_append(request, label, strlen(label));
        request->unanswered_commands++;
    } else if (type == CURLINFO_HEADER_IN && is_final_reply_line(data, size)) {
        trace_append(request, data, 3);
        /* A preliminary reply (1xx) leaves its command waiting for the final one; the greeting answers no
           command. */
        if (data[0] != '1' && request->unanswered_commands > 0) {
            request->unanswered_commands--;
        }
        if (data[0] != '1' && request->login_pending) {
            request->login_pending = 0;
            request->login_refused = data[0] == '4' || data[0] == '5';
            if (data[0] == '2' && request->slot) {
                pthread_mutex_lock(&request->slot->control_mutex);
                request->slot->logged_in = 1;
                pthread_mutex_unlock(&request->slot->control_mutex);
            }
        }
    }
    return 0;
}

/* Delayed acknowledgements meeting Nagle's algorithm cost tens of milliseconds per TLS handshake on a data
   connection; every socket libcurl opens sends at once. */
static int configure_socket(void* argument, curl_socket_t socket, curlsocktype purpose) {
    (void)purpose;
    FTPSCurlRequest* request = argument;
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (request->passive_sent) {
        /* Sized before it connects, from the control connection's round trip to the same server (which
           includes the server's time to answer a command: about 1.6 ms on loopback). */
        quillmere_size_receive_buffer(socket, request->control_socket);
        request->data_socket = socket;
    } else {
        /* Opened before any passive command: the control connection, which later requests on the slot
           reuse. */
        request->control_socket = socket;
        if (request->slot) {
            pthread_mutex_lock(&request->slot->control_mutex);
            request->slot->control_socket = socket;
            request->slot->logged_in = 0;
            pthread_mutex_unlock(&request->slot->control_mutex);
        }
    }
    return CURL_SOCKOPT_OK;
}

/* libcurl closes every socket of a slot's connections through here, also when the slot's request is gone
   (a cached connection closing): the slot forgets its control connection before the socket's number can
   name anything else. */
static int close_socket(void* argument, curl_socket_t socket) {
    struct ftps_slot* slot = argument;
    pthread_mutex_lock(&slot->control_mutex);
    if (socket == slot->control_socket) {
        slot->control_socket = CURL_SOCKET_BAD;
        slot->logged_in = 0;
    }
    const int result = close(socket);
    pthread_mutex_unlock(&slot->control_mutex);
    return result;
}

/* ---- Requests ---- */

static CURLcode set_options(FTPSCurlRequest* request, const char* url, const char* username,
                            const char* password, uint32_t mode, int64_t offset) {
    CURL* easy = request->easy;
    CURLcode result = CURLE_OK;
#define SET(option, value)                                                                                   \
    do {                                                                                                     \
        result = curl_easy_setopt(easy, option, value);                                                      \
        if (result != CURLE_OK) {                                                                            \
            return result;                                                                                   \
        }                                                                                                    \
    } while (0)

    const int changes_folder =
        mode == FTPS_MODE_MLSD || mode == FTPS_MODE_LIST || mode == FTPS_MODE_COMMANDS_IN_FOLDER;
    const long timeout_ms = (long)request->timeout_ms;

    SET(CURLOPT_URL, url);
    SET(CURLOPT_USERNAME, username);
    SET(CURLOPT_PASSWORD, password);
    SET(CURLOPT_PROTOCOLS_STR, "ftp,ftps");
    SET(CURLOPT_PROXY, "");
    SET(CURLOPT_NETRC, (long)CURL_NETRC_IGNORED);
    SET(CURLOPT_USE_SSL, (long)CURLUSESSL_ALL);
    SET(CURLOPT_FTPSSLAUTH, (long)CURLFTPAUTH_TLS);
    SET(CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2);
    SET(CURLOPT_SSL_VERIFYPEER, 1L);
    SET(CURLOPT_SSL_VERIFYHOST, request->verify_callback ? 0L : 2L);
    /* The trust store is installed by the TLS context callback, loaded once per share. */
    SET(CURLOPT_CAINFO, (const char*)NULL);
    SET(CURLOPT_CAPATH, (const char*)NULL);
    SET(CURLOPT_SSL_CTX_FUNCTION, configure_tls_context);
    SET(CURLOPT_SSL_CTX_DATA, request);
    if (request->slot) {
        SET(CURLOPT_SHARE, request->slot->sessions);
        SET(CURLOPT_CLOSESOCKETFUNCTION, close_socket);
        SET(CURLOPT_CLOSESOCKETDATA, request->slot);
    }
    SET(CURLOPT_FTP_SSL_CCC, (long)CURLFTPSSL_CCC_NONE);
    SET(CURLOPT_FTP_SKIP_PASV_IP, 1L);
    SET(CURLOPT_FTP_USE_EPSV, 1L);
    SET(CURLOPT_FTP_FILEMETHOD, changes_folder ? (long)CURLFTPMETHOD_SINGLECWD : (long)CURLFTPMETHOD_NOCWD);
    SET(CURLOPT_PATH_AS_IS, 1L);
    SET(CURLOPT_NOSIGNAL, 1L);
    SET(CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    SET(CURLOPT_SERVER_RESPONSE_TIMEOUT, (long)((request->timeout_ms + 999) / 1000));
    SET(CURLOPT_TCP_KEEPALIVE, 1L);
    SET(CURLOPT_TCP_NODELAY, 1L);
    SET(CURLOPT_SOCKOPTFUNCTION, configure_socket);
    SET(CURLOPT_SOCKOPTDATA, request);
    SET(CURLOPT_BUFFERSIZE, (long)RECEIVE_BUFFER_SIZE);
    SET(CURLOPT_WRITEFUNCTION, receive_body);
    SET(CURLOPT_WRITEDATA, request);
    SET(CURLOPT_HEADERFUNCTION, receive_header);
    SET(CURLOPT_HEADERDATA, request);
    SET(CURLOPT_DEBUGFUNCTION, record_trace);
    SET(CURLOPT_DEBUGDATA, request);
    SET(CURLOPT_VERBOSE, 1L);

    switch (mode) {
    case FTPS_MODE_DOWNLOAD:
        SET(CURLOPT_RESUME_FROM_LARGE, (curl_off_t)offset);
        break;
    case FTPS_MODE_MLSD:
        SET(CURLOPT_CUSTOMREQUEST, "MLSD");
        break;
    case FTPS_MODE_LIST:
        SET(CURLOPT_CUSTOMREQUEST, "LIST");
        break;
    case FTPS_MODE_COMMANDS:
    case FTPS_MODE_COMMANDS_IN_FOLDER:
        SET(CURLOPT_NOBODY, 1L);
        break;
    default:
        break;
    }
#undef SET
    return CURLE_OK;
}

static int append_commands(FTPSCurlRequest* request, const char* const* commands, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        struct curl_slist* list = commands[i] ? curl_slist_append(request->quote_list, commands[i]) : NULL;
        if (!list) {
            return 0;
        }
        request->quote_list = list;
    }
    return 1;
}

FTPSCurlRequest* ftps_request_create(const char* url, const char* username, const char* password,
                                     uint32_t mode, int64_t offset, int64_t timeout_ms,
                                     const char* certificate_authority_file, const char* const* commands,
                                     size_t command_count, ftps_verify_callback verify_callback,
                                     void* verify_context, FTPSCurlShare* share) {
    if (!quillmere_curl_global_init() || !url || !username || !password || (command_count > 0 && !commands)) {
        return NULL;
    }
    FTPSCurlRequest* request = calloc(1, sizeof *request);
    if (!request) {
        return NULL;
    }
    if (pthread_mutex_init(&request->wake_mutex, NULL) != 0) {
        free(request);
        return NULL;
    }
    atomic_init(&request->cancelled, 0);
    request->control_socket = CURL_SOCKET_BAD;
    request->data_socket = CURL_SOCKET_BAD;
    request->timeout_ms = timeout_ms;
    request->verify_callback = verify_callback;
    request->verify_context = verify_context;
    if (share) {
        atomic_fetch_add(&share->refcount, 1);
        request->attached_share = share;
    }
    if (certificate_authority_file) {
        request->certificate_authority_file = strdup(certificate_authority_file);
        if (!request->certificate_authority_file) {
            goto failed;
        }
    }
    request->easy = curl_easy_init();
    if (share) {
        request->slot = share_take_slot(share);
        if (request->slot) {
            request->multi = request->slot->multi;
            request->slot_prior_transfers = request->slot->completed_transfers;
            pthread_mutex_lock(&request->slot->control_mutex);
            request->control_socket = request->slot->control_socket;
            pthread_mutex_unlock(&request->slot->control_mutex);
        }
    } else {
        request->multi = curl_multi_init();
    }
    if (!request->easy || !request->multi) {
        goto failed;
    }
    if (set_options(request, url, username, password, mode, offset) != CURLE_OK) {
        goto failed;
    }
    if (!append_commands(request, commands, command_count)) {
        goto failed;
    }
    /* In the folder mode the commands run after libcurl has changed into the folder itself; libcurl keeps
       track of the working folder only through its own CWD commands. */
    if (request->quote_list &&
        curl_easy_setopt(request->easy,
                         mode == FTPS_MODE_COMMANDS_IN_FOLDER ? CURLOPT_PREQUOTE : CURLOPT_QUOTE,
                         request->quote_list) != CURLE_OK) {
        goto failed;
    }
    if (curl_multi_add_handle(request->multi, request->easy) != CURLM_OK) {
        goto failed;
    }
    request->added = 1;
    pthread_mutex_lock(&request->wake_mutex);
    request->wakeable_multi = request->multi;
    pthread_mutex_unlock(&request->wake_mutex);
    return request;

failed:
    ftps_request_destroy(request);
    return NULL;
}

static double monotonic_milliseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1000000.0;
}

void ftps_request_consume(FTPSCurlRequest* request, size_t length) {
    if (length > request->body_length) {
        length = request->body_length;
    }
    request->body_length -= length;
    if (request->body_length > 0) {
        memmove(request->body, request->body + length, request->body_length);
    }
}

const unsigned char* ftps_request_body(const FTPSCurlRequest* request) {
    return request->body;
}

static int deliver(FTPSCurlRequest* request, unsigned char* destination, size_t capacity,
                   size_t* out_length) {
    const size_t length = request->body_length < capacity ? request->body_length : capacity;
    memcpy(destination, request->body, length);
    ftps_request_consume(request, length);
    *out_length = length;
    return FTPS_READ_OK;
}

/* While a transfer sets up its data connection, libcurl does not watch every socket it waits for: neither
   the data connection while it connects, nor the control connection while the data connection is pending.
   Left alone, each such step would wait for the end of the poll interval. So the read watches those two
   sockets itself, for what they are not ready for yet: a socket already ready was ready when libcurl last
   ran, and watching it would only wake every poll at once. A socket that became ready since the read last
   looked (after libcurl ran, before this look) gets libcurl run again at once instead. */
static void watch_socket(curl_socket_t socket, short events, short* ready_before, struct curl_waitfd* watched,
                         unsigned int* count, int* run_now) {
    if (socket == CURL_SOCKET_BAD) {
        return;
    }
    struct pollfd now = {socket, events, 0};
    if (poll(&now, 1, 0) < 0) {
        return;
    }
    short ready = now.revents & events;
    if (now.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        ready = events;
    }
    if (ready & ~*ready_before) {
        *run_now = 1;
    }
    *ready_before = ready;
    const short waiting = events & ~ready;
    if (waiting) {
        watched[*count].fd = socket;
        watched[*count].events = (unsigned short)waiting;
        watched[*count].revents = 0;
        ++*count;
    }
}

static unsigned int watch_own_sockets(FTPSCurlRequest* request, struct curl_waitfd* watched, int* run_now) {
    unsigned int count = 0;
    *run_now = 0;
    watch_socket(request->control_socket, POLLIN, &request->control_ready, watched, &count, run_now);
    if (!request->body_started) {
        watch_socket(request->data_socket, POLLIN | POLLOUT, &request->data_ready, watched, &count, run_now);
    }
    return count;
}

static void collect_finished_transfers(FTPSCurlRequest* request) {
    int remaining = 0;
    CURLMsg* message = NULL;
    while ((message = curl_multi_info_read(request->multi, &remaining))) {
        if (message->msg != CURLMSG_DONE || message->easy_handle != request->easy) {
            continue;
        }
        request->finished = 1;
        request->result = request->verify_refused ? FTPS_READ_PEER_REFUSED : (int)message->data.result;
        request->completed = request->result == 0;
    }
}

int ftps_request_read(FTPSCurlRequest* request, unsigned char* destination, size_t capacity,
                      size_t* out_length) {
    if (!out_length) {
        return FTPS_READ_BAD_ARGUMENT;
    }
    *out_length = 0;
    if (!request || !destination || capacity == 0) {
        return FTPS_READ_BAD_ARGUMENT;
    }
    size_t available = 0;
    const int code = ftps_request_wait(request, &available);
    if (code != FTPS_READ_OK || available == 0) {
        return code;
    }
    return deliver(request, destination, capacity, out_length);
}

int ftps_request_wait(FTPSCurlRequest* request, size_t* available) {
    if (!available) {
        return FTPS_READ_BAD_ARGUMENT;
    }
    *available = 0;
    if (!request) {
        return FTPS_READ_BAD_ARGUMENT;
    }
    const double deadline = monotonic_milliseconds() + (double)request->timeout_ms;
    if (atomic_load(&request->cancelled)) {
        return FTPS_READ_CANCELLED;
    }
    for (;;) {
        if (request->finished) {
            if (request->result != 0) {
                return request->result;
            }
            *available = request->body_length;
            return FTPS_READ_OK;
        }
        if (request->body_length > 0) {
            *available = request->body_length;
            return FTPS_READ_OK;
        }
        const double now = monotonic_milliseconds();
        if (now >= deadline) {
            request->finished = 1;
            request->result = FTPS_READ_TIMED_OUT;
            return FTPS_READ_TIMED_OUT;
        }
        if (request->paused) {
            request->paused = 0;
            const CURLcode resumed = curl_easy_pause(request->easy, CURLPAUSE_CONT);
            if (resumed != CURLE_OK) {
                return (int)resumed;
            }
        }
        int running = 0;
        if (curl_multi_perform(request->multi, &running) != CURLM_OK) {
            return FTPS_READ_DRIVE_FAILED;
        }
        collect_finished_transfers(request);
        long response_code = 0;
        if (curl_easy_getinfo(request->easy, CURLINFO_RESPONSE_CODE, &response_code) == CURLE_OK) {
            request->response_code = response_code;
        }
        if (!request->finished && request->body_length == 0) {
            const double left = deadline - monotonic_milliseconds();
            int wait_ms = POLL_INTERVAL_MS;
            if (left < wait_ms) {
                wait_ms = left > 0 ? (int)left + 1 : 0;
            }
            struct curl_waitfd watched[2];
            int run_now = 0;
            const unsigned int count = watch_own_sockets(request, watched, &run_now);
            if (!run_now &&
                curl_multi_poll(request->multi, count ? watched : NULL, count, wait_ms, NULL) != CURLM_OK) {
                return FTPS_READ_DRIVE_FAILED;
            }
        }
        if (atomic_load(&request->cancelled)) {
            return FTPS_READ_CANCELLED;
        }
    }
}

const char* ftps_request_headers(const FTPSCurlRequest* request) {
    return request->headers;
}

const char* ftps_request_protocol_trace(const FTPSCurlRequest* request) {
    return request->trace;
}

int64_t ftps_request_response_code(const FTPSCurlRequest* request) {
    return request->response_code;
}

int ftps_request_login_refused(const FTPSCurlRequest* request) {
    return request->login_refused ? 1 : 0;
}

/* A request ran on its slot's earlier connection when the slot had completed a transfer before and no
   login (USER) went out for this one. */
int ftps_request_connection_reused(const FTPSCurlRequest* request) {
    return request->slot_prior_transfers > 0 && !request->user_sent ? 1 : 0;
}

const unsigned char* ftps_request_certificate(const FTPSCurlRequest* request, int64_t* out_length) {
    if (out_length) {
        *out_length = request->certificate_length;
    }
    return request->certificate_der;
}

int ftps_request_verify_error(const FTPSCurlRequest* request) {
    return request->verify_error;
}

int ftps_request_cancel(FTPSCurlRequest* request) {
    const int previous = atomic_exchange(&request->cancelled, 1);
    /* Ends a poll in progress at once rather than at the end of its interval. */
    pthread_mutex_lock(&request->wake_mutex);
    if (request->wakeable_multi) {
        curl_multi_wakeup(request->wakeable_multi);
    }
    pthread_mutex_unlock(&request->wake_mutex);
    return previous;
}

void ftps_request_finish(FTPSCurlRequest* request) {
    if (!request) {
        return;
    }
    pthread_mutex_lock(&request->wake_mutex);
    request->wakeable_multi = NULL;
    pthread_mutex_unlock(&request->wake_mutex);
    if (request->added) {
        curl_multi_remove_handle(request->multi, request->easy);
        request->added = 0;
    }
    if (request->easy) {
        curl_easy_cleanup(request->easy);
        request->easy = NULL;
    }
    if (request->slot) {
        if (request->completed) {
            request->slot->completed_transfers++;
        }
        /* An exchange that did not end on its own final reply leaves a connection whose next reply may
           answer a command of this request: no later request may use it. */
        share_return_slot(request->attached_share, request->slot, request->completed,
                          request->unanswered_commands > 0);
        request->slot = NULL;
    } else if (request->multi) {
        curl_multi_cleanup(request->multi);
    }
    request->multi = NULL;
    request->finished = 1;
}

void ftps_request_destroy(FTPSCurlRequest* request) {
    if (!request) {
        return;
    }
    ftps_request_finish(request);
    ftps_share_release(request->attached_share);
    curl_slist_free_all(request->quote_list);
    X509_STORE_free(request->own_trust_store);
    free(request->certificate_authority_file);
    pthread_mutex_destroy(&request->wake_mutex);
    free(request);
}
