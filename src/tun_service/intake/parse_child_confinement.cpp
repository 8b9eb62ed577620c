#include "tun_service/intake/parse_child_confinement.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif
#if defined(__APPLE__)
#include <dlfcn.h>
#endif

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "common/os_error.hpp"

namespace tun_service {
namespace {

common::Result<void> limit(int resource, rlim_t value, const char* what) {
    const rlimit bound{value, value};
    if (::setrlimit(resource, &bound) != 0) return common::fail(common::last_os_failure(what));
    return {};
}

common::Result<void> set_limits() {
    if (auto set = limit(RLIMIT_CPU, kParseChildCpuSeconds, "limit parse CPU time"); !set) return set;
    if (auto set = limit(RLIMIT_CORE, 0, "limit parse core file"); !set) return set;
    if constexpr (kParseChildUnderSanitizer) return {};
    if (auto set = limit(RLIMIT_AS, kParseChildAddressSpace, "limit parse address space"); !set) return set;
    return limit(RLIMIT_NOFILE, kParseChildDescriptors, "limit parse descriptors");
}

common::Result<void> drop_root() {
    if (::geteuid() != 0) return {};
    const ParseChildAccount account = parse_child_account();
    if (::setgroups(0, nullptr) != 0) return common::fail(common::last_os_failure("drop parse groups"));
    if (::setgid(account.gid) != 0) return common::fail(common::last_os_failure("drop parse gid"));
    if (::setuid(account.uid) != 0) return common::fail(common::last_os_failure("drop parse uid"));
    // The drop must be for good: a process that can become root again is not confined.
    if (::setuid(0) == 0) return common::fail("drop parse uid: root could be regained");
    return {};
}

common::Result<void> seal() {
#if defined(__linux__)
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return common::fail(common::last_os_failure("parse no_new_privs"));
    }
    // The leak checker stops the child's threads with ptrace, which a process that changed
    // its uid refuses unless it is made dumpable again.
    if (kParseChildUnderSanitizer && ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
        return common::fail(common::last_os_failure("parse dumpable"));
    }
#elif defined(__APPLE__)
    // Deprecated but still served by the system; the profile leaves the open descriptors
    // usable and denies everything else (files, network, processes).
    using SandboxInit = int (*)(const char*, std::uint64_t, char**);
    using SandboxFreeError = void (*)(char*);
    constexpr std::uint64_t kSandboxNamed = 0x0001;
    auto* init = reinterpret_cast<SandboxInit>(::dlsym(RTLD_DEFAULT, "sandbox_init"));
    if (init != nullptr) {
        char* error = nullptr;
        if (init("pure-computation", kSandboxNamed, &error) != 0) {
            auto* release = reinterpret_cast<SandboxFreeError>(::dlsym(RTLD_DEFAULT, "sandbox_free_error"));
            if (release != nullptr && error != nullptr) release(error);
            return common::fail("parse sandbox refused");
        }
    }
#endif
    return {};
}

}  // namespace

ParseChildAccount parse_child_account() {
    std::vector<char> buffer(16 * 1024);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return {found->pw_uid, found->pw_gid};
    }
#if defined(__APPLE__)
    return {static_cast<uid_t>(-2), static_cast<gid_t>(-2)};
#else
    return {65534, 65534};
#endif
}

common::Result<void> confine_parse_child() {
    // The account is looked up while files may still be opened; the limits come after it.
    if (auto dropped = drop_root(); !dropped) return dropped;
    if (auto limited = set_limits(); !limited) return limited;
    return seal();
}

}  // namespace tun_service
