// RFC 3986 percent-encoding that keeps only the unreserved characters.
#pragma once

#include <string>
#include <string_view>

namespace nolu::net {

// Keeps ASCII letters, digits and "-_.~"; every other byte (of UTF-8 text, or
// any bytes) becomes "%XX" with upper-case hexadecimal digits.
std::string percent_encode(std::string_view bytes);

}  // namespace nolu::net
