// Runs the local companion page in a sandbox: the markup of index.html in the test DOM, the page scripts in a
// fresh script realm each, a scripted desktop bridge and a clock that only moves when a test says so.
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { fileURLToPath } from "node:url";
import { CustomEvent, Event, EventTarget, parseDocument } from "./dom.mjs";

export const ASSETS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../assets");

export function readAsset(name) {
  return fs.readFileSync(path.join(ASSETS, name), "utf8");
}

// Timers that fire only from `advance`, in due order.
export class FakeClock {
  constructor() {
    this.now = 0;
    this.nextId = 1;
    this.timers = new Map();
  }
  setTimeout(fn, delay = 0) {
    const id = this.nextId++;
    this.timers.set(id, { fn, at: this.now + Math.max(0, Number(delay) || 0), every: null });
    return id;
  }
  setInterval(fn, delay = 0) {
    const id = this.nextId++;
    const every = Math.max(1, Number(delay) || 0);
    this.timers.set(id, { fn, at: this.now + every, every });
    return id;
  }
  clear(id) {
    this.timers.delete(id);
  }
  intervals() {
    return [...this.timers.values()].filter((timer) => timer.every !== null).map((timer) => timer.every);
  }
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      let next = null;
      for (const [id, timer] of this.timers) {
        if (timer.at <= end && (!next || timer.at < next[1].at)) next = [id, timer];
      }
      if (!next) break;
      const [id, timer] = next;
      this.now = timer.at;
      if (timer.every === null) this.timers.delete(id);
      else timer.at += timer.every;
      timer.fn();
      await settle();
    }
    this.now = end;
  }
}

// Lets every queued promise reaction and the work they queue run.
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setImmediate(resolve));
}

// Promise the test resolves or rejects by hand, to hold a command open.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The page global: commands answered by `handlers` (a value, or a function of the arguments that returns a value
// or a promise, or throws); errors reach the page as strings, as the real bridge sends them.
export class FakeDesktop {
  // `listenGate` ({ events, promise }), when given, holds back the answer to a subscription of the events it names
  // until its promise resolves, as a busy shell can.
  constructor(handlers = {}, { listenGate = null } = {}) {
    this.handlers = { ...handlers };
    this.listenGate = listenGate;
    this.calls = [];
    this.subscriptions = [];
    this.nextListener = 1;
  }
  invoke(command, args) {
    this.calls.push({ command, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
    if (!Object.hasOwn(this.handlers, command)) return Promise.reject(`Command ${command} not found`);
    const handler = this.handlers[command];
    try {
      const result = typeof handler === "function" ? handler(args) : handler;
      return Promise.resolve(result);
    } catch (error) {
      return Promise.reject(error);
    }
  }
  listen(event, handler) {
    const entry = { event, handler, id: this.nextListener++, active: true };
    this.subscriptions.push(entry);
    const unlisten = () => {
      entry.active = false;
    };
    if (this.listenGate && this.listenGate.events(event)) return this.listenGate.promise.then(() => unlisten);
    return Promise.resolve(unlisten);
  }
  emit(event, payload) {
    for (const entry of this.subscriptions) {
      if (entry.active && entry.event === event) entry.handler({ event, id: entry.id, payload });
    }
  }
  callsOf(command) {
    return this.calls.filter((call) => call.command === command);
  }
  commands() {
    return this.calls.map((call) => call.command);
  }
}

// Module scripts run as async functions so that several can share one realm in document order, each running up
// to its first await before the next starts, as module scripts of one page do. Their exports are returned.
function moduleWrapper(source) {
  const names = [];
  const body = source.replace(
    /^export\s+((?:async\s+)?function\*?|const|let|class)\s+([A-Za-z_$][\w$]*)/gm,
    (_all, kind, name) => {
      names.push(name);
      return `${kind} ${name}`;
    },
  );
  return `(async function () { "use strict"; ${body}\nreturn { ${names.join(", ")} };\n})()`;
}

export function createWindow({ document, href, desktop, clock, clipboard }) {
  const win = new EventTarget();
  const location = new URL(href);
  Object.assign(win, {
    document,
    location: {
      href: location.href,
      origin: location.protocol === "ormel-app:" ? "ormel-app://localhost" : location.origin,
      protocol: location.protocol,
      host: location.host,
      hostname: location.hostname,
      pathname: location.pathname,
      search: location.search,
      hash: location.hash,
    },
    navigator: { clipboard, userAgent: "test" },
    console,
    URLSearchParams,
    TextEncoder,
    Event,
    CustomEvent,
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    clearTimeout: (id) => clock.clear(id),
    setInterval: (fn, ms) => clock.setInterval(fn, ms),
    clearInterval: (id) => clock.clear(id),
    queueMicrotask,
  });
  if (desktop) win.__ORMEL_DESKTOP__ = { invoke: (c, a) => desktop.invoke(c, a), listen: (e, h) => desktop.listen(e, h) };
  win.window = win;
  win.self = win;
  win.top = win;
  document.defaultView = win;
  return win;
}

// Opens the page. `scripts` lists the classic and module scripts to run, in the page's order by default.
export async function openPage({
  page = "index.html",
  search = "",
  href,
  handlers = {},
  scripts,
  clipboardFails = false,
  listenGate = null,
} = {}) {
  const document = parseDocument(readAsset(page));
  const desktop = new FakeDesktop(handlers, { listenGate });
  const clock = new FakeClock();
  const clipboard = {
    written: [],
    async writeText(text) {
      if (clipboardFails) throw new Error("denied");
      this.written.push(text);
    },
  };
  const window = createWindow({
    document,
    href: href || `ormel-app://localhost/${search}`,
    desktop,
    clock,
    clipboard,
  });
  const context = vm.createContext(window);
  const order =
    scripts ||
    document
      .querySelectorAll("script")
      .map((script) => ({ src: script.getAttribute("src"), module: script.getAttribute("type") === "module" }))
      .filter((script) => fs.existsSync(path.join(ASSETS, script.src)));
  const classic = order.filter((script) => !script.module);
  const modules = order.filter((script) => script.module);
  for (const script of classic) {
    vm.runInContext(readAsset(script.src), context, { filename: script.src });
  }
  const running = modules.map((script) =>
    vm.runInContext(moduleWrapper(readAsset(script.src)), context, { filename: script.src }),
  );
  const exports = {};
  const results = await Promise.all(running);
  modules.forEach((script, i) => {
    exports[script.src] = results[i];
  });
  await settle();
  const byId = (id) => document.getElementById(id);
  return {
    window,
    document,
    desktop,
    run: (source, filename = "injected.js") => vm.runInContext(source, context, { filename }),
    clock,
    clipboard,
    exports,
    byId,
    shown: (id) => !byId(id).classList.contains("hidden"),
    text: (id) => byId(id).textContent,
  };
}

// Imports one module script with no page around it, for its exported helpers (in this realm, so their results
// compare with plain objects).
export async function loadModule(name) {
  const source = Buffer.from(readAsset(name)).toString("base64");
  return import(`data:text/javascript;base64,${source}`);
}

export function loadClassic(name, extra = {}) {
  const context = vm.createContext({ console, TextEncoder, ...extra });
  vm.runInContext(readAsset(name), context, { filename: name });
  return context;
}

// Standard answers of the node and consent commands for a page whose user has given consent.
export function consentView(accepted, granted = {}) {
  const rows = [
    ["files", "Files & folders", "List directories and save files Ormel sends to this Mac.", true],
    ["shell", "Shell inspection", "Look up programs and read Ormel's local command-approval policy.", true],
    ["exec", "Run commands", "Run commands on this Mac on Ormel's behalf (full local shell).", true],
    ["mcp", "Plugin tools", "Call plugin tools hosted by this Mac's Ormel Desktop.", true],
    ["calendar", "Calendar", "Read and manage your calendar (coming soon).", false],
    ["email", "Email", "Read and send email on your behalf (coming soon).", false],
  ];
  return {
    accepted,
    capabilities: rows.map(([id, label, detail, implemented]) => ({
      id,
      label,
      detail,
      implemented,
      granted: accepted && granted[id] === true,
    })),
  };
}

export function nodeStatus(fields = {}) {
  return {
    state: "stopped",
    attempt: 0,
    deviceId: null,
    endpoint: null,
    commands: [],
    detail: null,
    pairingRequestId: null,
    deviceTokenIssued: false,
    consentAccepted: true,
    grantedCapabilities: [],
    ...fields,
  };
}

export const DEFAULT_ENDPOINT = {
  host: "203.0.113.10",
  port: 443,
  tlsFingerprint: "AB".repeat(32),
  contextPath: "/tarnwick",
};
