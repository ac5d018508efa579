#include "gpio/gpio_device_testutil.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "gpio/gpio.h"

namespace {

#if defined(__x86_64__)
constexpr uint32_t FILTER_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t FILTER_ARCH = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr uint32_t FILTER_ARCH = AUDIT_ARCH_ARM;
#else
constexpr uint32_t FILTER_ARCH = 0;
#endif

// Sends the 4-byte word (0, or the errno of a failure) and, with 0, the
// listener.
bool send_listener(int sock, int word, int listener) {
  struct iovec io = {&word, sizeof word};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr m = {};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  if (listener >= 0) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &listener, sizeof listener);
  }
  return sendmsg(sock, &m, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof word);
}

}  // namespace

bool gpio_ioctl_filter_install(void *context) {
  int sock = *static_cast<int *>(context);
  // Every ioctl of this process and its children stops for the listener;
  // a call of another architecture's table is not ours to judge.
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  int listener = -1;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
    listener = static_cast<int>(
        syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  bool sent = send_listener(sock, listener < 0 ? errno : 0, listener);
  if (listener >= 0) close(listener);
  close(sock);
  return sent && listener >= 0;
}

int gpio_ioctl_listener_receive(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) != 1) return -ETIMEDOUT;
  int word = 0;
  struct iovec io = {&word, sizeof word};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr m = {};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  if (recvmsg(fd, &m, MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof word)) return -EPROTO;
  struct cmsghdr *c = CMSG_FIRSTHDR(&m);
  if (word != 0 || c == nullptr || c->cmsg_type != SCM_RIGHTS) return word != 0 ? -word : -EPROTO;
  int listener;
  memcpy(&listener, CMSG_DATA(c), sizeof listener);
  return listener;
}

std::string gpio_ioctl_unavailable() {
  if (FILTER_ARCH == 0) return "no seccomp filter for this architecture in the test";
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) return strerror(errno);
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    _exit(gpio_ioctl_filter_install(&sv[1]) ? 0 : 1);
  }
  close(sv[1]);
  int listener = gpio_ioctl_listener_receive(sv[0], 5000);
  close(sv[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  if (listener < 0) return std::string("seccomp user notification: ") + strerror(-listener);
  close(listener);
  return "";
}

bool gpio_ioctl_answer_one(int listener, dev_t dev, ino_t ino, GpioIoctlAnswer answer,
                           void *context) {
  struct seccomp_notif_sizes sizes = {};
  if (syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) < 0) return false;
  // The kernel's records may be larger than this header's.
  std::vector<uint64_t> in((sizes.seccomp_notif + 7) / 8 + 1),
      out((sizes.seccomp_notif_resp + 7) / 8 + 1);
  auto *n = reinterpret_cast<struct seccomp_notif *>(in.data());
  auto *resp = reinterpret_cast<struct seccomp_notif_resp *>(out.data());
  if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, n) < 0) return errno == EINTR || errno == ENOENT;
  resp->id = n->id;

  std::string fd_path =
      "/proc/" + std::to_string(n->pid) + "/fd/" + std::to_string(n->data.args[0]);
  struct stat st;
  bool ours = stat(fd_path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino &&
              ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &n->id) == 0;
  if (!ours) {
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  } else {
    // The driver's record, in the child's memory at the third argument.
    GpioRequest record;
    struct iovec local = {&record, sizeof record};
    struct iovec remote = {reinterpret_cast<void *>(n->data.args[2]), sizeof record};
    if (process_vm_readv(n->pid, &local, 1, &remote, 1, 0) != sizeof record) {
      resp->error = -EFAULT;
    } else {
      GpioIoctl call = {static_cast<unsigned long>(n->data.args[1]), record.id, record.value};
      resp->error = answer(context, &call);
      record.value = call.value;
      if (resp->error == 0 && process_vm_writev(n->pid, &local, 1, &remote, 1, 0) != sizeof record)
        resp->error = -EFAULT;
    }
  }
  // A child killed meanwhile makes the answer fail (ENOENT): nothing waits for it.
  ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp);
  return true;
}
