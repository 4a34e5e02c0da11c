import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { parseDocument } from "./support/dom.mjs";
import { ASSETS, openPage, readAsset, settle } from "./support/page.mjs";

const html = readAsset("index.html");
const doc = parseDocument(html);
const byId = (id) => doc.getElementById(id);
const classes = (id) => byId(id).className;

describe("companion page markup", () => {
  test("head, body and script order", () => {
    assert.ok(html.startsWith("<!doctype html>"));
    assert.equal(doc.documentElement.getAttribute("lang"), "en");
    const head = doc.head.children.map((el) => {
      if (el.localName === "meta") return `meta ${el.getAttribute("charset") || `${el.getAttribute("name")}=${el.getAttribute("content")}`}`;
      if (el.localName === "link") return `${el.getAttribute("rel")} ${el.getAttribute("href")}`;
      if (el.localName === "script") return `script ${el.getAttribute("src")} ${el.getAttribute("type") || "classic"}`;
      return `${el.localName} ${el.textContent}`;
    });
    assert.deepEqual(head, [
      "meta UTF-8",
      "meta viewport=width=device-width, initial-scale=1.0",
      "meta color-scheme=light dark",
      "title Ormel Desktop",
      "stylesheet theme.css",
      "stylesheet ormel-fonts.css",
      "stylesheet styles.css",
      "stylesheet window-chrome.css",
      "stylesheet pair.css",
      "stylesheet consent.css",
      "script gateway-notice.js classic",
    ]);
    assert.equal(doc.body.className, "companion-page");
    const bodyChildren = doc.body.children;
    assert.equal(bodyChildren[0].localName, "main");
    assert.equal(bodyChildren[0].className, "shell");
    assert.deepEqual(
      bodyChildren.slice(1).map((el) => `${el.getAttribute("src")} ${el.getAttribute("type") || "classic"}`),
      ["qrcode-lib.js classic", "main.js module", "consent.js module", "pair.js module"],
    );
    assert.deepEqual(
      bodyChildren[0].children.map((el) => `${el.localName}#${el.id}.${el.className}`),
      ["section#main-panel.panel hidden", "section#consent-screen.consent-panel hidden", "section#pair-screen.pair-panel"],
    );
    for (const id of ["main-panel", "consent-screen", "pair-screen"]) {
      assert.equal(byId(id).getAttribute("aria-live"), "polite", id);
      const brand = byId(id).children[0];
      assert.equal(brand.className, "brand");
      assert.equal(brand.getAttribute("aria-label"), "Ormel Desktop");
      const mark = brand.querySelector("img");
      assert.deepEqual([mark.className, mark.getAttribute("src"), mark.getAttribute("alt"), mark.getAttribute("aria-hidden")], ["brand-mark", "ormel-icon.png", "", "true"]);
      assert.equal(brand.textContent.trim(), "Ormel Desktop");
    }
  });

  test("elements, classes and static texts", () => {
    const cases = [
      ["update-banner", "update-banner hidden", ""],
      ["update-action", "update-action hidden", ""],
      ["update-dismiss", "update-dismiss", ""],
      ["update-progress", "update-progress hidden", ""],
      ["status-dot", "status-dot idle", ""],
      ["eyebrow", "eyebrow", ""],
      ["connection-choices", "connection-choices hidden", null],
      ["remote-details", "remote-details hidden", null],
      ["remote-title", null, "Remote connection"],
      ["remote-transport-direct", "transport-option selected", "Gateway URL"],
      ["remote-transport-ssh", "transport-option", "SSH tunnel"],
      ["remote-url-field", "remote-field", null],
      ["remote-ssh-field", "remote-field hidden", null],
      ["remote-token-field", "remote-field", null],
      ["remote-password-field", "remote-field", null],
      ["toggle-remote-credential", "secret-toggle", ""],
      ["remote-credential-hint", "hint", ""],
      ["remote-feedback", "remote-feedback hidden", ""],
      ["remote-connect", "primary remote-connect", "Connect to Gateway"],
      ["setup-back", "button-subtle", "Back"],
      ["action-controls", "controls action-controls hidden", null],
      ["primary-action", "primary", ""],
      ["edit-connection", "button-subtle hidden", "Edit connection"],
      ["discovery", "discovery", null],
      ["discovery-title", null, "GATEWAYS ON THIS NETWORK"],
      ["discovery-status", null, "SEARCHING"],
      ["gateway-list", "gateway-list", "Looking for nearby Ormel gateways…"],
      ["footer-mode", null, ""],
      ["consent-list", "consent-list", ""],
      ["consent-feedback", "consent-feedback hidden", ""],
      ["consent-status-dot", "status-dot", ""],
      ["consent-status-text", null, "Not connected"],
      ["consent-granted-text", null, "No capabilities enabled"],
      ["consent-continue", "primary", "Continue"],
      ["consent-revoke", "button-subtle", "Revoke all access"],
      ["pairing-state", "pairing-state", null],
      ["setup-form", "setup-form", null],
      ["setup-code-input", "setup-input", ""],
      ["setup-submit", "primary", "Connect"],
      ["setup-feedback", "setup-feedback hidden", ""],
      ["qr-frame", "qr-frame", null],
      ["qr-canvas", "qr-canvas", ""],
      ["pair-code", "pair-code", "ORMEL-————-————"],
      ["pair-copy", "button-subtle", "Copy code"],
      ["connected-state", "connected-state hidden", null],
      ["connected-endpoint", null, "—"],
      ["connected-status", null, "—"],
      ["connected-commands", null, "—"],
      ["node-start", "primary", "Start"],
      ["node-stop", "button-subtle", "Stop"],
      ["pair-status", "pair-status", null],
      ["pair-status-text", null, "Preparing…"],
    ];
    for (const [id, className, text] of cases) {
      assert.ok(byId(id), id);
      if (className !== null) assert.equal(classes(id), className, id);
      if (text !== null) assert.equal(byId(id).textContent.trim(), text, id);
    }
    const attributes = [
      ["remote-url", { type: "url", autocomplete: "url" }],
      ["remote-ssh-target", { type: "text", autocomplete: "off", spellcheck: "false" }],
      ["remote-port", { type: "number", min: "1", max: "65535", value: "18789", inputmode: "numeric" }],
      ["remote-token", { type: "password", placeholder: "Enter token", autocomplete: "off", spellcheck: "false", "aria-describedby": "remote-credential-hint" }],
      ["remote-password", { type: "password", placeholder: "Enter password", "aria-describedby": "remote-credential-hint", disabled: "" }],
      ["remote-password-field", { hidden: "" }],
      ["toggle-remote-credential", { "aria-label": "Show credential", "aria-pressed": "false" }],
      ["remote-transport-direct", { "aria-pressed": "true" }],
      ["remote-transport-ssh", { "aria-pressed": "false" }],
      ["update-dismiss", { "aria-label": "Dismiss update notice" }],
      ["remote-feedback", { role: "status" }],
      ["remote-details", { novalidate: "", "aria-labelledby": "remote-title" }],
      ["remote-connect", { type: "submit" }],
      ["discovery", { "aria-labelledby": "discovery-title" }],
      ["consent-list", { role: "list" }],
      ["consent-feedback", { role: "alert" }],
      ["setup-form", { novalidate: "" }],
      ["setup-code-input", { autocomplete: "off", autocapitalize: "off", spellcheck: "false", placeholder: "Paste setup code", "aria-label": "Setup code" }],
      ["setup-submit", { type: "submit" }],
      ["setup-feedback", { role: "alert" }],
      ["qr-frame", { "aria-busy": "true" }],
      ["qr-canvas", { width: "240", height: "240", "aria-label": "Pairing code QR" }],
      ["qr-placeholder", { hidden: "" }],
      ["connected-state", { "aria-label": "Connection status" }],
      ["pair-status", { "aria-live": "polite" }],
    ];
    for (const [id, expected] of attributes) {
      for (const [name, value] of Object.entries(expected)) assert.equal(byId(id).getAttribute(name), value, `${id} ${name}`);
    }
    assert.deepEqual(byId("remote-auth-method").querySelectorAll("option").map((o) => [o.getAttribute("value"), o.textContent]), [
      ["token", "Token"],
      ["password", "Password"],
    ]);
    assert.equal(byId("toggle-remote-credential").querySelectorAll(".secret-hidden").length, 1);
    assert.equal(doc.querySelector(".transport-picker").getAttribute("aria-label"), "Remote connection type");
    assert.equal(doc.querySelector(".transport-picker").getAttribute("role"), "group");
    assert.equal(doc.querySelector(".setup-entry").getAttribute("aria-label"), "Enter setup code");
    assert.equal(doc.querySelector(".pair-card").className, "pair-card secondary");
    assert.equal(doc.querySelector(".pair-card").getAttribute("aria-label"), "Device pairing code");
    assert.equal(doc.querySelector(".pair-divider").getAttribute("role"), "separator");
    assert.equal(doc.querySelector(".pair-divider").textContent, "or");
    assert.equal(
      doc.querySelector(".consent-intro").textContent,
      "Ormel can only work with your machine after you say yes here. Nothing is granted until you switch it on — and you can change or revoke any of it at any time.",
    );
    assert.equal(doc.querySelector(".consent-footnote").textContent, "Calendar and email are listed so you can see what is planned; they are not connected yet.");
    assert.equal(byId("consent-screen").querySelector("h1").textContent, "Choose what Ormel can do on this Mac");
    assert.equal(byId("pair-screen").querySelector("h1").textContent, "Pair your device");
    const footer = (id) => byId(id).querySelector("footer").textContent.replace(/\s+/g, " ").trim();
    assert.equal(footer("main-panel"), "CLOSE TO TRAY");
    assert.equal(footer("pair-screen"), "Ormel Desktop Pairing mode");
    assert.equal(byId("main-panel").querySelectorAll("footer .footer-separator").length, 1);
  });
});

describe("content-security policy and safety", () => {
  const scripts = fs.readdirSync(ASSETS).filter((name) => name.endsWith(".js"));
  const sheets = fs.readdirSync(ASSETS).filter((name) => name.endsWith(".css"));

  test("no inline script or style, no event attributes, nothing from outside the origin", () => {
    for (const element of doc.descendants()) {
      assert.ok(!element.hasAttribute("style"), `style attribute on ${element.localName}#${element.id}`);
      for (const name of element.attributes.keys()) assert.ok(!name.startsWith("on"), `${name} on ${element.localName}`);
      if (element.localName === "script") {
        assert.ok(element.getAttribute("src"), "inline script");
        assert.equal(element.textContent.trim(), "");
      }
      assert.notEqual(element.localName, "style");
      for (const name of ["src", "href"]) {
        const value = element.getAttribute(name);
        if (value !== null) {
          assert.doesNotMatch(value, /^([a-z]+:|\/\/)/i, `${name}=${value}`);
          assert.ok(fs.existsSync(path.join(ASSETS, value)), `${value} is in the asset folder`);
        }
      }
    }
    for (const sheet of sheets) {
      for (const [, url] of readAsset(sheet).matchAll(/url\(\s*["']?([^"')]+)/g)) {
        assert.doesNotMatch(url, /^([a-z]+:|\/\/)/i, `${sheet}: ${url}`);
        assert.ok(fs.existsSync(path.join(ASSETS, url)), `${sheet}: ${url}`);
      }
      assert.doesNotMatch(readAsset(sheet), /@import/, sheet);
    }
  });

  test("scripts never evaluate text or parse markup", () => {
    for (const script of scripts) {
      const source = readAsset(script);
      for (const pattern of [/\beval\s*\(/, /new Function\b/, /\.innerHTML\b/, /\.outerHTML\b/, /insertAdjacentHTML/, /document\.write/, /setAttribute\(\s*["']style/]) {
        assert.doesNotMatch(source, pattern, `${script}: ${pattern}`);
      }
      assert.doesNotMatch(source, /https?:\/\/(?!gateway\.ormel\.example|www\.w3\.org\/2000\/svg)[\w.-]+/, `${script} reaches outside`);
    }
  });
});

describe("theme, fonts and images", () => {
  test("theme tokens", () => {
    const theme = readAsset("theme.css");
    const tokens = {
      "--bg": "#faf7f1", "--bg-2": "#f3ede2", "--fg": "#211d17", "--text": "#211d17", "--text-strong": "#211d17",
      "--neutral": "#211d17", "--muted": "#75695a", "--muted-2": "#5f574b", "--line": "#cfc4b0", "--border-strong": "#cfc4b0",
      "--border": "#ece4d6", "--divider": "#f1ebe0", "--body": "#5c5346", "--accent": "#ad431f", "--danger": "#ad431f",
      "--accent-hover": "#a3421f", "--primary-hover": "#a3421f", "--accent-soft": "#f3ede2", "--bg-hover": "#f3ede2",
      "--success": "#256b41", "--success-soft": "#e8f3ed", "--warning": "#a05a10", "--whatsapp": "#12813f",
      "--card": "#ffffff", "--bg-elevated": "#ffffff", "--shadow-sm": "0 1px 2px rgba(33, 29, 23, 0.04)",
      "--shadow-md": "0 2px 8px rgba(33, 29, 23, 0.06)", "--dot-working": "#ad431f", "--dot-error": "#ad431f",
      "--dot-idle": "#cfc4b0", "--dot-success": "#256b41",
      "--font-mono": "ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace",
    };
    for (const [name, value] of Object.entries(tokens)) {
      const found = new RegExp(`\\s${name}:\\s*([^;]+);`).exec(theme);
      assert.ok(found, name);
      assert.equal(found[1].trim(), value, name);
    }
    assert.match(theme, /--font-sans: "Noto Sans", ui-sans-serif, system-ui, -apple-system, sans-serif;/);
    assert.match(theme, /--font-serif: "Noto Serif Display", ui-serif, Georgia, Cambria, "Times New Roman", serif;/);
    assert.match(theme, /color-scheme: light;/);
  });

  test("font faces and files", () => {
    const faces = [...readAsset("ormel-fonts.css").matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => m[1]);
    assert.equal(faces.length, 3);
    const prop = (face, name) => (new RegExp(`${name}:\\s*([^;]+);`).exec(face) || [])[1]?.replace(/\s+/g, " ").trim();
    assert.deepEqual(faces.map((f) => [prop(f, "font-family"), prop(f, "font-weight"), prop(f, "font-display")]), [
      ['"Noto Serif Display"', "300", "swap"],
      ['"Noto Sans"', "400", "swap"],
      ['"Noto Sans"', "400", "swap"],
    ]);
    assert.equal(
      prop(faces[1], "unicode-range"),
      "U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+2000-206F, U+2074, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD",
    );
    assert.equal(
      prop(faces[2], "unicode-range"),
      "U+0100-02AF, U+0304, U+0308, U+0329, U+1E00-1E9F, U+1EF2-1EFF, U+2020, U+20A0-20AB, U+20AD-20C0, U+2113, U+2C60-2C7F, U+A720-A7FF",
    );
    const fonts = fs.readdirSync(path.join(ASSETS, "fonts"));
    assert.equal(fonts.length, 3);
    for (const font of fonts) {
      const bytes = fs.readFileSync(path.join(ASSETS, "fonts", font));
      assert.equal(bytes.subarray(0, 4).toString("latin1"), "wOF2", font);
    }
  });

  test("images", () => {
    const png = (name) => {
      const bytes = fs.readFileSync(path.join(ASSETS, name));
      assert.equal(bytes.subarray(1, 4).toString("latin1"), "PNG", name);
      return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), colorType: bytes[25] };
    };
    assert.deepEqual(png("ormel-icon.png"), { width: 180, height: 180, colorType: 2 });
    assert.deepEqual(png("ormel-icon-32.png"), { width: 32, height: 32, colorType: 6 });
    const webp = fs.readFileSync(path.join(ASSETS, "ormel-logo.webp"));
    assert.equal(webp.subarray(8, 16).toString("latin1"), "WEBPVP8X");
    assert.ok(webp[20] & 0x10, "alpha flag");
    assert.equal(1 + webp.readUIntLE(24, 3), 541);
    assert.equal(1 + webp.readUIntLE(27, 3), 480);
    const mascot = readAsset("mascot.svg");
    assert.match(mascot, /viewBox="0 0 120 120"/);
    assert.match(mascot, /stop-color="#00b8a9"/);
    assert.match(mascot, /stop-color="#006d66"/);
    assert.match(mascot, /<animateTransform/);
    assert.match(mascot, /<animate /);
    assert.doesNotMatch(mascot, /@keyframes|<style/);
  });
});

describe("gateway notice", () => {
  test("shows, clears, ignores blank messages and installs once", async () => {
    const page = await openPage({ scripts: [{ src: "gateway-notice.js", module: false }] });
    page.run(readAsset("gateway-notice.js"), "gateway-notice-again.js");
    const notices = () => page.document.querySelectorAll(".tarnwick-gateway-notice");
    const send = (type, detail) => page.window.dispatchEvent(new page.window.CustomEvent(type, { detail }));
    send("tarnwick:gateway-notice", { message: "   " });
    send("tarnwick:gateway-notice", { message: 42 });
    assert.equal(notices().length, 0);
    send("tarnwick:gateway-notice", { message: "Gateway action failed: <b>nope</b>" });
    assert.equal(notices().length, 1);
    const [notice] = notices();
    assert.equal(notice.getAttribute("role"), "alert");
    assert.equal(notice.hidden, false);
    assert.equal(notice.querySelector("span").textContent, "Gateway action failed: <b>nope</b>");
    assert.equal(notice.querySelectorAll("b").length, 0);
    const dismiss = notice.querySelector("button");
    assert.equal(dismiss.getAttribute("aria-label"), "Dismiss Gateway notice");
    dismiss.click();
    assert.equal(notice.hidden, true);
    send("tarnwick:gateway-notice", { message: "again" });
    assert.equal(notice.hidden, false);
    send("tarnwick:gateway-notice-clear", null);
    assert.equal(notice.hidden, true);
    await settle();
  });
});

describe("standalone pairing page", () => {
  test("carries the pairing screen of the companion page and boots it", async () => {
    const standalone = parseDocument(readAsset("pair.html"));
    const section = (d) => d.getElementById("pair-screen");
    const outline = (el) => [...el.descendants()].map((node) => `${node.localName}#${node.id}.${node.className}`);
    assert.deepEqual(outline(section(standalone)), outline(section(doc)));
    assert.equal(standalone.getElementById("consent-screen"), null);
    assert.equal(standalone.getElementById("main-panel"), null);
    assert.deepEqual(
      standalone.querySelectorAll("script").map((s) => s.getAttribute("src")),
      ["qrcode-lib.js", "pair.js"],
    );
    const page = await openPage({
      page: "pair.html",
      handlers: {
        native_consent_status: { accepted: true, capabilities: [] },
        native_node_pairing_code: { pairingCode: "ORMEL-AAAA-BBBB" },
        native_node_endpoint_get: { host: "gw.example", port: 443, tlsFingerprint: null, contextPath: "" },
        native_node_has_credential: false,
        native_node_status: { state: "stopped" },
      },
    });
    assert.equal(page.text("pair-code"), "ORMEL-AAAA-BBBB");
    assert.equal(page.text("pair-status-text"), "Enter your setup code to connect this device.");
  });
});
