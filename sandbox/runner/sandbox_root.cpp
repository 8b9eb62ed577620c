#include "runner/sandbox_root.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/os_error.hpp"
#include "sandbox_paths.hpp"
#include "tun_connectivity/endpoints.hpp"

namespace sandbox {

namespace {

namespace fs = std::filesystem;
using common::Result;

Result<void> do_mount(const std::string& source, const std::string& target, const char* type,
                      unsigned long flags, const std::string& data = {}) {
    if (::mount(source.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
        return common::fail(common::last_os_failure("mount " + target));
    }
    return {};
}

Result<void> make_dirs(const std::string& path, mode_t mode = 0755) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error) return common::fail("create " + path + ": " + error.message());
    ::chmod(path.c_str(), mode);
    return {};
}

Result<void> write_file(const std::string& path, const std::string& content, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return common::fail(common::last_os_failure("write " + path));
    const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::fchmod(fd, mode);
    ::fchown(fd, 0, 0);
    ::close(fd);
    if (!ok) return common::fail("write " + path + ": short write");
    return {};
}

Result<void> copy_file(const std::string& from, const std::string& to, mode_t mode) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return common::fail("read " + from + ": cannot open");
    std::ostringstream content;
    content << in.rdbuf();
    return write_file(to, content.str(), mode);
}

Result<void> tmpfs(const std::string& target, const std::string& mode) {
    if (auto made = make_dirs(target); !made) return made;
    return do_mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, "mode=" + mode);
}

Result<void> bind(const std::string& source, const std::string& target, bool is_file) {
    if (is_file) {
        if (auto made = write_file(target, "", 0644); !made) return made;
    } else if (auto made = make_dirs(target); !made) {
        return made;
    }
    return do_mount(source, target, nullptr, MS_BIND | MS_REC);
}

// The host's top-level symbolic links (bin -> usr/bin on a merged /usr) are kept as they are.
Result<void> copy_top_level_links(const std::string& root) {
    for (const auto& entry : fs::directory_iterator("/")) {
        if (!entry.is_symlink()) continue;
        std::error_code error;
        const auto target = fs::read_symlink(entry.path(), error);
        if (error) continue;
        fs::create_symlink(target, root + "/" + entry.path().filename().string(), error);
    }
    return {};
}

Result<void> overlay(const std::string& lower, const std::string& target, const std::string& scratch) {
    const std::string upper = scratch + "/upper";
    const std::string work = scratch + "/work";
    if (auto made = make_dirs(upper); !made) return made;
    if (auto made = make_dirs(work); !made) return made;
    if (auto made = make_dirs(target); !made) return made;
    return do_mount("overlay", target, "overlay", 0, "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work);
}

Result<void> build_dev(const std::string& dev) {
    if (auto mounted = tmpfs(dev, "0755"); !mounted) return mounted;
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        if (auto bound = bind(std::string("/dev/") + node, dev + "/" + node, true); !bound) return bound;
    }
    std::error_code error;
    fs::create_symlink("/proc/self/fd", dev + "/fd", error);
    fs::create_symlink("/proc/self/fd/0", dev + "/stdin", error);
    fs::create_symlink("/proc/self/fd/1", dev + "/stdout", error);
    fs::create_symlink("/proc/self/fd/2", dev + "/stderr", error);
    if (auto made = tmpfs(dev + "/shm", "1777"); !made) return made;
    return make_dirs(dev + "/pts");
}

std::string hosts_file() {
    std::string text = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
    text += "# The connectivity-check hosts, served by the sandbox's loopback HTTPS server.\n127.0.0.1\t";
    text += std::string(tun_connectivity::kPreferredEndpointHost) + " " +
            std::string(tun_connectivity::kFallbackEndpointHost) + "\n";
    return text;
}

// The host's account file with the sandbox's own users in place of whatever the host calls those
// ids: an entry is dropped when its name or its id (third field) is one of ours.
std::string with_sandbox_accounts(const std::string& host_file, bool is_group) {
    std::ifstream in(host_file);
    std::string text;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string name, password, id;
        std::getline(fields, name, ':');
        std::getline(fields, password, ':');
        std::getline(fields, id, ':');
        bool ours = false;
        for (const SandboxUser& user : {kInstallingUser, kOtherUser}) {
            ours = ours || name == user.name || id == std::to_string(user.uid);
        }
        if (!ours) text += line + "\n";
    }
    for (const SandboxUser& user : {kInstallingUser, kOtherUser}) {
        const std::string id = std::to_string(user.uid);
        const std::string name(user.name);
        text += is_group ? name + ":x:" + id + ":\n"
                         : name + ":x:" + id + ":" + id + "::/home/" + name + ":/usr/sbin/nologin\n";
    }
    return text;
}

Result<void> install_stand_ins(const std::string& usr_upper, const HelperPrograms& helpers) {
    if (auto made = make_dirs(usr_upper + "/sbin"); !made) return made;
    if (auto made = make_dirs(usr_upper + "/bin"); !made) return made;
    if (auto copied = copy_file(helpers.route, usr_upper + "/sbin/route", 0755); !copied) return copied;
    if (auto copied = copy_file(helpers.scutil, usr_upper + "/sbin/scutil", 0755); !copied) return copied;
    if (auto copied = copy_file(helpers.dscacheutil, usr_upper + "/bin/dscacheutil", 0755); !copied) return copied;
    if (auto copied = copy_file(helpers.configctl, usr_upper + "/bin/osmira-configctl", 0755); !copied) return copied;
    // The background helpers run from inside, so the sandbox works without the build folder bound.
    const std::string libexec = usr_upper + std::string(kHelperDir).substr(std::string_view("/usr").size());
    if (auto made = make_dirs(libexec); !made) return made;
    for (const std::string* helper : {&helpers.configd, &helpers.https_server, &helpers.syslog_capture, &helpers.mdnsresponder}) {
        const std::string name = fs::path(*helper).filename().string();
        if (auto copied = copy_file(*helper, libexec + "/" + name, 0755); !copied) return copied;
    }
    return {};
}

Result<void> pivot_into(const std::string& root) {
    const std::string old_root = root + "/.old-root";
    if (auto made = make_dirs(old_root, 0700); !made) return made;
    if (::syscall(SYS_pivot_root, root.c_str(), old_root.c_str()) != 0) {
        return common::fail(common::last_os_failure("pivot_root"));
    }
    if (::chdir("/") != 0) return common::fail(common::last_os_failure("chdir /"));
    if (::umount2("/.old-root", MNT_DETACH) != 0) return common::fail(common::last_os_failure("detach old root"));
    ::rmdir("/.old-root");
    return {};
}

}  // namespace

HelperPrograms installed_helpers(const HelperPrograms& built) {
    HelperPrograms inside = built;
    for (std::string* helper : {&inside.configd, &inside.https_server, &inside.syslog_capture, &inside.mdnsresponder}) {
        *helper = std::string(kHelperDir) + "/" + fs::path(*helper).filename().string();
    }
    inside.configctl = "/usr/bin/osmira-configctl";
    inside.route = "/sbin/route";
    inside.scutil = "/usr/sbin/scutil";
    inside.dscacheutil = "/usr/bin/dscacheutil";
    return inside;
}

Result<void> enter_sandbox_root(const std::string& root, const SandboxOptions& options, const TlsMaterial& tls) {
    // Nothing mounted from here on may propagate back to the host.
    if (auto done = do_mount("none", "/", nullptr, MS_REC | MS_PRIVATE); !done) return done;
    if (auto done = do_mount("tmpfs", root, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"); !done) return done;
    if (auto done = copy_top_level_links(root); !done) return done;

    // Overlay scratch space lives on a tmpfs of its own, outside both overlays.
    const std::string scratch = root + "/.overlay";
    if (auto done = tmpfs(scratch, "0700"); !done) return done;
    if (auto done = install_stand_ins(scratch + "/usr/upper", options.helpers); !done) return done;
    if (auto done = overlay("/usr", root + "/usr", scratch + "/usr"); !done) return done;
    if (auto done = make_dirs(scratch + "/etc/upper"); !done) return done;
    if (auto done = write_file(scratch + "/etc/upper/hosts", hosts_file(), 0644); !done) return done;
    // Nothing resolves through the network here; the only name server is the namespace's own.
    if (auto done = write_file(scratch + "/etc/upper/resolv.conf", "nameserver 127.0.0.1\n", 0644); !done) return done;
    if (auto done = write_file(scratch + "/etc/upper/passwd", with_sandbox_accounts("/etc/passwd", false), 0644); !done) {
        return done;
    }
    if (auto done = write_file(scratch + "/etc/upper/group", with_sandbox_accounts("/etc/group", true), 0644); !done) {
        return done;
    }
    if (auto done = overlay("/etc", root + "/etc", scratch + "/etc"); !done) return done;

    if (auto done = build_dev(root + "/dev"); !done) return done;
    if (auto done = make_dirs(root + "/proc"); !done) return done;
    if (auto done = do_mount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC); !done) return done;
    if (auto done = make_dirs(root + "/sys"); !done) return done;
    for (const auto& [path, mode] : {std::pair{"/tmp", "1777"}, {"/run", "0755"}, {"/var", "0755"}, {"/root", "0700"},
                                     {"/home", "0755"}}) {
        if (auto done = tmpfs(root + path, mode); !done) return done;
    }
    for (const SandboxUser& user : {kInstallingUser, kOtherUser}) {
        const std::string home = root + "/home/" + std::string(user.name);
        if (auto done = make_dirs(home, 0700); !done) return done;
        ::chown(home.c_str(), user.uid, user.uid);
    }
    std::error_code error;
    fs::create_symlink("/run", root + "/var/run", error);
    fs::create_symlink("/run/lock", root + "/var/lock", error);
    if (auto done = make_dirs(root + "/var/tmp", 01777); !done) return done;
    if (auto done = make_dirs(root + "/run/lock", 01777); !done) return done;

    const std::string install = root + std::string(kInstallDir);
    // The daemon refuses an installation with a directory above it that others may write, so
    // those get their mode here rather than whatever the umask leaves.
    for (auto above = fs::path(install).parent_path(); above.string() != root && above.has_relative_path();
         above = above.parent_path()) {
        if (auto done = make_dirs(above.string(), 0755); !done) return done;
    }
    if (auto done = tmpfs(install, "0755"); !done) return done;
    if (options.service_binary) {
        if (auto done = copy_file(*options.service_binary, install + "/osmira-tun-service", 0755); !done) return done;
    }
    if (options.core_binary) {
        if (auto done = copy_file(*options.core_binary, install + "/mihomo", 0755); !done) return done;
    }

    for (const auto& host_dir : options.binds) {
        if (auto done = bind(host_dir, root + host_dir, false); !done) return done;
    }

    if (auto done = pivot_into(root); !done) return done;

    // Trust only the sandbox's own authority: the host's CA folder is hidden under a tmpfs.
    if (auto done = tmpfs("/etc/ssl/certs", "0755"); !done) return done;
    if (auto done = write_file("/etc/ssl/certs/ca-certificates.crt", tls.ca_certificate_pem, 0644); !done) return done;
    fs::create_symlink("ca-certificates.crt", "/etc/ssl/certs/" + tls.ca_subject_hash + ".0", error);

    const std::string state(kStateDir);
    if (auto done = make_dirs(std::string(kTlsDir), 0700); !done) return done;
    if (auto done = make_dirs(std::string(kPidDir)); !done) return done;
    if (auto done = write_file(std::string(kCaCertificate), tls.ca_certificate_pem, 0644); !done) return done;
    if (auto done = write_file(std::string(kServerCertificate), tls.server_certificate_pem, 0644); !done) return done;
    if (auto done = write_file(std::string(kServerKey), tls.server_key_pem, 0600); !done) return done;
    return write_file(std::string(kRoutesFile), "# DESTINATION[/BITS] INTERFACE\n", 0644);
}

}  // namespace sandbox
