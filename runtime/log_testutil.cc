#include "runtime/log_testutil.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "runtime/log.h"

inline namespace runtime_testutil {
namespace {

int unlinked_file() {
  char tmpl[] = "/tmp/tavlog.XXXXXX";
  int fd = mkstemp(tmpl);
  // The open descriptor keeps the file alive, so nothing is left in /tmp even if the test crashes.
  if (fd >= 0) unlink(tmpl);
  return fd;
}

std::string read_from(int fd, off_t off) {
  std::string out;
  char buf[4096];
  for (;;) {
    // pread leaves the file offset alone, so the next captured write still lands at the end.
    ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

}  // namespace

LogCapture::LogCapture() : fd_(unlinked_file()), saved_fd_(log_fd) { log_fd = fd_; }

LogCapture::LogCapture(int target) : fd_(unlinked_file()), target_(target) {
  // Text still buffered from before the capture goes to the old target, not into the file.
  fflush(stdout);
  saved_fd_ = dup(target_);
  dup2(fd_, target_);
}

LogCapture::~LogCapture() {
  release();
  if (fd_ >= 0) close(fd_);
}

void LogCapture::release() const {
  if (target_ < 0) {
    if (log_fd == fd_) log_fd = saved_fd_;
    return;
  }
  if (saved_fd_ < 0) return;
  fflush(stdout);
  dup2(saved_fd_, target_);
  close(saved_fd_);
  saved_fd_ = -1;
}

std::string LogCapture::text() const {
  if (target_ >= 0) release();
  return read_from(fd_, 0);
}

size_t count_of(const std::string &text, const std::string &needle) {
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos;
       p = text.find(needle, p + needle.size()))
    n++;
  return n;
}

int LogCapture::count(const std::string &needle) const {
  return static_cast<int>(count_of(text(), needle));
}

void LogCapture::clear() {
  // Without the seek the next write would land at the old offset, behind a gap of zero bytes.
  if (ftruncate(fd_, 0) == 0) lseek(fd_, 0, SEEK_SET);
  taken_ = 0;
}

std::string LogCapture::take() {
  if (target_ == 1) fflush(stdout);
  std::string out = read_from(fd_, taken_);
  taken_ += static_cast<off_t>(out.size());
  return out;
}

std::vector<std::string> LogCapture::lines() {
  std::vector<std::string> out;
  std::string all = take();
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    size_t end = nl == std::string::npos ? all.size() : nl + 1;
    out.push_back(all.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace runtime_testutil
