#include "runtime/log_testutil.h"

#include <fcntl.h>
#include <unistd.h>

#include "runtime/log.h"

namespace runtime_testutil {

LogCapture::LogCapture() : saved_fd_(log_fd) {
  int fds[2];
  if (pipe(fds) == 0) {
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    fcntl(read_fd_, F_SETFL, fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
    // A chatty test must never block in the log: room for 1 MiB, and past
    // that lines are lost rather than waited for.
    fcntl(write_fd_, F_SETFL, fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
#ifdef F_SETPIPE_SZ
    fcntl(write_fd_, F_SETPIPE_SZ, 1 << 20);
#endif
    log_fd = write_fd_;
  }
}

LogCapture::~LogCapture() {
  log_fd = saved_fd_;
  if (read_fd_ >= 0) close(read_fd_);
  if (write_fd_ >= 0) close(write_fd_);
}

std::string LogCapture::take() {
  std::string out;
  char buf[4096];
  ssize_t n;
  while (read_fd_ >= 0 && (n = read(read_fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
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
