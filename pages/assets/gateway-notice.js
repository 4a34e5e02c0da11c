/*
 * In-page notice for Gateway actions that failed on behalf of this window. Loaded by the local pages and run at
 * the start of every dashboard load; only the first copy in a top-level document installs it. Styles go through
 * the style object (a page's policy may refuse style attributes), and the message is only ever set as text.
 */
(function () {
  "use strict";
  if (window !== window.top || window.__TARNWICK_GATEWAY_NOTICE_INSTALLED__) return;
  window.__TARNWICK_GATEWAY_NOTICE_INSTALLED__ = true;

  var message = null;
  var notice = null;
  var text = null;

  function clear() {
    message = null;
    if (notice) notice.hidden = true;
  }

  function build() {
    notice = document.createElement("div");
    notice.className = "tarnwick-gateway-notice";
    notice.setAttribute("role", "alert");
    notice.setAttribute("aria-atomic", "true");
    notice.style.cssText =
      "position:fixed;top:56px;right:12px;z-index:10000;max-width:min(360px,90vw);box-sizing:border-box;" +
      "padding:12px 44px 12px 12px;border:1px solid currentColor;border-radius:8px;" +
      "background:var(--bg,#0e1015);color:var(--text,#f6f7fb);" +
      "font:13px/1.5 var(--font-body,system-ui,sans-serif);overflow-wrap:anywhere";
    text = document.createElement("span");
    var dismiss = document.createElement("button");
    dismiss.type = "button";
    dismiss.setAttribute("aria-label", "Dismiss Gateway notice");
    dismiss.style.cssText =
      "position:absolute;top:6px;right:6px;width:28px;height:28px;min-width:0;padding:0;border:0;" +
      "background:transparent;color:inherit;display:flex;align-items:center;justify-content:center;cursor:pointer";
    var svg = "http://www.w3.org/2000/svg";
    var cross = document.createElementNS(svg, "svg");
    cross.setAttribute("viewBox", "0 0 24 24");
    cross.setAttribute("aria-hidden", "true");
    cross.setAttribute("focusable", "false");
    cross.setAttribute("width", "18");
    cross.setAttribute("height", "18");
    cross.setAttribute("fill", "none");
    cross.setAttribute("stroke", "currentColor");
    cross.setAttribute("stroke-width", "2");
    cross.setAttribute("stroke-linecap", "round");
    cross.setAttribute("stroke-linejoin", "round");
    var path = document.createElementNS(svg, "path");
    path.setAttribute("d", "m6 6 12 12M6 18 18 6");
    cross.appendChild(path);
    dismiss.appendChild(cross);
    dismiss.addEventListener("click", clear);
    notice.appendChild(text);
    notice.appendChild(dismiss);
    document.body.appendChild(notice);
  }

  function render() {
    if (message === null || !document.body) return;
    if (!notice) build();
    if (text.textContent !== message) text.textContent = message;
    notice.hidden = false;
  }

  window.addEventListener("tarnwick:gateway-notice", function (event) {
    var next = event.detail && event.detail.message;
    if (typeof next !== "string" || !next.trim()) return;
    message = next;
    render();
  });
  window.addEventListener("tarnwick:gateway-notice-clear", clear);
  // A notice raised before the body existed is shown once there is one.
  document.addEventListener("DOMContentLoaded", render, { once: true });
})();
