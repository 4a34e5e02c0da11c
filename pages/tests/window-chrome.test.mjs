import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { deferred, openPage, readAsset, settle } from "./support/page.mjs";

const SOURCE = readAsset("window-chrome.js");
const STATE = { maximized: false, fullscreen: false, focused: true };

// Runs the chrome the way the program injects it: the function source called with its configuration.
async function chrome({ config = {}, href, handlers = {}, before } = {}) {
  const page = await openPage({
    href,
    scripts: [],
    handlers: {
      window_chrome_request: ({ action }) => (action === "state" ? { ...STATE, history: { canGoBack: false, canGoForward: false } } : STATE),
      window_chrome_drag: null,
      ...handlers,
    },
  });
  if (before) before(page);
  page.run(`(${SOURCE})(${JSON.stringify({ platform: "linux", origin: null, base: null, waitForDashboard: false, css: ".x{}", ...config })});`);
  await settle();
  return page;
}

const actions = (page) =>
  page.desktop.calls
    .filter((c) => c.command.startsWith("window_chrome"))
    .map((c) => (c.command === "window_chrome_drag" ? "drag" : c.args.action));

function mouse(page, target, type, fields = {}) {
  const event = new page.window.Event(type, { bubbles: true, cancelable: true });
  Object.assign(event, { isTrusted: true, button: 0, buttons: 1, detail: 1, clientX: 10, clientY: 10, ...fields });
  target.dispatchEvent(event);
  return event;
}

describe("window chrome", () => {
  test("the function source is a single function the program can wrap", () => {
    assert.match(SOURCE, /^function ormelWindowChrome\(config\) \{/);
    assert.match(SOURCE, /\}\n$/);
    assert.doesNotThrow(() => new Function(`(${SOURCE})`));
  });

  test("local page: installs controls, classes and the drag handle, then asks for ready and state", async () => {
    const page = await chrome();
    const root = page.document.documentElement;
    assert.equal(root.getAttribute("data-native-platform"), "linux");
    assert.ok(root.classList.contains("tarnwick-native-desktop") && root.classList.contains("tarnwick-companion-chrome"));
    const controls = page.document.querySelector(".tarnwick-window-controls");
    assert.equal(controls.getAttribute("role"), "group");
    assert.equal(controls.getAttribute("aria-label"), "Window controls");
    assert.equal(controls.hidden, false);
    const buttons = controls.querySelectorAll("button");
    assert.deepEqual(buttons.map((b) => [b.getAttribute("data-action"), b.getAttribute("aria-label"), b.title, b.type]), [
      ["minimize", "Minimize window", "Minimize window", "button"],
      ["toggle-maximize", "Maximize window", "Maximize window", "button"],
      ["close", "Close window", "Close window", "button"],
    ]);
    assert.equal(buttons[1].querySelector(".restore").getAttribute("d"), "M5.5 3.5v-1h8v8h-1m-10-6h8v8h-8z");
    assert.equal(page.document.querySelectorAll(".tarnwick-window-drag-edge").length, 1);
    assert.equal(page.document.querySelectorAll("style").length, 0, "local pages link the style sheet themselves");
    assert.deepEqual(actions(page), ["ready", "state"]);
    assert.deepEqual(page.window.__TARNWICK_NATIVE_HISTORY__, { canGoBack: false, canGoForward: false });
    assert.equal(typeof page.window.webkit.messageHandlers.tarnwickWindowDrag.postMessage, "function");

    buttons[2].click();
    await settle();
    assert.deepEqual(actions(page).slice(-1), ["close"]);
  });

  test("window state events update the root classes and the maximize button", async () => {
    const page = await chrome();
    const button = page.document.querySelector('[data-action="toggle-maximize"]');
    page.window.dispatchEvent(new page.window.CustomEvent("tarnwick:window-state", { detail: { maximized: true, fullscreen: true, focused: false } }));
    const root = page.document.documentElement;
    assert.ok(root.classList.contains("tarnwick-window-fullscreen") && root.classList.contains("tarnwick-window-unfocused"));
    assert.equal(button.getAttribute("aria-label"), "Restore window");
    assert.equal(button.getAttribute("data-maximized"), "true");
    page.window.dispatchEvent(new page.window.CustomEvent("tarnwick:window-state", { detail: STATE }));
    assert.ok(!root.classList.contains("tarnwick-window-fullscreen") && !root.classList.contains("tarnwick-window-unfocused"));
    assert.equal(button.title, "Maximize window");
    assert.equal(button.getAttribute("data-maximized"), "false");
  });

  test("modal state hides the controls and brings the native frame back", async () => {
    const page = await chrome();
    page.window.dispatchEvent(new page.window.CustomEvent("tarnwick:native-modal-state", { detail: { open: true } }));
    await settle();
    assert.equal(actions(page).at(-1), "native-frame");
    assert.equal(page.document.querySelector(".tarnwick-window-controls").hidden, true);
    page.window.dispatchEvent(new page.window.CustomEvent("tarnwick:native-modal-state", { detail: { open: false } }));
    await settle();
    assert.equal(actions(page).at(-1), "ready");
    assert.equal(page.document.querySelector(".tarnwick-window-controls").hidden, false);
  });

  test("only the latest state reply is used, and failures show in the notice", async () => {
    const replies = [];
    const page = await chrome({
      handlers: {
        window_chrome_request: ({ action }) => {
          if (action !== "state") return STATE;
          const next = deferred();
          replies.push(next);
          return next.promise;
        },
      },
    });
    replies[0].resolve({ ...STATE, history: { canGoBack: false, canGoForward: false } });
    await settle();
    page.window.dispatchEvent(new page.window.Event("tarnwick:window-history-changed"));
    page.window.dispatchEvent(new page.window.Event("tarnwick:window-history-changed"));
    const seen = [];
    page.window.addEventListener("tarnwick:native-history-state", (event) => seen.push(event.detail));
    replies[2].resolve({ ...STATE, history: { canGoBack: true, canGoForward: false } });
    await settle();
    replies[1].resolve({ ...STATE, history: { canGoBack: false, canGoForward: true } });
    await settle();
    assert.deepEqual(seen, [{ canGoBack: true, canGoForward: false }]);
    assert.deepEqual(page.window.__TARNWICK_NATIVE_HISTORY__, { canGoBack: true, canGoForward: false });

    page.desktop.handlers.window_chrome_request = () => {
      throw "The window is gone.";
    };
    page.document.querySelector('[data-action="minimize"]').click();
    await settle();
    const notice = page.document.querySelector(".tarnwick-window-error");
    assert.equal(notice.textContent, "Window action failed: The window is gone.");
    assert.equal(notice.hidden, false);
    page.desktop.handlers.window_chrome_request = STATE;
    page.document.querySelector('[data-action="minimize"]').click();
    await settle();
    assert.equal(notice.hidden, true);
  });

  test("dragging the brand: a double click maximizes, a move of 4 pixels starts the drag", async () => {
    const page = await chrome();
    const brand = page.document.querySelector(".brand");
    const first = actions(page).length;
    mouse(page, brand, "mousedown", { detail: 2 });
    await settle();
    assert.deepEqual(actions(page).slice(first), ["toggle-maximize"]);

    mouse(page, brand, "mousedown", { clientX: 100, clientY: 100 });
    mouse(page, page.document.body, "mousemove", { clientX: 102, clientY: 102 });
    await settle();
    assert.deepEqual(actions(page).slice(first), ["toggle-maximize"], "2.8 pixels start nothing");
    mouse(page, page.document.body, "mousemove", { clientX: 100, clientY: 104 });
    await settle();
    assert.deepEqual(actions(page).slice(first), ["toggle-maximize", "drag"]);

    mouse(page, brand, "mousedown", { clientX: 0, clientY: 0 });
    mouse(page, page.document.body, "mousemove", { clientX: 0, clientY: 9, buttons: 0 });
    mouse(page, page.document.body, "mousemove", { clientX: 0, clientY: 20 });
    await settle();
    assert.deepEqual(actions(page).slice(first), ["toggle-maximize", "drag"], "a released button drops the drag");
  });

  test("only trusted, uncancelled primary presses drag, and a release or a blur drops a pending drag", async () => {
    const page = await chrome();
    const edge = page.document.querySelector(".tarnwick-window-drag-edge");
    const first = actions(page).length;
    const moved = () => actions(page).slice(first);
    const pressAndMove = (fields, between) => {
      const press = mouse(page, edge, "mousedown", { clientX: 50, clientY: 8, ...fields });
      if (between) between();
      mouse(page, page.document.body, "mousemove", { clientX: 60, clientY: 8 });
      return press;
    };

    pressAndMove({ isTrusted: false });
    pressAndMove({ button: 2 });
    pressAndMove({}, () => mouse(page, page.document.body, "mouseup"));
    pressAndMove({}, () => page.window.dispatchEvent(new page.window.Event("blur")));
    const cancelled = new page.window.Event("mousedown", { bubbles: true, cancelable: true });
    Object.assign(cancelled, { isTrusted: true, button: 0, buttons: 1, detail: 1, clientX: 50, clientY: 8 });
    page.window.addEventListener("mousedown", (event) => event.preventDefault(), { capture: true, once: true });
    edge.dispatchEvent(cancelled);
    mouse(page, page.document.body, "mousemove", { clientX: 60, clientY: 8 });
    await settle();
    assert.deepEqual(moved(), []);

    const press = pressAndMove({});
    await settle();
    assert.equal(press.defaultPrevented, true, "the strip keeps the press from selecting text");
    assert.deepEqual(moved(), ["drag"]);
    mouse(page, page.document.body, "mousemove", { clientX: 90, clientY: 8 });
    await settle();
    assert.deepEqual(moved(), ["drag"], "one press starts one move");

    // Shared page code that posts to a native drag handler reaches the same logic.
    assert.equal(Object.keys(page.window).includes("__TARNWICK_WINDOW_HANDLERS__"), false);
    assert.equal(page.window.__TARNWICK_WINDOW_HANDLERS__, page.window.webkit.messageHandlers);
    page.window.addEventListener("mousedown", () => page.window.webkit.messageHandlers.tarnwickWindowDrag.postMessage({}), {
      once: true,
    });
    mouse(page, page.document.body, "mousedown", { detail: 2 });
    await settle();
    assert.deepEqual(moved(), ["drag", "toggle-maximize"]);
  });

  test("replies to actions other than ready leave the window state to the window events", async () => {
    const page = await chrome({
      handlers: {
        window_chrome_request: ({ action }) =>
          action === "toggle-maximize" ? { maximized: true, fullscreen: true, focused: false } : STATE,
      },
    });
    const button = page.document.querySelector('[data-action="toggle-maximize"]');
    button.click();
    await settle();
    assert.deepEqual(actions(page).slice(-1), ["toggle-maximize"]);
    assert.equal(button.getAttribute("data-maximized"), "false");
    assert.equal(page.document.documentElement.classList.contains("tarnwick-window-fullscreen"), false);
  });

  test("dashboards: origin and base checks, and the announcement", async () => {
    const config = { origin: "https://gw.example", base: "/app", waitForDashboard: false };
    for (const [href, runs] of [
      ["https://gw.example/app", true],
      ["https://gw.example/app/chat", true],
      ["https://gw.example/app-other", false],
      ["https://other.example/app", false],
    ]) {
      const page = await chrome({ href, config });
      assert.equal(actions(page).length > 0, runs, href);
      if (runs) assert.deepEqual(actions(page), ["native-frame"], "disabled until announced");
    }

    const page = await chrome({ href: "https://gw.example/app", config: { ...config, waitForDashboard: true } });
    page.window.dispatchEvent(new page.window.Event("tarnwick:native-window-chrome-available"));
    await settle();
    assert.equal(page.window.__TARNWICK_NATIVE_WEB_CHROME__, true);
    assert.ok(page.document.documentElement.classList.contains("tarnwick-native-web-chrome"));
    assert.equal(page.document.querySelector("style").textContent, ".x{}");
    assert.deepEqual(actions(page), ["native-frame", "ready"], "state waits for the bridge");
    page.window.dispatchEvent(new page.window.Event("tarnwick:native-browser-ready"));
    await settle();
    assert.deepEqual(actions(page), ["native-frame", "ready", "ready", "state"]);

    const quiet = await chrome({ href: "https://gw.example/app", config });
    quiet.window.dispatchEvent(new quiet.window.CustomEvent("tarnwick:native-modal-state", { detail: { open: true } }));
    quiet.window.dispatchEvent(new quiet.window.Event("tarnwick:window-history-changed"));
    await settle();
    assert.deepEqual(actions(quiet), ["native-frame"], "a dashboard without chrome ignores modals and history");
    quiet.window.dispatchEvent(new quiet.window.Event("tarnwick:native-window-chrome-available"));
    quiet.window.dispatchEvent(new quiet.window.Event("tarnwick:native-window-chrome-available"));
    await settle();
    assert.deepEqual(actions(quiet), ["native-frame", "ready", "state"], "installed once");
    assert.equal(quiet.document.querySelectorAll(".tarnwick-window-controls").length, 1);

    const local = await chrome({ href: "https://example.com/" });
    assert.deepEqual(actions(local), [], "a local configuration runs only on the app's own scheme");
  });

  test("a document inside a frame gets no chrome", async () => {
    const page = await chrome({
      before: (p) => {
        p.window.top = {};
      },
    });
    assert.deepEqual(actions(page), []);
    assert.equal(page.document.querySelector(".tarnwick-window-controls"), null);
  });

  test("an open modal layer set at start keeps the frame", async () => {
    const page = await chrome({
      before: (p) => {
        p.document.tarnWickModalLayers = new Set(["dialog"]);
      },
    });
    assert.deepEqual(actions(page), ["native-frame", "state"]);
    assert.equal(page.document.querySelector(".tarnwick-window-controls").hidden, true);
  });
});
