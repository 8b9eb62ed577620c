#include <signal.h>
#include <spawn.h>

#include "common/start_child.hpp"

namespace common {

namespace {

// RAII for the two posix_spawn attribute objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_ready = false;
    bool attributes_ready = false;

    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready) posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

std::expected<pid_t, int> start_child(const ChildStart& start) {
    SpawnSetup setup;
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return std::unexpected(rc);
    setup.actions_ready = true;
    if (int rc = posix_spawnattr_init(&setup.attributes); rc != 0) return std::unexpected(rc);
    setup.attributes_ready = true;

    for (int target = 0; target < 3; ++target) {
        // A dup2 onto itself still clears close-on-exec on the target, so the child keeps it.
        if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, start.streams[target], target);
            rc != 0) {
            return std::unexpected(rc);
        }
    }
    if (start.working_directory != nullptr) {
        if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, start.working_directory);
            rc != 0) {
            return std::unexpected(rc);
        }
    }

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (start.own_process_group) {
        // Group 0: a new group whose id is the child's pid.
        if (int rc = posix_spawnattr_setpgroup(&setup.attributes, 0); rc != 0) return std::unexpected(rc);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    // Whatever a library opened without close-on-exec still stays out of the child.
#if defined(OSMIRA_HAVE_POSIX_SPAWN_CLOEXEC_DEFAULT)
    // Every descriptor that is not the target of a file action is closed at exec.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0) {
        return std::unexpected(rc);
    }
#endif

    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t all_signals;
    sigfillset(&all_signals);
    sigdelset(&all_signals, SIGKILL);
    sigdelset(&all_signals, SIGSTOP);
    if (int rc = posix_spawnattr_setsigmask(&setup.attributes, &empty_mask); rc != 0) {
        return std::unexpected(rc);
    }
    if (int rc = posix_spawnattr_setsigdefault(&setup.attributes, &all_signals); rc != 0) {
        return std::unexpected(rc);
    }
    if (int rc = posix_spawnattr_setflags(&setup.attributes, flags); rc != 0) {
        return std::unexpected(rc);
    }

    pid_t pid = -1;
    // posix_spawn (not posix_spawnp): the program is always an absolute path, never searched.
    if (int rc = posix_spawn(&pid, start.program, &setup.actions, &setup.attributes, start.argv,
                             start.envp);
        rc != 0) {
        return std::unexpected(rc);
    }
    return pid;
}

}  // namespace common
