// The German locale for the calling thread, for the life of one object, on POSIX and Windows.
//
// POSIX gives the thread a locale of its own (newlocale/uselocale). The MinGW C runtime
// (msvcrt) has no per-thread locales: _configthreadlocale fails there, and setlocale then sets
// the process's locale. That is as good for a test, since CTest runs each case in a process
// of its own and the case formats on its own thread.
#pragma once

#include <clocale>
#include <string>

namespace tarsen::test {

#ifdef _WIN32
inline constexpr const char* kGermanLocale = "German_Germany.1252";
#else
inline constexpr const char* kGermanLocale = "de_DE.UTF-8";
#endif

class ScopedThreadLocale {
  public:
    explicit ScopedThreadLocale(const char* name = kGermanLocale) {
#ifdef _WIN32
        previousMode_ = _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
        const char* current = std::setlocale(LC_ALL, nullptr);
        previous_ = current != nullptr ? current : "C";
        ok_ = std::setlocale(LC_ALL, name) != nullptr;
#else
        locale_ = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
        ok_ = locale_ != static_cast<locale_t>(nullptr);
        if (ok_) previous_ = uselocale(locale_);
#endif
    }

    ~ScopedThreadLocale() {
        if (!ok_) return;
#ifdef _WIN32
        std::setlocale(LC_ALL, previous_.c_str());
        if (previousMode_ != -1) _configthreadlocale(previousMode_);
#else
        uselocale(previous_);
        freelocale(locale_);
#endif
    }

    ScopedThreadLocale(const ScopedThreadLocale&) = delete;
    ScopedThreadLocale& operator=(const ScopedThreadLocale&) = delete;

    bool ok() const {
        return ok_;
    }

  private:
    bool ok_ = false;
#ifdef _WIN32
    int previousMode_ = -1;
    std::string previous_;
#else
    locale_t locale_ = static_cast<locale_t>(nullptr);
    locale_t previous_ = LC_GLOBAL_LOCALE;
#endif
};

}  // namespace tarsen::test
