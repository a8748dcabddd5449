/*
 * Runs blocking GET requests on one reused libcurl handle and sorts every outcome into a reply or
 * a described failure. create() fixes what lasts for the client's life: the handle, the
 * User-Agent, the origin that may see the token, and the deadline. get() resets the handle, sets
 * its options anew and runs the transfer, during which on_header feeds a HeadTracker on get()'s
 * stack and on_body gathers the body. Afterwards the tracker's record is consulted before
 * libcurl's result code, because the code alone can't tell an unwanted error body from a broken
 * one. Successive calls share the handle, so one client must not run get() in two threads at once.
 */
#include "core/updates/update_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/support/text.h"
#include "core/version.h"

namespace korvane {

namespace {

constexpr auto kTransferTimeout = std::chrono::seconds(120);
constexpr long kMaxRedirects = 10;
constexpr const char* kAllowedProtocols = "http,https";

// curl_global_init is not thread-safe in every libcurl build; call_once makes concurrent callers
// wait until the first has finished it.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// libcurl allocates the part, so it is copied and then released with curl_free. A part the address
// lacks gives nullopt, not an empty string.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
}

// An absolute address as libcurl reads it, or nothing for text that is none.
UrlHandle parse_url(std::string_view text) {
    UrlHandle url(curl_url());
    if (!url) return nullptr;
    const std::string copy(text);
    // The flag lets schemes libcurl can't transfer parse as well, so that get() can reject them
    // itself with the address in the text. No default scheme is requested, so text without a
    // scheme fails here.
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
    return url;
}

// Scheme, host and port; the port a scheme implies counts as given.
std::optional<std::string> origin_of(std::string_view text) {
    UrlHandle url = parse_url(text);
    if (!url) return std::nullopt;
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    // An https address without a port yields 443 here, the same as one that spells out 443, so
    // both give equal origins. A scheme with no known port leaves the port empty.
    auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host) return std::nullopt;
    return ascii_lower(*scheme) + "://" + ascii_lower(*host) + ":" + port.value_or("");
}

// A header value may hold no control character but the tab.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters; the cast keeps UTF-8 text valid.
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

// A value that is not valid UTF-8 is treated like an unset variable. The copy keeps the text
// independent of later changes to the environment.
std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The phrases come from this table because HTTP/2 replies carry none. A status without an entry
// gives nullptr, and status_text then prints the bare number.
const char* reason_phrase(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return nullptr;
    }
}

// Meant for 400 to 599 only, since anything below 500 is worded as a client error: 404 gives "HTTP
// status client error (404 Not Found)", 599 gives "HTTP status server error (599)".
std::string status_text(long status) {
    const std::string kind = status < 500 ? "HTTP status client error" : "HTTP status server error";
    const char* reason = reason_phrase(status);
    return kind + " (" + std::to_string(status) + (reason ? std::string(" ") + reason : "") + ")";
}

std::string for_url(std::string text, std::string_view url) { return text + " for url (" + std::string(url) + ")"; }

bool is_error_status(long status) { return status >= 400 && status <= 599; }

// What the header callback learns of the replies of one transfer, redirects included.
struct HeadTracker {
    // Borrowed from the client, to ask for the current address while the transfer runs.
    CURL* easy = nullptr;
    std::string url;  // the address whose reply's head came last
    long status = 0;
    bool has_location = false;
    bool final_head = false;  // the head of the reply that is not followed further
    bool redirected = false;  // a redirect's head came before

    // Called per header line; false ends the transfer (an error status: its body is not wanted).
    bool line(std::string_view text) {
        // A status line opens a new head, whether of a redirect, an interim 1xx reply or the final
        // one, so a Location seen in the previous head must not carry over.
        if (starts_with(text, "HTTP/")) {
            const size_t space = text.find(' ');
            // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives
            // 404. Without a space the status is 0, which counts below as a final head that is no
            // error.
            status = space == std::string_view::npos ? 0 : std::atol(std::string(text.substr(space + 1, 3)).c_str());
            has_location = false;
            return true;
        }
        // The blank line ends a head; not before here are both the status and the presence of a
        // Location known.
        if (trim(text).empty()) {
            char* current = nullptr;
            if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) == CURLE_OK && current) url = current;
            const bool informational = status >= 100 && status < 200;
            // Mirrors which replies libcurl follows. A 304, or a 3xx without Location, leads
            // nowhere and is therefore final.
            const bool followed = status >= 300 && status < 400 && status != 304 && has_location;
            if (!informational && !followed) {
                final_head = true;
                // False makes on_header return 0, which libcurl takes as a write error and stops.
                // get() recognises this case by final_head and the status, not by the code.
                return !is_error_status(status);
            }
            redirected = redirected || followed;
            return true;
        }
        const size_t colon = text.find(':');
        if (colon != std::string_view::npos && equals_ignore_ascii_case(trim(text.substr(0, colon)), "location")) {
            has_location = true;
        }
        return true;
    }
};

// The data has no terminating NUL, hence the explicit length. Returning anything but that length
// aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* tracker = static_cast<HeadTracker*>(user);
    const size_t length = size * count;
    return tracker->line(std::string_view(data, length)) ? length : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

struct UpdateHttpClient::Impl {
    struct EasyDeleter {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::string user_agent;
    // libcurl keeps a pointer to this list instead of copying it, so it must outlive every
    // transfer that uses it.
    std::unique_ptr<curl_slist, SlistDeleter> token_header;  // none without a token
    std::optional<std::string> api_origin;
    Deadline deadline;
};

std::optional<std::chrono::milliseconds> transfer_time_limit(UpdateHttpClient::Deadline deadline,
                                                             std::chrono::steady_clock::time_point now) {
    // With the deadline 300 s away the result is 120000 ms; with 30.0004 s left it is 30001 ms. A
    // deadline equal to now counts as passed, so a returned limit is at least 1 ms.
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kTransferTimeout);
    if (!deadline) return limit;
    if (now >= *deadline) return std::nullopt;
    // Rounded up: a limit of 0 would mean none to libcurl.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    return std::min(limit, left);
}

UpdateHttpClient::UpdateHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from client holds no Impl, so get() must not be called on it.
UpdateHttpClient::UpdateHttpClient(UpdateHttpClient&&) noexcept = default;
UpdateHttpClient& UpdateHttpClient::operator=(UpdateHttpClient&&) noexcept = default;
// The destructor and the moves are defined here because unique_ptr needs the complete Impl to
// destroy it, and the header merely declares that type.
UpdateHttpClient::~UpdateHttpClient() = default;

tl::expected<UpdateHttpClient, UpdateError> UpdateHttpClient::create(std::string_view api_url, Deadline deadline) {
    init_curl_once();
    auto impl = std::make_unique<Impl>();
    impl->easy.reset(curl_easy_init());
    if (!impl->easy) return tl::unexpected(UpdateError::network("builder error"));
    impl->user_agent = "Korvane/" + std::string(kKorvaneVersion);
    impl->api_origin = origin_of(api_url);
    // An absolute instant shared by all of this client's transfers: later ones get the time
    // earlier ones left.
    impl->deadline = deadline;
    // With the variable unset, empty or not UTF-8 the client still works, sending its requests
    // without a token.
    if (auto token = environment_text("KORVANE_GITLAB_TOKEN"); token && !token->empty()) {
        // libcurl would send a line break in it as further header lines.
        if (!valid_header_value(*token)) return tl::unexpected(UpdateError::network("builder error"));
        const std::string header = "Authorization: Bearer " + *token;
        impl->token_header.reset(curl_slist_append(nullptr, header.c_str()));
        if (!impl->token_header) return tl::unexpected(UpdateError::network("builder error"));
    }
    return UpdateHttpClient(std::move(impl));
}

tl::expected<HttpReply, HttpFailure> UpdateHttpClient::get(std::string_view address) {
    const auto limit = transfer_time_limit(impl_->deadline, std::chrono::steady_clock::now());
    if (!limit) return tl::unexpected(HttpFailure{true, false, "deadline passed"});

    UrlHandle parsed = parse_url(address);
    if (!parsed) return tl::unexpected(HttpFailure{false, false, "builder error"});
    // The address as libcurl writes it back serves for the request, the origin comparison and the
    // texts alike, so the origin checked is that of the address requested.
    const std::string url = url_part(parsed.get(), CURLUPART_URL).value_or(std::string(address));
    const std::string scheme = ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME).value_or(""));
    // The protocol options below would refuse other schemes too, but as a failed request rather
    // than a "builder error".
    if (scheme != "http" && scheme != "https")
        return tl::unexpected(HttpFailure{false, false, for_url("builder error", url)});

    CURL* easy = impl_->easy.get();
    // Drops the previous call's options, among them pointers to its head and body, which no longer
    // exist. Open connections and the DNS cache survive for reuse.
    curl_easy_reset(easy);
    HeadTracker head;
    head.easy = easy;
    head.url = url;
    std::string body;
    // Two empty optionals compare equal, so the first test ensures that an API address without a
    // readable origin matches nothing.
    const bool same_origin = impl_->api_origin && origin_of(url) == impl_->api_origin;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, impl_->user_agent.c_str());
    // CURLOPT_UNRESTRICTED_AUTH must stay unset: with it libcurl would carry the Authorization
    // header on to other hosts after a redirect.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, same_origin ? impl_->token_header.get() : nullptr);
    // Keeps libcurl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Without it a name lookup that hangs holds the transfer past its time-out until it ends.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    // The limit covers the whole transfer, redirects included. libcurl reads a long here, and at
    // most 120000 fits one.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
    // Otherwise a proxy's "200" reply to CONNECT would reach the tracker and pass for the final
    // head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);

    const CURLcode code = curl_easy_perform(easy);
    const bool deadline_passed = impl_->deadline && std::chrono::steady_clock::now() >= *impl_->deadline;
    // The address that answered last, or the requested one if none did. When a redirect's target
    // can't be reached, this names the address that redirected.
    const std::string& final_url = head.url;

    // Tested first, so even a complete reply is discarded once the deadline has passed.
    if (deadline_passed) return tl::unexpected(HttpFailure{true, head.final_head, "deadline passed"});
    // Must precede the test of the code: the tracker stopped this transfer itself, and the
    // resulting write error would otherwise read as a broken body.
    if (head.final_head && is_error_status(head.status)) {
        return tl::unexpected(HttpFailure{false, true, for_url(status_text(head.status), final_url)});
    }
    if (code != CURLE_OK) {
        if (head.final_head)
            return tl::unexpected(HttpFailure{false, true, for_url("request or response body error", final_url)});
        // An unsupported protocol counts as a redirect failure only once a redirect has been seen.
        if (code == CURLE_TOO_MANY_REDIRECTS || (head.redirected && code == CURLE_UNSUPPORTED_PROTOCOL)) {
            return tl::unexpected(HttpFailure{false, false, for_url("error following redirect", final_url)});
        }
        return tl::unexpected(HttpFailure{false, false, for_url("error sending request", final_url)});
    }
    // The status need not be 2xx: a 304 or a 3xx without Location also arrives here.
    return HttpReply{head.status, std::move(body)};
}

}  // namespace korvane
