// ormel-desktop: the companion program. It has no options of its own; URLs among its arguments are deep links.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/desktop_app.hpp"

int main(int argc, char** argv) {
  desktop::StartOptions options;
  options.arguments.assign(argv, argv + argc);
  auto desktop = desktop::build_desktop(std::move(options));
  if (!desktop) return 0;  // handed to the running instance
  auto ran = (*desktop)->app->run();
  if (!ran) {
    std::fprintf(stderr, "Failed to setup app: %s\n", ran.error().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return *ran;
}
