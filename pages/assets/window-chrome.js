function ormelWindowChrome(config) {
  /*
   * Page half of the window chrome. The program wraps this function as "(" + source + ")(" + configuration + ");"
   * and runs it as the initialization script of every document of its windows, so the file holds this one
   * function and nothing after it. Local pages get a drag handle and caption buttons at once; a dashboard only
   * after it announces that it supports native web chrome.
   */
  "use strict";

  var platform = String((config && config.platform) || "linux");
  var origin = config && typeof config.origin === "string" ? config.origin : "";
  var base = config && typeof config.base === "string" ? config.base : "";
  var waitForDashboard = Boolean(config && config.waitForDashboard);
  var css = config && typeof config.css === "string" ? config.css : "";
  var dashboard = origin !== "";
  var mac = platform === "macos";

  if (window !== window.top) return;
  if (dashboard) {
    if (window.location.origin !== origin) return;
    var path = window.location.pathname;
    if (base && path !== base && path.indexOf(base + "/") !== 0) return;
  } else {
    var local = window.location.protocol === "ormel-app:" || window.location.hostname === "ormel-app.localhost";
    if (!local) return;
  }

  var enabled = !dashboard;
  var installed = false;
  var ready = !waitForDashboard;
  var layers = document.tarnWickModalLayers;
  var modalOpen = Boolean(layers && typeof layers.size === "number" && layers.size > 0);
  var stateSerial = 0;
  var frameChain = Promise.resolve();
  var press = null;
  var pendingDrag = null;
  var controls = null;
  var maximizeButton = null;
  var errorNotice = null;

  var SVG = "http://www.w3.org/2000/svg";
  var ICONS = {
    minimize: [["path", { d: "M3 8h10" }]],
    "toggle-maximize": [
      ["rect", { class: "maximize", x: "3.5", y: "3.5", width: "9", height: "9" }],
      ["path", { class: "restore", d: "M5.5 3.5v-1h8v8h-1m-10-6h8v8h-8z" }]
    ],
    close: [["path", { d: "m3.5 3.5 9 9m0-9-9 9" }]]
  };
  var BUTTONS = [
    ["minimize", "Minimize window"],
    ["toggle-maximize", "Maximize window"],
    ["close", "Close window"]
  ];

  function invoke(command, args) {
    var internals = window.__ORMEL_DESKTOP_INTERNALS__;
    var api = internals && typeof internals.invoke === "function" ? internals : window.__ORMEL_DESKTOP__;
    if (!api || typeof api.invoke !== "function") return Promise.reject("The desktop bridge is unavailable.");
    return api.invoke(command, args);
  }

  function errorText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return "The window did not respond.";
  }

  function showError(message) {
    if (!errorNotice) return;
    if (message === null) {
      errorNotice.hidden = true;
      errorNotice.textContent = "";
    } else {
      errorNotice.textContent = "Window action failed: " + message;
      errorNotice.hidden = false;
    }
  }

  function applyState(state) {
    if (!enabled || !state || !document.documentElement) return;
    var root = document.documentElement;
    root.classList.toggle("tarnwick-window-fullscreen", Boolean(state.fullscreen));
    root.classList.toggle("tarnwick-window-unfocused", !state.focused);
    if (maximizeButton) {
      var label = state.maximized ? "Restore window" : "Maximize window";
      maximizeButton.title = label;
      maximizeButton.setAttribute("aria-label", label);
      maximizeButton.setAttribute("data-maximized", state.maximized ? "true" : "false");
    }
  }

  function request(action) {
    var serial = 0;
    if (action === "state") {
      if (!enabled || !ready) return Promise.resolve();
      serial = ++stateSerial;
    }
    var call = action === "drag" ? invoke("window_chrome_drag", {}) : invoke("window_chrome_request", { action: action });
    return call.then(
      function (reply) {
        if (action === "state" && serial !== stateSerial) return;
        // Window events report completed transitions; a command can return while the window system still
        // reports the previous state, so only the first "ready" reply is applied here.
        if (action === "ready") applyState(reply);
        if (reply && reply.history) {
          window.__TARNWICK_NATIVE_HISTORY__ = reply.history;
          window.dispatchEvent(new CustomEvent("tarnwick:native-history-state", { detail: reply.history }));
        }
        if ((action === "ready" || action === "native-frame") && controls) controls.hidden = modalOpen;
        showError(null);
      },
      function (error) {
        if (action === "state" && serial !== stateSerial) return;
        showError(errorText(error));
      }
    );
  }

  function syncChrome() {
    frameChain = frameChain.then(function () {
      var frame = !enabled || (modalOpen && !mac);
      return request(frame ? "native-frame" : "ready");
    });
    return frameChain;
  }

  function dragFromPress() {
    if (!enabled) return;
    if (mac) {
      var handlers = window.webkit && window.webkit.messageHandlers;
      if (handlers && handlers.tarnwickWindowDrag) handlers.tarnwickWindowDrag.postMessage({ type: "window-drag" });
      return;
    }
    if (!press || press.defaultPrevented) return;
    if (press.detail > 1 && press.detail % 2 === 0) {
      pendingDrag = null;
      request("toggle-maximize");
      return;
    }
    // The window system's move grab would swallow the clicks that follow, so the move starts only once the
    // pointer has really moved.
    pendingDrag = { x: press.clientX, y: press.clientY };
  }

  // The press is judged before this handler cancels its default action, so its own cancel does not count.
  function onDragHandleDown(event) {
    dragFromPress();
    if (event.button === 0) event.preventDefault();
  }

  function install() {
    if (installed || !enabled) return;
    installed = true;
    var root = document.documentElement;
    if (!mac) {
      if (!window.webkit) window.webkit = {};
      if (!window.webkit.messageHandlers) window.webkit.messageHandlers = {};
      var table = window.webkit.messageHandlers;
      Object.defineProperty(window, "__TARNWICK_WINDOW_HANDLERS__", {
        value: table,
        enumerable: false,
        configurable: true,
        writable: true
      });
      try {
        Object.defineProperty(table, "tarnwickWindowDrag", {
          value: { postMessage: dragFromPress },
          enumerable: false,
          configurable: true,
          writable: true
        });
      } catch (e) {
        /* a frozen handler table keeps its own entry */
      }
    }
    root.setAttribute("data-native-platform", platform);
    root.classList.add("tarnwick-native-desktop");
    root.classList.add(dashboard ? "tarnwick-native-web-chrome" : "tarnwick-companion-chrome");

    if (dashboard && css) {
      var style = document.createElement("style");
      style.textContent = css;
      (document.head || root).appendChild(style);
    }
    if (!mac) {
      var edge = document.createElement("div");
      edge.className = "tarnwick-window-drag-edge";
      edge.setAttribute("aria-hidden", "true");
      edge.addEventListener("mousedown", onDragHandleDown);
      document.body.appendChild(edge);
    }
    if (!dashboard) {
      var brand = document.querySelector(".brand");
      if (brand) brand.addEventListener("mousedown", onDragHandleDown);
    }
    if (!mac) {
      controls = document.createElement("div");
      controls.className = "tarnwick-window-controls";
      controls.setAttribute("role", "group");
      controls.setAttribute("aria-label", "Window controls");
      controls.hidden = true;
      BUTTONS.forEach(function (entry) {
        var button = document.createElement("button");
        button.type = "button";
        button.setAttribute("data-action", entry[0]);
        button.title = entry[1];
        button.setAttribute("aria-label", entry[1]);
        var icon = document.createElementNS(SVG, "svg");
        icon.setAttribute("viewBox", "0 0 16 16");
        icon.setAttribute("width", "16");
        icon.setAttribute("height", "16");
        icon.setAttribute("aria-hidden", "true");
        icon.setAttribute("focusable", "false");
        ICONS[entry[0]].forEach(function (shape) {
          var node = document.createElementNS(SVG, shape[0]);
          Object.keys(shape[1]).forEach(function (name) {
            node.setAttribute(name, shape[1][name]);
          });
          icon.appendChild(node);
        });
        button.appendChild(icon);
        button.addEventListener("click", function () {
          request(entry[0]);
        });
        if (entry[0] === "toggle-maximize") maximizeButton = button;
        controls.appendChild(button);
      });
      document.body.appendChild(controls);
    }
    errorNotice = document.createElement("div");
    errorNotice.className = "tarnwick-window-error";
    errorNotice.setAttribute("role", "alert");
    errorNotice.hidden = true;
    document.body.appendChild(errorNotice);

    syncChrome().then(function () {
      return request("state");
    });
  }

  window.addEventListener("tarnwick:window-state", function (event) {
    applyState(event.detail);
  });
  window.addEventListener("tarnwick:native-modal-state", function (event) {
    if (!enabled) return;
    modalOpen = Boolean(event.detail && event.detail.open);
    syncChrome();
  });
  window.addEventListener("tarnwick:window-history-changed", function () {
    request("state");
  });
  window.addEventListener("tarnwick:native-browser-ready", function () {
    ready = true;
    if (enabled) {
      syncChrome().then(function () {
        return request("state");
      });
    }
  });
  if (dashboard) {
    window.addEventListener(
      "tarnwick:native-window-chrome-available",
      function () {
        enabled = true;
        window.__TARNWICK_NATIVE_WEB_CHROME__ = true;
        if (document.readyState !== "loading") install();
      },
      { once: true }
    );
  }

  if (!mac) {
    window.addEventListener(
      "mousedown",
      function (event) {
        pendingDrag = null;
        if (!event.isTrusted || event.button !== 0) return;
        press = event;
        window.setTimeout(function () {
          if (press === event) press = null;
        }, 0);
      },
      true
    );
    window.addEventListener(
      "mouseup",
      function () {
        pendingDrag = null;
      },
      true
    );
    window.addEventListener("blur", function () {
      pendingDrag = null;
    });
    window.addEventListener(
      "mousemove",
      function (event) {
        if (!pendingDrag || !event.isTrusted) return;
        if ((event.buttons & 1) === 0) {
          pendingDrag = null;
          return;
        }
        var dx = event.clientX - pendingDrag.x;
        var dy = event.clientY - pendingDrag.y;
        if (Math.sqrt(dx * dx + dy * dy) >= 4) {
          pendingDrag = null;
          request("drag");
        }
      },
      true
    );
  }

  function onReady() {
    if (enabled) install();
    else syncChrome();
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", onReady, { once: true });
  } else {
    onReady();
  }
}
