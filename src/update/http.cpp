/*
 * Fetches HTTPS resources with libcurl and lets coroutines await the outcome. http_get packs the
 * request, the easy handle and pointers to the caller's callbacks into a heap-allocated Transfer
 * and queues it on the Lane, whose single thread drives the transfers through one multi handle. On
 * that thread on_header picks out the real response and asks the caller whether to go on, on_write
 * passes on the body, and finish turns libcurl's result into an HttpOutcome for the waiting
 * coroutine. A slow callback therefore holds up the other transfers too, and the callbacks must
 * stay alive until the outcome is delivered.
 */
#include "update/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/async.hpp"

namespace velmora::update {

namespace {

// libcurl's global setup has to be done before the first easy handle is made. call_once also makes
// simultaneous first callers wait until it has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One transfer on the lane: its handle, its callbacks and what it found out, until it is done.
struct Transfer {
    std::unique_ptr<CURL, CurlDeleter> curl;
    // libcurl keeps just the pointer to this list, so it has to live as long as the transfer.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // Both callbacks are borrowed from the caller of http_get, not owned.
    const OnResponse* on_response = nullptr;
    const OnBody* on_body = nullptr;
    HttpGet req;
    // Hands the outcome to the waiting coroutine; called once, from the lane's thread.
    std::function<void(HttpOutcome)> deliver;
    HttpOutcome out;
    // libcurl writes its detailed message here during the transfer, so the Transfer must not
    // change its address once the options are set.
    char errbuf[CURL_ERROR_SIZE] = {0};
    // Whether the current head has a Location line; each status line resets it.
    bool location_seen = false;
    bool in_head = false; // between a status line and its blank line (trailers come after the body)
    // The deadline kept here (with `deadline_rate`), and whether it ended the transfer.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Used only together with a deadline_rate. It starts as the request's deadline, and on_header
    // may raise it.
    std::chrono::milliseconds deadline{0};
    bool deadline_passed = false;
};

bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// libcurl calls this once per header line, for every head in a redirect chain. With a 302 carrying
// a Location and then a 200, the first blank line is passed over, the next status line clears
// location_seen, and only the second blank line reports a response. Any return value other than
// the size passed in aborts the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        t->location_seen = false;
        t->in_head = true;
    } else if (!t->in_head) {
        // Skipping lines outside a head keeps a trailer from being taken for a Location or for the
        // end of another head.
        return size * n;
    } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
        t->location_seen = true;
    } else if (line == "\r\n" || line == "\n") {
        t->in_head = false;
        long code = 0;
        // Decided only at the blank line, because a Location can stand anywhere in the head.
        curl_easy_getinfo(t->curl.get(), CURLINFO_RESPONSE_CODE, &code);
        // Interim answers and redirects that libcurl follows are not the response.
        if (code < 200 || (is_redirect(code) && t->location_seen)) return size * n;
        t->out.responded = true;
        t->out.status = code;
        // Stays -1 when the server announces no length; the callback then gets nullopt.
        curl_off_t len = -1;
        curl_easy_getinfo(t->curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        std::optional<uint64_t> length;
        if (len >= 0) length = static_cast<uint64_t>(len);
        // Gives large bodies more time: 500,000,000 bytes at a rate of 100,000 bytes per second
        // make 5,000,000 ms, about 83 minutes. The max keeps the base deadline for small ones, and
        // a rate of 0 is skipped because it would divide by zero.
        if (length && t->req.deadline_rate && *t->req.deadline_rate > 0)
            t->deadline = std::max(t->deadline, std::chrono::milliseconds(*length * 1000 / *t->req.deadline_rate));
        // 0 differs from the line's size, so libcurl aborts. `stopped` tells finish that the
        // caller wanted this and that no error text is due.
        if (!(*t->on_response)(code, length)) {
            t->out.stopped = true;
            return 0;
        }
    }
    return size * n;
}

// Passes each part of the body on as it arrives; the view is valid only during the call. A refusal
// is signalled in the same way as in on_header.
size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!(*t->on_body)(std::string_view(data, size * n))) {
        t->out.stopped = true;
        return 0;
    }
    return size * n;
}

// The deadline kept by the transfer itself: checked whenever libcurl reports progress (at least once a
// second while the transfer runs).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // `started` is taken when the Transfer is created, so waiting in the queue and connecting
    // count towards the limit.
    if (std::chrono::steady_clock::now() - t->started < t->deadline) return 0;
    // A nonzero return makes libcurl report just an abort by callback; this flag lets failure_text
    // name the time limit instead.
    t->deadline_passed = true;
    return 1;
}

// "30 s", "1,5 s", "214 min".
std::string seconds_text(std::chrono::milliseconds d) {
    if (d >= std::chrono::minutes(10)) return fmt::format("{} min", d.count() / 60000);
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{},{} s", d.count() / 1000, (d.count() % 1000) / 100);
}

// What failed, in German, before libcurl's own words.
std::string failure_text(const Transfer& t, CURLcode rc) {
    // Comes before the switch because `rc` does not tell this abort from others made by a
    // callback.
    if (t.deadline_passed) {
        curl_off_t got = 0, total = -1;
        curl_easy_getinfo(t.curl.get(), CURLINFO_SIZE_DOWNLOAD_T, &got);
        curl_easy_getinfo(t.curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        return fmt::format("Zeitlimit von {} für die Übertragung überschritten: {} von {} Bytes angekommen",
                           seconds_text(t.deadline), got, total >= 0 ? fmt::to_string(total) : "?");
    }
    // The error buffer is more specific but can be empty; then the general text for the code is
    // used.
    const std::string own = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    std::string what;
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: {
        // libcurl uses the same code for the overall limit, the connect limit and the stall limit,
        // so the elapsed time and the handshake time have to tell them apart.
        curl_off_t total_us = 0, connected_us = 0;
        curl_easy_getinfo(t.curl.get(), CURLINFO_TOTAL_TIME_T, &total_us);
        curl_easy_getinfo(t.curl.get(), CURLINFO_APPCONNECT_TIME_T, &connected_us);
        const auto took = std::chrono::milliseconds(total_us / 1000);
        // The 50 ms allow for a timer that fires slightly early: 29,960 ms against a limit of 30 s
        // still counts as the time limit. After that, a handshake time of 0 means that TLS was
        // never established, and what remains is a stall.
        if (t.req.deadline && took + std::chrono::milliseconds(50) >= *t.req.deadline)
            what = fmt::format("Zeitlimit von {} für die Übertragung überschritten", seconds_text(*t.req.deadline));
        else if (connected_us == 0)
            what = fmt::format("Verbindungsaufbau nicht innerhalb von {} gelungen",
                               seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   t.req.connect_timeout)));
        else
            what = fmt::format("Übertragung stockt (weniger als 1 Byte/s über {})",
                               seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   t.req.stall_timeout)));
        break;
    }
    // libcurl takes a header line of up to 100 KB; a longer one ends the transfer as if memory ran out.
    case CURLE_OUT_OF_MEMORY:
        what = t.in_head ? "Antwortkopf des Servers zu groß (eine Kopfzeile über 100 KB)" : "Speicher erschöpft";
        break;
    case CURLE_TOO_MANY_REDIRECTS: what = "zu viele Weiterleitungen"; break;
    // Also reached when a redirect leads away from https.
    case CURLE_UNSUPPORTED_PROTOCOL: what = "Protokoll nicht erlaubt (nur https)"; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: what = "Host-Name nicht auflösbar"; break;
    case CURLE_COULDNT_CONNECT: what = "Verbindung fehlgeschlagen"; break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM: what = "TLS-Zertifikat nicht vertrauenswürdig"; break;
    case CURLE_SSL_CONNECT_ERROR: what = "TLS-Verbindung fehlgeschlagen"; break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING: what = "Verbindung abgebrochen"; break;
    default: what = "Übertragung fehlgeschlagen"; break;
    }
    return what + ": " + own;
}

// The update lane: one multi handle on a thread of its own that only drives transfers (their callbacks
// write pieces to files and hash them, nothing waits there). It lives until the process ends.
class Lane {
public:
    // The first call creates the lane and starts its thread; initialising a local static is
    // thread-safe, so there is only one.
    static Lane& get() {
        static Lane* lane = new Lane(); // never destroyed: its thread runs until the process ends
        return *lane;
    }

    // May be called from any thread. The wakeup ends a running poll, or the next one if the loop
    // is busy right now, so a new transfer need not wait out the poll's timeout. The multi handle
    // is otherwise used only by the loop, since libcurl does not allow concurrent use of it.
    void add(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard l(m_);
            incoming_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

private:
    // The members are initialised before the constructor body runs, so the thread finds the
    // handle, the mutex and the queue ready.
    Lane() : multi_(curl_multi_init()) {
        std::thread([this] { loop(); }).detach();
    }

    // Each round takes in new transfers, lets libcurl do what is possible without blocking, hands
    // out finished ones and then sleeps until something happens.
    void loop() {
        // Owns the transfers that are in the multi handle, keyed by easy handle because that is
        // what libcurl's completion messages carry.
        std::map<CURL*, std::unique_ptr<Transfer>> running;
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            {
                std::lock_guard l(m_);
                // Swapping empties the queue under a brief lock, so add is not blocked while
                // callbacks run.
                fresh.swap(incoming_);
            }
            for (auto& t : fresh) {
                CURL* c = t->curl.get();
                if (curl_multi_add_handle(multi_, c) != CURLM_OK) {
                    // The waiting coroutine needs an outcome here as well, or it would never
                    // resume. The Transfer itself is freed with `fresh` at the end of the round.
                    t->out.error = "Übertragung konnte nicht beginnen";
                    t->deliver(std::move(t->out));
                    continue;
                }
                running.emplace(c, std::move(t));
            }
            int still = 0;
            // The header, body and progress callbacks run inside this call.
            curl_multi_perform(multi_, &still);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = running.find(msg->easy_handle);
                if (it == running.end()) continue;
                // Taken out of the map into a local, so the Transfer lives through finish and is
                // freed at the end of this pass.
                std::unique_ptr<Transfer> t = std::move(it->second);
                running.erase(it);
                curl_multi_remove_handle(multi_, msg->easy_handle);
                finish(*t, msg->data.result);
            }
            // Returns early on socket activity, on a wakeup or when one of libcurl's own timers is
            // due; one second is the upper bound.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    // Leaves one of three outcomes: completed, stopped by a callback with an empty error, or
    // failed with a text. A status of 404 is still completed, because judging the status is up to
    // the caller.
    static void finish(Transfer& t, CURLcode rc) {
        if (rc == CURLE_OK) {
            // A response without a head callback of its own (none seen here) still counts as answered.
            if (!t.out.responded) {
                long code = 0;
                curl_easy_getinfo(t.curl.get(), CURLINFO_RESPONSE_CODE, &code);
                t.out.responded = true;
                t.out.status = code;
            }
            t.out.completed = true;
        } else if (!t.out.stopped) {
            t.out.error = failure_text(t, rc);
        }
        auto deliver = std::move(t.deliver);
        // The outcome has to be final before this call, as the waiting side takes it over here.
        deliver(std::move(t.out));
    }

    CURLM* multi_;
    // Guards incoming_ only.
    std::mutex m_;
    std::deque<std::unique_ptr<Transfer>> incoming_;
};

} // namespace

// The callbacks are kept as pointers, so they must live until the awaited outcome is back; even a
// temporary made for the call lasts through a `co_await http_get(...)` expression. Failures are
// reported in the outcome's error field.
runtime::Task<HttpOutcome> http_get(HttpGet req, const OnResponse& on_response, const OnBody& on_body) {
    global_init();
    auto t = std::make_unique<Transfer>();
    t->on_response = &on_response;
    t->on_body = &on_body;
    t->req = std::move(req);
    t->curl.reset(curl_easy_init());
    if (!t->curl) {
        HttpOutcome out;
        out.error = "libcurl konnte nicht initialisiert werden";
        co_return out;
    }
    curl_slist* raw = nullptr;
    // curl_slist_append copies the string and returns the head of the list, which is why `raw` is
    // reassigned each time.
    for (const auto& h : t->req.headers) raw = curl_slist_append(raw, h.c_str());
    t->headers.reset(raw);

    CURL* c = t->curl.get();
    const HttpGet& r = t->req;
    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->errbuf);
    // Keeps libcurl from using signals for its timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Set separately for the first request and for redirects, so a redirect cannot lead to plain
    // http.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // An Authorization header goes to the original host only and is not sent along when a redirect
    // leads to another one.
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate matches the host name.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Replaces libcurl's default CA file for this transfer; without it the default stays in force.
    if (r.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, r.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(r.connect_timeout.count()));
    // The two options work together: the transfer ends when it stays below 1 byte per second for
    // the whole stall timeout.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.stall_timeout.count()));
    if (r.deadline && r.deadline_rate) {
        // A deadline that may grow once the length is known: kept here, not by libcurl.
        t->deadline = *r.deadline;
        // Progress reports are off by default, and without them on_progress would never be called
        // and the deadline never checked.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, t.get());
    } else if (r.deadline) {
        // Covers the whole transfer, including connecting and redirects.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.deadline->count()));
    }
    // Behind a proxy, the answer to CONNECT would otherwise reach on_header and could be taken for
    // the server's own response.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 128L * 1024L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());

    co_return co_await until_called<HttpOutcome>([&](std::function<void(HttpOutcome)> deliver) {
        // `deliver` has to be set before the Transfer is queued, since the lane may finish it
        // right away. Moving the unique_ptr leaves the object where it is, so the raw pointers
        // given to libcurl stay valid; `t`, `c` and `r` must not be used after this.
        t->deliver = std::move(deliver);
        Lane::get().add(std::move(t));
    });
}

// A fixed table, so messages do not depend on the server's own wording, which HTTP/2 does not
// transmit at all.
std::string_view reason_phrase(long status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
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
    default: return "<unknown status code>";
    }
}

// 404 gives "404 Not Found"; a code missing from the table, such as 599, gives "599 <unknown
// status code>".
std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

} // namespace velmora::update
