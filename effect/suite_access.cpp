#include "effect/suite_access.h"

namespace {

constexpr char kAcquireFailedText[] = "Not able to acquire KXSU Suite.";
constexpr char kReleaseFailedText[] = "Not able to release KXSU Suite.";

int32_t ReportFailure(const HostInput* in, HostOutput* out, const char* text) {
  out->outFlags |= kOutFlagDisplayMessage;
  // An argument of "%s", never the format: a percent sign in the text stays as it is.
  in->utils->formatText(out->returnMessage, "%s", text);
  return kErrSuiteUnavailable;
}

}  // namespace

SPALLOW_EXPORT int32_t KXSU_AcquireSuite(const HostInput* in, HostOutput* out, const char* name,
                                         int32_t version, const char* failureText,
                                         const void** suite) noexcept {
  if (in->suites != nullptr) {
    // Success is judged by the suite pointer alone, whatever acquire returns.
    in->suites->acquire(name, version, suite);
    if (*suite != nullptr) return kErrNone;
  }
  return ReportFailure(in, out, failureText != nullptr ? failureText : kAcquireFailedText);
}

SPALLOW_EXPORT int32_t KXSU_ReleaseSuite(const HostInput* in, HostOutput* out, const char* name,
                                         int32_t version, const char* failureText) noexcept {
  if (in->suites != nullptr) {
    in->suites->release(name, version);
    return kErrNone;
  }
  return ReportFailure(in, out, failureText != nullptr ? failureText : kReleaseFailedText);
}
