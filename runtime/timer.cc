// The timer queue: one list of entries, earliest deadline first. Due
// entries are unlinked and re-armed (or released) before their handler runs,
// so a handler may do anything to any timer, its own included.
#include "runtime/timer.h"

#include <limits.h>
#include <stdlib.h>

#include "runtime/clock.h"

namespace {

TimerEntry *queue_head = nullptr;

// While timer_run_due runs: the time it decided by. Deadlines set meanwhile
// are kept after it, so a 0 ms timer cannot keep one call busy for ever.
bool running = false;

struct Stamp {
  int32_t sec;
  int32_t usec;
};

bool earlier(int32_t a_sec, int32_t a_usec, int32_t b_sec, int32_t b_usec) {
  return a_sec < b_sec || (a_sec == b_sec && a_usec < b_usec);
}

Stamp running_now = {0, 0};

Stamp read_clock() {
  struct timeval tv;
  clock_now(&tv);
  Stamp s;
  s.sec = static_cast<int32_t>(static_cast<uint32_t>(tv.tv_sec));
  s.usec = static_cast<int32_t>(tv.tv_usec);
  // A reading beyond one second (or a negative one) counts as 0.
  if (static_cast<uint32_t>(s.usec) > 1000000u) s.usec = 0;
  return s;
}

// One period from now. Exactly 1,000,000 µs is left uncarried.
Stamp deadline_after(uint32_t period) {
  Stamp s = read_clock();
  uint32_t sec = static_cast<uint32_t>(s.sec) + period / 1000u;
  int32_t usec = s.usec + static_cast<int32_t>(period % 1000u) * 1000;
  if (usec > 1000000) {
    usec -= 1000000;
    sec += 1;
  }
  Stamp d{static_cast<int32_t>(sec), usec};
  if (running && !earlier(running_now.sec, running_now.usec, d.sec, d.usec)) {
    d = running_now;
    if (++d.usec > 1000000) {
      d.usec -= 1000000;
      d.sec += 1;
    }
  }
  return d;
}


TimerEntry *queue_tail = nullptr;

void unlink(TimerEntry *entry) {
  TimerEntry *prev = entry->prev;
  TimerEntry *next = entry->next;
  if (prev) {
    prev->next = next;
  } else {
    queue_head = next;
  }
  if (next) {
    next->prev = prev;
  } else {
    queue_tail = prev;
  }
  entry->next = nullptr;
  entry->prev = nullptr;
}

// Links entry after at (at the head when at is null).
void link_after(TimerEntry *at, TimerEntry *entry) {
  TimerEntry *next = at ? at->next : queue_head;
  entry->next = next;
  entry->prev = at;
  if (at) {
    at->next = entry;
  } else {
    queue_head = entry;
  }
  if (next) {
    next->prev = entry;
  } else {
    queue_tail = entry;
  }
}

int64_t usec_of(int32_t sec, int32_t usec) { return static_cast<int64_t>(sec) * 1000000 + usec; }

// A new entry goes in front of every entry with an equal deadline: after
// the last entry whose deadline is strictly earlier. The walk starts from
// the end nearer to the deadline; both give the same place.
void insert(TimerEntry *entry) {
  int32_t s = entry->deadline_sec;
  int32_t u = entry->deadline_usec;
  if (!queue_head || !earlier(queue_head->deadline_sec, queue_head->deadline_usec, s, u)) {
    link_after(nullptr, entry);
    return;
  }
  int64_t d = usec_of(s, u);
  TimerEntry *at;
  if (d - usec_of(queue_head->deadline_sec, queue_head->deadline_usec) <=
      usec_of(queue_tail->deadline_sec, queue_tail->deadline_usec) - d) {
    at = queue_head;
    while (at->next && earlier(at->next->deadline_sec, at->next->deadline_usec, s, u)) at = at->next;
  } else {
    // The head is strictly earlier, so the walk back stops at it at the latest.
    at = queue_tail;
    while (!earlier(at->deadline_sec, at->deadline_usec, s, u)) at = at->prev;
  }
  link_after(at, entry);
}

// ms from now to the deadline, truncated; 0 or more only when it lies ahead.
int64_t ms_between(Stamp now, int32_t sec, int32_t usec) {
  int64_t ds = static_cast<int64_t>(sec) - now.sec;
  int64_t du = static_cast<int64_t>(usec) - now.usec;
  if (du < 0) {
    du += 1000000;
    ds -= 1;
  }
  return ds * 1000 + du / 1000;
}

int clamp_ms(int64_t ms) {
  if (ms < 0) return 0;
  if (ms > INT_MAX) return INT_MAX;
  return static_cast<int>(ms);
}

}  // namespace

Timer *timer_new(uint32_t period, void *context, TimerHandler handler, const char *name) {
  Timer *timer = static_cast<Timer *>(calloc(1, sizeof(Timer)));
  if (!timer) return nullptr;
  timer->period = period;
  timer->context = context;
  timer->handler = handler;
  timer->name = name;
  return timer;
}

int timer_start(Timer *timer, int count) {
  if (!timer) return -1;
  // Re-arming keeps the timer's own entry, with a fresh deadline and count.
  TimerEntry *entry = timer->entry;
  if (entry) {
    unlink(entry);
  } else {
    entry = static_cast<TimerEntry *>(calloc(1, sizeof(TimerEntry)));
    if (!entry) return -1;
  }
  Stamp d = deadline_after(timer->period);
  entry->timer = timer;
  entry->deadline_sec = d.sec;
  entry->deadline_usec = d.usec;
  entry->remaining = count;
  insert(entry);
  timer->entry = entry;
  return 0;
}

int timer_stop(Timer *timer) {
  if (!timer) return -1;
  TimerEntry *entry = timer->entry;
  if (!entry) return -1;
  unlink(entry);
  timer->entry = nullptr;
  free(entry);
  return 0;
}

void timer_free(Timer *timer) {
  if (!timer) return;
  timer_stop(timer);
  free(timer);
}

int timer_run_due() {
  Stamp now = read_clock();
  // A handler may run the queue itself: the inner call decides by its own now.
  bool was_running = running;
  Stamp outer_now = running_now;
  running = true;
  running_now = now;
  for (;;) {
    if (!queue_head) break;
    TimerEntry *entry = queue_head;
    if (earlier(now.sec, now.usec, entry->deadline_sec, entry->deadline_usec)) break;
    unlink(entry);
    // The handler may free the timer: take what the call needs first.
    Timer *timer = entry->timer;
    TimerHandler handler = timer->handler;
    void *context = timer->context;
    // A count of 0 (never armed that way here) fires once rather than forever.
    bool last = false;
    if (entry->remaining >= 0) {
      entry->remaining -= 1;
      last = entry->remaining <= 0;
    }
    if (last) {
      timer->entry = nullptr;
      free(entry);
    } else {
      Stamp d = deadline_after(timer->period);
      entry->deadline_sec = d.sec;
      entry->deadline_usec = d.usec;
      insert(entry);
    }
    if (handler) handler(context);
  }
  running = was_running;
  running_now = outer_now;
  if (!queue_head) return -1;
  return clamp_ms(ms_between(now, queue_head->deadline_sec, queue_head->deadline_usec));
}

int64_t timer_us_left() {
  if (!queue_head) return -1;
  Stamp now = read_clock();
  int64_t us = usec_of(queue_head->deadline_sec, queue_head->deadline_usec) - usec_of(now.sec, now.usec);
  return us > 0 ? us : 0;
}

bool timer_armed(const Timer *timer) { return timer && timer->entry; }

int timer_ms_left(const Timer *timer) {
  const TimerEntry *entry = timer ? timer->entry : nullptr;
  if (!entry) return -1;
  return clamp_ms(ms_between(read_clock(), entry->deadline_sec, entry->deadline_usec));
}

void timer_queue_reset() {
  while (queue_head) {
    TimerEntry *next = queue_head->next;
    queue_head->timer->entry = nullptr;
    free(queue_head);
    queue_head = next;
  }
  queue_tail = nullptr;
}
