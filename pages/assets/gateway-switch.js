function (config) {
  "use strict";
  // The page bridge of a Gateway dashboard, called with {base, origin, snapshot} at the start of every load. It
  // acts only in the top frame of the dashboard's own origin and path, and hands the page's requests to the
  // desktop with the load id the ready event brought; requests made before that wait for it.
  if (window !== window.top || !config || location.origin !== config.origin) return;
  var base = typeof config.base === "string" ? config.base : "";
  if (base.endsWith("/")) base = base.slice(0, -1);
  if (base && location.pathname !== base && !location.pathname.startsWith(base + "/")) return;

  var internals = window.__ORMEL_DESKTOP_INTERNALS__;
  var invoke = internals && internals.invoke;
  if (typeof invoke !== "function") return;

  var token = null;
  var notices = 0;
  var queue = [];

  function announce(name, detail) {
    window.dispatchEvent(detail === undefined ? new CustomEvent(name) : new CustomEvent(name, { detail: detail }));
  }

  window.addEventListener("tarnwick:gateway-notice", function () {
    notices += 1;
  });

  function showError(error) {
    var text = error && typeof error === "object" && typeof error.message === "string" ? error.message : String(error);
    announce("tarnwick:gateway-notice", { message: "Gateway action failed: " + text });
  }

  function post(message) {
    if (token === null) {
      queue.push(message);
      return;
    }
    var sent = token;
    var seen = notices;
    var call;
    try {
      call = Promise.resolve(invoke("gateway_request", { message: message, token: sent }));
    } catch (error) {
      call = Promise.reject(error);
    }
    call.then(function () {
      // A notice raised while the request ran (a storage warning, say) stays up.
      if (token === sent && notices === seen) announce("tarnwick:gateway-notice-clear");
    }, function (error) {
      // An answer for a document load that has since been replaced is no longer this page's business.
      if (token === sent) showError(error);
    });
  }

  window.__TARNWICK_NATIVE_GATEWAYS__ = config.snapshot;
  window.addEventListener("tarnwick:native-gateways-changed", function (event) {
    window.__TARNWICK_NATIVE_GATEWAYS__ = event.detail;
  });

  window.addEventListener("tarnwick:gateway-ready", function (event) {
    var detail = event.detail || {};
    token = typeof detail.token === "string" ? detail.token : null;
    window.__TARNWICK_NATIVE_GATEWAYS__ = detail.snapshot;
    announce("tarnwick:native-gateways-changed", detail.snapshot);
    var waiting = queue;
    queue = [];
    waiting.forEach(post);
  });

  if (!window.webkit) window.webkit = {};
  if (!window.webkit.messageHandlers) window.webkit.messageHandlers = {};
  var handlers = window.webkit.messageHandlers;
  // Holding the registry keeps the adapter below on the object the page reaches.
  Object.defineProperty(window, "__TARNWICK_GATEWAY_HANDLERS__", {
    value: handlers, enumerable: false, configurable: true
  });
  Object.defineProperty(handlers, "tarnwickGateways", {
    value: { postMessage: function (message) { post(message); } }, configurable: true
  });
}
