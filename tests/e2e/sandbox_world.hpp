// What the end-to-end tests see of the sandbox: the installed daemon started and killed as a
// process, connections made as a given user (a forked child calls setuid, connects, and hands
// the socket back), the simulated configuration daemon through its control command, and the
// stand-ins' state files. Every test binary runs as root inside osmira-sandbox, never on the
// host.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/client_error.hpp"
#include "common/unique_fd.hpp"
#include "sandbox_paths.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace e2e {

inline const std::string kInstallDir = "/Library/PrivilegedHelperTools/com.osmira.tun-service";
inline const std::string kServiceBinary = kInstallDir + "/osmira-tun-service";
inline const std::string kCoreBinary = kInstallDir + "/mihomo";
inline const std::string kRunDir = kInstallDir + "/run";
inline const std::string kControlSocket = "/var/run/com.osmira.tun-service/control.sock";
inline const std::string kTemporaryDnsKey = "State:/Network/Service/com.osmira.tun-dns/DNS";
inline const std::string kScenarioFile = "/etc/osmira-stand-in-core/scenario";

inline constexpr uid_t kOwnerUid = sandbox::kInstallingUser.uid;
inline constexpr uid_t kStrangerUid = sandbox::kOtherUser.uid;

struct Finished {
    int exit_code = -1;  // 128 + N when signal N ended it
    std::string out;
    std::string err;
};

// Runs a program to its end (at most 30 seconds), as root or as `uid`.
Finished run_program(const std::vector<std::string>& argv, std::optional<uid_t> uid = std::nullopt);

// Starts a program as `uid` without waiting, its standard output and error into `output_path`.
pid_t spawn_as(const std::vector<std::string>& argv, uid_t uid, const std::string& output_path);

// The exit code (128 + N for signal N) once `pid` has ended within `limit`; nothing otherwise,
// and the process is then killed and reaped.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// The installed daemon, started as root with "--owner-uid <uid>"; killed with SIGKILL and
// reaped when dropped.
class Daemon {
public:
    Daemon() = default;
    Daemon(Daemon&& other) noexcept;
    Daemon& operator=(Daemon&& other) noexcept;
    ~Daemon();

    // Waits until the control socket accepts connections.
    static common::Result<Daemon> start(uid_t owner = kOwnerUid);
    void kill();
    // Sends SIGTERM, as launchd does to end a job, and returns the exit code (128 + N for
    // signal N) once the daemon has ended within `limit`; nothing otherwise (it is then
    // killed). Either way the daemon is reaped.
    std::optional<int> terminate(std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A connection to the control socket made by a process running as `uid`, or the errno of the
// failed connect. Read and write time-outs are set to `timeout`.
std::expected<common::UniqueFd, int> connect_as(uid_t uid, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// One request on a fresh connection of the installing user.
common::Result<tun_service_shared::Reply> request(const tun_service_shared::Request& request);

// The simulated configuration daemon, through osmira-configctl.
nlohmann::json configd_get(const std::string& key);
void configd_set(const std::string& key, const nlohmann::json& value);
nlohmann::json configd_prefs_get(const std::string& path);
void configd_prefs_set(const std::string& path, const nlohmann::json& value);
void configd_command(const std::vector<std::string>& args);

// Puts the sandbox back to a known state: no daemon files, empty store and preferences,
// lock released, default routes, no scenario, helpers running.
void reset_sandbox();

// The sample network: a LAN service, a VPN service with the private domain corp.example and
// Tailscale with the tailnet tail1234.ts.net, and the routes to their DNS servers.
void seed_sample_network();

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
bool process_alive(pid_t pid);

// Polls `condition` every 20 milliseconds until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Helper processes of the sandbox, by the name of their pid file.
void stop_helper(const std::string& name);
void start_https_server();
void start_configd();

// The binary plist bytes of a value written as JSON, as a JSON array of byte values.
nlohmann::json plist_byte_array(const nlohmann::json& value);

std::string sample_config();

}  // namespace e2e
