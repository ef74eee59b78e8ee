/*
 * Runs one blocking HTTP exchange on a libcurl handle made for it. performHTTPTransfer checks for
 * a stop, opens the upload, builds the header list, configures the handle and then lets libcurl
 * drive the callbacks. These share one Transfer on the stack, reached through the context pointer:
 * they fill the answer, feed the file, watch for silence or a stop, and note in `ending` why they
 * cut the transfer short. After the transfer that note, together with libcurl's result, decides
 * between an answer and an HTTPTransferFailure.
 */
#include "QuillmereBackend/HTTPTransfer.h"

#include "QuillmereCore/Clock.h"
#include "QuillmereCore/CurlGlobal.h"
#include "QuillmereCore/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace quillmere {

namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Larger pieces than libcurl's 64 KiB default let a large archive go out in fewer calls of the read
// function; the buffer is the upload's only copy of the file in memory.
constexpr long uploadBufferSize = 512 * 1024;

// Why the transfer was ended from one of its callbacks.
enum class Ending { none, inactive, stopped, refused, overCap, unreadableFile };

// An open file and how much of it is still to be sent. `size` stays as announced to the server,
// while `remaining` falls with each read and is set anew by a seek.
struct UploadSource {
    FileDescriptor file;
    curl_off_t size = 0;
    curl_off_t remaining = 0;
};

// The state of one transfer, shared by its callbacks. libcurl holds plain pointers to it, so it
// must stay in place until curl_easy_perform has returned.
struct Transfer {
    CURL* easy = nullptr;
    std::stop_token stop;
    std::chrono::nanoseconds inactivityLimit{};
    std::chrono::nanoseconds lastActivity{};
    curl_off_t downloaded = 0;
    curl_off_t uploaded = 0;
    std::size_t responseCap = 0;
    Ending ending = Ending::none;
    std::optional<UploadSource> upload;
    HTTPAnswer answer;
};

bool isSuccess(long status) {
    return status >= 200 && status <= 299;
}

// Takes one piece of the body. Returning less than `length` makes libcurl end the transfer with a
// write error, which performHTTPTransfer still treats as an answer because `ending` says why.
size_t receiveBody(char* data, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    const size_t length = size * count;
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (!isSuccess(status)) {
        // A refusal's body is never read: its status is the whole answer.
        transfer.ending = Ending::refused;
        return 0;
    }
    // Counted before the cap is checked, so the total includes the piece that is turned away. With
    // a cap of 1048576, 1040000 bytes held and a piece of 16384, the count becomes 1056384 while
    // the body stays at 1040000. A body of exactly the cap is accepted.
    transfer.answer.bodyByteCount += length;
    if (transfer.answer.body.size() + length > transfer.responseCap) {
        transfer.answer.bodyOverCap = true;
        transfer.ending = Ending::overCap;
        return 0;
    }
    transfer.answer.body.append(data, length);
    return length;
}

size_t readUpload(char* buffer, size_t size, size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    UploadSource& source = *transfer.upload;
    // Never more than the announced size, even if the file has grown since it was opened.
    // Returning 0 once nothing remains tells libcurl that the body is complete.
    const auto wanted =
        static_cast<size_t>(std::min<curl_off_t>(static_cast<curl_off_t>(size * count), source.remaining));
    if (wanted == 0) {
        return 0;
    }
    ssize_t got = 0;
    // A signal may interrupt the read before any byte arrives; that is no error, so it is tried
    // again.
    do {
        got = ::read(source.file.get(), buffer, wanted);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // A read error, or a file that shrank below the size already announced.
        transfer.ending = Ending::unreadableFile;
        return CURL_READFUNC_ABORT;
    }
    source.remaining -= got;
    return static_cast<size_t>(got);
}

// Lets libcurl go back in the file when it has to send the body again. The count of remaining
// bytes must follow the new position, or the second sending would stop short.
int seekUpload(void* context, curl_off_t offset, int origin) {
    auto& transfer = *static_cast<Transfer*>(context);
    UploadSource& source = *transfer.upload;
    if (origin != SEEK_SET || offset < 0 || offset > source.size ||
        ::lseek(source.file.get(), offset, SEEK_SET) < 0) {
        return CURL_SEEKFUNC_FAIL;
    }
    source.remaining = source.size - offset;
    return CURL_SEEKFUNC_OK;
}

// Called by libcurl many times a second while bytes move and about once a second while none do.
int watchProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& transfer = *static_cast<Transfer*>(context);
    // A return value other than 0 makes libcurl abort the transfer, so `ending` is set first to
    // tell a stop from a timeout.
    if (transfer.stop.stop_requested()) {
        transfer.ending = Ending::stopped;
        return 1;
    }
    const auto now = continuousTimeNow();
    // Movement in either direction restarts the wait, so a slow but steady transfer may last far
    // longer than the limit.
    if (downloaded != transfer.downloaded || uploaded != transfer.uploaded) {
        transfer.downloaded = downloaded;
        transfer.uploaded = uploaded;
        transfer.lastActivity = now;
        return 0;
    }
    // With a limit of 30 seconds, a transfer whose last byte moved at second 12 ends at the first
    // call from second 42 on.
    if (now - transfer.lastActivity >= transfer.inactivityLimit) {
        transfer.ending = Ending::inactive;
        return 1;
    }
    return 0;
}

bool holdsLineBreak(std::string_view text) {
    // NUL is searched for as well, because the finished line is handed over as a C string and
    // would be cut there.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// "Name: value"; libcurl drops a header written with an empty value, so an empty one is "Name;".
HeaderList headerList(const BackendRequest& request) {
    HeaderList list;
    auto append = [&](const std::string& line) {
        // The list keeps its owner until the append has succeeded, so a failure frees what was
        // built so far. Appending to a list that is not empty returns the same head, which is why
        // the old pointer is released before the reset: otherwise the reset would free the list
        // just extended.
        curl_slist* extended = curl_slist_append(list.get(), line.c_str());
        if (extended == nullptr) {
            throw HTTPTransferFailure(CURLE_OUT_OF_MEMORY);
        }
        (void)list.release();
        list.reset(extended);
    };
    for (const auto& [name, value] : request.headers) {
        if (holdsLineBreak(name) || holdsLineBreak(value)) {
            // A value that ends its line would let what follows pass for headers of its own.
            throw HTTPTransferFailure(CURLE_BAD_FUNCTION_ARGUMENT);
        }
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip before a body.
    append("Expect:");
    return list;
}

UploadSource openUpload(const std::filesystem::path& path) {
    UploadSource source;
    source.file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    // Size and type are read from the open descriptor, so they describe the very file that will be
    // sent. Anything but a regular file is refused, since a pipe or folder has no usable size to
    // announce.
    if (!source.file || ::fstat(source.file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw HTTPTransferFailure(CURLE_READ_ERROR);
    }
    source.size = static_cast<curl_off_t>(status.st_size);
    source.remaining = source.size;
    return source;
}

std::chrono::nanoseconds inactivityLimit(const BackendRequest& request, const TransportOptions& options) {
    std::chrono::nanoseconds limit = request.timeLimit;
    if (options.maximumInactivity) {
        limit = std::min<std::chrono::nanoseconds>(limit, *options.maximumInactivity);
    }
    return limit;
}

void configureMethodAndBody(CURL* easy, const BackendRequest& request, Transfer& transfer) {
    // An upload file takes precedence over the request's own body; with neither, the request goes
    // out without one.
    if (transfer.upload) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, transfer.upload->size);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, readUpload);
        curl_easy_setopt(easy, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, seekUpload);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, uploadBufferSize);
        // The upload option already means PUT; another method only replaces the word in the
        // request line.
        if (request.method != "PUT") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        return;
    }
    if (request.body) {
        // libcurl does not copy this text, so the request must outlive the transfer. The size is
        // given separately, which lets the body hold NUL bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        if (request.method != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        return;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

void configure(CURL* easy, const BackendRequest& request, const TransportOptions& options,
               curl_slist* headers, Transfer& transfer) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.inactivityLimit);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options.schemes.c_str());
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, options.schemes.c_str());
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a program
    // with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // A proxy of the environment is fine for the service, never for the loopback address.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    // Connecting gets the same limit of its own, as no body bytes move during that phase.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, receiveBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, watchProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    configureMethodAndBody(easy, request, transfer);
}

// Translates an end chosen by a callback into the code that describes its cause: libcurl itself
// would report silence and an unreadable file alike as aborted by a callback. Other endings keep
// libcurl's own result.
int failureCode(Ending ending, CURLcode result) {
    switch (ending) {
    case Ending::inactive:
        return CURLE_OPERATION_TIMEDOUT;
    case Ending::stopped:
        return CURLE_ABORTED_BY_CALLBACK;
    case Ending::unreadableFile:
        return CURLE_READ_ERROR;
    default:
        return result;
    }
}

} // namespace

HTTPTransferFailure::HTTPTransferFailure(int curlCode)
    : curlCode_(curlCode), description_(curl_easy_strerror(static_cast<CURLcode>(curlCode))) {}

std::string HTTPTransferFailure::diagnosticText() const {
    return "HTTPTransferFailure domain=libcurl code=" + std::to_string(curlCode_);
}

HTTPAnswer performHTTPTransfer(const BackendRequest& request,
                               const std::optional<std::filesystem::path>& upload,
                               const TransportOptions& options, std::stop_token stop) {
    if (!quillmere_curl_global_init()) {
        throw HTTPTransferFailure(CURLE_FAILED_INIT);
    }
    if (stop.stop_requested()) {
        throw HTTPTransferFailure(CURLE_ABORTED_BY_CALLBACK);
    }
    Transfer transfer;
    transfer.stop = std::move(stop);
    transfer.inactivityLimit = inactivityLimit(request, options);
    transfer.responseCap = options.responseCap;
    if (upload) {
        transfer.upload = openUpload(*upload);
    }
    // libcurl uses this list without copying it, so it is declared before the handle and is
    // therefore destroyed after it.
    HeaderList headers = headerList(request);
    Easy easy(curl_easy_init());
    if (!easy) {
        throw HTTPTransferFailure(CURLE_FAILED_INIT);
    }
    transfer.easy = easy.get();
    configure(easy.get(), request, options, headers.get(), transfer);

    // Must be set right before the transfer starts: left at zero, the first progress call would
    // see a long silence and could end the transfer at once.
    transfer.lastActivity = continuousTimeNow();
    const CURLcode result = curl_easy_perform(easy.get());
    // A refusal or a body over the cap makes libcurl report an error, yet the status has arrived,
    // and that is enough for an answer.
    const bool answered =
        result == CURLE_OK || transfer.ending == Ending::refused || transfer.ending == Ending::overCap;
    if (!answered) {
        throw HTTPTransferFailure(failureCode(transfer.ending, result));
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    transfer.answer.status = static_cast<int>(status);
    // The move is spelled out because a member of a local object is not moved on return by itself.
    return std::move(transfer.answer);
}

} // namespace quillmere
