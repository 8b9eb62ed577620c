// Operating-system error texts, built in one place so every message has the same form:
// "<strerror text> (os error N)", or "failed to fill whole buffer" for an early end of
// stream.
#pragma once

#include <string>
#include <string_view>

#include "common/client_error.hpp"

namespace common {

inline constexpr std::string_view kEarlyEndOfStream = "failed to fill whole buffer";

// The text for one errno value, for example "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// ClientError{os_error_text(error_number)}.
ClientError os_error(int error_number);

// ClientError{"<label>: " + os_error_text(error_number)}.
ClientError os_failure(std::string_view label, int error_number);

// The same for the errno value of the failing call just made.
ClientError last_os_failure(std::string_view label);

}  // namespace common
