// Preloaded into a daemon under test: moves the wall clock on by the number of seconds held in
// the file MDC_CLOCKSHIFT_FILE names, and the monotonic clock by those in MDC_MONOSHIFT_FILE
// (both read at every call). A wall-clock shift is a step of the clock as an administrator
// makes one; a monotonic shift is time passing, so lease expiry can be reached without waiting.
#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

long shiftFrom(const char *var)
{
    long s = 0;
    if (const char *f = getenv(var)) {
        if (FILE *fp = fopen(f, "r")) {
            if (fscanf(fp, "%ld", &s) != 1)
                s = 0;
            fclose(fp);
        }
    }
    return s;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t id, struct timespec *ts)
{
    using Fn = int (*)(clockid_t, struct timespec *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    int r = real(id, ts);
    if (r != 0)
        return r;
    if (id == CLOCK_REALTIME)
        ts->tv_sec += shiftFrom("MDC_CLOCKSHIFT_FILE");
    else if (id == CLOCK_MONOTONIC)
        ts->tv_sec += shiftFrom("MDC_MONOSHIFT_FILE");
    return r;
}
