// The daemon's side of the parse child (parse_child_protocol.hpp): the client's YAML text
// becomes its configuration value without the YAML library ever running in this process.
//
// It takes a slot of ParseSlots (waiting up to its slot_wait, kParseSlotWait, for one), starts `program` as
// the parse child, hands it the text and reads its answer as it arrives, bounded in size and in time
// (its time_limit, kParseTimeLimit, from the start of the child); the child is always killed and reaped before
// the call returns. The answer is read with the strict JSON reader into the arena in scope on
// this thread, exactly as a client's JSON would be: nothing the child says is trusted beyond
// being one JSON value, and the caller runs every check of the intake on it.
//
// Failures: a refusal, a crash, a time-out, a limit hit or an answer that is not strict JSON
// with unique keys: kInvalidYamlMessage, as the loader refuses; an answer longer than
// kMaxParsedSize: kReplyTooLargeMessage (start_reply_fit.hpp); no slot in time: kParseBusyMessage; a child that
// cannot be started: "start TUN config parser: <error>".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/client_error.hpp"
#include "tun_service/intake/parse_slots.hpp"
#include "tun_service/intake/start_reply_fit.hpp"
#include "tun_service_shared/config/config_value.hpp"

namespace tun_service {

// A parse of the largest accepted text takes well under a second.
inline constexpr std::chrono::milliseconds kParseTimeLimit{4000};
inline constexpr std::chrono::milliseconds kParseSlotWait{4000};
// The child's answer can be no longer than the start reply that will carry it; see
// start_reply_fit.hpp.
inline constexpr std::size_t kMaxParsedSize = 12 * 1024 * 1024;
// Nor, whatever the frame, more than this many times the text plus kParsedGrowthAllowance:
// aliases may expand a text, but the daemon's memory must follow what a client sends, not
// what a small text can make the parser write.
inline constexpr std::size_t kMaxParsedGrowth = 4;
inline constexpr std::size_t kParsedGrowthAllowance = 512 * 1024;

inline constexpr std::string_view kParseBusyMessage = "TUN config parser busy, try again";

struct ParseChild {
    std::string program;  // the daemon's own binary
    ParseSlots* slots = &ParseSlots::shared();
    std::chrono::milliseconds time_limit = kParseTimeLimit;
    std::chrono::milliseconds slot_wait = kParseSlotWait;
};

common::Result<tun_service_shared::ConfigValue> parse_in_child(std::string_view text, const ParseChild& child);

}  // namespace tun_service
