/* Preloaded into the SoapyRemote processes of the tests: every interface but
 * loopback reads as down, so SoapyRemote's SSDP endpoint joins no multicast
 * group, announces nothing and searches nowhere; the tests address the server
 * by its loopback address instead. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stddef.h>

int getifaddrs(struct ifaddrs** out) {
    int (*real)(struct ifaddrs**) = (int (*)(struct ifaddrs**))dlsym(RTLD_NEXT, "getifaddrs");
    if (real == NULL) return -1;
    int rc = real(out);
    if (rc == 0)
        for (struct ifaddrs* a = *out; a != NULL; a = a->ifa_next)
            if (!(a->ifa_flags & IFF_LOOPBACK)) a->ifa_flags &= ~(unsigned)IFF_UP;
    return rc;
}
