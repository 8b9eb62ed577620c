#include "common/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace common {

std::string os_error_text(int error_number) {
    // strerror_r (GNU form) is thread-safe; connection threads build these texts concurrently.
    char buffer[256];
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    std::string result(text);
    result.append(" (os error ").append(std::to_string(error_number)).append(")");
    return result;
}

ClientError os_error(int error_number) { return ClientError{os_error_text(error_number)}; }

ClientError os_failure(std::string_view label, int error_number) {
    return labelled(label, os_error(error_number));
}

ClientError last_os_failure(std::string_view label) { return os_failure(label, errno); }

}  // namespace common
