// Start-up options: the command line, name=value configuration files and the
// environment, stored as OptionValue nodes (newest first) in one list.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/app.h"
#include "runtime/app_options.h"
#include "runtime/paths.h"

namespace {

// Holds at most one node for a name: app_opt_store links a new node just when app_opt_find finds
// none, and a later occurrence changes the node in place.
OptionValue *option_values = nullptr;

bool is_list(int kind) { return (kind & OPT_LIST) != 0; }
// Strips both modifier bits, so 128 + 2 + 256 comes back as 2.
int base_kind(int kind) { return kind & ~(OPT_LIST | OPT_ARGV_ONLY); }
// A counting flag (128 + 0) has base kind 0 and so takes no value, like a plain flag; a kind
// outside the enum counts as taking one.
bool takes_value(int kind) { return base_kind(kind) != OPT_FLAG; }

// Entries to allocate for n used slots: steps of four.
size_t slots_for(size_t n) { return (n + 3) / 4 * 4; }

// A null array counts as empty. The length is found by walking to the null end, as no count is
// stored beside the array.
size_t item_count(char **items) {
  size_t n = 0;
  while (items && items[n]) ++n;
  return n;
}

// Appends a copy of [item, item + len) to a null-ended array; false on memory.
bool append_item(void **text, const char *item, size_t len) {
  char **items = static_cast<char **>(*text);
  size_t n = item_count(items);
  // The capacity is not stored but worked out from n: n items and the null end fill n + 1 slots,
  // and n + 2 are needed now. With n = 3 that is slots_for(5) = 8 against slots_for(4) = 4, so the
  // array grows. This holds just as long as the array is allocated nowhere else.
  if (!items || slots_for(n + 2) > slots_for(n + 1)) {
    void *grown = realloc(items, sizeof(char *) * slots_for(n + 2));
    // After a failed realloc the old array is still valid and still owned by *text.
    if (!grown) return false;
    items = static_cast<char **>(grown);
    *text = items;
    // Ends the new array before the copy is made, so that if strndup fails the array reads as
    // empty instead of holding an unset pointer.
    if (n == 0) items[0] = nullptr;
  }
  char *copy = strndup(item, len);
  if (!copy) return false;
  items[n] = copy;
  items[n + 1] = nullptr;
  return true;
}

// Appends to an int array whose element 0 is the count.
bool append_int(void **value, int number) {
  int *numbers = static_cast<int *>(*value);
  size_t n = numbers ? static_cast<size_t>(numbers[0]) : 0;
  // The same growth rule as in append_item, with the count in slot 0 taking the place of the null
  // end.
  if (!numbers || slots_for(n + 2) > slots_for(n + 1)) {
    void *grown = realloc(numbers, sizeof(int) * slots_for(n + 2));
    if (!grown) return false;
    numbers = static_cast<int *>(grown);
    *value = numbers;
    // realloc leaves new memory unset; the count must read 0 before the first number goes in.
    if (n == 0) numbers[0] = 0;
  }
  numbers[n + 1] = number;
  numbers[0] = static_cast<int>(n + 1);
  return true;
}

// strtol base 0 over the whole text, within int range.
bool parse_int(const char *text, int *out) {
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  long number = strtol(text, &end, 0);
  // The first test catches text without digits, the second anything left over: "5 " and "12abc"
  // fail, while " -5" passes because strtol skips leading space.
  if (end == text || *end != '\0') return false;
  if (errno == ERANGE || number < INT_MIN || number > INT_MAX) return false;
  *out = static_cast<int>(number);
  return true;
}

// The positional row has no name; null matches null and nothing else, which lets that row share
// the list with the named options.
bool same_name(const char *a, const char *b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// Copies before freeing, so a failed allocation leaves the old text in place.
bool replace_text(OptionValue *node, const char *text) {
  char *copy = strdup(text);
  if (!copy) return false;
  free(node->text);
  node->text = copy;
  return true;
}

// Each comma-separated piece; a comma at the very end adds no item.
template <typename Fn>
bool for_each_item(const char *text, Fn fn) {
  const char *at = text;
  for (;;) {
    const char *comma = strchr(at, ',');
    size_t len = comma ? static_cast<size_t>(comma - at) : strlen(at);
    // The test at != text tells a final comma from an empty text: "a,,b," yields "a", "" and "b",
    // but "" yields one empty item.
    if (!comma && len == 0 && at != text) return true;
    // The first failure ends the walk; items handed over before it stay stored.
    if (!fn(at, len)) return false;
    if (!comma) return true;
    at = comma + 1;
  }
}

bool store_int_item(OptionValue *node, const char *item, size_t len) {
  // The text array keeps the item as given, spaces included; the trimming below serves the number
  // alone.
  if (!append_item(&node->text, item, len)) return false;
  while (len > 0 && isspace(static_cast<unsigned char>(*item))) {
    ++item;
    --len;
  }
  while (len > 0 && isspace(static_cast<unsigned char>(item[len - 1]))) --len;
  // Rejects an empty piece and keeps the copy within digits: 19 characters and the ending null
  // fill its 20 bytes.
  if (len < 1 || len > 19) return false;
  char digits[20];
  memcpy(digits, item, len);
  digits[len] = '\0';
  int number;
  if (!parse_int(digits, &number)) return false;
  return append_int(&node->value, number);
}

// The name need not be null-ended, so "port" can be looked up inside "port=5" with len 4.
// Comparing lengths first keeps a mere prefix such as "po" from matching.
const AppOption *row_by_name(const AppOption *table, const char *name, size_t len) {
  for (const AppOption *row = table; row->name; ++row) {
    if (strlen(row->name) == len && strncmp(row->name, name, len) == 0) return row;
  }
  return nullptr;
}

const AppOption *row_by_letter(const AppOption *table, int letter) {
  for (const AppOption *row = table; row->name; ++row) {
    // Letter 0 means the row has no short form, so it is passed over.
    if (row->letter != 0 && row->letter == letter) return row;
  }
  return nullptr;
}

// The row that ends the table doubles as the description of positional words; its kind decides how
// they are stored.
const AppOption *positional_row(const AppOption *table) {
  const AppOption *row = table;
  while (row->name) ++row;
  return row;
}

void positional_word(const AppOption *table, const char *word, FILE *warnings) {
  const AppOption *row = positional_row(table);
  // The word is still passed on after the warning, but a flag row stores "" in its place.
  if (row->kind == OPT_FLAG) fputs("Warning: no argument needed!\n", warnings);
  app_opt_store(row, word);
}

// The error of an option without its value (its name as given), or of a
// value that could not be stored (nullptr: no message).
int fail(CommandLineError *error, const char *option) {
  // The message is left alone when option is null; the reader has set it to "" at its start.
  error->status = 255;
  if (option)
    snprintf(error->message, sizeof error->message, "option \"%s\" require an argument\n", option);
  return -1;
}

}  // namespace

int app_read_command_line(int argc, char **argv, const AppOption *table, FILE *warnings,
                          CommandLineError *error) {
  error->status = 0;
  error->message[0] = '\0';
  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    if (!word) break;
    // A lone "-" has nothing after the dash and counts as a positional word.
    if (word[0] != '-' || word[1] == '\0') {
      positional_word(table, word, warnings);
      continue;
    }
    // Must come before the long-option test, which would take "--" for an option with an empty
    // name. It covers one word; those after it are read as usual.
    if (word[1] == '-' && word[2] == '\0') {
      if (i + 1 < argc && argv[i + 1]) positional_word(table, argv[++i], warnings);
      continue;
    }
    if (word[1] == '-') {
      const char *name = word + 2;
      const char *eq = strchr(name, '=');
      const AppOption *row =
          row_by_name(table, name, eq ? static_cast<size_t>(eq - name) : strlen(name));
      // Status stays 0, so app_init goes on to the files and the environment.
      if (!row) return 0;
      if (!takes_value(row->kind)) {
        if (eq)
          fprintf(warnings, "Warning: option \"--%s\" should not have an argument\n", row->name);
        if (app_opt_store(row, "") < 0) return fail(error, nullptr);
        continue;
      }
      const char *value;
      // "--server=" gives the empty string, which is a value and not a missing one.
      if (eq) {
        value = eq + 1;
      } else if (i + 1 < argc && argv[i + 1] &&
                 !(argv[i + 1][0] == '-' && argv[i + 1][1] != '\0')) {
        // A lone "-" is accepted as the value. A negative number is not, so it has to be written
        // "--port=-3", or "-p -3" with the short form.
        value = argv[++i];
      } else {
        return fail(error, word);
      }
      if (app_opt_store(row, value) < 0) return fail(error, nullptr);
      continue;
    }
    // Letters may be joined: "-qs h" sets q, then s takes "h".
    for (const char *letter = word + 1; *letter; ++letter) {
      const AppOption *row = row_by_letter(table, static_cast<unsigned char>(*letter));
      if (!row) return 0;
      if (!takes_value(row->kind)) {
        if (app_opt_store(row, "") < 0) return fail(error, nullptr);
        continue;
      }
      // A letter that takes a value must end its word: "-sx host" fails on s rather than taking
      // "x" as the value.
      if (letter[1] != '\0' || i + 1 >= argc || !argv[i + 1]) {
        char option[3] = {'-', *letter, '\0'};
        return fail(error, option);
      }
      if (app_opt_store(row, argv[++i]) < 0) return fail(error, nullptr);
      break;
    }
  }
  return 0;
}

namespace {

void read_conf_path(const AppOption *table, const char *path) {
  FILE *file = fopen(path, "r");
  if (!file) return;
  app_read_conf(table, file);
  fclose(file);
}

void read_conf_files(const AppOption *table, const char *program) {
  for (const AppOption *row = table; row->name; ++row) {
    if (row->kind != OPT_CONF) continue;
    OptionValue *chosen = app_opt_find(row->name);
    // A chosen file replaces the default ones, which are then not read.
    if (chosen && chosen->text) {
      read_conf_path(table, static_cast<const char *>(chosen->text));
      return;
    }
    break;
  }
  if (!program) return;
  char path[PATH_MAX];
  const char *home = getenv("HOME");
  // The file in the home directory goes first because app_read_conf keeps what is already stored:
  // its settings win over those of the platform_etc_conf file.
  if (home) {
    int n = snprintf(path, sizeof path, "%s/.%src", home, program);
    // A path that does not fit is skipped rather than cut.
    if (n > 0 && static_cast<size_t>(n) < sizeof path) read_conf_path(table, path);
  }
  if (platform_etc_conf(program, path, sizeof path) >= 0) read_conf_path(table, path);
}

void read_environment(const AppOption *table) {
  for (const AppOption *row = table; row->name; ++row) {
    if (!row->env) continue;
    const char *value = getenv(row->env);
    if (!value) continue;
    OptionValue *node = app_opt_find(row->name);
    // A node without text can be left by a failed store, such as "port=bad" in a file; the
    // environment may still fill it.
    if (!node || !node->text) app_opt_store(row, value);
  }
}

}  // namespace

OptionValue *app_opt_find(const char *name) {
  for (OptionValue *node = option_values; node; node = node->next) {
    if (same_name(node->name, name)) return node;
  }
  return nullptr;
}

int app_opt_store(const AppOption *row, const char *text) {
  if (!row) return -1;
  OptionValue *node = app_opt_find(row->name);
  if (!node) {
    // Zeroed memory matters: the null text and value tell the code below that nothing has been
    // allocated yet.
    node = static_cast<OptionValue *>(calloc(1, sizeof(OptionValue)));
    if (!node) return -1;
    if (row->name) {
      node->name = strdup(row->name);
      if (!node->name) {
        free(node);
        return -1;
      }
    }
    // Without the command-line bit, kinds can be compared with plain sums such as OPT_LIST +
    // OPT_INT below and in app_opt_reset.
    node->kind = row->kind & ~OPT_ARGV_ONLY;
    node->next = option_values;
    // Linked before the value is looked at, so a value that fails to parse still leaves a node
    // behind.
    option_values = node;
  }
  int kind = node->kind;
  if (kind == OPT_FLAG) return replace_text(node, "") ? 0 : -1;
  // The count lives in value and text stays null, so it is read through app_opt_find rather than
  // app_opt_get.
  if (kind == OPT_LIST + OPT_FLAG) {
    if (!node->value) {
      node->value = calloc(1, sizeof(int));
      if (!node->value) return -1;
    }
    *static_cast<int *>(node->value) += 1;
    return 0;
  }
  if (!text) return -1;
  if (kind == OPT_INT) {
    int number;
    // Parsed before anything is changed, so a bad number leaves the earlier value and text as they
    // were.
    if (!parse_int(text, &number)) return -1;
    if (!node->value) {
      node->value = calloc(1, sizeof(int));
      if (!node->value) return -1;
    }
    if (!replace_text(node, text)) return -1;
    *static_cast<int *>(node->value) = number;
    return 0;
  }
  // Takes in OPT_CONF and kinds outside the enum, which are stored as plain strings.
  if (!is_list(kind)) return replace_text(node, text) ? 0 : -1;
  if (kind == OPT_LIST + OPT_INT) {
    return for_each_item(text, [node](const char *item,
                                      size_t len) { return store_int_item(node, item, len); })
               ? 0
               : -1;
  }
  bool stored = for_each_item(text, [node](const char *item, size_t len) {
    bool ok = append_item(&node->text, item, len);
    // Set again after each item because realloc may have moved the array, even when the copy that
    // followed failed.
    node->value = node->text;
    return ok;
  });
  return stored ? 0 : -1;
}

const char *app_opt_get(const char *name, int flags, int index) {
  OptionValue *node = app_opt_find(name);
  if (!node) return nullptr;
  // The pointer belongs to the node: a later store for the same option may free the text or move
  // the array.
  if ((flags & 1) == 0) return static_cast<const char *>(node->text);
  if (!is_list(node->kind)) return index == 0 ? static_cast<const char *>(node->text) : nullptr;
  char **items = static_cast<char **>(node->text);
  if (index < 0 || static_cast<size_t>(index) >= item_count(items)) return nullptr;
  return items[index];
}

void app_read_conf(const AppOption *table, FILE *file) {
  if (!table || !file) return;
  char line[1024];
  int number = 0;
  // At most 1022 characters a time; the rest of a longer line reads as a
  // line of its own and gets its own number.
  while (fgets(line, 1023, file)) {
    ++number;
    char *at = line;
    while (isspace(static_cast<unsigned char>(*at))) ++at;
    if (*at == '\0' || *at == '#') continue;
    size_t len = strlen(at);
    while (len > 0 && isspace(static_cast<unsigned char>(at[len - 1]))) at[--len] = '\0';
    char *value = nullptr;
    // The first '=' splits the line, so the value may contain others. Space before '=' is trimmed,
    // space after it stays: "server = host" stores " host".
    char *eq = strchr(at, '=');
    if (eq) {
      *eq = '\0';
      value = eq + 1;
      size_t name_len = strlen(at);
      while (name_len > 0 && isspace(static_cast<unsigned char>(at[name_len - 1])))
        at[--name_len] = '\0';
    }
    const AppOption *row = row_by_name(table, at, strlen(at));
    // An option of the command line only is no name a file may set.
    if (!row || (row->kind & OPT_ARGV_ONLY)) {
      fprintf(stderr, "invalid line %d\n", number);
      continue;
    }
    // Whatever was stored earlier wins, be it from the command line, an earlier file or an earlier
    // line of this one. A repeated list option therefore adds no items here.
    if (app_opt_find(row->name)) continue;
    // A bare name carries no value: an option that needs one stays unset.
    if (!value && takes_value(row->kind)) continue;
    app_opt_store(row, value ? value : "");
  }
}

int app_init(int argc, char **argv, const AppOption *table, const char *program) {
  if (table) {
    CommandLineError error;
    if (app_read_command_line(argc, argv, table, stderr, &error) < 0) {
      fputs(error.message, stderr);
      // Leaves before app_atexit is registered, so that hook does not run on this path.
      exit(error.status);
    }
    read_conf_files(table, program);
    read_environment(table);
  }
  signal(SIGPIPE, sigio_handler);
  atexit(app_atexit);
  return 0;
}

void app_opt_reset() {
  while (option_values) {
    OptionValue *node = option_values;
    option_values = node->next;
    // These kinds own an array of strings. A counting flag has the list bit too, but its value is
    // a single int, so it takes the other branch.
    if (is_list(node->kind) && node->kind != OPT_LIST + OPT_FLAG) {
      char **items = static_cast<char **>(node->text);
      for (size_t i = 0; items && items[i]; ++i) free(items[i]);
      // A string list uses one array for both fields, and freeing both would free it twice; an
      // integer list has two.
      if (node->value != node->text) free(node->value);
    } else {
      free(node->value);
    }
    free(node->text);
    free(node->name);
    free(node);
  }
}
