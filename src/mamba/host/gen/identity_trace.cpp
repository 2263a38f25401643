/*
 * Builds a switched-off trace that still carries the two environment settings, an unset variable
 * leaving its string empty.
 */
#include "mamba/host/gen/identity_trace.hpp"

#include <cstdlib>

namespace deruzo::mamba::host::gen::identity_trace {

IdentityTrace IdentityTrace::disabled() {
  IdentityTrace t;
  if (const char* p = std::getenv("DERUZO_IDENTITY_TRACE")) t.path = p;
  if (const char* p = std::getenv("DERUZO_IDENTITY_TRACE_DUMP")) t.dump_filter = p;
  return t;
}

}  // namespace deruzo::mamba::host::gen::identity_trace
