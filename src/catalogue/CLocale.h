#pragma once

#include <locale.h>

namespace noctivox {

/// The C locale as a locale object, created once and never changed; (locale_t)0 only if the C
/// library could not create it. Number conversion in the catalogue uses it so that a user's
/// locale with a decimal comma cannot change what a file's numbers mean.
locale_t cLocale();

/// Switches the calling thread to the C locale while it lives (other threads keep theirs), for
/// libraries that convert numbers with the thread's locale.
class ScopedCLocale {
  public:
    ScopedCLocale() {
        if (cLocale() != static_cast<locale_t>(nullptr))
            previous_ = uselocale(cLocale());
    }
    ~ScopedCLocale() {
        if (previous_ != static_cast<locale_t>(nullptr))
            uselocale(previous_);
    }
    ScopedCLocale(const ScopedCLocale&) = delete;
    ScopedCLocale& operator=(const ScopedCLocale&) = delete;

  private:
    locale_t previous_ = static_cast<locale_t>(nullptr);
};

}  // namespace noctivox
