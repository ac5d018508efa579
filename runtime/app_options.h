// The start-up step that reads the options: command line, configuration
// files, then the environment.
#pragma once

#include <cstdio>

enum : int {
  OPT_FLAG = 0,
  OPT_STRING = 1,
  OPT_INT = 2,
  OPT_CONF = 127,
  OPT_LIST = 128,
  // Added to a kind: the option is read from the command line only (a
  // configuration file line naming it is an invalid line, the environment
  // is not consulted).
  OPT_ARGV_ONLY = 256,
};

struct AppOption {
  const char *name;  // long option and configuration key; nullptr ends the table
  int letter;        // short option letter, 0 for none
  const char *env;   // environment variable consulted last, or nullptr
  int kind;          // OPT_* (OPT_LIST may be added to a base kind)
  const char *description;
};

struct OptionValue {
  char *name;  // nullptr for the positional row
  int kind;
  void *text;   // char* for plain kinds; char** (null-ended) for list kinds
  void *value;  // int* (OPT_INT, 128), int[] with count first (130), text (129)
  OptionValue *next;
};

// What the command line's reader found wrong: the status app_init exits
// with and the text it writes on standard error before it does.
struct CommandLineError {
  int status;  // 0 while nothing is wrong
  // "" when nothing is written; a longer option name than fits is cut.
  char message[128];
};

// Reads the command line (argv[1] on, up to argc or a null word) into the
// stored values, up to the first option the table does not know: that and
// everything after it is ignored without a message. A word that is not an
// option ("-" and the word after "--" included) is stored on the positional
// row; when that row is a flag it draws "Warning: no argument needed!\n"
// on warnings. A flag given "--NAME=..." draws "Warning: option \"--NAME\"
// should not have an argument\n" and is set. A value follows "-L" as the
// next word, whatever it is, and "--NAME" as "=VALUE" or the next word
// unless that looks like an option. Returns 0; or -1 with *error set, the
// values read so far kept: status 255 and "option \"--NAME\" require an
// argument\n" (or "-L") for an option without its value, or status 255 and
// no message for a value that cannot be stored (a bad integer, memory).
int app_read_command_line(int argc, char **argv, const AppOption *table, FILE *warnings,
                          CommandLineError *error);
// Command line (warnings on standard error), then the configuration
// file(s), then the environment; then installs sigio_handler for SIGPIPE
// and registers app_atexit. On a command-line error it writes the error's
// message on standard error and exits with its status (255) before any of
// that. Returns 0.
int app_init(int argc, char **argv, const AppOption *table, const char *program);
// The option's text (flags bit 0 clear; for list kinds the char** array,
// cast) or its index-th item (bit 0 set; a non-list option has index 0 only);
// nullptr when it has none.
const char *app_opt_get(const char *name, int flags, int index);
OptionValue *app_opt_find(const char *name);
// Stores one occurrence of a value for the row; 0, or -1 when it cannot be
// stored (bad integer, memory).
int app_opt_store(const AppOption *row, const char *text);
// Reads one configuration file of name=value lines, 1022 characters at a
// time (the rest of a longer line counts as the next line). Unknown names
// print "invalid line %d\n" (the first line is 1) on standard error. A bare
// name sets a flag; for an option that takes a value it sets nothing.
void app_read_conf(const AppOption *table, FILE *file);
// Tests: forgets every stored option value.
void app_opt_reset();
