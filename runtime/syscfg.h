// Client of the board's configuration store: one request datagram and one
// reply datagram per operation over the Unix-domain socket
// /tmp/.syscfg-server, with the process environment as fallback while the
// store cannot be reached. Returned texts live in one shared reply buffer
// until the next operation.
#pragma once

#include <cstddef>

// The value, or nullptr. Store unreachable: getenv(key).
const char *syscfg_get(const char *key);
// syscfg_get of n keys, asked for together: one wait for all the replies
// instead of one per key, the store seeing the same requests in the same
// order. take gets each key's index and value (valid during the call only),
// in order. Keep n at 8 or so: the store's socket holds few requests unread.
void syscfg_get_each(const char *const *keys, int n,
                     void (*take)(void *context, int i, const char *value), void *context);
// syscfg_get with the key built printf-style (cut to 254 characters).
const char *syscfg_getf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// 0 when the store answered "!OK", else -1. Store unreachable: setenv's result.
int syscfg_set(const char *key, const char *value);
// The same request without waiting for its reply: for status writes, whose
// callers take no result. 0 once sent; store unreachable: setenv's result.
// The store sees posted and other requests in the order they were made;
// the replies are read before the next other exchange's (or once 32 are
// outstanding), so no reply is taken for another's.
int syscfg_post(const char *key, const char *value);

// Transport: bytes sent or -1; bytes received (0 or more) or -1 when the
// client socket is not open.
int syscfg_send(const void *data, size_t len);
int syscfg_recv(size_t max);

// How long a reply may take before the receive counts as failed.
extern int syscfg_reply_timeout_ms;  // 1000
// After a reply that did not come in time, how long each request waits for
// its reply until the store answers again: a silent store holds the loop up
// for one reply limit, then a moment per request, not a second per key.
extern int syscfg_silent_wait_ms;  // 50
// Tests: the store counts as answering again.
void syscfg_forget_silence();
// Tests: closes the client socket, as a failed exchange does.
void syscfg_close();
