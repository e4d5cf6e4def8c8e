#pragma once
// GET requests to the update server through libcurl: HTTPS only (redirects too), TLS verification on, connect
// and stall time-outs and a deadline for the whole transfer, proxies from the environment. The Authorization
// header is a custom header, which libcurl does not pass on when a redirect leads to another host, port or
// scheme. Every transfer is one handle of libcurl's multi interface on the update lane's own thread, so a
// transfer that waits for the network holds no thread, and a slow server holds up only its own transfer.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/runtime.hpp"

namespace velmora::update {

struct HttpGet {
    std::string url;
    std::vector<std::string> headers;   // "Name: value"
    std::optional<std::string> ca_file; // trusted certificates in place of the system store
    std::chrono::seconds connect_timeout{20};
    // Ends the transfer when no byte arrives for this long.
    std::chrono::seconds stall_timeout{60};
    // Ends the transfer when it has not completed within this long (none: only the rules above).
    std::optional<std::chrono::milliseconds> deadline;
    // Bytes per second. When given, a response that announces its length gets the time that length takes at
    // this rate as its deadline, where that is longer than `deadline`: a large file on a slow line that still
    // moves has its time, a hung one ends by the stall rule.
    std::optional<uint64_t> deadline_rate;
};

struct HttpOutcome {
    bool responded = false; // the head of the final response arrived
    long status = 0;
    bool completed = false; // the body was received to its end
    bool stopped = false;   // a callback ended the transfer
    // When the transfer failed: a German sentence that says what failed, then the client's own text after
    // a colon ("Zeitlimit von 30 s für die Übertragung überschritten: Operation timed out after …"; a
    // deadline set by `deadline_rate` says how much had arrived).
    std::string error;
};

// Called once with the final response's status and announced body length; false ends the transfer
// before any of the body is taken.
using OnResponse = std::function<bool(long status, std::optional<uint64_t> length)>;
// Called for each piece of the body in order; false ends the transfer.
using OnBody = std::function<bool(std::string_view piece)>;

// Runs the transfer and resumes the caller with its outcome; the wait holds no thread. The callbacks run on
// the update lane's thread while the caller waits (so they may use the caller's frame); they must not wait.
runtime::Task<HttpOutcome> http_get(HttpGet req, const OnResponse& on_response, const OnBody& on_body);

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(long status);

// "404 Not Found".
std::string status_text(long status);

} // namespace velmora::update
