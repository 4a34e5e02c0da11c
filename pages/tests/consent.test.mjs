import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { DEFAULT_ENDPOINT, consentView, deferred, loadModule, nodeStatus, openPage, settle } from "./support/page.mjs";

const consent = await loadModule("consent.js");

// A consent record kept like the node command host keeps it, so the page sees real replies.
function consentStore(initial = { accepted: false, granted: {} }) {
  const store = { accepted: initial.accepted, granted: { ...initial.granted }, failNextSet: null };
  const view = () => consentView(store.accepted, store.granted);
  store.handlers = {
    native_consent_status: view,
    native_consent_set: ({ capability, granted }) => {
      if (store.failNextSet) {
        const error = store.failNextSet;
        store.failNextSet = null;
        throw error;
      }
      store.granted[capability] = granted;
      return view();
    },
    native_consent_accept: () => {
      store.accepted = true;
      return view();
    },
    native_consent_reset: () => {
      store.accepted = false;
      store.granted = {};
      return view();
    },
  };
  return store;
}

function pageHandlers(store, extra = {}) {
  return {
    ...store.handlers,
    updater_ready: null,
    discover_gateways: [],
    bootstrap: { remote: null, detail: null },
    native_node_pairing_code: { deviceId: "d", publicKeyBase64url: "k", storage: "file", pairingCode: "ORMEL-AAAA-BBBB" },
    native_node_endpoint_get: DEFAULT_ENDPOINT,
    native_node_has_credential: false,
    native_node_status: nodeStatus(),
    native_node_connect: nodeStatus({ state: "connecting" }),
    ...extra,
  };
}

const boxes = (page) => page.byId("consent-list").querySelectorAll("input");
const box = (page, id) => page.byId(`consent-${id}`);

function toggle(page, id) {
  const input = box(page, id);
  input.checked = !input.checked;
  input.dispatchEvent(new page.window.Event("change", { bubbles: true }));
}

describe("consent helpers", () => {
  test("summaries and node line", () => {
    assert.equal(consent.grantedSummary(0), "No capabilities enabled");
    assert.equal(consent.grantedSummary(1), "1 capability enabled");
    assert.equal(consent.grantedSummary(4), "4 capabilities enabled");
    const cases = [
      ["ready", "Connected", "success", true],
      ["connected", "Connected", "success", true],
      ["connecting", "Connecting…", "working", true],
      ["backingOff", "Connecting…", "working", true],
      ["paused", "Paused", "error", false],
      ["stopped", "Not connected", "idle", false],
      [null, "Not connected", "idle", false],
    ];
    for (const [state, text, dot, running] of cases) {
      assert.deepEqual(consent.nodeLine(state), { text, dot }, String(state));
      assert.equal(consent.nodeRunning(state), running, String(state));
    }
  });

  test("switch positions before and after acceptance", () => {
    const chosen = { files: true, exec: false };
    const before = consent.switchPositions(consentView(false, { shell: true }), chosen);
    assert.deepEqual(before, { files: true, shell: false, exec: false, mcp: false, calendar: false, email: false });
    const after = consent.switchPositions(consentView(true, { shell: true }), chosen);
    assert.deepEqual(after, { files: false, shell: true, exec: false, mcp: false, calendar: false, email: false });
  });
});

describe("consent screen", () => {
  test("the consent state is read at load into the hidden screen", async () => {
    const store = consentStore({ accepted: true, granted: { files: true, mcp: true } });
    const page = await openPage({ handlers: pageHandlers(store) });
    assert.ok(!page.shown("consent-screen"));
    const items = page.byId("consent-list").children;
    assert.equal(items.length, 6);
    assert.deepEqual(
      items.map((item) => item.querySelector(".consent-label").textContent),
      ["Files & folders", "Shell inspection", "Run commands", "Plugin tools", "Calendar", "Email"],
    );
    assert.equal(items[0].querySelector(".consent-detail").textContent, "List directories and save files Ormel sends to this Mac.");
    assert.deepEqual(boxes(page).map((b) => b.checked), [true, false, false, true, false, false]);
    assert.deepEqual(boxes(page).map((b) => b.disabled), [false, false, false, false, true, true]);
    assert.equal(page.text("consent-granted-text"), "2 capabilities enabled");
  });

  test("first run: choose, continue, and pairing takes over", async () => {
    const store = consentStore({ accepted: false, granted: { exec: true } });
    const page = await openPage({ handlers: pageHandlers(store) });
    assert.ok(page.shown("consent-screen") && !page.shown("pair-screen") && !page.shown("main-panel"));
    assert.equal(page.text("consent-status-text"), "Not connected");
    assert.equal(page.text("consent-granted-text"), "No capabilities enabled");
    assert.deepEqual(boxes(page).map((b) => b.checked), [false, false, false, false, false, false]);

    toggle(page, "files");
    await settle();
    assert.deepEqual(page.desktop.callsOf("native_consent_set").map((c) => c.args), [{ capability: "files", granted: true }]);
    assert.equal(box(page, "files").checked, true, "the choice stays although the view reports nothing granted yet");
    assert.equal(page.text("consent-granted-text"), "1 capability enabled");

    store.failNextSet = "Permission denied (os error 13)";
    toggle(page, "shell");
    await settle();
    assert.equal(box(page, "shell").checked, false);
    assert.equal(page.text("consent-feedback"), "Permission denied (os error 13)");
    assert.ok(page.shown("consent-feedback"));

    page.byId("consent-continue").click();
    await settle();
    // The stale grant of "exec" from an earlier run is switched off before acceptance.
    assert.deepEqual(store.granted, { exec: false, files: true, shell: false, mcp: false });
    assert.equal(store.accepted, true);
    assert.ok(!page.shown("consent-screen") && page.shown("pair-screen"));
    assert.ok(!page.shown("consent-feedback"));
    assert.equal(page.desktop.callsOf("native_node_pairing_code").length, 1, "pairing booted after acceptance");
    assert.equal(page.byId("consent-continue").disabled, false);
  });

  test("first run: a start screen whose subscriptions are answered late leaves the consent screen alone", async () => {
    const store = consentStore({ accepted: false, granted: {} });
    // The start screen's update subscriptions are answered only once the consent screen is up, and a later read of
    // the consent state takes its time, as a busy shell's can.
    const gate = deferred();
    const later = deferred();
    let reads = 0;
    const handlers = pageHandlers(store, {
      native_consent_status: () => {
        const view = () => store.handlers.native_consent_status();
        return ++reads <= 3 ? view() : later.promise.then(view);
      },
    });
    const updates = (event) => event.startsWith("updater://");
    const page = await openPage({ handlers, listenGate: { events: updates, promise: gate.promise } });
    assert.ok(page.shown("consent-screen") && !page.shown("pair-screen"));
    gate.resolve();
    await settle();
    assert.ok(page.shown("consent-screen") && !page.shown("pair-screen") && !page.shown("main-panel"));
    later.resolve();
    await settle();
    assert.ok(page.shown("consent-screen") && !page.shown("pair-screen"));
    page.byId("consent-continue").click();
    await settle();
    assert.ok(!page.shown("consent-screen") && page.shown("pair-screen"));
  });

  test("first run: Connection Settings whose subscriptions are answered late stay in front of the consent screen", async () => {
    // A busy shell answers the start screen's update subscriptions only after the pairing script has run.
    const store = consentStore({ accepted: false, granted: {} });
    const gate = deferred();
    const updates = (event) => event.startsWith("updater://");
    const page = await openPage({
      search: "?mode=connectionSettings",
      handlers: pageHandlers(store, { bootstrap: () => ({ remote: null, detail: null }) }),
      listenGate: { events: updates, promise: gate.promise },
    });
    gate.resolve();
    await settle();
    assert.ok(page.shown("main-panel") && !page.shown("consent-screen") && !page.shown("pair-screen"));
    assert.equal(page.text("title"), "Connection Settings");
  });

  test("a refused acceptance keeps the screen and shows the error", async () => {
    const store = consentStore();
    store.handlers.native_consent_accept = () => {
      throw "No space left on device (os error 28)";
    };
    const page = await openPage({ handlers: pageHandlers(store) });
    page.byId("consent-continue").click();
    await settle();
    assert.ok(page.shown("consent-screen"));
    assert.equal(page.text("consent-feedback"), "No space left on device (os error 28)");
  });

  test("after acceptance the screen follows the stored grants and re-advertises a running node", async () => {
    const store = consentStore({ accepted: false });
    const page = await openPage({ handlers: pageHandlers(store) });
    page.byId("consent-continue").click();
    await settle();
    page.window.__ORMEL_SHOW_CONSENT__();
    await settle();
    assert.ok(page.shown("consent-screen"));

    toggle(page, "mcp");
    await settle();
    assert.equal(page.desktop.callsOf("native_node_connect").length, 0, "a stopped node is not started");

    page.desktop.emit("native-node-status", nodeStatus({ state: "ready" }));
    assert.equal(page.text("consent-status-text"), "Connected");
    assert.equal(page.byId("consent-status-dot").className, "status-dot success");
    toggle(page, "files");
    await settle();
    assert.deepEqual(page.desktop.callsOf("native_node_connect").map((c) => c.args), [{}]);
    assert.deepEqual(boxes(page).map((b) => b.checked), [true, false, false, true, false, false]);
    assert.equal(page.text("consent-granted-text"), "2 capabilities enabled");

    page.byId("consent-revoke").click();
    await settle();
    assert.deepEqual(store.granted, {});
    assert.equal(store.accepted, false);
    assert.deepEqual(boxes(page).map((b) => b.checked), [false, false, false, false, false, false]);
    assert.equal(page.text("consent-granted-text"), "No capabilities enabled");
  });

  test("showing the consent screen in Connection Settings hides the editor and brings it back after Continue", async () => {
    const store = consentStore({ accepted: true });
    const page = await openPage({ search: "?mode=connectionSettings", handlers: pageHandlers(store) });
    assert.ok(page.shown("main-panel"));
    store.accepted = false;
    page.window.__ORMEL_SHOW_CONSENT__();
    await settle();
    assert.ok(page.shown("consent-screen") && !page.shown("main-panel") && !page.shown("pair-screen"));
    page.byId("consent-continue").click();
    await settle();
    assert.ok(page.shown("main-panel") && !page.shown("consent-screen") && !page.shown("pair-screen"));
  });

  test("the screen is shown also when its boot failed, and capability texts stay text", async () => {
    const store = consentStore();
    let calls = 0;
    const page = await openPage({
      handlers: pageHandlers(store, {
        native_consent_status: () => {
          calls += 1;
          // The read at load and the pairing boot's read succeed; the consent screen's own boot read fails.
          if (calls <= 2) {
            const view = consentView(false);
            view.capabilities[0].label = "<script>alert(1)</script>";
            return view;
          }
          throw "consent.json could not be read";
        },
      }),
    });
    assert.ok(page.shown("consent-screen"));
    assert.equal(page.text("consent-feedback"), "consent.json could not be read");
    const first = page.byId("consent-list").children[0];
    assert.equal(first.querySelector(".consent-label").textContent, "<script>alert(1)</script>");
    assert.equal(first.querySelectorAll("script").length, 0);
  });
});
