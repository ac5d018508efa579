// Numbers in settings and commands, read as the board reads them.
#pragma once

// A decimal number read in the manner of atoi (leading blanks and a sign
// taken, reading stops at the first non-digit, no digits give 0). One beyond
// int's range stops at that end of it, as on the board (a 32-bit long),
// whatever the host's long is; atoi itself leaves the overflow undefined.
int atoi_clamped(const char *text);
