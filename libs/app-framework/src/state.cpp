/*
 * Prints a type's readable name and aborts the process when state is asked for before it was
 * managed.
 */
#include "app_framework/state.hpp"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>

#include <fmt/core.h>

namespace app_framework {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  // The demangler's buffer comes from malloc; free also accepts the null left by a failure.
  std::free(demangled);
  return name;
}

void StateRegistry::missing(const std::type_info& type) {
  fmt::print(stderr, "state() called before manage() for {}\n", type_name(type));
  std::fflush(stderr);
  std::abort();
}

}  // namespace app_framework
