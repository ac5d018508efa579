#include "runtime/app_epoll.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "runtime/app.h"

namespace {

struct Registration {
  uint32_t events;  // registered request bits; meaningful while set
  uint32_t gen;     // the registration's number, carried in its events
  uint32_t ready;   // what the last wait returned
  bool set;         // registered, or refused and answered as poll would
  bool refused;     // the kernel took no registration: constant answer
};

int epoll_fd = -1;
Registration *regs = nullptr;  // indexed by descriptor
int regs_room = 0;
uint32_t next_gen = 1;
struct pollfd *shadow = nullptr;  // (fd, events) of the table when last synced
int shadow_count = 0, shadow_room = 0;
struct epoll_event *ready_list = nullptr;
int ready_room = 0, registered_count = 0;
int refused_count = 0;  // descriptors answered without the kernel
// Descriptors watched or unwatched since the last sync: registered afresh
// even when the table looks the same, because an unwatched descriptor may
// have been closed and its number given to a new file watched the same way.
int *noted = nullptr;
int noted_count = 0, noted_room = 0;

bool grow(void **array, int *room, int want, size_t item) {
  if (want <= *room) return true;
  int next = *room ? *room : 64;
  while (next < want) next *= 2;
  void *grown = realloc(*array, static_cast<size_t>(next) * item);
  if (!grown) return false;
  memset(static_cast<char *>(grown) + static_cast<size_t>(*room) * item, 0,
         static_cast<size_t>(next - *room) * item);
  *array = grown;
  *room = next;
  return true;
}

// What poll says of a descriptor epoll refuses: a closed one is invalid, a
// regular file always ready.
uint32_t refused_answer(int err) { return err == EPERM ? (POLLIN | POLLOUT) : POLLNVAL; }

// Registers fd afresh for events (a new number, so a registration of a file
// the descriptor named before cannot be taken for it), or removes it.
void register_fd(int fd, bool wanted, uint32_t events) {
  Registration &r = regs[fd];
  if (r.set && !r.refused && !wanted) {
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    registered_count--;
  }
  if (r.set && r.refused) refused_count--;
  if (!wanted) {
    r = Registration{};
    return;
  }
  bool was = r.set && !r.refused;
  struct epoll_event ev = {};
  ev.events = events;
  r.gen = next_gen++;
  ev.data.u64 = (static_cast<uint64_t>(r.gen) << 32) | static_cast<uint32_t>(fd);
  int rc = epoll_ctl(epoll_fd, was ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  if (rc < 0 && errno == ENOENT) rc = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  if (rc < 0 && errno == EEXIST) rc = epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
  if (was) registered_count--;
  r.events = events;
  r.set = true;
  r.ready = 0;
  if (rc < 0) {
    r.refused = true;
    r.ready = refused_answer(errno);
    refused_count++;
  } else {
    r.refused = false;
    registered_count++;
  }
}

// A wait of timeout_us: -1 without limit, 0 none. The kernel's own
// microsecond wait (epoll_pwait2) where it has one; an older kernel's is
// a ppoll over the ready list's descriptor, then a look at the list.
bool pwait2_missing = false;

int epoll_wait_us(int64_t timeout_us) {
  if (timeout_us <= 0) return epoll_wait(epoll_fd, ready_list, ready_room, timeout_us < 0 ? -1 : 0);
  struct timespec ts = timespec_of_us(timeout_us);
  if (!pwait2_missing) {
    int n = epoll_pwait2(epoll_fd, ready_list, ready_room, &ts, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    pwait2_missing = true;
  }
  struct pollfd probe = {epoll_fd, POLLIN, 0};
  if (ppoll(&probe, 1, &ts, nullptr) < 0) return -1;
  return epoll_wait(epoll_fd, ready_list, ready_room, 0);
}

}  // namespace

// Brings the registrations in line with the table; false when memory for
// the bookkeeping ran out (the pass then polls the table as it is).
bool ready_list_sync() {
  int count = watch_table.count;
  bool same = count == shadow_count && noted_count == 0;
  for (int i = 0; same && i < count; ++i)
    same =
        watch_table.polls[i].fd == shadow[i].fd && watch_table.polls[i].events == shadow[i].events;
  if (same && ready_room > 0) return true;  // the wait needs room for one event at least
  if (epoll_fd < 0) {
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return false;
  }
  int top = -1;
  for (int i = 0; i < count; ++i)
    top = watch_table.polls[i].fd > top ? watch_table.polls[i].fd : top;
  if (!grow(reinterpret_cast<void **>(&regs), &regs_room, top + 1, sizeof *regs) ||
      !grow(reinterpret_cast<void **>(&shadow), &shadow_room, count, sizeof *shadow))
    return false;
  // The descriptors whose entries differ from the copy, and what each wants.
  int span = regs_room;
  uint32_t *want = static_cast<uint32_t *>(calloc(static_cast<size_t>(span), sizeof *want));
  bool *touched = static_cast<bool *>(calloc(static_cast<size_t>(span), sizeof *touched));
  if (!want || !touched) {
    free(want);
    free(touched);
    return false;
  }
  constexpr uint32_t PRESENT = 0x80000000u;
  for (int i = 0; i < count; ++i) {
    int fd = watch_table.polls[i].fd;
    if (fd >= 0) want[fd] |= PRESENT | static_cast<uint16_t>(watch_table.polls[i].events);
    bool differs =
        i >= shadow_count || fd != shadow[i].fd || watch_table.polls[i].events != shadow[i].events;
    if (!differs) continue;
    if (fd >= 0) touched[fd] = true;
    if (i < shadow_count && shadow[i].fd >= 0 && shadow[i].fd < span) touched[shadow[i].fd] = true;
  }
  for (int i = count; i < shadow_count; ++i)
    if (shadow[i].fd >= 0 && shadow[i].fd < span) touched[shadow[i].fd] = true;
  for (int k = 0; k < noted_count; ++k)
    if (noted[k] >= 0 && noted[k] < span) touched[noted[k]] = true;
  noted_count = 0;
  for (int fd = 0; fd < span; ++fd) {
    bool wanted = want[fd] & PRESENT;
    uint32_t events = want[fd] & ~PRESENT & (POLLIN | POLLPRI | POLLOUT);
    Registration &r = regs[fd];
    // A refused descriptor is tried again: its number may name a new file.
    if (touched[fd] || wanted != r.set || (wanted && (events != r.events || r.refused)))
      register_fd(fd, wanted, events);
  }
  free(want);
  free(touched);
  if (!grow(reinterpret_cast<void **>(&ready_list), &ready_room, registered_count + 1,
            sizeof *ready_list))
    return false;
  for (int i = 0; i < count; ++i) shadow[i] = watch_table.polls[i];
  shadow_count = count;
  return true;
}

// Waits for the registered descriptors as poll would for the table, and
// hands each entry of a ready descriptor its returned events. The number of
// entries with returned events, or -1 with errno set.
int ready_list_wait(int64_t timeout_us) {
  if (refused_count > 0) timeout_us = 0;  // poll answers those at once
  int n = epoll_wait_us(timeout_us);
  if (n < 0) return -1;
  bool any = refused_count > 0;
  for (int k = 0; k < n; ++k) {
    int fd = static_cast<int>(ready_list[k].data.u64 & 0xFFFFFFFFu);
    uint32_t gen = static_cast<uint32_t>(ready_list[k].data.u64 >> 32);
    if (fd < 0 || fd >= regs_room || !regs[fd].set || regs[fd].gen != gen)
      continue;  // an old file's
    regs[fd].ready = ready_list[k].events & 0xFFFF;
    any = true;
  }
  if (!any) return 0;
  int entries = 0;
  for (int i = 0; i < watch_table.count; ++i) {
    struct pollfd &e = watch_table.polls[i];
    if (e.fd < 0 || e.fd >= regs_room || !regs[e.fd].ready) continue;
    e.revents = static_cast<short>(
        regs[e.fd].ready & (static_cast<uint16_t>(e.events) | POLLERR | POLLHUP | POLLNVAL));
    if (e.revents) entries++;
  }
  for (int k = 0; k < n; ++k) {
    int fd = static_cast<int>(ready_list[k].data.u64 & 0xFFFFFFFFu);
    if (fd >= 0 && fd < regs_room && !regs[fd].refused) regs[fd].ready = 0;
  }
  return entries;
}

void ready_list_note(int fd) {
  if (fd < 0) return;
  if (noted_count == noted_room &&
      !grow(reinterpret_cast<void **>(&noted), &noted_room, noted_count + 1, sizeof *noted)) {
    shadow_count = -1;  // no room to note it: the next sync compares everything anew
    return;
  }
  noted[noted_count++] = fd;
}

// Takes fd out of the kernel's wait set while it still names the file that
// was watched. A handler may close it and watch a new file under the same
// number in the same turn; the old file, alive in another descriptor, would
// otherwise stay in the set for good and wake every wait.
void ready_list_unwatch(int fd) {
  if (fd < 0 || fd >= regs_room || !regs[fd].set) return;
  for (int i = 0; i < watch_table.count; ++i)
    if (watch_table.polls[i].fd == fd) return;  // another entry still watches it
  register_fd(fd, false, 0);
}

void ready_list_close() {
  if (epoll_fd >= 0) close(epoll_fd);
  epoll_fd = -1;
  free(regs);
  free(shadow);
  free(ready_list);
  free(noted);
  noted = nullptr;
  noted_count = noted_room = 0;
  regs = nullptr;
  shadow = nullptr;
  ready_list = nullptr;
  regs_room = shadow_count = shadow_room = ready_room = registered_count = refused_count = 0;
}

struct timespec timespec_of_us(int64_t us) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(us / 1000000);
  ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
  return ts;
}

void ready_list_open() { epoll_fd = epoll_create1(EPOLL_CLOEXEC); }
