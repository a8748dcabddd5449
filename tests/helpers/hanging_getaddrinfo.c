/* Preloaded into a program under test: every name lookup first sleeps for
 * KORVANE_TEST_LOOKUP_SECONDS (15 when unset), as a resolver that does not answer would, and
 * then asks the real resolver. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
    const char* seconds = getenv("KORVANE_TEST_LOOKUP_SECONDS");
    /* The whole time: a signal (a child of the program ending) must not cut the wait short. */
    struct timespec left = {seconds ? atoi(seconds) : 15, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
    return real ? real(node, service, hints, res) : EAI_FAIL;
}
