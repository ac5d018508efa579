/*
 * Gives tests a throwaway directory tree and environment values that are put back at scope end.
 * TempRoot and EnvVar both save the old value in the constructor and restore it in the destructor;
 * the environment belongs to the whole process, so objects for the same variable must end in
 * reverse order.
 */
#include "runtime/root_testutil.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace tavtest {
namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

}  // namespace

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/tavroot.XXXXXX";
  if (mkdtemp(tmpl)) path_ = tmpl;
  const char *old = getenv("TAV_SIM_ROOT");
  if (old) {
    had_old_ = true;
    // Copied, because the setenv below may invalidate the pointer from getenv.
    old_ = old;
  }
  setenv("TAV_SIM_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (had_old_) {
    setenv("TAV_SIM_ROOT", old_.c_str(), 1);
  } else {
    unsetenv("TAV_SIM_ROOT");
  }
  // FTW_DEPTH visits contents before their directory, which remove needs empty; FTW_PHYS removes
  // symlinks without following them out of the root.
  if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void TempRoot::mkdirs(const std::string &rel) const {
  std::string p = path_;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    // Empty parts are skipped: "a//b" makes a, then a/b.
    if (j > i) {
      p += "/" + rel.substr(i, j - i);
      mkdir(p.c_str(), 0755);
    }
    i = j + 1;
  }
}

void TempRoot::write_file(const std::string &rel, const std::string &text, int mode) const {
  size_t slash = rel.rfind('/');
  if (slash != std::string::npos) mkdirs(rel.substr(0, slash));
  std::string p = at(rel);
  FILE *f = fopen(p.c_str(), "w");
  if (!f) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  // fopen's mode is cut by the umask; chmod sets the exact one.
  chmod(p.c_str(), mode);
}

EnvVar::EnvVar(const char *name, const char *value) : name_(name) {
  const char *old = getenv(name);
  if (old) {
    had_old_ = true;
    old_ = old;
  }
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

EnvVar::~EnvVar() {
  if (had_old_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string read_file(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

}  // namespace tavtest
