#include "common/strict_json_reader.hpp"

#include <cmath>
#include <system_error>

#include <fast_float/fast_float.h>

#include "common/strict_json_dom.hpp"

namespace common::strict_json_detail {

bool JsonInput::refill() {
    if (pieces_ == nullptr || ended_) return false;
    const std::string_view piece = pieces_->next();
    if (piece.empty()) {
        // The source is not asked again once it has said the text is over.
        ended_ = true;
        return false;
    }
    at_ = piece.data();
    end_ = piece.data() + piece.size();
    return true;
}

bool convert_json_float(std::string_view token, double& value) {
    // fast_float rather than strtod: as exact, but locale-free and several times faster.
    const char* const end = token.data() + token.size();
    value = 0;
    const auto [stop, error] = fast_float::from_chars(token.data(), end, value);
    if (stop != end) return false;
    if (error == std::errc::result_out_of_range) {
        // Newer fast_float says so both for a value too large (refused below) and one too
        // small for a double, which is a zero of the token's sign as strtod makes it.
        if (!std::isinf(value)) value = token.front() == '-' ? -0.0 : 0.0;
    } else if (error != std::errc{}) {
        return false;
    }
    return std::isfinite(value);
}

}  // namespace common::strict_json_detail
