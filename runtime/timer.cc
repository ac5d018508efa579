// The timer queue: one linked list of entries, earliest deadline first. Due entries are unlinked and re-armed (or released) before their
// handler runs, so a handler may do anything to any timer, its own included.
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


// Each Timer and each entry carries a link the header does not show: a timer
// knows its entry, an entry its predecessor. Finding a timer's entry and
// unlinking it then need no walk, and arming walks to the deadline's place
// from a near starting point (the last entry of the same period, or the
// nearer end of the list). The list and its order are the same as with a
// walk from the head.
struct TimerBox {
  Timer timer;  // first: a Timer pointer is a TimerBox pointer
  TimerEntry *entry;
  uint32_t generation;  // entry counts only while this is queue_generation
};

struct EntryBox {
  TimerEntry entry;  // first: a TimerEntry pointer is an EntryBox pointer
  TimerEntry *prev;
};

TimerEntry *queue_tail = nullptr;
// Raised by timer_queue_reset, which frees entries without touching their
// timers (a test may have released those already).
uint32_t queue_generation = 1;

TimerBox *box_of(const Timer *timer) {
  return reinterpret_cast<TimerBox *>(const_cast<Timer *>(timer));
}

TimerEntry *&prev_of(TimerEntry *entry) { return reinterpret_cast<EntryBox *>(entry)->prev; }

TimerEntry *find(const Timer *timer) {
  if (!timer) return nullptr;
  const TimerBox *box = box_of(timer);
  return box->generation == queue_generation ? box->entry : nullptr;
}

void set_entry(Timer *timer, TimerEntry *entry) {
  TimerBox *box = box_of(timer);
  box->entry = entry;
  box->generation = queue_generation;
}

// The entry armed last for each of a few periods. Timers of one period are
// mostly armed in deadline order, so that entry is a near place to start the
// walk for the next one. It serves only when its deadline is strictly
// earlier than the new one; a removal hands it to its predecessor.
struct Hint {
  uint32_t period;
  TimerEntry *entry;
};
constexpr int kHints = 16;
Hint hints[kHints];
int hints_used = 0;
int hint_victim = 0;

Hint *hint_for(uint32_t period) {
  for (int i = 0; i < hints_used; ++i) {
    if (hints[i].period == period) return &hints[i];
  }
  return nullptr;
}

void hint_set(uint32_t period, TimerEntry *entry) {
  Hint *h = hint_for(period);
  if (!h) {
    if (hints_used < kHints) {
      h = &hints[hints_used++];
    } else {
      h = &hints[hint_victim];
      hint_victim = (hint_victim + 1) % kHints;
    }
    h->period = period;
  }
  h->entry = entry;
}

void unlink(TimerEntry *entry) {
  TimerEntry *prev = prev_of(entry);
  TimerEntry *next = entry->next;
  for (int i = 0; i < hints_used; ++i) {
    if (hints[i].entry == entry) hints[i].entry = prev;
  }
  if (prev) {
    prev->next = next;
  } else {
    queue_head = next;
  }
  if (next) {
    prev_of(next) = prev;
  } else {
    queue_tail = prev;
  }
  entry->next = nullptr;
  prev_of(entry) = nullptr;
}

// Links entry after at (at the head when at is null).
void link_after(TimerEntry *at, TimerEntry *entry) {
  TimerEntry *next = at ? at->next : queue_head;
  entry->next = next;
  prev_of(entry) = at;
  if (at) {
    at->next = entry;
  } else {
    queue_head = entry;
  }
  if (next) {
    prev_of(next) = entry;
  } else {
    queue_tail = entry;
  }
}

int64_t usec_of(int32_t sec, int32_t usec) { return static_cast<int64_t>(sec) * 1000000 + usec; }

// A new entry goes in front of every entry with an equal deadline: after
// the last entry whose deadline is strictly earlier.
void insert(TimerEntry *entry) {
  int32_t s = entry->deadline_sec;
  int32_t u = entry->deadline_usec;
  if (!queue_head || !earlier(queue_head->deadline_sec, queue_head->deadline_usec, s, u)) {
    link_after(nullptr, entry);
    hint_set(entry->timer->period, entry);
    return;
  }
  uint32_t period = entry->timer->period;
  const Hint *hint = hint_for(period);
  // The head is strictly earlier, so the walk back stops at it at the latest.
  int64_t d = usec_of(s, u);
  TimerEntry *at;
  if (hint && hint->entry && earlier(hint->entry->deadline_sec, hint->entry->deadline_usec, s, u)) {
    at = hint->entry;
    while (at->next && earlier(at->next->deadline_sec, at->next->deadline_usec, s, u)) at = at->next;
  } else if (d - usec_of(queue_head->deadline_sec, queue_head->deadline_usec) <=
      usec_of(queue_tail->deadline_sec, queue_tail->deadline_usec) - d) {
    at = queue_head;
    while (at->next && earlier(at->next->deadline_sec, at->next->deadline_usec, s, u)) at = at->next;
  } else {
    at = queue_tail;
    while (!earlier(at->deadline_sec, at->deadline_usec, s, u)) at = prev_of(at);
  }
  link_after(at, entry);
  hint_set(period, entry);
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
  TimerBox *box = static_cast<TimerBox *>(calloc(1, sizeof(TimerBox)));
  if (!box) return nullptr;
  Timer *timer = &box->timer;
  timer->period = period;
  timer->context = context;
  timer->handler = handler;
  timer->name = name;
  return timer;
}

int timer_start(Timer *timer, int count) {
  if (!timer) return -1;
  // Re-arming keeps the timer's own entry, with a fresh deadline and count.
  TimerEntry *entry = find(timer);
  if (entry) {
    unlink(entry);
  } else {
    EntryBox *box = static_cast<EntryBox *>(calloc(1, sizeof(EntryBox)));
    if (!box) return -1;
    entry = &box->entry;
  }
  Stamp d = deadline_after(timer->period);
  entry->timer = timer;
  entry->deadline_sec = d.sec;
  entry->deadline_usec = d.usec;
  entry->remaining = count;
  insert(entry);
  set_entry(timer, entry);
  return 0;
}

int timer_stop(Timer *timer) {
  if (!timer) return -1;
  TimerEntry *entry = find(timer);
  if (!entry) return -1;
  unlink(entry);
  set_entry(timer, nullptr);
  free(entry);
  return 0;
}

void timer_free(Timer *timer) {
  if (!timer) return;
  timer_stop(timer);
  free(box_of(timer));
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
      set_entry(timer, nullptr);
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

bool timer_armed(const Timer *timer) { return find(timer) != nullptr; }

int timer_ms_left(const Timer *timer) {
  const TimerEntry *entry = find(timer);
  if (!entry) return -1;
  return clamp_ms(ms_between(read_clock(), entry->deadline_sec, entry->deadline_usec));
}

void timer_queue_reset() {
  while (queue_head) {
    TimerEntry *next = queue_head->next;
    free(queue_head);
    queue_head = next;
  }
  queue_tail = nullptr;
  hints_used = 0;
  hint_victim = 0;
  ++queue_generation;
}
