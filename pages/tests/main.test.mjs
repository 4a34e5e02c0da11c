import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { consentView, deferred, loadModule, openPage, settle } from "./support/page.mjs";

const main = await loadModule("main.js");

describe("start-screen helpers", () => {
  test("byte sizes", () => {
    const cases = [
      [0, "0 B"],
      [512, "512 B"],
      [1023, "1023 B"],
      [1024, "1.0 KB"],
      [1536, "1.5 KB"],
      [1048576, "1.0 MB"],
      [5 * 1024 ** 3, "5.0 GB"],
      [3 * 1024 ** 4, "3072.0 GB"],
      [Number.NaN, ""],
      [Infinity, ""],
      [undefined, ""],
      ["12", ""],
    ];
    for (const [value, expected] of cases) assert.equal(main.formatBytes(value), expected, String(value));
    assert.equal(main.progressMessage(1048576, 0), "1.0 MB downloaded");
    assert.equal(main.progressMessage(1048576, undefined), "1.0 MB downloaded");
    assert.equal(main.progressMessage(512, 1536), "512 B of 1.5 KB");
  });

  test("mode decides the screen", () => {
    const cases = [
      ["", "pairing"],
      ["?mode=connectionSettings", "connectionSettings"],
      ["?mode=remoteError", "pairing"],
      ["?mode=reconnecting", "pairing"],
      ["?mode=error", "pairing"],
      ["?mode=missingCli", "pairing"],
      ["?mode=stopped", "pairing"],
      ["?mode=connectionsettings", "pairing"],
      ["?other=1&mode=connectionSettings", "connectionSettings"],
    ];
    for (const [search, screen] of cases) assert.equal(main.screenForSearch(search), screen, search);
  });

  test("error text of a failed command", () => {
    assert.equal(main.errorText("Gateway URL is required."), "Gateway URL is required.");
    assert.equal(main.errorText(new Error("boom")), "boom");
    assert.equal(main.errorText({ message: "from object" }), "from object");
    for (const odd of [undefined, null, 42, {}, { message: 7 }]) {
      assert.equal(main.errorText(odd), "Ormel Desktop could not complete the operation.");
    }
  });

  test("connect request validation and arguments", () => {
    const base = { transport: "ssh", url: "", sshTarget: "operator@gw", port: "22", method: "token", token: "", password: "" };
    const portError = { field: "port", message: "Enter a Gateway port between 1 and 65535." };
    for (const port of ["0", "65536", "1.5", "", "  ", "-1", "abc"]) {
      assert.deepEqual(main.connectRequest({ ...base, port }).error, portError, `port ${JSON.stringify(port)}`);
    }
    for (const [port, value] of [["1", 1], [" 65535 ", 65535], ["18789", 18789]]) {
      assert.equal(main.connectRequest({ ...base, port }).args.remotePort, value);
    }
    assert.deepEqual(main.connectRequest({ ...base, sshTarget: "   " }).error, {
      field: "endpoint",
      message: "Enter an SSH target to continue.",
    });
    assert.deepEqual(main.connectRequest({ ...base, transport: "direct", url: "" }).error, {
      field: "endpoint",
      message: "Enter a Gateway URL to continue.",
    });
    assert.deepEqual(
      main.connectRequest({ ...base, transport: "direct", url: "  https://gw.example  ", port: "0", token: " t0k " }).args,
      { transport: "direct", url: "https://gw.example", sshTarget: null, token: " t0k ", password: null, remotePort: null },
    );
    assert.deepEqual(main.connectRequest({ ...base, sshTarget: " operator@gw ", method: "password", token: "x", password: "pw" }).args, {
      transport: "ssh",
      url: null,
      sshTarget: "operator@gw",
      token: null,
      password: "pw",
      remotePort: 22,
    });
  });

  test("discovered gateways", () => {
    const cases = [
      [{ host: " gw.local. ", port: 18789, tls: false, directReachable: true }, true, "http://gw.local:18789"],
      [{ host: "fe80::1", port: 18789, tls: true }, true, "https://[fe80::1]:18789"],
      [{ host: "[fe80::1]", port: 1, tls: false, directReachable: true }, true, "http://[fe80::1]:1"],
      [{ host: "box.tail1234.TS.NET.", port: 443, tls: false, directReachable: false }, true, "http://box.tail1234.TS.NET:443"],
      [{ host: "gw.example", port: 80, tls: false, directReachable: false }, false, "http://gw.example:80"],
    ];
    for (const [gateway, enabled, url] of cases) {
      assert.equal(main.discoveredCardEnabled(gateway), enabled, gateway.host);
      assert.equal(main.discoveredGatewayUrl(gateway), url, gateway.host);
    }
  });

  test("update notices", () => {
    assert.deepEqual(main.updateNotice("updater://not-available", null), {
      title: "Ormel Desktop is up to date",
      message: "No update is available.",
    });
    assert.deepEqual(main.updateNotice("updater://available", { version: "1.2.3" }), {
      title: "Update available v1.2.3 — downloading…",
      message: "Downloading in the background…",
      progress: true,
    });
    assert.equal(main.updateNotice("updater://ready", { version: "2.0.0" }).message, "Version v2.0.0 is installed and ready.");
    assert.equal(main.updateNotice("updater://available-manual", { version: "2.0.0" }).title, "Update available v2.0.0");
    assert.deepEqual(main.updateNotice("updater://error", { message: "offline" }), {
      title: "Update check failed",
      message: "offline",
    });
  });
});

function editorHandlers(extra = {}) {
  return {
    native_consent_status: consentView(true),
    updater_ready: null,
    discover_gateways: [],
    bootstrap: (args) => (args.connectionSettings ? { remote: null, detail: null } : { phase: "remoteError", detail: null }),
    ...extra,
  };
}

function type(page, id, value) {
  const input = page.byId(id);
  input.value = value;
  input.dispatchEvent(new page.window.Event("input", { bubbles: true }));
}

describe("start screen", () => {
  test("every mode but Connection Settings keeps the pairing screen", async () => {
    for (const search of ["", "?mode=remoteError", "?mode=reconnecting", "?mode=missingCli"]) {
      const page = await openPage({ search, handlers: editorHandlers() });
      assert.ok(page.shown("pair-screen"), search);
      assert.ok(!page.shown("main-panel"), search);
      assert.ok(!page.shown("consent-screen"), search);
      assert.equal(page.desktop.callsOf("bootstrap").length, 0, search);
      // The pairing boot ran (its consent read) and the background work goes on.
      assert.ok(page.desktop.callsOf("native_consent_status").length >= 1);
      assert.deepEqual(page.desktop.callsOf("updater_ready"), [{ command: "updater_ready", args: undefined }]);
      assert.equal(page.desktop.callsOf("discover_gateways").length, 1);
      await page.clock.advance(2000);
      assert.equal(page.desktop.callsOf("discover_gateways").length, 2);
      await page.clock.advance(4000);
      assert.equal(page.desktop.callsOf("discover_gateways").length, 4);
    }
  });

  test("subscribes to the update events in order before telling the shell it is ready", async () => {
    const page = await openPage({ handlers: editorHandlers() });
    const events = page.desktop.subscriptions.map((s) => s.event).filter((e) => e.startsWith("updater://"));
    assert.deepEqual(events, [
      "updater://not-available",
      "updater://available",
      "updater://progress",
      "updater://ready",
      "updater://available-manual",
      "updater://error",
    ]);
    assert.deepEqual(page.clock.intervals(), [2000]);
  });

  test("Connection Settings without saved settings", async () => {
    const page = await openPage({ search: "?mode=connectionSettings", handlers: editorHandlers() });
    assert.ok(page.shown("main-panel"));
    assert.ok(!page.shown("pair-screen"));
    assert.equal(page.text("eyebrow"), "REMOTE GATEWAY");
    assert.equal(page.text("title"), "Connection Settings");
    assert.equal(page.text("description"), "Update the remote Gateway address or authentication.");
    assert.equal(page.byId("status-dot").className, "status-dot idle");
    assert.equal(page.text("footer-mode"), "REMOTE GATEWAY");
    assert.equal(page.text("remote-credential-hint"), "Saved credentials stay hidden. Leave blank to keep them for the same connection.");
    assert.ok(page.shown("connection-choices") && page.shown("remote-details") && page.shown("discovery"));
    assert.ok(!page.shown("action-controls"));
    assert.deepEqual(page.desktop.callsOf("bootstrap"), [{ command: "bootstrap", args: { connectionSettings: true } }]);
    assert.equal(page.byId("remote-url").value, "");
    assert.equal(page.byId("remote-url").getAttribute("placeholder"), main.HOSTED_GATEWAY_URL);
    assert.equal(page.byId("remote-port").value, "18789");
    assert.ok(page.shown("remote-url-field") && !page.shown("remote-ssh-field"));
    assert.equal(page.byId("remote-auth-method").value, "token");
    assert.equal(page.byId("remote-token-field").hidden, false);
    assert.equal(page.byId("remote-password-field").hidden, true);
    assert.equal(page.byId("remote-password").disabled, true);
    // The editor's own refresh found the start-up one still pending and returned at once.
    assert.equal(page.desktop.callsOf("discover_gateways").length, 1);
    await page.clock.advance(2000);
    assert.equal(page.desktop.callsOf("discover_gateways").length, 2);
  });

  test("Connection Settings with saved SSH settings and a detail", async () => {
    const page = await openPage({
      search: "?mode=connectionSettings",
      handlers: editorHandlers({
        bootstrap: {
          remote: { transport: "ssh", url: null, sshTarget: "operator@gw.example", remotePort: 2222 },
          detail: "The SSH tunnel closed.",
        },
      }),
    });
    assert.equal(page.byId("remote-transport-ssh").getAttribute("aria-pressed"), "true");
    assert.ok(page.byId("remote-transport-ssh").classList.contains("selected"));
    assert.equal(page.byId("remote-transport-direct").getAttribute("aria-pressed"), "false");
    assert.ok(!page.byId("remote-transport-direct").classList.contains("selected"));
    assert.ok(page.shown("remote-ssh-field") && !page.shown("remote-url-field"));
    assert.equal(page.byId("remote-ssh-target").value, "operator@gw.example");
    assert.equal(page.byId("remote-port").value, "2222");
    assert.equal(page.text("remote-feedback"), "The SSH tunnel closed.");
    assert.ok(page.byId("remote-feedback").classList.contains("error"));
    assert.ok(page.shown("action-controls"));
    assert.equal(page.text("primary-action"), "Retry");
  });

  test("a failed settings read shows its error and keeps the fields", async () => {
    const page = await openPage({
      search: "?mode=connectionSettings",
      handlers: editorHandlers({
        bootstrap: () => {
          throw "Gateway operation is unavailable.";
        },
      }),
    });
    assert.equal(page.text("remote-feedback"), "Gateway operation is unavailable.");
    assert.ok(page.byId("remote-feedback").classList.contains("error"));
    assert.equal(page.byId("remote-url").value, main.HOSTED_GATEWAY_URL);
  });

  test("validation marks and focuses the field, typing clears it", async () => {
    const page = await openPage({ search: "?mode=connectionSettings", handlers: editorHandlers() });
    page.byId("remote-connect").click();
    await settle();
    assert.equal(page.text("remote-feedback"), "Enter a Gateway URL to continue.");
    assert.equal(page.byId("remote-url").getAttribute("aria-invalid"), "true");
    assert.equal(page.document.activeElement, page.byId("remote-url"));
    type(page, "remote-url", "h");
    assert.equal(page.byId("remote-url").hasAttribute("aria-invalid"), false);
    assert.ok(!page.shown("remote-feedback"));

    page.byId("remote-transport-ssh").click();
    type(page, "remote-ssh-target", "operator@gw");
    for (const port of ["0", "65536", "1.5", ""]) {
      type(page, "remote-port", port);
      page.byId("remote-details").requestSubmit();
      await settle();
      assert.equal(page.text("remote-feedback"), "Enter a Gateway port between 1 and 65535.", port);
      assert.equal(page.byId("remote-port").getAttribute("aria-invalid"), "true");
      assert.equal(page.document.activeElement, page.byId("remote-port"));
    }
    type(page, "remote-ssh-target", "");
    page.byId("remote-details").requestSubmit();
    await settle();
    assert.equal(page.text("remote-feedback"), "Enter an SSH target to continue.");
    assert.equal(page.desktop.callsOf("connect_remote_gateway").length, 0);
  });

  test("connect sends the arguments, shows progress and the outcome", async () => {
    const pending = deferred();
    const page = await openPage({
      search: "?mode=connectionSettings",
      handlers: editorHandlers({ connect_remote_gateway: () => pending.promise }),
    });
    type(page, "remote-url", " https://gw.example ");
    type(page, "remote-port", "0");
    type(page, "remote-token", "  secret ");
    page.byId("remote-connect").click();
    page.byId("remote-details").requestSubmit(); // ignored while the first call is pending
    await settle();
    assert.deepEqual(page.desktop.callsOf("connect_remote_gateway"), [
      {
        command: "connect_remote_gateway",
        args: { transport: "direct", url: "https://gw.example", sshTarget: null, token: "  secret ", password: null, remotePort: null },
      },
    ]);
    assert.equal(page.text("remote-feedback"), "Preparing the remote dashboard…");
    assert.ok(!page.byId("remote-feedback").classList.contains("error"));
    assert.equal(page.byId("remote-connect").disabled, true);
    pending.resolve(null);
    await settle();
    assert.equal(page.text("remote-feedback"), "Opening the remote dashboard…");
    assert.equal(page.byId("remote-connect").disabled, false);

    page.desktop.handlers.connect_remote_gateway = () => {
      throw "Enter either a Gateway token or password, not both.";
    };
    page.byId("remote-auth-method").value = "password";
    page.byId("remote-auth-method").dispatchEvent(new page.window.Event("change"));
    assert.equal(page.byId("remote-token").value, "");
    assert.equal(page.byId("remote-token-field").hidden, true);
    assert.equal(page.byId("remote-token").disabled, true);
    assert.equal(page.byId("remote-password-field").hidden, false);
    type(page, "remote-password", "pw");
    page.byId("remote-connect").click();
    await settle();
    assert.deepEqual(page.desktop.callsOf("connect_remote_gateway")[1].args, {
      transport: "direct",
      url: "https://gw.example",
      sshTarget: null,
      token: null,
      password: "pw",
      remotePort: null,
    });
    assert.equal(page.text("remote-feedback"), "Enter either a Gateway token or password, not both.");
    assert.ok(page.byId("remote-feedback").classList.contains("error"));
    assert.equal(page.byId("remote-password").value, "pw");
  });

  test("credential toggle", async () => {
    const page = await openPage({ search: "?mode=connectionSettings", handlers: editorHandlers() });
    const toggle = page.byId("toggle-remote-credential");
    toggle.click();
    assert.equal(toggle.getAttribute("aria-pressed"), "true");
    assert.equal(toggle.getAttribute("aria-label"), "Hide credential");
    assert.equal(page.byId("remote-token").type, "text");
    assert.equal(page.byId("remote-password").type, "text");
    toggle.click();
    assert.equal(toggle.getAttribute("aria-pressed"), "false");
    assert.equal(toggle.getAttribute("aria-label"), "Show credential");
    assert.equal(page.byId("remote-token").type, "password");
  });

  test("retry: remoteError reply, failure, and a late reply after Edit connection", async () => {
    const replies = [];
    const page = await openPage({
      search: "?mode=connectionSettings",
      handlers: editorHandlers({
        bootstrap: (args) => {
          if (args.connectionSettings) return { remote: { transport: "direct", url: "https://gw.example", sshTarget: null, remotePort: null }, detail: null };
          const next = deferred();
          replies.push(next);
          return next.promise;
        },
      }),
    });
    assert.equal(page.byId("remote-url").value, "https://gw.example");
    page.byId("primary-action").click();
    assert.equal(page.byId("primary-action").disabled, true);
    replies[0].resolve({ phase: "remoteError", detail: "Gateway refused the token." });
    await settle();
    assert.equal(page.text("title"), "Connection needs attention");
    assert.equal(page.text("description"), "Gateway refused the token.");
    assert.equal(page.byId("status-dot").className, "status-dot error");
    assert.ok(!page.shown("discovery") && page.shown("edit-connection") && page.shown("action-controls"));
    assert.ok(!page.shown("connection-choices"));
    assert.equal(page.byId("primary-action").disabled, false);

    page.byId("primary-action").click();
    replies[1].reject("Gateway operation is unavailable.");
    await settle();
    assert.equal(page.text("description"), "Gateway operation is unavailable.");

    page.byId("primary-action").click();
    replies[2].resolve({ phase: "remoteError", detail: null });
    await settle();
    assert.equal(page.text("description"), "Open Connection Settings to check the remote Gateway.");

    page.byId("primary-action").click();
    page.byId("edit-connection").click();
    await settle();
    replies[3].resolve({ phase: "remoteError", detail: "too late" });
    await settle();
    assert.equal(page.text("title"), "Connection Settings");
    assert.ok(page.shown("connection-choices"));

    page.byId("primary-action").click();
    replies[4].resolve({ phase: "remoteDashboard", detail: null });
    await settle();
    assert.equal(page.text("title"), "Connection Settings");
  });

  test("Back asks the shell and shows its refusal", async () => {
    const page = await openPage({
      search: "?mode=connectionSettings",
      handlers: editorHandlers({
        close_connection_settings: () => {
          throw "The previous dashboard is unavailable. Retry or edit the connection.";
        },
      }),
    });
    page.byId("setup-back").click();
    await settle();
    assert.deepEqual(page.desktop.callsOf("close_connection_settings"), [{ command: "close_connection_settings", args: undefined }]);
    assert.equal(page.text("remote-feedback"), "The previous dashboard is unavailable. Retry or edit the connection.");
    assert.ok(page.byId("remote-feedback").classList.contains("error"));
    assert.equal(page.byId("setup-back").disabled, false);
  });

  test("discovery list: drawing, signature, failure and a click on a card", async () => {
    const lists = [
      [
        { name: '<img src=x onerror="alert(1)">', host: "fe80::1", port: 18789, tls: false, directReachable: true },
        { name: "Office", host: "office.local.", port: 443, tls: true, directReachable: false },
        { name: "Far", host: "gw.example", port: 80, tls: false, directReachable: false },
      ],
    ];
    let fail = false;
    const page = await openPage({
      search: "?mode=connectionSettings",
      handlers: editorHandlers({
        discover_gateways: () => {
          if (fail) throw "mDNS unavailable";
          return lists[0];
        },
        connect_remote_gateway: null,
      }),
    });
    assert.equal(page.text("discovery-status"), "3 FOUND");
    const cards = page.byId("gateway-list").children;
    assert.equal(cards.length, 3);
    assert.deepEqual(cards.map((c) => c.className), ["gateway-card", "gateway-card", "gateway-card"]);
    assert.equal(cards[0].querySelector(".gateway-name").textContent, '<img src=x onerror="alert(1)">');
    assert.equal(cards[0].querySelectorAll("img").length, 0);
    assert.equal(cards[0].querySelector(".gateway-endpoint").textContent, "fe80::1:18789");
    assert.equal(cards[1].querySelector(".gateway-endpoint").textContent, "office.local:443");
    assert.equal(cards[0].querySelector(".gateway-badge").className, "gateway-badge");
    assert.equal(cards[0].querySelector(".gateway-badge").textContent, "HTTP");
    assert.equal(cards[1].querySelector(".gateway-badge").className, "gateway-badge secure");
    assert.equal(cards[1].querySelector(".gateway-badge").textContent, "TLS");
    assert.equal(cards[2].disabled, true);
    assert.equal(cards[2].title, "This gateway does not advertise a direct connection.");
    assert.equal(cards[0].disabled, false);

    await page.clock.advance(2000);
    assert.equal(page.byId("gateway-list").children[0], cards[0], "an identical list is not drawn again");

    fail = true;
    await page.clock.advance(2000);
    assert.equal(page.text("discovery-status"), "UNAVAILABLE");
    fail = false;
    await page.clock.advance(2000);
    assert.notEqual(page.byId("gateway-list").children[0], cards[0], "drawn again after a failure");
    assert.equal(page.text("discovery-status"), "3 FOUND");

    page.byId("remote-transport-ssh").click();
    page.byId("gateway-list").children[0].click();
    await settle();
    assert.equal(page.byId("remote-transport-direct").getAttribute("aria-pressed"), "true");
    assert.equal(page.byId("remote-url").value, "http://[fe80::1]:18789");
    assert.equal(page.desktop.callsOf("connect_remote_gateway")[0].args.url, "http://[fe80::1]:18789");
    page.byId("gateway-list").children[2].click();
    await settle();
    assert.equal(page.desktop.callsOf("connect_remote_gateway").length, 1);
  });

  test("an empty discovery list and clicks outside the editor", async () => {
    const page = await openPage({
      handlers: editorHandlers({
        discover_gateways: [{ name: "Home", host: "home.local", port: 1, tls: true }],
        connect_remote_gateway: null,
      }),
    });
    page.byId("gateway-list").children[0].click();
    await settle();
    assert.equal(page.desktop.callsOf("connect_remote_gateway").length, 0);

    const empty = await openPage({ search: "?mode=connectionSettings", handlers: editorHandlers() });
    assert.equal(empty.text("discovery-status"), "SEARCHING");
    const list = empty.byId("gateway-list").children;
    assert.equal(list.length, 1);
    assert.equal(list[0].className, "discovery-empty");
    assert.equal(list[0].textContent, "Looking for nearby Ormel gateways…");
  });

  test("update banner follows the update events", async () => {
    let openResult = null;
    const page = await openPage({
      handlers: editorHandlers({
        relaunch: () => {
          throw "no";
        },
        open_release_page: () => {
          if (openResult) throw openResult;
          return null;
        },
      }),
    });
    const bar = page.byId("update-progress");
    assert.ok(!page.shown("update-banner"));
    page.desktop.emit("updater://not-available", null);
    assert.ok(page.shown("update-banner"));
    assert.equal(page.text("update-title"), "Ormel Desktop is up to date");
    assert.equal(page.text("update-message"), "No update is available.");
    assert.ok(!page.shown("update-action") && !page.shown("update-progress"));

    page.byId("update-dismiss").click();
    assert.ok(!page.shown("update-banner"));
    page.desktop.emit("updater://available", { version: "1.4.0" });
    assert.ok(page.shown("update-banner") && page.shown("update-progress"));
    assert.equal(page.text("update-title"), "Update available v1.4.0 — downloading…");
    assert.equal(page.text("update-message"), "Downloading in the background…");
    assert.equal(bar.hasAttribute("value"), false);

    page.desktop.emit("updater://progress", { downloaded: 1536, total: 1048576 });
    assert.equal(page.text("update-message"), "1.5 KB of 1.0 MB");
    assert.equal(bar.getAttribute("max"), "1048576");
    assert.equal(bar.getAttribute("value"), "1536");
    page.desktop.emit("updater://progress", { downloaded: 1048576, total: 0 });
    assert.equal(page.text("update-message"), "1.0 MB downloaded");
    assert.equal(bar.hasAttribute("value"), false);
    page.byId("update-dismiss").click();
    page.desktop.emit("updater://progress", { downloaded: 2048 });
    assert.ok(!page.shown("update-banner"), "progress does not bring the banner back");

    page.desktop.emit("updater://ready", { version: "1.4.0" });
    assert.equal(page.text("update-title"), "Update ready");
    assert.equal(page.text("update-message"), "Version v1.4.0 is installed and ready.");
    assert.equal(page.text("update-action"), "Restart to update");
    assert.ok(page.shown("update-action") && !page.shown("update-progress"));
    page.byId("update-action").click();
    await settle();
    assert.equal(page.desktop.callsOf("relaunch").length, 1);
    assert.equal(page.text("update-title"), "Update ready", "a failed relaunch is not shown");

    page.desktop.emit("updater://available-manual", { version: "1.5.0" });
    assert.equal(page.text("update-title"), "Update available v1.5.0");
    assert.equal(page.text("update-message"), "Install the latest system package from the release page.");
    assert.equal(page.text("update-action"), "Open download page");
    openResult = "No browser is available.";
    page.byId("update-action").click();
    await settle();
    assert.equal(page.text("update-title"), "Could not open release page");
    assert.equal(page.text("update-message"), "No browser is available.");
    assert.equal(page.text("update-action"), "Open download page");
    openResult = null;
    page.byId("update-action").click();
    await settle();
    assert.equal(page.text("update-title"), "Could not open release page", "success re-shows the notice as it stood");

    // A result that arrives after the notice changed is dropped.
    const hold = deferred();
    page.desktop.handlers.open_release_page = () => hold.promise;
    page.desktop.emit("updater://available-manual", { version: "1.6.0" });
    page.byId("update-action").click();
    page.desktop.emit("updater://error", { message: "Signature check failed." });
    hold.reject("late");
    await settle();
    assert.equal(page.text("update-title"), "Update check failed");
    assert.equal(page.text("update-message"), "Signature check failed.");
    assert.ok(!page.shown("update-action"));
  });
});
