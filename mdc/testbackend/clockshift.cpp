// Preloaded into a daemon under test: moves the wall clock on by the number of seconds held in
// the file MDC_CLOCKSHIFT_FILE names (read at every call), so lease expiry can be reached
// without waiting for it.
#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t id, struct timespec *ts)
{
    using Fn = int (*)(clockid_t, struct timespec *);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    int r = real(id, ts);
    if (r != 0 || id != CLOCK_REALTIME)
        return r;
    if (const char *f = getenv("MDC_CLOCKSHIFT_FILE")) {
        if (FILE *fp = fopen(f, "r")) {
            long s = 0;
            if (fscanf(fp, "%ld", &s) == 1)
                ts->tv_sec += s;
            fclose(fp);
        }
    }
    return r;
}
