// A name server's answer to a query for a name's IPv4 address (type A),
// read without the resolver library: the daemon links libc only.
#pragma once

#include <netinet/in.h>

// The first IPv4 address among the answer records of the len bytes at msg
// (a reply as res_query hands it over); false when the reply holds none or
// is cut short anywhere before it.
bool dns_first_a(const unsigned char *msg, int len, struct in_addr *addr);
