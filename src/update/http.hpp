#pragma once
// GET requests to the update server through libcurl: HTTPS only (redirects too), TLS verification on, connect
// and stall time-outs, proxies from the environment. The Authorization header is a custom header, which
// libcurl does not pass on when a redirect leads to another host, port or scheme.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::update {

struct HttpGet {
    std::string url;
    std::vector<std::string> headers;   // "Name: value"
    std::optional<std::string> ca_file; // trusted certificates in place of the system store
    std::chrono::seconds connect_timeout{20};
    // Ends the transfer when no byte arrives for this long.
    std::chrono::seconds stall_timeout{60};
};

struct HttpOutcome {
    bool responded = false; // the head of the final response arrived
    long status = 0;
    bool completed = false; // the body was received to its end
    bool stopped = false;   // a callback ended the transfer
    std::string error;      // the client's text when the transfer failed
};

// Called once with the final response's status and announced body length; false ends the transfer
// before any of the body is taken.
using OnResponse = std::function<bool(long status, std::optional<uint64_t> length)>;
// Called for each piece of the body in order; false ends the transfer.
using OnBody = std::function<bool(std::string_view piece)>;

HttpOutcome http_get(const HttpGet& req, const OnResponse& on_response, const OnBody& on_body);

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(long status);

// "404 Not Found".
std::string status_text(long status);

} // namespace velmora::update
