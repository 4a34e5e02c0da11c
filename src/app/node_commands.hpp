// The node, consent and build-information page commands: each binds its page arguments (done by the command
// surface), calls one operation of the node controller or of the node's stored state, and replies with its
// record or its error sentence unchanged.
#pragma once

#include <functional>
#include <string>


#include "node/native_node.hpp"
#include "shell/commands.hpp"

namespace desktop {

// Gives the surface the bodies of build_info and the fourteen native_node_* / native_consent_* commands.
// `host` supplies where node runs go (called for each start); `version` is the application's version text.
void register_node_commands(commands::CommandSurface& surface, std::function<native_node::NodeHost()> host,
                            std::string version);

}  // namespace desktop
