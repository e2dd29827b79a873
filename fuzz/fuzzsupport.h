// What every fuzz target shares: dumps run (level SP) into a sink that drops the text, so
// the formatting of every line is exercised without a write; a failed property aborts, so
// libFuzzer keeps the input as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/core/log.h"
#include "runtime/core/osl.h"

namespace fuzz {

inline void dropText(const char *) {}

inline void quietLog(int *level)
{
    *level = LOG_LEVEL_SP;
    cor_setSyslogSink(dropText);
    OSL_SetLog(level, "SYSTEM", "corvanefuzz");
}

// The input in a heap block of exactly its size: a read or write one byte past what arrived
// is reported by AddressSanitizer. Never a null pointer, even for an empty input, as no
// receiver hands one to a decoder.
class Copy {
public:
    Copy(const unsigned char *data, size_t size) : p_(new unsigned char[size]), n_(size)
    {
        if (size)
            memcpy(p_.get(), data, size);
    }
    unsigned char *data() { return p_.get(); }
    const unsigned char *data() const { return p_.get(); }
    size_t size() const { return n_; }
    int len() const { return (int)n_; }
    bool same(const unsigned char *other) const { return n_ == 0 || memcmp(p_.get(), other, n_) == 0; }

    template <typename T> T field(size_t off) const
    {
        T v{};
        if (off + sizeof v <= n_)
            memcpy(&v, p_.get() + off, sizeof v);
        return v;
    }

private:
    std::unique_ptr<unsigned char[]> p_;
    size_t n_;
};

[[noreturn]] inline void broken(const char *what)
{
    fprintf(stderr, "property broken: %s\n", what);
    abort();
}

}  // namespace fuzz
