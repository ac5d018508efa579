// Diagnostics: one line per call, written with a single write(2) to the log
// descriptor (standard error). Three line forms:
//   "  %s(): %s: %d: %s\n"          log_msg    (function, file, line, message)
//   "  SYSERROR: %s(): %s: %d: %s\n" log_syserr (errno text)
//   "  FAILED: %s(): %s: %d\n"       log_failed
// No allocation, no buffering; safe from signal handlers. errno is the same
// after a call as before it.
#pragma once

#include <cstddef>

extern int log_fd;         // 2 unless a test points it elsewhere
extern int log_threshold;  // calls below this level write nothing; 0

// Formats printf-style (with %m) into a 255-byte message buffer, then the
// line into a 299-byte buffer (cut to 298 characters, then without newline).
int log_msg(int level, const char *func, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// The text of the errno current at the call; line cut to 254 characters.
int log_syserr(int level, const char *func, const char *file, int line);
// A bare failure marker; line cut to 254 characters.
int log_failed(int level, const char *func, const char *file, int line);
// Writes raw bytes to the log descriptor; returns write(2)'s result.
int log_write(const void *data, size_t len);
// fsync(2) of the log descriptor.
int log_sync();

// Every call site passes level 0, its function, its file and its line.
#define LOG_MSG(...) log_msg(0, __func__, __FILE_NAME__, __LINE__, __VA_ARGS__)
#define LOG_SYSERR() log_syserr(0, __func__, __FILE_NAME__, __LINE__)
#define LOG_FAILED() log_failed(0, __func__, __FILE_NAME__, __LINE__)
