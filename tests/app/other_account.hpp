#pragma once
// A second account on this machine, made for one test and removed after it,
// and a shared folder (mode 1777, as /tmp) where it can plant files. Needs
// root, useradd and runuser; `unavailable` says why a test must be skipped.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "test_util.hpp"

namespace brastow::testing {

class OtherAccount {
 public:
  OtherAccount() : name_("brastow-o" + std::to_string(::getpid())) {
    if (::geteuid() != 0) {
      why_ = "needs root to create a second account";
      return;
    }
    for (const char* tool : {"/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/sbin/runuser"})
      if (::access(tool, X_OK) != 0) {
        why_ = std::string(tool) + " is missing";
        return;
      }
    made_ = std::system(("useradd --system --no-create-home --shell /usr/sbin/nologin " + name_ +
                         " >/dev/null 2>&1").c_str()) == 0;
    if (!made_) why_ = "useradd failed";
  }
  ~OtherAccount() {
    if (!made_) return;
    // Nothing more can be done here about an account that stays.
    const int status = std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    (void)status;
  }
  OtherAccount(const OtherAccount&) = delete;
  OtherAccount& operator=(const OtherAccount&) = delete;

  // Empty when the account exists; otherwise why it does not.
  const std::string& unavailable() const { return why_; }
  const std::string& name() const { return name_; }
  // Runs the shell command `script` as this account; true when it succeeded.
  bool run(const std::string& script) const {
    return std::system(("runuser -u " + name_ + " -- /bin/sh -c '" + script + "'").c_str()) == 0;
  }
  // A copy of `from` made by this account at `to`, given `mode`: a file it
  // owns, as one it planted would be.
  bool plant(const std::string& from, const std::string& to, const std::string& mode) const {
    return run("cp " + from + " " + to + " && chmod " + mode + " " + to);
  }
  // The account's user id.
  uid_t uid() const {
    std::string out;
    if (FILE* p = ::popen(("id -u " + name_).c_str(), "r")) {
      char buf[32];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return static_cast<uid_t>(std::strtoul(out.c_str(), nullptr, 10));
  }

 private:
  std::string name_;
  std::string why_;
  bool made_ = false;
};

// A folder every account may create files in, but only remove its own (the
// sticky bit), like /tmp or a team's shared folder.
inline std::string makeSharedFolder(const TempDir& dir, const std::string& name) {
  const std::string p = dir.mkdir(name);
  // The folder above it must be passable by the other account too.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(p.c_str(), 01777);
  return p;
}

}  // namespace brastow::testing
