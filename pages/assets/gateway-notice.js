/*
 * Dismissible in-page notice for gateway actions that failed on behalf of this window. Loaded by the local pages
 * and injected into dashboard documents; the first copy in a document installs it, later copies do nothing.
 * Styles are set through the style object so the notice also looks right in documents without our style sheets.
 */
(function () {
  "use strict";
  if (window !== window.top || window.__TARNWICK_GATEWAY_NOTICE_INSTALLED__) return;
  Object.defineProperty(window, "__TARNWICK_GATEWAY_NOTICE_INSTALLED__", { value: true, configurable: false });

  var box = null;
  var text = null;
  var waiting = null;

  function build() {
    box = document.createElement("div");
    box.className = "tarnwick-gateway-notice";
    box.setAttribute("role", "alert");
    box.hidden = true;
    var s = box.style;
    s.position = "fixed";
    s.left = "50%";
    s.bottom = "20px";
    s.transform = "translateX(-50%)";
    s.zIndex = "2147483000";
    s.display = "flex";
    s.alignItems = "flex-start";
    s.gap = "12px";
    s.maxWidth = "min(520px, calc(100vw - 32px))";
    s.padding = "12px 14px";
    s.borderRadius = "10px";
    s.background = "#211d17";
    s.color = "#faf7f1";
    s.boxShadow = "0 4px 16px rgba(0, 0, 0, 0.25)";
    s.font = "13px/1.5 system-ui, sans-serif";
    text = document.createElement("span");
    text.style.overflowWrap = "anywhere";
    var dismiss = document.createElement("button");
    dismiss.type = "button";
    dismiss.setAttribute("aria-label", "Dismiss Gateway notice");
    dismiss.textContent = "\u00d7";
    var d = dismiss.style;
    d.border = "0";
    d.background = "transparent";
    d.color = "inherit";
    d.font = "inherit";
    d.fontSize = "18px";
    d.lineHeight = "1";
    d.cursor = "pointer";
    d.padding = "0 2px";
    dismiss.addEventListener("click", hide);
    box.appendChild(text);
    box.appendChild(dismiss);
    document.body.appendChild(box);
  }

  function show(message) {
    if (!document.body) {
      waiting = message;
      return;
    }
    if (!box) build();
    text.textContent = message;
    box.hidden = false;
    box.style.display = "flex";
  }

  function hide() {
    waiting = null;
    if (!box) return;
    box.hidden = true;
    box.style.display = "none";
  }

  window.addEventListener("tarnwick:gateway-notice", function (event) {
    var message = event.detail && event.detail.message;
    if (typeof message !== "string" || !message.trim()) return;
    show(message);
  });
  window.addEventListener("tarnwick:gateway-notice-clear", hide);
  document.addEventListener("DOMContentLoaded", function () {
    if (waiting !== null) {
      var message = waiting;
      waiting = null;
      show(message);
    }
  });
})();
