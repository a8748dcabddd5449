/* Preloaded into a program under test: every name lookup first sleeps for
 * KORVANE_TEST_LOOKUP_SECONDS (15 when unset), as a resolver that does not answer would, and
 * then asks the real resolver. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    const char* seconds = getenv("KORVANE_TEST_LOOKUP_SECONDS");
    sleep(seconds ? (unsigned)atoi(seconds) : 15u);
    getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    return real ? real(node, service, hints, res) : EAI_FAIL;
}
