#include "seccomp_filter.hpp"

#include <seccomp.h>

#include <cerrno>

namespace {

// The struct is built here rather than by libseccomp's SCMP_A0 macros, whose
// C compound literals are no C++.
scmp_arg_cmp comparison(const ArgumentMatch& match) {
  if (match.test == ArgumentMatch::Test::NotEqual) {
    return {match.index, SCMP_CMP_NE, match.value, 0};
  }
  return {match.index, SCMP_CMP_MASKED_EQ, match.mask, match.value};
}

}  // namespace

SeccompFilter::SeccompFilter(const std::vector<SyscallFailure>& failures)
    : context_(seccomp_init(SCMP_ACT_ALLOW)) {
  if (!context_) return;
  // The kernel's own error when it refuses the filter, not ECANCELED.
  if (seccomp_attr_set(context_.get(), SCMP_FLTATR_API_SYSRAWRC, 1) != 0) {
    context_.reset();
    return;
  }
  for (const SyscallFailure& f : failures) {
    std::vector<scmp_arg_cmp> matches;
    for (const ArgumentMatch& match : f.arguments) {
      matches.push_back(comparison(match));
    }
    const std::uint32_t action =
        f.kill_process ? SCMP_ACT_KILL_PROCESS
                       : SCMP_ACT_ERRNO(static_cast<std::uint32_t>(f.error));
    if (seccomp_rule_add_array(
            context_.get(), action, static_cast<int>(f.number),
            static_cast<unsigned>(matches.size()), matches.data()) != 0) {
      context_.reset();
      return;
    }
  }
}

bool SeccompFilter::load() const {
  if (context_ == nullptr) return false;
  const int status = seccomp_load(context_.get());
  if (status != 0) errno = -status;
  return status == 0;
}

void SeccompFilter::Release::operator()(void* context) const {
  seccomp_release(context);
}
