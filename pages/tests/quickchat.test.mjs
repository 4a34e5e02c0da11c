import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { Element, Event, parseDocument } from "./support/dom.mjs";
import { FakeClock, FakeDesktop, createWindow, loadModule, readAsset, settle } from "./support/page.mjs";

const qc = await loadModule("quickchat.js");

const SURFACE = "http://127.0.0.1:9/p/__tarnwick__/cap/tok";
const DOCS = "/__tarnwick__/canvas/documents";
const preview = (url, extra = {}) => ({
  type: "canvas",
  preview: { kind: "canvas", surface: "assistant_message", render: "url", sandbox: "scripts", url, ...extra },
});

describe("Quick Chat text rules", () => {
  test("message text and reply assembly", () => {
    const cases = [
      [{ content: [{ type: "text", text: "a" }, { type: "canvas" }, { type: "text", text: "b" }] }, "a\n\nb"],
      [{ content: "plain", text: "other" }, "plain"],
      [{ content: [{ type: "image" }], text: "t" }, "t"],
      [{ content: [{ type: "image" }] }, ""],
      [{ content: 5 }, undefined],
      [undefined, undefined],
    ];
    for (const [message, expected] of cases) assert.equal(qc.chatMessageText(message), expected, JSON.stringify(message));
    const assemble = [
      ["old", { message: { content: "snap" }, deltaText: "x" }, "snap"],
      ["old", { deltaText: 5 }, "old"],
      ["old", { deltaText: "new", replace: true }, "new"],
      [undefined, { deltaText: "x" }, undefined],
      [undefined, { deltaText: "x", replace: true }, "x"],
      ["ab", { deltaText: "c" }, "abc"],
    ];
    for (const [current, event, expected] of assemble) assert.equal(qc.assembleChatDelta(current, event), expected);
  });

  test("run matching", () => {
    const target = { gatewayGeneration: 1, runId: "r", sessionKey: "s", agentId: null };
    assert.ok(qc.chatRunMatches(target, { gatewayGeneration: 1, runId: "r", sessionKey: "s", agentId: "any" }));
    assert.ok(!qc.chatRunMatches({ ...target, agentId: "a" }, { gatewayGeneration: 1, runId: "r", sessionKey: "s", agentId: "b" }));
    assert.ok(!qc.chatRunMatches(target, { gatewayGeneration: 2, runId: "r", sessionKey: "s" }));
    assert.ok(!qc.chatRunMatches(null, { gatewayGeneration: 1, runId: "r", sessionKey: "s" }));
  });

  test("buffering keeps one copy per run with its assembled text", () => {
    const ev = (runId, extra) => ({ gatewayGeneration: 1, runId, sessionKey: "s", agentId: "a", state: "delta", ...extra });
    let { buffer } = qc.bufferChatEvent([], ev("r", { message: { role: "assistant", content: [{ type: "text", text: "He" }, { type: "canvas", x: 1 }] } }), null);
    ({ buffer } = qc.bufferChatEvent(buffer, ev("r", { deltaText: "llo" }), null));
    assert.equal(buffer.length, 1);
    assert.deepEqual(buffer[0].message.content, [{ type: "text", text: "Hello" }, { type: "canvas", x: 1 }]);
    // A delta without a baseline is marked; a terminal copy takes nothing more.
    ({ buffer } = qc.bufferChatEvent(buffer, ev("q", { deltaText: "orphan" }), null));
    assert.equal(buffer[1].missingTextBaseline, true);
    ({ buffer } = qc.bufferChatEvent(buffer, ev("r", { state: "final" }), null));
    const final = qc.bufferChatEvent(buffer, ev("r", { deltaText: "late" }), null);
    assert.equal(final.buffer, buffer);
    // Another run than the announced target is dropped.
    assert.equal(qc.bufferChatEvent(buffer, ev("z", {}), { gatewayGeneration: 1, runId: "r", sessionKey: "s" }).buffer, buffer);
    // The 65th run pushes out the oldest.
    let many = [];
    let overflow = false;
    for (let i = 0; i < 65; i++) ({ buffer: many, overflow } = qc.bufferChatEvent(many, ev(`r${i}`, { deltaText: "x" }), null));
    assert.equal(many.length, 64);
    assert.equal(overflow, true);
    assert.equal(many[0].runId, "r1");
  });

  test("recovered content, status line and avatars", () => {
    assert.deepEqual(
      qc.recoveredContent([{ content: [{ type: "text", text: "a" }, { type: "canvas", id: 1 }] }, { content: "" }, { text: "b" }]),
      [{ type: "text", text: "a" }, { type: "canvas", id: 1 }, { type: "text", text: "b" }],
    );
    const status = [
      ["up", "n", "err", "err"],
      ["up", "n", "", ""],
      ["down", "Custom notice", "", "Custom notice"],
      ["down", "", "", "Gateway unreachable — retrying"],
      ["tls-failure", "ignored", "", "Gateway TLS trust failed — check the certificate fingerprint"],
      ["pairing-required", null, "", "Approve this device in the dashboard (Nodes)"],
      ["credential-required", null, "", "Gateway requires a credential — open the dashboard on the gateway host"],
      ["odd", null, "", "Gateway unreachable — retrying"],
    ];
    for (const [state, notice, error, expected] of status) assert.equal(qc.statusText(state, notice, error), expected, state);
    assert.equal(qc.avatarHue("Agent"), [..."Agent"].reduce((h, c) => (h * 31 + c.codePointAt(0)) % 2 ** 32, 0) % 360);
    const avatars = [
      [{ name: " Nova ", emoji: " 🦊 " }, "🦊", null],
      [{ name: "", id: "zed" }, "Z", null],
      [{}, "A", null],
      [{ name: "n", avatarUrl: " HTTPS://x/a.png " }, "N", "HTTPS://x/a.png"],
      [{ name: "n", avatarUrl: "data:image/png;base64,AA" }, "N", "data:image/png;base64,AA"],
      [{ name: "n", avatarUrl: "javascript:alert(1)" }, "N", null],
      [{ name: "n", avatarUrl: "/relative.png" }, "N", null],
      [{ name: "n", avatarUrl: "file:///etc/passwd" }, "N", null],
    ];
    for (const [agent, fallback, url] of avatars) {
      assert.equal(qc.avatarFallback(agent), fallback);
      assert.equal(qc.avatarImageUrl(agent), url);
    }
  });

  test("shortcut capture forms accelerators only from allowed keys with a modifier", () => {
    const cases = [
      [{ code: "Space", ctrlKey: true, shiftKey: true }, "Ctrl+Shift+Space"],
      [{ code: "KeyK", metaKey: true, altKey: true }, "Alt+Super+KeyK"],
      [{ code: "F24", ctrlKey: true }, "Ctrl+F24"],
      [{ code: "Digit0", shiftKey: true }, "Shift+Digit0"],
      [{ code: "KeyK" }, null],
      [{ code: "Tab", ctrlKey: true }, null],
      [{ code: "Comma", ctrlKey: true }, null],
      [{ code: "F25", ctrlKey: true }, null],
    ];
    for (const [event, expected] of cases) assert.equal(qc.acceleratorFromKey(event), expected, JSON.stringify(event));
  });
});

describe("Quick Chat widget rules", () => {
  test("canonical targets", () => {
    const cases = [
      [`${DOCS}/w/a.html`, `${DOCS}/w/a.html`],
      [`  ${DOCS}/w/a.html?x=1#top `, `${DOCS}/w/a.html?x=1#top`],
      [`${DOCS}/w/../a.html`, null],
      [`${DOCS}/w/%2e%2e/a.html`, null],
      [`${DOCS}/w/%252e%252e/a.html`, null],
      [`${DOCS}/w/a%2Fb.html`, null],
      [`${DOCS}/w\\a.html`, null],
      [`//evil.example${DOCS}/a.html`, null],
      [`${DOCS}//a.html`, null],
      [`/elsewhere/a.html`, null],
      [`${DOCS}`, null],
      [`${DOCS}/w/%zz.html`, null],
      [`${DOCS}/w/a b.html`, null],
      [42, null],
    ];
    for (const [raw, expected] of cases) assert.equal(qc.canonicalInlineWidgetTarget(raw), expected, String(raw));
    // "%41" under n more layers of "%25" takes n + 1 changing passes; the eighth pass may not change anything.
    const layered = (n) => `%${"25".repeat(n)}41`;
    const decodings = [
      ["%252541", "A"],
      [layered(6), "A"],
      [layered(7), null],
      [layered(8), null],
      ["plain", "plain"],
      ["%zz", null],
      ["%C3%A9", "é"],
      ["%C3", null],
    ];
    for (const [piece, expected] of decodings) assert.equal(qc.decodeRepeatedly(piece), expected, piece);
    assert.equal(qc.canonicalInlineWidgetTarget(`${DOCS}/w/${layered(6)}.html`), `${DOCS}/w/${layered(6)}.html`);
    assert.equal(qc.canonicalInlineWidgetTarget(`${DOCS}/w/${layered(7)}.html`), null);
  });

  test("widget addresses from the Canvas surface", () => {
    const target = `${DOCS}/w/a.html`;
    const cases = [
      [SURFACE, `http://127.0.0.1:9/p/__tarnwick__/cap/tok${target}`],
      ["https://gw.example/__tarnwick__/cap/t", `https://gw.example/__tarnwick__/cap/t${target}`],
      ["http://localhost:1/__tarnwick__/cap/t", `http://localhost:1/__tarnwick__/cap/t${target}`],
      ["http://[::1]:1/__tarnwick__/cap/t", `http://[::1]:1/__tarnwick__/cap/t${target}`],
      ["http://gw.example/__tarnwick__/cap/t", null],
      ["http://128.0.0.1/__tarnwick__/cap/t", null],
      [`${SURFACE}/`, null],
      [`${SURFACE}?q=1`, null],
      [`${SURFACE}#f`, null],
      ["http://u:p@127.0.0.1/__tarnwick__/cap/t", null],
      ["http://127.0.0.1/__tarnwick__/cap/", null],
      ["http://127.0.0.1/__tarnwick__/other/t", null],
      ["not a url", null],
    ];
    for (const [surface, expected] of cases) assert.equal(qc.resolveInlineWidgetUrl(surface, target), expected, surface);
  });

  test("widget entries: rules, heights, keys", () => {
    const message = {
      role: " Assistant ",
      content: [
        preview(`${DOCS}/a.html`, { viewId: "v", title: " Chart ", preferredHeight: 100 }),
        preview(`${DOCS}/b.html`, { viewId: "v", preferredHeight: 5000.7 }),
        preview(`${DOCS}/c.html`, { viewId: "x".repeat(201), preferredHeight: "12" }),
        preview(`${DOCS}/d.html`, { render: "html" }),
        preview(`${DOCS}/e.html`, { surface: "tool" }),
        preview(`${DOCS}/f.html`, { sandbox: "none" }),
        preview(`/other/g.html`),
        { type: "text", text: "hi" },
        preview(`${DOCS}/h.html`, { sandbox: "strict" }),
      ],
    };
    const widgets = qc.chatMessageWidgets(message);
    assert.deepEqual(
      widgets.map((w) => [w.key, w.title, w.preferredHeight, w.sandbox]),
      [
        ["v", "Chart", 160, "scripts"],
        ["v-2", "Widget", 1200, "scripts"],
        [qc.boundedWidgetKey("x".repeat(201)), "Widget", 320, "scripts"],
        [`${DOCS}/h.html`, "Widget", 320, "strict"],
      ],
    );
    // Known answers of the 32-bit FNV-1a over code points; the length limit counts UTF-8 bytes.
    const keys = [
      ["x".repeat(201), "widget-ce0b7927"],
      ["x".repeat(200), "x".repeat(200)],
      ["é".repeat(101), "widget-de639fc0"],
      ["é".repeat(100), "é".repeat(100)],
      ["\u{1F600}".repeat(51), "widget-aa04c4f7"],
    ];
    for (const [key, expected] of keys) assert.equal(qc.boundedWidgetKey(key), expected, key.slice(0, 4));
    assert.deepEqual(qc.chatMessageWidgets({ ...message, role: "user" }), []);
  });

  test("renderer identity", () => {
    const id = qc.makeRendererIdentity({ crypto: { randomUUID: () => "u" }, performance: { timeOrigin: 1700000000000.25 } });
    assert.deepEqual(id, { sessionId: "u", epoch: 1700000000000250 });
    const fallback = qc.makeRendererIdentity({});
    assert.match(fallback.sessionId, /^\d+-[0-9a-f]*$/);
    assert.ok(fallback.epoch >= 1);
  });
});

describe("Quick Chat page markup", () => {
  const doc = parseDocument(readAsset("quickchat.html"));
  test("title, sheets, script and the elements the script uses", () => {
    assert.equal(doc.head.querySelector("title").textContent, "Quick Chat");
    assert.deepEqual(doc.head.querySelectorAll("link").map((l) => l.getAttribute("href")), ["theme.css", "quickchat.css"]);
    assert.deepEqual(doc.querySelectorAll("script").map((s) => [s.getAttribute("src"), s.getAttribute("type")]), [["quickchat.js", "module"]]);
    const script = readAsset("quickchat.js");
    const wanted = [...script.matchAll(/byId\("([^"]+)"\)/g)].map((m) => m[1]);
    assert.ok(wanted.length >= 25);
    for (const id of wanted) assert.ok(doc.getElementById(id), id);
    const fixed = [
      ["agent-chip", "aria-label", "Choose agent"],
      ["reply", "aria-label", "Agent reply"],
      ["reply", "aria-live", "polite"],
      ["message", "placeholder", "Message Agent"],
      ["message", "aria-label", "Quick Chat message"],
      ["send", "aria-label", "Send message"],
      ["shortcut-settings-button", "aria-label", "Quick Chat shortcut settings"],
      ["agent-list", "aria-label", "Choose agent"],
      ["toggle-reply", "aria-label", "Expand reply"],
    ];
    for (const [id, attr, value] of fixed) assert.equal(doc.getElementById(id).getAttribute(attr), value, id);
    const texts = [
      ["agent-avatar", "A"],
      ["reply-agent-name", "Agent"],
      ["reply-thinking", "Thinking…"],
      ["open-dashboard", "Open dashboard"],
      ["send", "↑"],
      ["shortcut-capture", "Press new shortcut"],
      ["shortcut-reset", "Reset"],
      ["agent-menu-title", "Agents"],
      ["shortcut-title", "Quick Chat shortcut"],
    ];
    for (const [id, value] of texts) assert.equal(doc.getElementById(id).textContent.trim(), value, id);
    for (const id of ["reply", "reply-widgets", "agent-menu", "shortcut-settings", "shortcut-settings-button"]) {
      assert.ok(doc.getElementById(id).hasAttribute("hidden"), id);
    }
    for (const id of ["send", "toggle-reply"]) assert.ok(doc.getElementById(id).hasAttribute("disabled"), id);
  });
});

// ---- the page itself, in the test DOM ----

const AGENTS = [
  { id: "main", name: "Main", emoji: null, avatarUrl: null, isDefault: true },
  { id: "nova", name: "Nova", emoji: "🦊", avatarUrl: null, isDefault: false },
];

Element.prototype.getBoundingClientRect = function () {
  if (this.className.includes("widget-host")) return { left: 20, top: 100, width: 600, height: 160, bottom: 260 };
  return { left: 0, top: 0, width: 0, height: 0, bottom: 0 };
};

async function openQuickChat(handlers = {}) {
  const document = parseDocument(readAsset("quickchat.html"));
  const desktop = new FakeDesktop({
    quickchat_ready: true,
    quickchat_activate: true,
    quickchat_hide: true,
    quickchat_set_expanded: null,
    quickchat_agents: AGENTS,
    quickchat_identity: AGENTS[0],
    quickchat_shortcut: { supported: true, enabled: true, accelerator: "CmdOrCtrl+Shift+Space" },
    quickchat_sync_widgets: null,
    quickchat_show_dashboard: null,
    ...handlers,
  });
  const clock = new FakeClock();
  clock.now = 1_000_000;
  const window = createWindow({ document, href: "ormel-app://localhost/quickchat.html", desktop, clock });
  window.requestAnimationFrame = (fn) => clock.setTimeout(fn, 16);
  window.matchMedia = () => ({ matches: false });
  window.innerHeight = 520;
  window.crypto = { randomUUID: () => "11111111-2222-4333-8444-555555555555" };
  window.performance = { timeOrigin: 1_700_000_000_000 };
  const page = qc.createQuickChat(window, document, { now: () => clock.now });
  await page.start();
  await clock.advance(20);
  const byId = (id) => document.getElementById(id);
  const up = async (generation = 1, extra = {}) => {
    desktop.emit("quickchat:gateway-state", { state: "up", gatewayGeneration: generation, notice: null, canvasSurfaceUrl: SURFACE, accent: null, ...extra });
    await settle();
  };
  const type = (text) => {
    byId("message").value = text;
    byId("message").dispatchEvent(new Event("input", { bubbles: true }));
  };
  const key = (target, fields) => {
    const event = Object.assign(new Event("keydown", { bubbles: true, cancelable: true }), { isComposing: false, keyCode: 0 }, fields);
    target.dispatchEvent(event);
    return event;
  };
  const chat = (fields) => desktop.emit("quickchat:chat-event", { gatewayGeneration: 1, runId: "run-1", sessionKey: "sk", agentId: "main", ...fields });
  return { page, s: page.state, desktop, clock, document, byId, up, type, key, chat, text: (id) => byId(id).textContent };
}

const sendAnswer = (extra = {}) => ({ sessionKey: "sk", agentId: "main", runId: "run-1", status: "started", gatewayGeneration: 1, ...extra });

describe("Quick Chat page", () => {
  test("start-up: listeners first, then ready; shown with agents, identity and shortcut", async () => {
    const q = await openQuickChat();
    const commands = q.desktop.commands();
    assert.equal(commands[0], "quickchat_ready");
    assert.equal(q.desktop.subscriptions.length, 5);
    assert.deepEqual(q.desktop.callsOf("quickchat_ready")[0].args, { sessionId: "11111111-2222-4333-8444-555555555555", rendererEpoch: 1_700_000_000_000_000 });
    assert.deepEqual(q.desktop.callsOf("quickchat_activate")[0].args.generation, 1);
    assert.ok(q.byId("composer").classList.contains("shown"));
    assert.equal(q.byId("shortcut-settings-button").hidden, false);
    assert.equal(q.text("status"), "Gateway unreachable — retrying");
    await q.up();
    assert.equal(q.byId("message").placeholder, "Message Main");
    assert.equal(q.text("status"), "");
    // Same generation again: no owner change, no agent refresh; an older one is ignored.
    const agentsCalls = q.desktop.callsOf("quickchat_agents").length;
    await q.up(1, { notice: "still" });
    await q.up(0, { state: "down" });
    assert.equal(q.desktop.callsOf("quickchat_agents").length, agentsCalls);
    assert.equal(q.s.gatewayState, "up");
  });

  test("a ready that is not true hides the page", async () => {
    const q = await openQuickChat({ quickchat_ready: false });
    await q.clock.advance(200);
    assert.equal(q.desktop.callsOf("quickchat_hide").length, 1);
    assert.equal(q.desktop.callsOf("quickchat_activate").length, 0);
  });

  test("streamed reply: events before the answer are buffered and applied in order; terminal looks", async () => {
    let release;
    const q = await openQuickChat({ quickchat_send: () => new Promise((resolve) => (release = resolve)) });
    await q.up();
    q.type("  hello  ");
    q.key(q.byId("message"), { key: "Enter" });
    await settle();
    assert.deepEqual(q.desktop.callsOf("quickchat_send")[0].args, { message: "hello" });
    assert.equal(q.byId("message").readOnly, true);
    q.desktop.emit("quickchat:send-prepared", { sessionKey: "sk", agentId: "main", runId: "run-1", gatewayGeneration: 1 });
    q.chat({ state: "delta", message: { role: "assistant", content: [{ type: "text", text: "Hel" }] } });
    q.chat({ runId: "other", state: "delta", deltaText: "zzz" });
    q.chat({ state: "delta", deltaText: "lo  <b>x</b>\n  *y*" });
    release(sendAnswer());
    await settle();
    assert.equal(q.text("reply-text"), "Hello  <b>x</b>\n  *y*");
    assert.equal(q.byId("reply-text").children.length, 0);
    assert.equal(q.text("reply-prompt"), "hello");
    assert.equal(q.byId("reply").hidden, false);
    assert.equal(q.byId("reply-thinking").hidden, true);
    assert.equal(q.text("send"), "✓");
    await q.clock.advance(450);
    assert.equal(q.text("send"), "↑");
    assert.equal(q.byId("agent-chip").disabled, true);
    q.chat({ state: "aborted" });
    assert.equal(q.text("reply-text"), "Hello  <b>x</b>\n  *y*\n\n(stopped)");
    assert.equal(q.text("reply-state"), "Stopped");
    q.chat({ state: "final", deltaText: "more" });
    assert.equal(q.text("reply-state"), "Stopped");
    assert.equal(q.byId("agent-chip").disabled, false);
  });

  test("terminal outcomes, incomplete text and a recovered reply", async () => {
    const cases = [
      [[{ state: "aborted" }], "(stopped)", "Stopped", ""],
      [[{ state: "error", errorMessage: "  " }], "", "Error", "Gateway reply failed."],
      [[{ state: "error", errorMessage: "boom" }], "", "Error", "boom"],
      [[{ state: "delta", deltaText: "tail" }, { state: "final" }], "", "Incomplete", "Reply text is incomplete. Open the dashboard to recover it."],
      [[{ state: "delta", deltaText: "tail" }, { state: "delta", message: { content: "whole" } }, { state: "final" }], "whole", "", ""],
    ];
    for (const [events, text, word, error] of cases) {
      const q = await openQuickChat({ quickchat_send: sendAnswer() });
      await q.up();
      q.type("hi");
      await q.page.send(false);
      for (const event of events) q.chat(event);
      assert.deepEqual([q.text("reply-text"), q.text("reply-state"), q.text("reply-error")], [text, word, error], JSON.stringify(events));
    }
    // Status "ok": the recovered messages complete a reply whose streamed text was incomplete.
    const recovered = [{ role: "assistant", content: [{ type: "text", text: "Recovered answer" }] }];
    let answer = sendAnswer({ status: "ok", recoveredMessages: recovered });
    let release;
    const q = await openQuickChat({ quickchat_send: () => new Promise((resolve) => (release = resolve)) });
    await q.up();
    q.type("hi");
    const sending = q.page.send(false);
    q.chat({ state: "delta", deltaText: "lost baseline" });
    q.chat({ state: "final" });
    release(answer);
    await sending;
    assert.deepEqual([q.text("reply-text"), q.text("reply-state"), q.text("reply-error")], ["Recovered answer", "", ""]);
    assert.equal(q.byId("reply").classList.contains("is-error"), false);
    // "ok" without messages fails the send.
    const bad = await openQuickChat({ quickchat_send: sendAnswer({ status: "ok", recoveredMessages: [] }) });
    await bad.up();
    bad.type("hi");
    await bad.page.send(false);
    assert.equal(bad.text("status"), "The completed reply could not be recovered.");
    answer = null;
  });

  test("send answers that fail their checks, and a failed send", async () => {
    const cases = [
      [null, "Gateway accepted the message without a routing target."],
      [sendAnswer({ sessionKey: 3 }), "Gateway accepted the message without a routing target."],
      [sendAnswer({ runId: "" }), "Gateway accepted the message without a run ID."],
      [sendAnswer({ gatewayGeneration: 2 }), "Gateway changed before the Quick Chat reply was accepted."],
    ];
    for (const [answer, sentence] of cases) {
      const q = await openQuickChat({ quickchat_send: answer });
      await q.up();
      q.type("hi");
      await q.page.send(false);
      assert.equal(q.text("status"), sentence);
      assert.equal(q.s.activeReply, null);
    }
    const q = await openQuickChat({ quickchat_send: () => Promise.reject({}) });
    await q.up();
    q.type("hi");
    const before = q.desktop.callsOf("quickchat_agents").length;
    await q.page.send(false);
    await settle();
    assert.equal(q.text("status"), "Could not send the message.");
    assert.equal(q.desktop.callsOf("quickchat_agents").length, before + 1);
    assert.equal(q.byId("message").value, "hi");
    q.type("hi!");
    assert.equal(q.text("status"), "");
  });

  test("losing the connection interrupts the reply; a later final changes nothing", async () => {
    const q = await openQuickChat({ quickchat_send: sendAnswer() });
    await q.up();
    q.type("hi");
    await q.page.send(false);
    q.chat({ state: "delta", message: { content: "partial" } });
    q.desktop.emit("quickchat:gateway-state", { state: "down", gatewayGeneration: 1, notice: "" });
    assert.deepEqual([q.text("reply-state"), q.text("reply-error")], ["Interrupted", "Connection lost before the reply completed."]);
    assert.equal(q.text("status"), "Gateway unreachable — retrying");
    q.chat({ state: "final", message: { content: "done" } });
    assert.equal(q.text("reply-text"), "partial");
    assert.equal(q.text("reply-state"), "Interrupted");
  });

  test("a send answer after a hide and show starts no reply and shows no error", async () => {
    let release;
    const q = await openQuickChat({ quickchat_send: () => new Promise((resolve) => (release = resolve)) });
    await q.up();
    q.type("hi");
    const sending = q.page.send(false);
    q.desktop.emit("quickchat:hide-requested", null);
    await q.clock.advance(130);
    q.desktop.emit("quickchat:shown", null);
    await settle();
    release(sendAnswer());
    await sending;
    assert.equal(q.s.activeReply, null);
    assert.equal(q.text("status"), "");
  });

  test("Escape closes a popover first, then hides; Ctrl+Enter opens the dashboard after sending", async () => {
    const q = await openQuickChat({ quickchat_send: sendAnswer() });
    await q.up();
    q.byId("agent-chip").click();
    await settle();
    assert.equal(q.byId("agent-menu").hidden, false);
    assert.equal(q.byId("agent-list").children.length, 2);
    q.key(q.document.activeElement, { key: "ArrowDown" });
    assert.equal(q.document.activeElement.textContent, "🦊Nova");
    q.key(q.byId("message"), { key: "Escape" });
    assert.equal(q.byId("agent-menu").hidden, true);
    assert.equal(q.desktop.callsOf("quickchat_hide").length, 0);
    q.key(q.byId("message"), { key: "Escape" });
    await settle();
    await q.clock.advance(120);
    assert.equal(q.desktop.callsOf("quickchat_hide").length, 1);
    q.desktop.emit("quickchat:shown", null);
    await settle();
    q.type("hi");
    const shift = q.key(q.byId("message"), { key: "Enter", shiftKey: true });
    assert.equal(shift.defaultPrevented, false);
    q.key(q.byId("message"), { key: "Enter", ctrlKey: true });
    await settle();
    assert.equal(q.desktop.callsOf("quickchat_send").length, 1);
    assert.equal(q.desktop.callsOf("quickchat_show_dashboard").length, 1);
  });

  test("choosing another agent clears the reply; the shortcut popover saves a captured combination", async () => {
    const q = await openQuickChat({
      quickchat_send: sendAnswer(),
      quickchat_select_agent: ({ agentId }) => AGENTS.find((a) => a.id === agentId),
      quickchat_set_shortcut: ({ accelerator }) => ({ supported: true, enabled: true, accelerator: accelerator ?? "CmdOrCtrl+Shift+Space" }),
    });
    await q.up();
    q.type("hi");
    await q.page.send(false);
    q.chat({ state: "final", message: { content: "ok" } });
    await q.clock.advance(450);
    q.byId("agent-chip").click();
    await settle();
    q.byId("agent-list").children[1].click();
    await settle();
    assert.equal(q.s.activeReply, null);
    assert.equal(q.byId("message").placeholder, "Message Nova");
    assert.equal(q.text("agent-avatar"), "🦊");
    q.byId("shortcut-settings-button").click();
    await settle();
    q.byId("shortcut-capture").click();
    assert.equal(q.text("shortcut-capture"), "Press keys…");
    q.key(q.document.activeElement || q.byId("shortcut-capture"), { key: "k", code: "Tab", ctrlKey: true });
    assert.equal(q.desktop.callsOf("quickchat_set_shortcut").length, 0);
    q.key(q.byId("shortcut-capture"), { key: "k", code: "KeyK", ctrlKey: true, altKey: true });
    await settle();
    assert.deepEqual(q.desktop.callsOf("quickchat_set_shortcut")[0].args, { accelerator: "Ctrl+Alt+KeyK" });
    assert.equal(q.text("shortcut-value"), "Ctrl+Alt+KeyK");
    assert.equal(q.text("shortcut-capture"), "Press new shortcut");
  });

  test("widgets: layouts follow tabs, popovers and the Gateway generation; a failed renewal is retried", async () => {
    const widgetMessage = {
      role: "assistant",
      content: [{ type: "text", text: "Here" }, preview(`${DOCS}/a.html`, { viewId: "a", title: "A" }), preview(`${DOCS}/b.html`, { viewId: "b", title: "B" })],
    };
    const q = await openQuickChat({ quickchat_send: sendAnswer() });
    await q.up();
    q.type("hi");
    await q.page.send(false);
    q.chat({ state: "final", message: widgetMessage });
    await q.clock.advance(20);
    const last = () => q.desktop.callsOf("quickchat_sync_widgets").at(-1).args;
    let sync = last();
    assert.equal(sync.hasWidgets, true);
    assert.equal(sync.expanded, true);
    assert.equal(sync.surfaceUrl, SURFACE);
    assert.deepEqual(sync.widgets.map((w) => [w.key, w.visible, w.x, w.y, w.width, w.height]), [["a", true, 20, 100, 600, 160], ["b", false, 20, 100, 600, 160]]);
    assert.equal(sync.widgets[0].url, `${SURFACE}${DOCS}/a.html`);
    // Switching tabs.
    q.byId("reply-widgets").querySelectorAll(".widget-tab")[1].click();
    await q.clock.advance(20);
    assert.deepEqual(last().widgets.map((w) => w.visible), [false, true]);
    // A popover hides every view and keeps the window expanded.
    await q.clock.advance(450);
    q.byId("agent-chip").click();
    await settle();
    await q.clock.advance(20);
    sync = last();
    assert.deepEqual([sync.expanded, sync.widgets.map((w) => w.visible)], [true, [false, false]]);
    q.key(q.byId("message"), { key: "Escape" });
    // A new Gateway generation: the widgets show as unavailable and an empty list is sent.
    await q.up(2);
    await q.clock.advance(20);
    assert.equal(q.byId("reply-widgets").querySelector(".widget-unavailable").textContent, "Widget unavailable until the Gateway reconnects.");
    const stale = last();
    assert.deepEqual([stale.widgets, stale.hasWidgets, stale.gatewayGeneration], [[], true, 2]);

    // Renewal: an address 8 minutes old is renewed when the widgets change; an answer for another generation fails
    // and is retried 5 s later.
    const renewals = [];
    const r = await openQuickChat({
      quickchat_send: sendAnswer(),
      quickchat_refresh_widget_surface: (args) => {
        renewals.push(args);
        return renewals.length === 1 ? { gatewayGeneration: 9, canvasSurfaceUrl: SURFACE } : { gatewayGeneration: 1, canvasSurfaceUrl: `${SURFACE}2` };
      },
    });
    await r.up();
    r.clock.now += 8 * 60 * 1000;
    r.type("hi");
    await r.page.send(false);
    r.chat({ state: "delta", message: widgetMessage });
    await settle();
    assert.deepEqual(renewals[0], { gatewayGeneration: 1, observedUrl: SURFACE });
    assert.equal(r.byId("reply-widgets").querySelector(".widget-unavailable").textContent, "Widget unavailable until the Gateway reconnects.");
    await r.clock.advance(4900);
    assert.equal(renewals.length, 1);
    await r.clock.advance(200);
    assert.equal(renewals.length, 2);
    assert.equal(r.s.canvasSurfaceUrl, `${SURFACE}2`);
    assert.ok(r.byId("reply-widgets").querySelector(".widget-host"));
  });

  test("a refused widget update shows its sentence while current", async () => {
    const q = await openQuickChat({ quickchat_send: sendAnswer(), quickchat_sync_widgets: () => Promise.reject("") });
    await q.up();
    q.type("hi");
    await q.page.send(false);
    q.chat({ state: "final", message: { role: "assistant", content: [preview(`${DOCS}/a.html`)] } });
    await q.clock.advance(20);
    assert.equal(q.text("status"), "Could not render the widget.");
  });
});
