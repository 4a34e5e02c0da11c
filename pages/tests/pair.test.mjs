import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { DEFAULT_ENDPOINT, consentView, deferred, loadModule, nodeStatus, openPage, settle } from "./support/page.mjs";

const pair = await loadModule("pair.js");

const IDENTITY = { deviceId: "dev-1", publicKeyBase64url: "AAAA", storage: "file", pairingCode: "ORMEL-MZUH-VLPY" };

function nodeHandlers(extra = {}) {
  return {
    native_consent_status: consentView(true, { files: true }),
    updater_ready: null,
    discover_gateways: [],
    native_node_pairing_code: IDENTITY,
    native_node_endpoint_get: DEFAULT_ENDPOINT,
    native_node_has_credential: false,
    native_node_status: nodeStatus(),
    native_node_connect: nodeStatus({ state: "connecting", endpoint: "wss://203.0.113.10:443/tarnwick" }),
    native_node_stop: nodeStatus({ state: "stopped" }),
    ...extra,
  };
}

describe("pairing helpers", () => {
  test("status line per node state", () => {
    const cases = [
      [{ state: "connecting" }, "Connecting to Ormel…", "working"],
      [{ state: "connected" }, "Connected. Getting this device ready…", "working"],
      [{ state: "ready" }, "Connected to Ormel.", "ok"],
      [{ state: "backingOff", detail: "client: Gateway" }, "Reconnecting: client: Gateway", "working"],
      [{ state: "backingOff", detail: "  " }, "Reconnecting…", "working"],
      [
        { state: "paused", detail: "Waiting for device pairing approval on the gateway", pairingRequestId: "r1" },
        "Waiting for device pairing approval on the gateway",
        "working",
      ],
      [{ state: "paused", detail: null }, "Paused.", "error"],
      [{ state: "stopped" }, "Stopped.", "error"],
      [null, "Preparing…", "working"],
    ];
    for (const [status, text, tone] of cases) {
      assert.deepEqual(pair.statusLine(status), { text, tone }, JSON.stringify(status));
    }
  });

  test("when the node may connect by itself", () => {
    const cases = [
      [true, null, true],
      [false, DEFAULT_ENDPOINT, false],
      [false, { ...DEFAULT_ENDPOINT, bootstrapToken: "bt" }, true],
      [false, { ...DEFAULT_ENDPOINT, bootstrapToken: "   " }, false],
      [false, null, false],
      ["yes", null, false],
    ];
    for (const [credential, endpoint, expected] of cases) {
      assert.equal(pair.canConnect(credential, endpoint), expected, JSON.stringify([credential, endpoint]));
    }
  });

  test("endpoint address, command list and QR layout", () => {
    assert.equal(pair.endpointAddress(DEFAULT_ENDPOINT), "wss://203.0.113.10:443/tarnwick");
    assert.equal(pair.endpointAddress({ host: " gw.example ", port: 0, contextPath: "" }), "wss://gw.example");
    assert.equal(pair.endpointAddress({ host: "  " }), "—");
    assert.equal(pair.endpointAddress(null), "—");
    assert.equal(pair.commandsText(["fs.listDir", "system.run"]), "fs.listDir, system.run");
    assert.equal(pair.commandsText([]), "None");
    assert.deepEqual(pair.qrLayout(25, 240), { scale: 7, offset: 32 });
    assert.deepEqual(pair.qrLayout(57, 240), { scale: 3, offset: 34 });
    assert.deepEqual(pair.qrLayout(400, 240), { scale: 1, offset: -80 });
  });
});

describe("pairing screen", () => {
  test("before any script runs only the pairing screen shows, with its placeholders", async () => {
    const page = await openPage({ scripts: [] });
    assert.ok(page.shown("pair-screen") && !page.shown("main-panel") && !page.shown("consent-screen"));
    assert.equal(page.text("pair-status-text"), "Preparing…");
    assert.equal(page.text("pair-code"), "ORMEL-————-————");
    assert.equal(page.byId("qr-frame").getAttribute("aria-busy"), "true");
  });

  test("with a stored credential: connected state, code and QR, node started", async () => {
    const page = await openPage({ handlers: nodeHandlers({ native_node_has_credential: true }) });
    assert.ok(page.shown("connected-state") && !page.shown("pairing-state"));
    assert.equal(page.text("pair-code"), "ORMEL-MZUH-VLPY");
    assert.equal(page.byId("qr-frame").getAttribute("aria-busy"), "false");
    assert.equal(page.byId("qr-placeholder").hidden, true);
    const drawn = page.byId("qr-canvas").getContext("2d").operations;
    assert.deepEqual(drawn[0], { op: "fillRect", fillStyle: "#ffffff", x: 0, y: 0, width: 240, height: 240 });
    assert.ok(drawn.length > 100 && drawn.slice(1).every((o) => o.fillStyle === "#000000" && o.width === 7));
    assert.deepEqual(page.desktop.callsOf("native_node_connect").map((c) => c.args), [{}]);
    assert.equal(page.text("pair-status-text"), "Connecting to Ormel…");
    assert.equal(page.text("connected-endpoint"), "wss://203.0.113.10:443/tarnwick");
    assert.equal(page.text("connected-status"), "Connecting");
    assert.equal(page.text("connected-commands"), "None");
    // The boot completes once although main.js and pair.js both start it.
    assert.equal(page.desktop.callsOf("native_node_pairing_code").length, 1);
    page.window.__ORMEL_START_PAIRING__();
    await settle();
    assert.equal(page.desktop.callsOf("native_consent_status").length, 2);
    assert.equal(page.desktop.callsOf("native_node_pairing_code").length, 1);
  });

  test("a stored bootstrap token connects; nothing stored asks for the setup code", async () => {
    const withToken = await openPage({
      handlers: nodeHandlers({ native_node_endpoint_get: { ...DEFAULT_ENDPOINT, bootstrapToken: "bt" } }),
    });
    assert.equal(withToken.desktop.callsOf("native_node_connect").length, 1);
    assert.ok(withToken.shown("pairing-state") && !withToken.shown("connected-state"));

    const fresh = await openPage({ handlers: nodeHandlers() });
    assert.equal(fresh.desktop.callsOf("native_node_connect").length, 0);
    assert.ok(fresh.shown("pairing-state"));
    assert.equal(fresh.text("pair-status-text"), "Enter your setup code to connect this device.");

    const running = await openPage({
      handlers: nodeHandlers({
        native_node_status: nodeStatus({ state: "paused", detail: "Waiting for device pairing approval on the gateway", pairingRequestId: "r" }),
      }),
    });
    assert.equal(running.text("pair-status-text"), "Waiting for device pairing approval on the gateway");
    assert.equal(running.desktop.callsOf("native_node_connect").length, 0);
  });

  test("failures while booting are shown as text", async () => {
    const page = await openPage({
      handlers: nodeHandlers({
        native_node_pairing_code: () => {
          throw "Secret Service is locked.";
        },
        native_node_has_credential: true,
        native_node_connect: () => {
          throw "Review and accept the capability consent screen before Ormel can connect to this Mac.";
        },
      }),
    });
    assert.equal(page.text("qr-placeholder"), "Secret Service is locked.");
    assert.equal(page.byId("qr-placeholder").hidden, false);
    assert.equal(page.text("pair-code"), "ORMEL-————-————");
    assert.equal(page.text("pair-status-text"), "Review and accept the capability consent screen before Ormel can connect to this Mac.");
    assert.ok(page.byId("pair-status").classList.contains("error"));
  });

  test("setup code: empty, accepted, refused", async () => {
    const connecting = deferred();
    const page = await openPage({
      handlers: nodeHandlers({
        native_node_endpoint_set: ({ payload }) => {
          if (payload === "bad") throw "The setup code is not valid.";
          return { ...DEFAULT_ENDPOINT, host: "gw.example", bootstrapToken: "bt" };
        },
        native_node_connect: () => connecting.promise,
      }),
    });
    page.byId("setup-submit").click();
    await settle();
    assert.equal(page.text("setup-feedback"), "Paste the setup code from Ormel to continue.");
    assert.ok(page.shown("setup-feedback"));
    assert.equal(page.document.activeElement, page.byId("setup-code-input"));
    assert.equal(page.desktop.callsOf("native_node_endpoint_set").length, 0);

    page.byId("setup-code-input").value = "  CODE-123  ";
    page.byId("setup-submit").click();
    await settle();
    assert.deepEqual(page.desktop.callsOf("native_node_endpoint_set").map((c) => c.args), [{ payload: "CODE-123" }]);
    assert.deepEqual(page.desktop.callsOf("native_node_connect").map((c) => c.args), [{}]);
    assert.ok(!page.shown("setup-feedback"));
    assert.equal(page.byId("setup-submit").disabled, true);
    connecting.resolve(nodeStatus({ state: "connecting", endpoint: "wss://gw.example:443/tarnwick" }));
    await settle();
    assert.equal(page.byId("setup-submit").disabled, false);
    assert.equal(page.byId("setup-code-input").value, "");
    assert.equal(page.text("pair-status-text"), "Connecting to Ormel…");

    page.byId("setup-code-input").value = "bad";
    page.byId("setup-form").requestSubmit();
    await settle();
    assert.equal(page.text("setup-feedback"), "The setup code is not valid.");
    assert.equal(page.byId("setup-code-input").value, "bad");
  });

  test("node status events and the Start and Stop buttons", async () => {
    const page = await openPage({ handlers: nodeHandlers() });
    page.desktop.emit(
      "native-node-status",
      nodeStatus({ state: "ready", endpoint: "wss://gw.example/<b>x</b>", commands: ["fs.listDir", "system.run"], deviceTokenIssued: true }),
    );
    assert.ok(page.shown("connected-state") && !page.shown("pairing-state"));
    assert.equal(page.text("connected-endpoint"), "wss://gw.example/<b>x</b>");
    assert.equal(page.byId("connected-endpoint").children.length, 0);
    assert.equal(page.text("connected-status"), "Ready");
    assert.equal(page.text("connected-commands"), "fs.listDir, system.run");
    assert.equal(page.text("pair-status-text"), "Connected to Ormel.");
    assert.ok(page.byId("pair-status").classList.contains("ok"));

    page.byId("node-stop").click();
    await settle();
    assert.equal(page.desktop.callsOf("native_node_stop").length, 1);
    assert.equal(page.text("connected-status"), "Stopped");
    assert.ok(page.shown("connected-state"), "stopping keeps the connected view with its Start button");
    page.byId("node-start").click();
    await settle();
    assert.deepEqual(page.desktop.callsOf("native_node_connect").map((c) => c.args), [{}]);
    assert.equal(page.text("connected-status"), "Connecting");
  });

  test("pairing deep-link results", async () => {
    const page = await openPage({ handlers: nodeHandlers() });
    page.desktop.emit("ormel-pair-deep-link", { error: "The setup code has expired.", ok: false });
    assert.equal(page.text("setup-feedback"), "The setup code has expired.");
    assert.ok(page.shown("setup-feedback"));
    page.desktop.emit("ormel-pair-deep-link", { endpoint: "wss://gw.example:443/tarnwick", ok: true });
    assert.ok(!page.shown("setup-feedback"));
    assert.equal(page.text("connected-endpoint"), "wss://gw.example:443/tarnwick");
    assert.equal(page.text("pair-status-text"), "Setup code received. Connecting to Ormel…");
    page.desktop.emit("ormel-pair-deep-link", {
      endpoint: "wss://gw.example:443/tarnwick",
      error: "Gateway URL is required.",
      ok: false,
    });
    assert.equal(page.text("setup-feedback"), "Gateway URL is required.");
  });

  test("a pairing link the user cancelled leaves a connected page as it was", async () => {
    const page = await openPage({ handlers: nodeHandlers({ native_node_has_credential: true }) });
    page.desktop.emit("native-node-status", nodeStatus({ state: "ready", endpoint: "wss://gw.example/tarnwick" }));
    const before = ["connected-endpoint", "connected-status", "pair-status-text"].map((id) => page.text(id));
    page.desktop.emit("ormel-pair-deep-link", {
      cancelled: true,
      error: "Pairing with wss://other.example:9443/tarnwick was cancelled.",
      ok: false,
    });
    assert.ok(page.shown("connected-state") && !page.shown("pairing-state"));
    assert.ok(!page.shown("setup-feedback"));
    assert.deepEqual(["connected-endpoint", "connected-status", "pair-status-text"].map((id) => page.text(id)), before);
    assert.deepEqual(before, ["wss://gw.example/tarnwick", "Ready", "Connected to Ormel."]);
  });

  test("copy code: label comes back after 1500 ms; a refused clipboard is reported", async () => {
    const page = await openPage({ handlers: nodeHandlers() });
    page.byId("pair-copy").click();
    await settle();
    assert.deepEqual(page.clipboard.written, ["ORMEL-MZUH-VLPY"]);
    assert.equal(page.text("pair-copy"), "Copied");
    await page.clock.advance(1499);
    assert.equal(page.text("pair-copy"), "Copied");
    await page.clock.advance(1);
    assert.equal(page.text("pair-copy"), "Copy code");

    const refused = await openPage({ handlers: nodeHandlers(), clipboardFails: true });
    refused.byId("pair-copy").click();
    await settle();
    assert.equal(refused.text("pair-copy"), "Copy code");
    assert.equal(refused.text("pair-status-text"), "The code could not be copied. Select it and copy it by hand.");
  });

  test("without consent the boot shows the consent screen and starts over later", async () => {
    const page = await openPage({ handlers: nodeHandlers({ native_consent_status: consentView(false) }) });
    assert.ok(page.shown("consent-screen"));
    assert.ok(!page.shown("pair-screen") && !page.shown("main-panel"));
    assert.equal(page.desktop.callsOf("native_node_pairing_code").length, 0);
    assert.equal(page.byId("setup-form").listenerCount("submit"), 0);

    page.desktop.handlers.native_consent_status = consentView(true);
    page.window.__ORMEL_START_PAIRING__();
    await settle();
    assert.equal(page.desktop.callsOf("native_node_pairing_code").length, 1);
    assert.equal(page.byId("setup-form").listenerCount("submit"), 1);
  });

  test("an unreadable consent state is logged and the boot goes on", async () => {
    const errors = [];
    const original = console.error;
    console.error = (line) => errors.push(String(line));
    try {
      const page = await openPage({
        handlers: nodeHandlers({
          native_consent_status: () => {
            throw "consent unavailable";
          },
        }),
      });
      assert.equal(page.desktop.callsOf("native_node_pairing_code").length, 1);
      assert.ok(errors.some((line) => line.includes("consent unavailable")));
    } finally {
      console.error = original;
    }
  });
});
