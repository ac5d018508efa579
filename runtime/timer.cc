// The timer queue: a binary heap of armed timers, earliest deadline first
// and, among equal deadlines, the one placed last first, the order of a list
// where each new entry goes in front of its equals. Arming, stopping and
// firing cost a path from the top to the bottom, not a walk of every timer,
// and no allocation beyond the heap's own array. Due timers are taken off
// and re-armed (or left unarmed) before their handler runs, so a handler may
// do anything to any timer, its own included.
#include "runtime/timer.h"

#include <limits.h>
#include <stdlib.h>

#include "runtime/clock.h"

namespace {

// The heap: heap[0] is the next to fire; the children of i are 2i+1, 2i+2.
Timer **heap = nullptr;
uint32_t heap_count = 0;
uint32_t heap_room = 0;
uint64_t placements = 0;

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

// Whether a fires before b.
bool before(const Timer *a, const Timer *b) {
  if (a->deadline_sec != b->deadline_sec) return a->deadline_sec < b->deadline_sec;
  if (a->deadline_usec != b->deadline_usec) return a->deadline_usec < b->deadline_usec;
  return a->placed > b->placed;
}

void put(uint32_t i, Timer *timer) {
  heap[i] = timer;
  timer->slot = i + 1;
}

void sift_up(uint32_t i) {
  Timer *timer = heap[i];
  while (i > 0) {
    uint32_t parent = (i - 1) / 2;
    if (!before(timer, heap[parent])) break;
    put(i, heap[parent]);
    i = parent;
  }
  put(i, timer);
}

void sift_down(uint32_t i) {
  Timer *timer = heap[i];
  for (;;) {
    uint32_t child = 2 * i + 1;
    if (child >= heap_count) break;
    if (child + 1 < heap_count && before(heap[child + 1], heap[child])) child++;
    if (!before(heap[child], timer)) break;
    put(i, heap[child]);
    i = child;
  }
  put(i, timer);
}

// Room for one more timer; false when memory is exhausted.
bool reserve_one() {
  if (heap_count < heap_room) return true;
  uint32_t room = heap_room ? heap_room * 2 : 64;
  void *grown = realloc(heap, room * sizeof *heap);
  if (!grown) return false;
  heap = static_cast<Timer **>(grown);
  heap_room = room;
  return true;
}

// Places a timer with its deadline set; room was reserved.
void insert(Timer *timer) {
  timer->placed = ++placements;
  put(heap_count, timer);
  heap_count++;
  sift_up(heap_count - 1);
}

void unlink(Timer *timer) {
  uint32_t i = timer->slot - 1;
  timer->slot = 0;
  heap_count--;
  if (i == heap_count) return;
  put(i, heap[heap_count]);
  if (i > 0 && before(heap[i], heap[(i - 1) / 2]))
    sift_up(i);
  else
    sift_down(i);
}

Timer *first() { return heap_count ? heap[0] : nullptr; }

int64_t usec_of(int32_t sec, int32_t usec) { return static_cast<int64_t>(sec) * 1000000 + usec; }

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
  timer_init(timer, period, context, handler, name);
  return timer;
}

void timer_init(Timer *timer, uint32_t period, void *context, TimerHandler handler,
                const char *name) {
  timer->period = period;
  timer->context = context;
  timer->handler = handler;
  timer->name = name;
}

int timer_start(Timer *timer, int count) {
  if (!timer) return -1;
  // Re-arming takes the timer out and places it afresh, with a fresh
  // deadline and count.
  if (timer->slot != 0) {
    unlink(timer);
  } else if (!reserve_one()) {
    return -1;
  }
  Stamp d = deadline_after(timer->period);
  timer->deadline_sec = d.sec;
  timer->deadline_usec = d.usec;
  timer->remaining = count;
  insert(timer);
  return 0;
}

int timer_stop(Timer *timer) {
  if (!timer || timer->slot == 0) return -1;
  unlink(timer);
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
    Timer *timer = first();
    if (!timer) break;
    if (earlier(now.sec, now.usec, timer->deadline_sec, timer->deadline_usec)) break;
    unlink(timer);
    // The handler may free the timer: take what the call needs first.
    TimerHandler handler = timer->handler;
    void *context = timer->context;
    // A count of 0 (never armed that way here) fires once rather than forever.
    bool last = false;
    if (timer->remaining >= 0) {
      timer->remaining -= 1;
      last = timer->remaining <= 0;
    }
    if (!last) {
      Stamp d = deadline_after(timer->period);
      timer->deadline_sec = d.sec;
      timer->deadline_usec = d.usec;
      insert(timer);
    }
    if (handler) handler(context);
  }
  running = was_running;
  running_now = outer_now;
  Timer *head = first();
  if (!head) return -1;
  return clamp_ms(ms_between(now, head->deadline_sec, head->deadline_usec));
}

int64_t timer_us_left() {
  Timer *head = first();
  if (!head) return -1;
  Stamp now = read_clock();
  int64_t us = usec_of(head->deadline_sec, head->deadline_usec) - usec_of(now.sec, now.usec);
  return us > 0 ? us : 0;
}

bool timer_armed(const Timer *timer) { return timer && timer->slot != 0; }

int timer_ms_left(const Timer *timer) {
  if (!timer_armed(timer)) return -1;
  return clamp_ms(ms_between(read_clock(), timer->deadline_sec, timer->deadline_usec));
}

int timer_armed_count() { return static_cast<int>(heap_count); }

void timer_queue_reset() {
  for (uint32_t i = 0; i < heap_count; i++) heap[i]->slot = 0;
  heap_count = 0;
}
