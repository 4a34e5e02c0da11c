/*
 * Builds the JavaScript that connects a page to the native side. In the page, invoke posts a
 * command with the key and origin as JSON text and settles its promise from the JSON reply. Listen
 * stores a handler locally before announcing it, so no early event is missed, and removes it if
 * the announcement fails; dispatch runs the handlers whose event name matches. The script acts
 * only in the top frame and does nothing on a second run. Binary arguments travel as base64,
 * converted in chunks because each byte becomes a call argument.
 */
#include "bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace app_framework::gtk {

namespace {
// The key lives only in this closure: other frames (cross-origin iframes in particular) cannot read it, so their
// posts to the shared message handler are refused. `__ORMEL_DESKTOP__` is offered only on the application's origin.
constexpr std::string_view script_template = R"JS((function () {
  "use strict";
  if (window !== window.top) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.ormelDesktopIpc;
  if (!channel || window.__ORMEL_DESKTOP_INTERNALS__) return;
  var KEY = __KEY__;
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var listeners = new Map();
  var nextListener = 1;

  function toBase64(view) {
    var bytes = new Uint8Array(view.buffer || view, view.byteOffset || 0, view.byteLength);
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function invoke(cmd, args) {
    var message = { cmd: String(cmd), key: KEY, origin: window.location.origin };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      message.bytes = toBase64(args);
    } else {
      message.args = args === undefined ? {} : args;
    }
    var text;
    try {
      text = stringify(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    // The reply comes as JSON text: an object handed over as a value would lose its key order on the way.
    return post(text).then(function (raw) {
      var reply;
      try {
        reply = parse(raw);
      } catch (e) {
        throw "invalid reply";
      }
      if (reply && reply.ok === true) return reply.value;
      throw (reply && typeof reply.error === "string") ? reply.error : "invalid reply";
    });
  }

  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("handler is not a function");
    var id = nextListener++;
    listeners.set(id, { event: String(event), handler: handler });
    return invoke("plugin:event|listen", { event: String(event), handler: id }).then(function () {
      return function unlisten() {
        if (!listeners.delete(id)) return Promise.resolve();
        return invoke("plugin:event|unlisten", { event: String(event), eventId: id });
      };
    }, function (error) {
      listeners.delete(id);
      throw error;
    });
  }

  function dispatch(event, payload) {
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }

  var internals = Object.freeze({ invoke: invoke, listen: listen, dispatch: dispatch });
  Object.defineProperty(window, "__ORMEL_DESKTOP_INTERNALS__", {
    value: internals, enumerable: false, writable: false, configurable: false
  });
  if (window.location.origin === "ormel-app://localhost") {
    Object.defineProperty(window, "__ORMEL_DESKTOP__", {
      value: Object.freeze({ invoke: invoke, listen: listen }), enumerable: true, writable: false,
      configurable: false
    });
  }
})();
)JS";
}  // namespace

// The placeholder stands unquoted in the template because the JSON text brings its own quotes: a
// key of ab yields var KEY = "ab";.
std::string bridge_script(std::string_view key) {
  std::string script(script_template);
  // JSON escaping keeps a quote or backslash in the key from ending the literal early. A key that
  // is not valid UTF-8 makes dump() throw.
  std::string literal = nlohmann::json(std::string(key)).dump();
  auto at = script.find("__KEY__");
  // The 7 is the length of the placeholder and must change with it. Only the first occurrence is
  // replaced, and if there were none, replace would throw std::out_of_range.
  script.replace(at, 7, literal);
  return script;
}

}  // namespace app_framework::gtk
