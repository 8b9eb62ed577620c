#include "common/os_error.hpp"

#include <cerrno>
#include <cstring>

namespace common {

#if !defined(OSMIRA_HAVE_GNU_STRERROR_R)
int xsi_strerror_r(int error_number, char* buffer, std::size_t size);  // xsi_strerror.cpp
#endif

namespace {

// strerror_r, not strerror: connection threads build these texts concurrently.
std::string system_text(int error_number) {
    char buffer[256] = {};
#if defined(OSMIRA_HAVE_GNU_STRERROR_R)
    return strerror_r(error_number, buffer, sizeof buffer);
#else
    // An unknown number gives an error (EINVAL) but usually still a text in the buffer.
    if (xsi_strerror_r(error_number, buffer, sizeof buffer) != 0 && buffer[0] == '\0') {
        return "Unknown error " + std::to_string(error_number);
    }
    return buffer;
#endif
}

}  // namespace

std::string os_error_text(int error_number) {
    std::string result = system_text(error_number);
    result.append(" (os error ").append(std::to_string(error_number)).append(")");
    return result;
}

ClientError os_error(int error_number) { return ClientError{os_error_text(error_number)}; }

ClientError os_failure(std::string_view label, int error_number) {
    return labelled(label, os_error(error_number));
}

ClientError last_os_failure(std::string_view label) { return os_failure(label, errno); }

}  // namespace common
