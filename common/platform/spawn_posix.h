// What the POSIX process starters share: posix_spawn's file actions and
// attributes, owned for one start, and an argument vector over strings.
// POSIX only; the Windows starters build a command line instead
// (command_line.h).
#pragma once

#include <signal.h>
#include <spawn.h>

#include <string>
#include <vector>

namespace vantor::common::posix {

// The changes to the child's descriptors and folder, in the order added.
// Each add returns false when it could not be recorded (out of memory, a bad
// descriptor); a start must not go ahead then.
class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

  bool dup2(int fd, int child_fd) { return ok_ && posix_spawn_file_actions_adddup2(&actions_, fd, child_fd) == 0; }
  bool open(int child_fd, const char* path, int flags) {
    return ok_ && posix_spawn_file_actions_addopen(&actions_, child_fd, path, flags, 0) == 0;
  }
  bool chdir(const char* folder) { return ok_ && posix_spawn_file_actions_addchdir_np(&actions_, folder) == 0; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// The child's signal state: an empty signal mask and default handling of
// `defaults`, plus `flags` (POSIX_SPAWN_SETSID, say).
class SpawnAttributes {
 public:
  SpawnAttributes(const sigset_t& defaults, short flags = 0) {
    ok_ = posix_spawnattr_init(&attributes_) == 0;
    if (!ok_) return;
    sigset_t none;
    sigemptyset(&none);
    configured_ = posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
                  posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
                  posix_spawnattr_setflags(&attributes_, static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                                            POSIX_SPAWN_SETSIGDEF | flags)) == 0;
  }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  bool ok() const { return ok_ && configured_; }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
  bool configured_ = false;
};

// A null-terminated argv (or envp) over `texts`, which must outlive it.
class ArgumentVector {
 public:
  explicit ArgumentVector(const std::vector<std::string>& texts) {
    pointers_.reserve(texts.size() + 1);
    for (const std::string& t : texts) pointers_.push_back(const_cast<char*>(t.c_str()));
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<char*> pointers_;
};

}  // namespace vantor::common::posix
