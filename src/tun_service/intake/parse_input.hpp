// How the YAML text reaches the parse child's standard input.
//
// Where the system has sealed memory files (Linux memfd_create), the text is written into one
// before the child starts and sealed against any change: the child maps it rather than
// copying it in through a socket, and nothing is left to write while its answer is read.
// Elsewhere it goes through a socket (rather than a pipe, so a child that dies before reading
// gives EPIPE here instead of a SIGPIPE), whose send buffer is made to hold the whole text
// where the system allows, and is written as the answer is read.
#pragma once

#include <optional>
#include <string_view>

#include "common/unique_fd.hpp"

namespace tun_service {

struct ParseInput {
    common::UniqueFd child_end;  // for the child's standard input; closed here once it runs
    common::UniqueFd writer;     // non-blocking, to write the text through; invalid when it is in already
};

// Nothing when no descriptor can be had.
std::optional<ParseInput> make_parse_input(std::string_view text);

}  // namespace tun_service
