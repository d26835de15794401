/*
 * Writes one line with the thread, source position and reason to stderr, then aborts; on Android
 * the same text also becomes the abort message.
 */
#include "binding/errors/fault.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#if defined(__ANDROID__)
#include <android/set_abort_message.h>
#endif

namespace kesta::binding {

void fault(std::string_view what, std::source_location where) noexcept {
  std::ostringstream report;
  report << "kesta: fatal fault on thread " << std::this_thread::get_id() << " at "
         << where.file_name() << ':' << where.line() << " (" << where.function_name()
         << "): " << what << '\n';
  std::string const text = report.str();
  std::fputs(text.c_str(), stderr);
  // abort() need not flush buffered output, so the report could be lost.
  std::fflush(stderr);
#if defined(__ANDROID__)
  android_set_abort_message(text.c_str());
#endif
  std::abort();
}

}  // namespace kesta::binding
