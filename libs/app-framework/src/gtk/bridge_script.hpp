#pragma once

#include <string>
#include <string_view>

namespace app_framework::gtk {

// The top-frame document-start script of a bridge-enabled view, with the view's key baked in.
std::string bridge_script(std::string_view key);

}  // namespace app_framework::gtk
