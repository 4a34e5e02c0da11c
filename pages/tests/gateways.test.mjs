import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { parseDocument } from "./support/dom.mjs";
import { ASSETS, readAsset } from "./support/page.mjs";

const html = readAsset("gateways.html");
const doc = parseDocument(html);
const byId = (id) => doc.getElementById(id);
const text = (id) => byId(id).textContent.replace(/\s+/g, " ").trim();

describe("saved-gateways page markup", () => {
  test("head, stylesheets and scripts", () => {
    assert.ok(html.startsWith("<!doctype html>"));
    assert.equal(doc.documentElement.getAttribute("lang"), "en");
    assert.equal(doc.head.querySelector("title").textContent, "Manage Gateways · Ormel Desktop");
    const sheets = doc.head.querySelectorAll("link").map((link) => link.getAttribute("href"));
    for (const sheet of ["theme.css", "window-chrome.css", "gateways.css"]) assert.ok(sheets.includes(sheet), sheet);
    assert.deepEqual(
      doc.querySelectorAll("script").map((s) => `${s.getAttribute("src")} ${s.getAttribute("type") || "classic"}`),
      ["gateway-notice.js classic", "gateways.js module"],
    );
    const brand = doc.querySelector("header");
    const mark = brand.querySelector("img");
    assert.deepEqual([mark.getAttribute("src"), mark.getAttribute("width"), mark.getAttribute("alt")], ["mascot.svg", "22", ""]);
    assert.equal(brand.querySelector(".brand-name").textContent, "Ormel Desktop");
  });

  test("every element the script looks up is there, once", () => {
    const script = readAsset("gateways.js");
    const wanted = [...script.matchAll(/byId\("([^"]+)"\)/g)].map((m) => m[1]);
    assert.ok(wanted.length >= 32);
    for (const id of wanted) {
      assert.equal([...doc.descendants()].filter((el) => el.id === id).length, 1, id);
    }
  });

  test("fixed texts, labels and initial state", () => {
    const texts = [
      ["cancel-edit", "Back to Gateways"],
      ["retry-load", "Try again"],
      ["title", "Manage Gateways"],
      ["add-gateway", "Add Gateway"],
      ["editor-title", "Add Gateway"],
      ["credential-hint", "Only needed if your Gateway requires a token or password."],
      ["save-gateway", "Save Gateway"],
      ["gateway-status", "Loading saved Gateways…"],
      ["cancel-remove", "Cancel"],
      ["confirm-remove", "Remove Gateway"],
      ["gateway-advanced", "Advanced connection settings TLS fingerprint (optional)"],
      ["token-field", "Gateway token (optional)"],
      ["password-field", "Gateway password (optional)"],
    ];
    for (const [id, expected] of texts) assert.equal(text(id), expected, id);
    assert.equal(byId("gateway-list").querySelector("p").textContent, "Open a saved connection, or add another Gateway.");
    assert.equal(byId("gateway-empty").querySelector("h2").textContent, "Your Gateways, in one place");
    assert.equal(byId("gateway-empty").querySelector("p").textContent, "Add Ormel on another computer to switch between your connections.");
    assert.equal(byId("gateway-editor").querySelector("p").textContent, "Connect to Ormel on another computer.");
    assert.equal(byId("remove-dialog").querySelector("h2").textContent, "Remove Gateway?");
    assert.equal(doc.querySelector("footer").textContent.trim(), "Connections are saved on this computer.");
    const label = (id) => doc.querySelector(`label[for="${id}"]`).textContent.replace(/\s+/g, " ").trim();
    assert.deepEqual(
      ["gateway-name", "gateway-transport", "gateway-url", "gateway-ssh", "gateway-port", "gateway-fingerprint", "gateway-auth-method"].map(label),
      ["Name", "Connection type", "Gateway URL", "SSH target", "Gateway port", "TLS fingerprint (optional)", "Authentication"],
    );
    const options = (id) => byId(id).querySelectorAll("option").map((o) => [o.getAttribute("value"), o.textContent]);
    assert.deepEqual(options("gateway-transport"), [["direct", "Gateway URL"], ["ssh", "SSH tunnel"]]);
    assert.deepEqual(options("gateway-auth-method"), [["token", "Token"], ["password", "Password"]]);

    const attributes = [
      ["gateway-error", { role: "alert", hidden: "" }],
      ["retry-load", { hidden: "" }],
      ["cancel-edit", { hidden: "" }],
      ["profiles", { "aria-label": "Saved Gateways", "aria-busy": "true" }],
      ["gateway-empty", { hidden: "" }],
      ["gateway-editor", { hidden: "" }],
      ["gateway-name", { required: "", maxlength: "120", placeholder: "Home studio" }],
      ["gateway-url", { type: "url", required: "" }],
      ["gateway-port", { type: "number", min: "1", max: "65535", value: "18789" }],
      ["gateway-token", { type: "password", placeholder: "Enter token" }],
      ["gateway-password", { type: "password", placeholder: "Enter password" }],
      ["toggle-credential", { "aria-label": "Show credential", "aria-pressed": "false" }],
      ["gateway-status", { role: "status" }],
      ["cancel-remove", { autofocus: "" }],
      ["save-gateway", { type: "submit" }],
    ];
    for (const [id, expected] of attributes) {
      for (const [name, value] of Object.entries(expected)) assert.equal(byId(id).getAttribute(name), value, `${id} ${name}`);
    }
    assert.match(byId("gateway-url").getAttribute("placeholder"), /^wss:\/\/[^/]+:443$/);
    assert.match(byId("gateway-ssh").getAttribute("placeholder"), /^[a-z]+@[a-z.]+$/);
    assert.equal(byId("remove-dialog").localName, "dialog");
  });

  test("no inline script or style, nothing from outside the origin", () => {
    for (const element of doc.descendants()) {
      assert.ok(!element.hasAttribute("style"), `style attribute on ${element.localName}#${element.id}`);
      for (const name of element.attributes.keys()) assert.ok(!name.startsWith("on"), `${name} on ${element.localName}`);
      if (element.localName === "script") assert.equal(element.textContent.trim(), "");
      assert.notEqual(element.localName, "style");
      for (const name of ["src", "href"]) {
        const value = element.getAttribute(name);
        if (value !== null) assert.ok(fs.existsSync(path.join(ASSETS, value)), `${value} is in the asset folder`);
      }
    }
  });
});
