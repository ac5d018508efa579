// The kernel's ready list behind the watch table (runtime/app.h).
//
// The table keeps its poll layout and stays the model of what is watched;
// the waiting is done by epoll, so a pass costs what is ready, not what is
// watched. Each descriptor of the table is registered once, for the union of
// its entries' requested events. After the wait, each entry of a ready
// descriptor gets what poll would have given it (the ready bits it asked for,
// and the error bits), and the dispatch walks the table in its order as
// before. Whatever changed the table (watch, unwatch, compaction, or a
// direct change of an entry) is found by comparing it with a copy of the
// last registered state, which costs a few nanoseconds per entry.
#pragma once

#include <stdint.h>
#include <time.h>

// Brings the registrations in line with the table; false when memory for
// the bookkeeping ran out or there is no epoll descriptor (the pass then
// polls the table as it is).
bool ready_list_sync();
// Waits at most timeout_us (-1 without limit, 0 none) for the registered
// descriptors as poll would for the table, and hands each entry of a ready
// descriptor its returned events. The number of entries with returned
// events, or -1 with errno set.
int ready_list_wait(int64_t timeout_us);
// fd was watched or unwatched: the next sync registers it afresh even when
// the table looks the same (its number may name a new file).
void ready_list_note(int fd);
// Takes fd out of the kernel's wait set at once, unless another entry still
// watches it: a handler may close it and watch a new file under the same
// number in the same turn.
void ready_list_unwatch(int fd);
// Forgets every registration and closes the epoll descriptor.
void ready_list_close();
// Makes the epoll descriptor now (a test counts it among the descriptors it
// starts with); otherwise the first sync makes it.
void ready_list_open();
// A span of us microseconds (us >= 0).
struct timespec timespec_of_us(int64_t us);
