#pragma once
// Base64 with the standard alphabet and "=" padding.
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace velmora::base64 {

std::string encode(std::string_view bytes);
// The Base64 text of first followed by second, without joining them first (second may be very large).
std::string encode(std::string_view first, std::string_view second);

// Strict decoding: canonical padding is required and the last symbol may carry no stray bits. The error
// names the fault and its byte offset in the input: "Invalid symbol {byte}, offset {offset}.",
// "Invalid input length: {n}", "Invalid last symbol {byte}, offset {offset}." or "Invalid padding".
Result<std::string> decode(std::string_view text);

} // namespace velmora::base64
