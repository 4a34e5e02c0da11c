// The Quick Chat page: one message at a time to an agent of the connected Gateway, its streamed reply, the agent
// menu, the shortcut settings and the Canvas widgets laid over the reply by native views.
//
// The page has no connection of its own: it acts through the Quick Chat commands and learns through five events.
// Everything it shows from the Gateway (names, emoji, notices, errors, reply text) goes in as text; the reply keeps
// its white space and no Markdown is read. Answers that belong to an older Gateway generation, show or hide, or
// request are dropped by the counters below; the native side checks them again.
//
// The exported functions are the page's pure rules; `createQuickChat` is the page itself.

export const MAX_PENDING_CHAT_EVENTS = 64;
export const ACCEPTED_MS = 450;
export const HIDE_DELAY_MS = 120;
export const HIDE_DELAY_REDUCED_MS = 45;
export const INLINE_WIDGET_DOCUMENTS_PATH = "/__tarnwick__/canvas/documents";
export const INLINE_WIDGET_MIN_HEIGHT = 160;
export const INLINE_WIDGET_MAX_HEIGHT = 1200;
export const INLINE_WIDGET_VIEWPORT_MAX_HEIGHT = 160;
export const INLINE_WIDGET_DEFAULT_HEIGHT = 320;
export const CANVAS_SURFACE_REFRESH_INTERVAL_MS = 8 * 60 * 1000;
export const CANVAS_SURFACE_REFRESH_RETRY_MS = 5000;
export const EVENTS = [
  "quickchat:shown",
  "quickchat:hide-requested",
  "quickchat:gateway-state",
  "quickchat:chat-event",
  "quickchat:send-prepared",
];

export const TEXT = {
  noRoutingTarget: "Gateway accepted the message without a routing target.",
  noRunId: "Gateway accepted the message without a run ID.",
  gatewayChanged: "Gateway changed before the Quick Chat reply was accepted.",
  otherReply: "Gateway acknowledged a different Quick Chat reply.",
  notRecovered: "The completed reply could not be recovered.",
  sendFailed: "Could not send the message.",
  selectFailed: "Could not select that agent.",
  popoverFailed: "Could not open Quick Chat settings.",
  dashboardFailed: "Could not open the dashboard.",
  shortcutFailed: "Could not update the Quick Chat shortcut.",
  widgetFailed: "Could not render the widget.",
  incomplete: "Reply text is incomplete. Open the dashboard to recover it.",
  replyFailed: "Gateway reply failed.",
  interrupted: "Connection lost before the reply completed.",
  widgetUnavailable: "Widget unavailable until the Gateway reconnects.",
  thinking: "Thinking…",
  thinkingReduced: "…",
  expand: "Expand reply",
  collapse: "Collapse reply",
  capture: "Press new shortcut",
  capturing: "Press keys…",
};

const STATE_TEXT = {
  "pairing-required": "Approve this device in the dashboard (Nodes)",
  "credential-required": "Gateway requires a credential — open the dashboard on the gateway host",
  "tls-failure": "Gateway TLS trust failed — check the certificate fingerprint",
};
const UNREACHABLE = "Gateway unreachable — retrying";
const TERMINAL_STATES = new Set(["final", "aborted", "error"]);
// Base for checking widget targets by URL parsing only; it is never contacted, and the reserved top-level domain
// keeps it from ever naming a real host. Written without "//" so the assets' no-outside-address check stays strict.
const PLACEHOLDER_ORIGIN = new URL("http:widget-target.invalid").origin;

const isText = (value) => typeof value === "string";
const nonEmptyText = (value) => typeof value === "string" && value !== "";
const nonBlankText = (value) => typeof value === "string" && value.trim() !== "";

// A rejection's sentence: a string as it is, else its message, else the caller's fallback.
export function errorText(error, fallback) {
  if (typeof error === "string" && error !== "") return error;
  if (error && typeof error.message === "string" && error.message !== "") return error.message;
  return fallback;
}

export function isSafeGeneration(value) {
  return Number.isSafeInteger(value);
}

// The text of a chat message, or undefined when it has none.
export function chatMessageText(message) {
  if (!message || typeof message !== "object") return undefined;
  const content = message.content;
  if (Array.isArray(content)) {
    const texts = content
      .filter((block) => block && typeof block === "object" && block.type === "text" && isText(block.text))
      .map((block) => block.text);
    if (texts.length > 0) return texts.join("\n\n");
  } else if (isText(content)) {
    return content;
  }
  if (isText(message.text)) return message.text;
  return Array.isArray(content) ? "" : undefined;
}

// The reply text after one event: a message snapshot replaces, a delta appends to a baseline or replaces when
// asked; a delta with no baseline gives no text.
export function assembleChatDelta(current, event) {
  const snapshot = event ? chatMessageText(event.message) : undefined;
  if (snapshot !== undefined) return snapshot;
  if (!event || !isText(event.deltaText)) return current;
  if (event.replace === true) return event.deltaText;
  if (current === undefined || current === null) return undefined;
  return current + event.deltaText;
}

export function chatRunMatches(target, event) {
  if (!target || !event) return false;
  if (event.gatewayGeneration !== target.gatewayGeneration) return false;
  if (event.runId !== target.runId || event.sessionKey !== target.sessionKey) return false;
  return !isText(target.agentId) || event.agentId === target.agentId;
}

const sameRun = (a, b) =>
  a.gatewayGeneration === b.gatewayGeneration &&
  a.runId === b.runId &&
  a.sessionKey === b.sessionKey &&
  a.agentId === b.agentId;

// Buffers a chat event that arrived while a send is in flight: one copy per run, carrying its assembled text.
// Gives the new buffer and whether an older run had to be dropped.
export function bufferChatEvent(buffer, event, target) {
  if (target && !chatRunMatches(target, event)) return { buffer, overflow: false };
  const previous = buffer.find((entry) => sameRun(entry, event));
  if (previous && TERMINAL_STATES.has(previous.state)) return { buffer, overflow: false };
  const baseline = previous ? chatMessageText(previous.message) : undefined;
  const text = assembleChatDelta(baseline, event);
  const copy = { ...event };
  let message = event.message && typeof event.message === "object" ? event.message : previous ? previous.message : undefined;
  if (text !== undefined && text !== null) {
    const others = message && Array.isArray(message.content)
      ? message.content.filter((block) => !(block && typeof block === "object" && block.type === "text"))
      : [];
    message = { ...(message || {}), role: message && message.role ? message.role : "assistant", content: [{ type: "text", text }, ...others] };
    delete copy.missingTextBaseline;
  } else if ((previous && previous.missingTextBaseline) || nonEmptyText(event.deltaText)) {
    copy.missingTextBaseline = true;
  }
  if (message !== undefined) copy.message = message;
  const next = buffer.filter((entry) => entry !== previous);
  let overflow = false;
  if (next.length >= MAX_PENDING_CHAT_EVENTS) {
    next.shift();
    overflow = true;
  }
  next.push(copy);
  return { buffer: next, overflow };
}

// The content of a recovered reply: each message's text as one block, then its Canvas blocks.
export function recoveredContent(messages) {
  const content = [];
  for (const message of messages) {
    const text = chatMessageText(message);
    if (text) content.push({ type: "text", text });
    if (message && Array.isArray(message.content)) {
      for (const block of message.content) if (block && typeof block === "object" && block.type === "canvas") content.push(block);
    }
  }
  return content;
}

export function statusText(state, notice, sendError) {
  if (state === "up") return sendError || "";
  if (state !== "tls-failure" && nonEmptyText(notice)) return notice;
  return Object.hasOwn(STATE_TEXT, state) ? STATE_TEXT[state] : UNREACHABLE;
}

// ---- avatars ----

export function avatarName(agent) {
  const name = agent && isText(agent.name) ? agent.name.trim() : "";
  if (name) return name;
  const id = agent && isText(agent.id) ? agent.id.trim() : "";
  return id || "Agent";
}

export function avatarHue(name) {
  let hash = 0;
  for (const ch of name) hash = (hash * 31 + ch.codePointAt(0)) % 4294967296;
  return hash % 360;
}

export function avatarImageUrl(agent) {
  const url = agent && isText(agent.avatarUrl) ? agent.avatarUrl.trim() : "";
  return /^(https?|data):/i.test(url) ? url : null;
}

export function avatarFallback(agent) {
  const emoji = agent && isText(agent.emoji) ? agent.emoji.trim() : "";
  if (emoji) return emoji;
  const first = [...avatarName(agent)][0];
  return first ? first.toUpperCase() : "A";
}

export function displayName(agent) {
  const name = agent && isText(agent.name) ? agent.name.trim() : "";
  return name || "Agent";
}

// ---- shortcut capture ----

// The accelerator a key press forms, or null: a letter, digit, function key or Space with a modifier held.
export function acceleratorFromKey(event) {
  const code = event && isText(event.code) ? event.code : "";
  if (!/^(Space|Key[A-Z]|Digit[0-9]|F([1-9]|1[0-9]|2[0-4]))$/.test(code)) return null;
  const parts = [];
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  if (event.metaKey) parts.push("Super");
  if (parts.length === 0) return null;
  parts.push(code);
  return parts.join("+");
}

// ---- widgets ----

// Percent-decodes until nothing changes; null on a malformed escape, bad UTF-8 or more than eight passes.
export function decodeRepeatedly(piece) {
  let current = piece;
  for (let pass = 0; pass < 8; pass++) {
    let decoded;
    try {
      decoded = decodeURIComponent(current);
    } catch {
      return null;
    }
    if (decoded === current) return current;
    current = decoded;
  }
  return null;
}

export function decodePathSegments(path) {
  if (!isText(path)) return null;
  const pieces = path.split("/");
  if (pieces[0] !== "") return null;
  const decoded = [];
  for (const piece of pieces.slice(1)) {
    if (piece === "") return null;
    const value = decodeRepeatedly(piece);
    if (value === null || value === "." || value === ".." || value.includes("/") || value.includes("\\")) return null;
    decoded.push(value);
  }
  return decoded;
}

export function canonicalInlineWidgetTarget(raw) {
  if (!isText(raw)) return null;
  const target = raw.trim();
  if (!target.startsWith("/") || target.startsWith("//") || target.includes("\\")) return null;
  const cut = target.search(/[?#]/);
  const path = cut < 0 ? target : target.slice(0, cut);
  if (!path.startsWith(`${INLINE_WIDGET_DOCUMENTS_PATH}/`) || decodePathSegments(path) === null) return null;
  let url;
  try {
    url = new URL(target, PLACEHOLDER_ORIGIN);
  } catch {
    return null;
  }
  if (url.origin !== PLACEHOLDER_ORIGIN || url.pathname !== path) return null;
  return target;
}

export function isLoopbackHostname(host) {
  if (!isText(host)) return false;
  let name = host.toLowerCase();
  if (name.startsWith("[") && name.endsWith("]")) name = name.slice(1, -1);
  if (name === "localhost" || name.endsWith(".localhost") || name === "::1") return true;
  const quad = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(name);
  if (!quad) return false;
  const numbers = quad.slice(1).map(Number);
  return numbers.every((n) => n <= 255) && numbers[0] === 127;
}

export function resolveInlineWidgetUrl(surfaceUrl, target) {
  const canonical = canonicalInlineWidgetTarget(target);
  if (canonical === null || !isText(surfaceUrl)) return null;
  let surface;
  try {
    surface = new URL(surfaceUrl.trim());
  } catch {
    return null;
  }
  const secure = surface.protocol === "https:" || (surface.protocol === "http:" && isLoopbackHostname(surface.hostname));
  if (!secure || surface.username || surface.password) return null;
  if (surface.search || surface.hash || surface.href.includes("?") || surface.href.includes("#")) return null;
  const pieces = decodePathSegments(surface.pathname);
  if (!pieces || pieces.length < 3) return null;
  const [marker, cap, token] = pieces.slice(-3);
  if (marker !== "__tarnwick__" || cap !== "cap" || token === "") return null;
  return surface.origin + surface.pathname + canonical;
}

export function boundedWidgetKey(key) {
  if (new TextEncoder().encode(key).length <= 200) return key;
  let hash = 2166136261;
  for (const ch of key) {
    hash = (hash ^ ch.codePointAt(0)) >>> 0;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return `widget-${hash.toString(16).padStart(8, "0")}`;
}

// One widget entry of a content block, or null when the block is not a usable widget preview.
export function widgetEntry(block) {
  if (!block || typeof block !== "object" || block.type !== "canvas") return null;
  const preview = block.preview;
  if (!preview || typeof preview !== "object") return null;
  if (preview.kind !== "canvas" || preview.surface !== "assistant_message" || preview.render !== "url") return null;
  if (preview.sandbox !== "scripts" && preview.sandbox !== "strict") return null;
  const target = canonicalInlineWidgetTarget(preview.url);
  if (target === null) return null;
  const height = preview.preferredHeight;
  const preferredHeight =
    typeof height === "number" && Number.isFinite(height)
      ? Math.min(INLINE_WIDGET_MAX_HEIGHT, Math.max(INLINE_WIDGET_MIN_HEIGHT, Math.trunc(height)))
      : INLINE_WIDGET_DEFAULT_HEIGHT;
  return {
    key: boundedWidgetKey(nonBlankText(preview.viewId) ? preview.viewId.trim() : target),
    title: nonBlankText(preview.title) ? preview.title.trim() : "Widget",
    target,
    preferredHeight,
    sandbox: preview.sandbox,
  };
}

export function chatMessageWidgets(message) {
  if (!message || typeof message !== "object" || !Array.isArray(message.content)) return [];
  if (!isText(message.role) || message.role.trim().toLowerCase() !== "assistant") return [];
  const used = new Set();
  const widgets = [];
  for (const block of message.content) {
    const entry = widgetEntry(block);
    if (!entry) continue;
    if (used.has(entry.key)) {
      let n = 2;
      while (used.has(`${entry.key}-${n}`)) n++;
      entry.key = `${entry.key}-${n}`;
    }
    used.add(entry.key);
    widgets.push(entry);
  }
  return widgets;
}

// ---- page identity ----

export function makeRendererIdentity(win) {
  const cryptoApi = win && win.crypto;
  const sessionId =
    cryptoApi && typeof cryptoApi.randomUUID === "function"
      ? cryptoApi.randomUUID()
      : `${Date.now()}-${Math.random().toString(16).slice(2)}`;
  const perf = win && win.performance;
  const originMs = perf && typeof perf.timeOrigin === "number" && Number.isFinite(perf.timeOrigin) ? perf.timeOrigin : Date.now();
  return { sessionId, epoch: Math.max(1, Math.trunc(originMs * 1000)) };
}

// ---- the page ----

export function createQuickChat(win, doc, { now = () => Date.now() } = {}) {
  const bridge = win.__ORMEL_DESKTOP__;
  const invoke = (command, args) =>
    bridge ? bridge.invoke(command, args) : Promise.reject("The desktop bridge is unavailable.");
  const listen = (event, handler) =>
    bridge ? bridge.listen(event, handler) : Promise.reject("The desktop bridge is unavailable.");
  const byId = (id) => doc.getElementById(id);
  const el = {
    body: doc.body,
    root: doc.documentElement,
    composer: byId("composer"),
    chip: byId("agent-chip"),
    avatar: byId("agent-avatar"),
    reply: byId("reply"),
    replyName: byId("reply-agent-name"),
    replyState: byId("reply-state"),
    replyScroll: byId("reply-scroll"),
    replyPrompt: byId("reply-prompt"),
    replyText: byId("reply-text"),
    replyThinking: byId("reply-thinking"),
    replyError: byId("reply-error"),
    replyWidgets: byId("reply-widgets"),
    status: byId("status"),
    message: byId("message"),
    toggle: byId("toggle-reply"),
    dashboard: byId("open-dashboard"),
    gear: byId("shortcut-settings-button"),
    send: byId("send"),
    agentMenu: byId("agent-menu"),
    agentList: byId("agent-list"),
    shortcut: byId("shortcut-settings"),
    shortcutValue: byId("shortcut-value"),
    shortcutCapture: byId("shortcut-capture"),
    shortcutReset: byId("shortcut-reset"),
    shortcutError: byId("shortcut-error"),
  };

  const frame = (fn) =>
    typeof win.requestAnimationFrame === "function" ? win.requestAnimationFrame(fn) : win.setTimeout(fn, 16);
  const reducedMotion = () =>
    typeof win.matchMedia === "function" && win.matchMedia("(prefers-reduced-motion: reduce)").matches === true;
  const setStyleVar = (element, name, value) => {
    const style = element.style;
    if (value === null) {
      if (typeof style.removeProperty === "function") style.removeProperty(name);
      else delete style[name];
    } else if (typeof style.setProperty === "function") style.setProperty(name, value);
    else style[name] = value;
  };

  const identity = makeRendererIdentity(win);
  const s = {
    gatewayState: "down",
    gatewayGeneration: null,
    gatewayNotice: "",
    sendError: "",
    agents: [],
    activeIdentity: { id: "", name: "Agent", emoji: null, avatarUrl: null, isDefault: true },
    activeReply: null,
    replyExpanded: false,
    sending: false,
    accepted: false,
    selectingAgent: false,
    hiding: false,
    openPopover: null,
    visibilitySequence: 0,
    gatewayDisconnectSequence: 0,
    identityRequestSequence: 0,
    popoverSequence: 0,
    disclosureRevision: 0,
    pendingChatEvents: [],
    pendingChatTarget: null,
    pendingChatOverflow: false,
    capturingShortcut: false,
    menuIndex: 0,
    shortcutStatus: null,
    // Canvas surface and widget updates
    canvasSurfaceObservedUrl: null,
    canvasSurfaceUrl: null,
    canvasSurfaceRefreshedAt: 0,
    canvasSurfaceRetryAt: 0,
    canvasSurfaceRefreshPromise: null,
    canvasSurfaceRetryTimer: null,
    widgetSyncScheduled: false,
    pendingWidgetSync: null,
    widgetSyncPromise: null,
    widgetSyncSequence: 0,
    // ready gate and timers
    readyPromise: null,
    readySettled: false,
    earlyRequests: 0,
    hideTimer: null,
    acceptedTimer: null,
  };

  // ---- rendering ----

  const replyVisible = () => s.activeReply !== null && s.replyExpanded;
  const replyBusy = () => s.activeReply !== null && !s.activeReply.terminal;

  function renderStatus() {
    const text = statusText(s.gatewayState, s.gatewayNotice, s.sendError);
    el.status.textContent = text;
    el.composer.classList.toggle("has-error", text !== "");
  }

  function renderButton() {
    const text = el.message.value.trim();
    const enabled = s.gatewayState === "up" && text !== "" && !s.selectingAgent && !s.sending && !s.accepted && !replyBusy();
    el.send.disabled = !enabled;
    el.send.classList.toggle("is-sending", s.sending);
    el.send.classList.toggle("is-accepted", s.accepted && !s.sending);
    const icon = el.send.querySelector(".send-icon");
    if (icon) icon.textContent = s.sending ? "" : s.accepted ? "✓" : "↑";
    el.message.readOnly = s.sending || s.accepted;
    el.chip.disabled = s.sending || s.accepted || s.selectingAgent || replyBusy();
  }

  function renderReplyArea() {
    const visible = replyVisible();
    el.reply.hidden = !visible;
    el.composer.classList.toggle("with-reply", visible);
    el.toggle.disabled = s.activeReply === null;
    el.toggle.classList.toggle("is-absent", s.activeReply === null);
    const label = s.replyExpanded ? TEXT.collapse : TEXT.expand;
    el.toggle.setAttribute("aria-label", label);
    el.toggle.title = label;
    el.toggle.setAttribute("aria-expanded", String(s.replyExpanded));
    el.toggle.classList.toggle("is-expanded", s.replyExpanded);
  }

  function scrollReplyToEnd() {
    frame(() => {
      el.replyScroll.scrollTop = el.replyScroll.scrollHeight || 0;
    });
  }

  function resetPresentation(prompt) {
    renderReplyArea();
    for (const look of ["is-error", "has-widgets", "is-terminal"]) el.reply.classList.remove(look);
    el.replyError.textContent = "";
    el.replyState.textContent = "";
    el.replyText.textContent = "";
    el.replyWidgets.replaceChildren();
    el.replyPrompt.textContent = prompt;
    el.replyWidgets.hidden = true;
  }

  // ---- Canvas surface ----

  function renewalNeeded() {
    if (s.canvasSurfaceObservedUrl === null || now() < s.canvasSurfaceRetryAt) return false;
    return s.canvasSurfaceUrl === null || now() - s.canvasSurfaceRefreshedAt >= CANVAS_SURFACE_REFRESH_INTERVAL_MS;
  }

  function trackSurface(event, ownerChanged) {
    const next = s.gatewayState === "up" && isText(event.canvasSurfaceUrl) ? event.canvasSurfaceUrl : null;
    if (!ownerChanged && next === s.canvasSurfaceObservedUrl) return;
    s.canvasSurfaceObservedUrl = next;
    s.canvasSurfaceUrl = next;
    s.canvasSurfaceRefreshedAt = next === null ? 0 : now();
    s.canvasSurfaceRetryAt = 0;
    stopRetryTimer();
    s.canvasSurfaceRefreshPromise = null;
  }

  function stopRetryTimer() {
    if (s.canvasSurfaceRetryTimer !== null) win.clearTimeout(s.canvasSurfaceRetryTimer);
    s.canvasSurfaceRetryTimer = null;
  }

  const replyHasWidgets = () => s.activeReply !== null && s.activeReply.widgets.length > 0;

  function refreshCanvasSurface() {
    if (s.canvasSurfaceRefreshPromise) return s.canvasSurfaceRefreshPromise;
    const observed = s.canvasSurfaceObservedUrl;
    const generation = s.gatewayGeneration;
    if (observed === null || now() < s.canvasSurfaceRetryAt) return Promise.resolve(s.canvasSurfaceUrl);
    const promise = invoke("quickchat_refresh_widget_surface", { gatewayGeneration: generation, observedUrl: observed })
      .catch(() => null)
      .then((answer) => {
        const current = s.gatewayGeneration === generation && s.canvasSurfaceObservedUrl === observed &&
          s.canvasSurfaceRefreshPromise === promise;
        if (current) {
          if (answer && answer.gatewayGeneration === generation && nonBlankText(answer.canvasSurfaceUrl)) {
            s.canvasSurfaceObservedUrl = answer.canvasSurfaceUrl;
            s.canvasSurfaceUrl = answer.canvasSurfaceUrl;
            s.canvasSurfaceRefreshedAt = now();
            s.canvasSurfaceRetryAt = 0;
          } else {
            s.canvasSurfaceUrl = null;
            s.canvasSurfaceRetryAt = now() + CANVAS_SURFACE_REFRESH_RETRY_MS;
          }
        }
        if (s.gatewayGeneration === generation && s.canvasSurfaceRefreshPromise === promise) {
          s.canvasSurfaceRefreshPromise = null;
          if (replyHasWidgets()) {
            renderReplyWidgets();
            if (s.canvasSurfaceObservedUrl !== null && (s.canvasSurfaceUrl === null || renewalNeeded())) scheduleRetry();
          }
        }
        return s.canvasSurfaceUrl;
      });
    s.canvasSurfaceRefreshPromise = promise;
    return promise;
  }

  function scheduleRetry() {
    stopRetryTimer();
    if (!replyHasWidgets() || s.canvasSurfaceObservedUrl === null) return;
    const wait = Math.max(0, s.canvasSurfaceRetryAt - now());
    s.canvasSurfaceRetryTimer = win.setTimeout(() => {
      s.canvasSurfaceRetryTimer = null;
      if (renewalNeeded()) refreshCanvasSurface();
    }, wait);
  }

  // ---- widgets ----

  function updateReplyWidgets(message) {
    const reply = s.activeReply;
    if (!reply || !message || typeof message !== "object" || !Array.isArray(message.content)) return;
    if (!isText(message.role) || message.role.trim().toLowerCase() !== "assistant") return;
    const widgets = chatMessageWidgets(message);
    if (JSON.stringify(widgets) !== JSON.stringify(reply.widgets)) {
      reply.widgets = widgets;
      if (!widgets.some((widget) => widget.key === reply.activeWidgetKey)) {
        reply.activeWidgetKey = widgets.length > 0 ? widgets[0].key : null;
      }
      if (widgets.length > 0 && renewalNeeded()) {
        refreshCanvasSurface();
        s.canvasSurfaceUrl = null;
      }
    }
    renderReplyWidgets();
  }

  function renderReplyWidgets() {
    const reply = s.activeReply;
    el.replyWidgets.replaceChildren();
    if (!reply || reply.widgets.length === 0) {
      el.replyWidgets.hidden = true;
      el.reply.classList.remove("has-widgets");
      scheduleWidgetSync();
      return;
    }
    el.replyWidgets.hidden = false;
    el.reply.classList.add("has-widgets");
    let selected = reply.widgets.find((widget) => widget.key === reply.activeWidgetKey) || reply.widgets[0];
    reply.activeWidgetKey = selected.key;
    if (reply.widgets.length > 1) {
      const tabs = doc.createElement("div");
      tabs.className = "widget-tabs";
      tabs.setAttribute("role", "tablist");
      for (const widget of reply.widgets) {
        const tab = doc.createElement("button");
        tab.type = "button";
        tab.className = widget.key === selected.key ? "widget-tab active" : "widget-tab";
        tab.setAttribute("role", "tab");
        tab.setAttribute("aria-selected", String(widget.key === selected.key));
        tab.textContent = widget.title;
        tab.addEventListener("click", () => {
          if (s.activeReply !== reply || !reply.widgets.some((w) => w.key === widget.key)) return;
          reply.activeWidgetKey = widget.key;
          renderReplyWidgets();
        });
        tabs.appendChild(tab);
      }
      el.replyWidgets.appendChild(tabs);
    }
    const card = doc.createElement("div");
    card.className = "widget-card";
    const title = doc.createElement("div");
    title.className = "widget-title";
    title.textContent = selected.title;
    card.appendChild(title);
    const usable = reply.gatewayGeneration === s.gatewayGeneration && resolveInlineWidgetUrl(s.canvasSurfaceUrl, selected.target) !== null;
    if (usable) {
      const host = doc.createElement("div");
      host.className = "widget-host";
      host.style.height = `${Math.min(selected.preferredHeight, INLINE_WIDGET_VIEWPORT_MAX_HEIGHT)}px`;
      card.appendChild(host);
    } else {
      const unavailable = doc.createElement("p");
      unavailable.className = "widget-unavailable";
      unavailable.textContent = TEXT.widgetUnavailable;
      card.appendChild(unavailable);
    }
    el.replyWidgets.appendChild(card);
    scheduleWidgetSync();
    scrollReplyToEnd();
  }

  function scheduleWidgetSync() {
    s.widgetSyncSequence += 1;
    s.pendingWidgetSync = null;
    if (s.widgetSyncScheduled) return;
    s.widgetSyncScheduled = true;
    frame(() => {
      s.widgetSyncScheduled = false;
      const reply = s.activeReply;
      const host = el.replyWidgets.querySelector(".widget-host");
      if (reply && replyVisible() && host && typeof host.getBoundingClientRect === "function") {
        const box = host.getBoundingClientRect();
        if (box.width > 0 && box.height > 0) reply.widgetRect = { x: box.left, y: box.top, width: box.width, height: box.height };
      }
      const widgets = [];
      const rect = reply ? reply.widgetRect : null;
      if (reply && reply.gatewayGeneration === s.gatewayGeneration && s.gatewayState === "up" && rect && rect.width > 0 && rect.height > 0) {
        for (const widget of reply.widgets) {
          const url = resolveInlineWidgetUrl(s.canvasSurfaceUrl, widget.target);
          if (url === null) continue;
          widgets.push({
            key: widget.key,
            url,
            sandbox: widget.sandbox,
            x: rect.x,
            y: rect.y,
            width: rect.width,
            height: rect.height,
            visible: widget.key === reply.activeWidgetKey && s.openPopover === null && replyVisible(),
          });
        }
      }
      s.pendingWidgetSync = {
        widgets,
        hasWidgets: reply !== null && reply.widgets.length > 0,
        expanded: replyVisible() || s.openPopover !== null,
        sessionId: identity.sessionId,
        rendererEpoch: identity.epoch,
        generation: s.visibilitySequence,
        gatewayGeneration: s.gatewayGeneration,
        surfaceUrl: s.canvasSurfaceUrl,
      };
      drainWidgetSync();
    });
  }

  const snapshotCurrent = (snapshot) =>
    !s.hiding &&
    snapshot.generation === s.visibilitySequence &&
    snapshot.sessionId === identity.sessionId &&
    snapshot.rendererEpoch === identity.epoch &&
    snapshot.gatewayGeneration !== null &&
    snapshot.gatewayGeneration === s.gatewayGeneration &&
    snapshot.surfaceUrl === s.canvasSurfaceUrl;

  function drainWidgetSync() {
    if (s.widgetSyncPromise || !s.pendingWidgetSync) return;
    const loop = (async () => {
      while (s.pendingWidgetSync) {
        const snapshot = s.pendingWidgetSync;
        s.pendingWidgetSync = null;
        const sequence = s.widgetSyncSequence;
        if (!snapshotCurrent(snapshot)) continue;
        try {
          await invoke("quickchat_sync_widgets", snapshot);
        } catch (error) {
          if (sequence === s.widgetSyncSequence && snapshotCurrent(snapshot)) {
            s.sendError = errorText(error, TEXT.widgetFailed);
            renderStatus();
          }
        }
      }
    })();
    s.widgetSyncPromise = loop;
    loop.then(() => {
      if (s.widgetSyncPromise === loop) {
        s.widgetSyncPromise = null;
        drainWidgetSync();
      }
    });
  }

  // ---- the reply ----

  function startReply(answer, copiedIdentity, prompt, expanded) {
    s.activeReply = {
      runId: answer.runId,
      gatewayGeneration: answer.gatewayGeneration,
      sessionKey: answer.sessionKey,
      agentId: isText(answer.agentId) ? answer.agentId : null,
      terminal: false,
      text: undefined,
      textIncomplete: false,
      widgets: [],
      activeWidgetKey: null,
      widgetRect: null,
    };
    s.replyExpanded = expanded;
    resetPresentation(prompt);
    el.replyThinking.textContent = reducedMotion() ? TEXT.thinkingReduced : TEXT.thinking;
    el.replyThinking.hidden = false;
    el.replyName.textContent = displayName(copiedIdentity);
    invoke("quickchat_set_expanded", { expanded }).catch(() => {});
    scheduleWidgetSync();
  }

  function clearReply() {
    s.activeReply = null;
    s.replyExpanded = false;
    resetPresentation("");
    el.replyThinking.hidden = true;
    scheduleWidgetSync();
  }

  function showReplyText(reply) {
    el.replyText.textContent = reply.text === undefined ? "" : reply.text;
    scrollReplyToEnd();
  }

  function endReply(reply) {
    reply.terminal = true;
    s.pendingChatEvents = [];
    el.replyThinking.hidden = true;
    el.reply.classList.add("is-terminal");
  }

  function applyChatEvent(event) {
    const reply = s.activeReply;
    if (!reply || reply.gatewayGeneration !== s.gatewayGeneration || !chatRunMatches(reply, event) || reply.terminal) return;
    if (event.missingTextBaseline === true) reply.textIncomplete = true;
    updateReplyWidgets(event.message);
    if (isText(event.deltaText) || chatMessageText(event.message) !== undefined) {
      const text = assembleChatDelta(reply.text, event);
      if (text !== undefined && text !== null) {
        reply.text = text;
        reply.textIncomplete = false;
        showReplyText(reply);
        if (replyHasWidgets()) scheduleWidgetSync();
      } else if (nonEmptyText(event.deltaText)) {
        reply.textIncomplete = true;
      }
    }
    if (event.state === "delta") {
      el.replyThinking.hidden = true;
    } else if (TERMINAL_STATES.has(event.state)) {
      endReply(reply);
      if (event.state === "final") {
        if (reply.textIncomplete) {
          el.reply.classList.add("is-error");
          el.replyState.textContent = "Incomplete";
          el.replyError.textContent = TEXT.incomplete;
        } else {
          el.replyState.textContent = "";
        }
      } else if (event.state === "aborted") {
        reply.text = reply.text ? `${reply.text}\n\n(stopped)` : "(stopped)";
        showReplyText(reply);
        el.replyState.textContent = "Stopped";
      } else {
        el.reply.classList.add("is-error");
        el.replyState.textContent = "Error";
        el.replyError.textContent = nonBlankText(event.errorMessage) ? event.errorMessage : TEXT.replyFailed;
      }
    }
    renderButton();
  }

  function applyRecovered(answer) {
    const reply = s.activeReply;
    if (!reply || (reply.terminal && !reply.textIncomplete) || answer.status !== "ok") return;
    if (!Array.isArray(answer.recoveredMessages) || answer.recoveredMessages.length === 0) throw TEXT.notRecovered;
    if (reply.textIncomplete) {
      reply.terminal = false;
      el.reply.classList.remove("is-error");
      el.replyError.textContent = "";
    }
    applyChatEvent({
      gatewayGeneration: answer.gatewayGeneration,
      sessionKey: answer.sessionKey,
      agentId: answer.agentId,
      runId: answer.runId,
      state: "final",
      message: { role: "assistant", content: recoveredContent(answer.recoveredMessages) },
    });
  }

  function interruptReply() {
    const reply = s.activeReply;
    if (!reply || reply.terminal) return;
    reply.terminal = true;
    s.pendingChatEvents = [];
    el.replyThinking.hidden = true;
    el.reply.classList.add("is-error", "is-terminal");
    el.replyState.textContent = "Interrupted";
    el.replyError.textContent = TEXT.interrupted;
    renderButton();
  }

  function toggleReply() {
    if (!s.activeReply) return;
    s.disclosureRevision += 1;
    s.replyExpanded = !s.replyExpanded;
    closePopover({ focus: false, notify: false });
    renderReplyArea();
    invoke("quickchat_set_expanded", { expanded: s.replyExpanded }).catch(() => {});
    scheduleWidgetSync();
    el.message.focus();
  }

  // ---- events ----

  function onGatewayState(payload) {
    if (!payload || !isSafeGeneration(payload.gatewayGeneration)) return;
    if (s.gatewayGeneration !== null && payload.gatewayGeneration < s.gatewayGeneration) return;
    const ownerChanged = payload.gatewayGeneration !== s.gatewayGeneration;
    const wasUp = s.gatewayState === "up";
    s.gatewayGeneration = payload.gatewayGeneration;
    s.gatewayState = nonEmptyText(payload.state) ? payload.state : "down";
    s.gatewayNotice = isText(payload.notice) ? payload.notice : "";
    setStyleVar(el.root, "--accent", isText(payload.accent) ? payload.accent : null);
    trackSurface(payload, ownerChanged);
    if (ownerChanged || s.gatewayState !== "up") {
      s.gatewayDisconnectSequence += 1;
      interruptReply();
    }
    renderStatus();
    renderButton();
    if (replyHasWidgets()) renderReplyWidgets();
    if (s.gatewayState === "up" && (!wasUp || ownerChanged)) refreshAgents();
  }

  function onSendPrepared(payload) {
    if (!s.sending || !payload || payload.gatewayGeneration !== s.gatewayGeneration) return;
    if (!nonEmptyText(payload.runId) || !nonEmptyText(payload.sessionKey)) return;
    s.pendingChatTarget = {
      gatewayGeneration: payload.gatewayGeneration,
      runId: payload.runId,
      sessionKey: payload.sessionKey,
      agentId: isText(payload.agentId) ? payload.agentId : null,
    };
    s.pendingChatEvents = s.pendingChatEvents.filter((event) => chatRunMatches(s.pendingChatTarget, event));
  }

  function onChatEvent(payload) {
    if (!payload || typeof payload !== "object") return;
    if (s.sending) {
      const { buffer, overflow } = bufferChatEvent(s.pendingChatEvents, payload, s.pendingChatTarget);
      s.pendingChatEvents = buffer;
      if (overflow) s.pendingChatOverflow = true;
      return;
    }
    applyChatEvent(payload);
  }

  // ---- send ----

  const dropBuffered = () => {
    s.pendingChatEvents = [];
    s.pendingChatTarget = null;
    s.pendingChatOverflow = false;
  };

  async function send(withDashboard) {
    const text = el.message.value.trim();
    if (s.gatewayState !== "up" || text === "" || s.selectingAgent || s.sending || s.accepted || replyBusy()) return;
    s.sending = true;
    const disconnect = s.gatewayDisconnectSequence;
    const visibility = s.visibilitySequence;
    const generation = s.gatewayGeneration;
    const disclosure = s.disclosureRevision;
    dropBuffered();
    s.sendError = "";
    renderStatus();
    renderButton();
    const copied = { ...s.activeIdentity };
    const moved = () => s.visibilitySequence !== visibility || s.hiding;
    try {
      const answer = await invoke("quickchat_send", { message: text });
      if (!answer || !isText(answer.sessionKey)) throw TEXT.noRoutingTarget;
      if (!nonEmptyText(answer.runId)) throw TEXT.noRunId;
      if (answer.gatewayGeneration !== generation || s.gatewayGeneration !== generation) throw TEXT.gatewayChanged;
      if (s.pendingChatTarget && !chatRunMatches(s.pendingChatTarget, answer)) throw TEXT.otherReply;
      s.sending = false;
      s.sendError = "";
      el.message.value = "";
      if (moved()) {
        dropBuffered();
        renderButton();
        return;
      }
      s.accepted = true;
      const expanded = s.disclosureRevision !== disclosure ? s.replyExpanded : true;
      startReply(answer, copied, text, expanded);
      if (s.pendingChatOverflow) s.activeReply.textIncomplete = true;
      const buffered = s.pendingChatEvents;
      dropBuffered();
      for (const event of buffered) applyChatEvent(event);
      applyRecovered(answer);
      if (s.gatewayDisconnectSequence !== disconnect || s.gatewayState !== "up") interruptReply();
      renderStatus();
      renderButton();
      if (withDashboard) invoke("quickchat_show_dashboard").catch(() => {});
      if (s.acceptedTimer !== null) win.clearTimeout(s.acceptedTimer);
      s.acceptedTimer = win.setTimeout(() => {
        s.acceptedTimer = null;
        s.accepted = false;
        renderButton();
      }, ACCEPTED_MS);
    } catch (error) {
      s.sending = false;
      s.accepted = false;
      dropBuffered();
      if (moved()) {
        renderButton();
        return;
      }
      s.sendError = errorText(error, TEXT.sendFailed);
      renderStatus();
      renderButton();
      el.message.focus();
      refreshAgents();
    }
  }

  // ---- agents and identity ----

  async function refreshAgents() {
    const generation = s.gatewayGeneration;
    let list;
    try {
      list = await invoke("quickchat_agents");
    } catch {
      list = null;
    }
    if (s.gatewayGeneration !== generation) return;
    s.agents = Array.isArray(list) ? list.filter((agent) => agent && typeof agent === "object") : [];
    await refreshIdentity(generation);
  }

  async function refreshIdentity(generation) {
    s.identityRequestSequence += 1;
    const request = s.identityRequestSequence;
    let agent;
    try {
      agent = await invoke("quickchat_identity");
    } catch {
      agent = { id: "", name: "Agent", emoji: null, avatarUrl: null, isDefault: true };
    }
    if (s.gatewayGeneration !== generation || s.identityRequestSequence !== request) return;
    showIdentity(agent && typeof agent === "object" ? agent : { id: "", name: "Agent", isDefault: true });
  }

  function drawAvatar(target, agent) {
    target.replaceChildren();
    setStyleVar(target, "--agent-hue", String(avatarHue(avatarName(agent))));
    const fallback = avatarFallback(agent);
    const url = avatarImageUrl(agent);
    if (url === null) {
      target.textContent = fallback;
      return;
    }
    const image = doc.createElement("img");
    image.alt = "";
    image.setAttribute("draggable", "false");
    image.addEventListener("error", () => {
      if (image.parentNode === target) target.textContent = fallback;
    });
    image.src = url;
    target.appendChild(image);
  }

  function showIdentity(agent) {
    s.activeIdentity = {
      id: isText(agent.id) ? agent.id : "",
      name: displayName(agent),
      emoji: isText(agent.emoji) ? agent.emoji : null,
      avatarUrl: isText(agent.avatarUrl) ? agent.avatarUrl : null,
      isDefault: agent.isDefault === true,
    };
    drawAvatar(el.avatar, s.activeIdentity);
    el.chip.title = s.activeIdentity.name;
    el.message.placeholder = `Message ${s.activeIdentity.name}`;
    renderAgentMenu();
  }

  function renderAgentMenu() {
    el.agentList.replaceChildren();
    const current = s.agents.findIndex((agent) => agent.id === s.activeIdentity.id);
    s.menuIndex = Math.min(Math.max(s.menuIndex, 0), Math.max(s.agents.length - 1, 0));
    s.agents.forEach((agent, index) => {
      const item = doc.createElement("button");
      item.type = "button";
      item.className = "agent-item";
      item.setAttribute("role", "menuitemradio");
      const checked = index === current;
      item.setAttribute("aria-checked", String(checked));
      item.tabIndex = index === s.menuIndex ? 0 : -1;
      item.setAttribute("tabindex", index === s.menuIndex ? "0" : "-1");
      item.dataset && (item.dataset.index = String(index));
      const avatar = doc.createElement("span");
      avatar.className = "avatar small";
      avatar.setAttribute("aria-hidden", "true");
      drawAvatar(avatar, agent);
      const name = doc.createElement("span");
      name.className = "agent-name";
      name.textContent = avatarName(agent);
      item.append(avatar, name);
      if (checked) {
        const mark = doc.createElement("span");
        mark.className = "agent-check";
        mark.setAttribute("aria-hidden", "true");
        mark.textContent = "✓";
        item.appendChild(mark);
      }
      item.addEventListener("click", () => chooseAgent(agent));
      el.agentList.appendChild(item);
    });
  }

  const menuItems = () => el.agentList.querySelectorAll(".agent-item");

  function focusMenuEntry(index) {
    const items = menuItems();
    if (items.length === 0) return;
    s.menuIndex = ((index % items.length) + items.length) % items.length;
    items.forEach((item, i) => item.setAttribute("tabindex", i === s.menuIndex ? "0" : "-1"));
    items[s.menuIndex].focus();
  }

  async function chooseAgent(agent) {
    if (s.selectingAgent || s.sending || s.accepted || replyBusy()) return;
    s.selectingAgent = true;
    s.identityRequestSequence += 1;
    const generation = s.gatewayGeneration;
    renderButton();
    try {
      const answer = await invoke("quickchat_select_agent", { agentId: agent.id });
      if (s.gatewayGeneration === generation) {
        s.identityRequestSequence += 1;
        const chosen = answer && typeof answer === "object" ? answer : agent;
        if (chosen.id !== s.activeIdentity.id) clearReply();
        showIdentity(chosen);
        closePopover();
      }
    } catch (error) {
      if (s.gatewayGeneration === generation) {
        s.sendError = errorText(error, TEXT.selectFailed);
        renderStatus();
      }
    } finally {
      s.selectingAgent = false;
      renderButton();
    }
  }

  // ---- popovers ----

  const popoverElement = (name) => (name === "agents" ? el.agentMenu : name === "shortcut" ? el.shortcut : null);

  async function openPopover(name) {
    if (s.openPopover === name) {
      closePopover();
      return;
    }
    s.popoverSequence += 1;
    const sequence = s.popoverSequence;
    try {
      await invoke("quickchat_set_expanded", { expanded: true });
    } catch (error) {
      s.sendError = errorText(error, TEXT.popoverFailed);
      renderStatus();
      return;
    }
    if (sequence !== s.popoverSequence) return;
    if (s.openPopover !== null) hidePopovers();
    s.openPopover = name;
    const popover = popoverElement(name);
    popover.hidden = false;
    el.body.classList.add("has-overlay");
    (name === "agents" ? el.chip : el.gear).setAttribute("aria-expanded", "true");
    placePopover(popover, name === "agents" ? el.chip : el.gear);
    if (name === "agents") {
      const current = s.agents.findIndex((agent) => agent.id === s.activeIdentity.id);
      focusMenuEntry(current < 0 ? 0 : current);
    } else {
      el.shortcutError.textContent = "";
      el.shortcutCapture.focus();
    }
    if (replyHasWidgets()) scheduleWidgetSync();
  }

  function placePopover(popover, anchor) {
    if (typeof anchor.getBoundingClientRect !== "function") return;
    const a = anchor.getBoundingClientRect();
    const below = replyVisible() ? a.bottom : el.composer.getBoundingClientRect().bottom;
    const height = popover.getBoundingClientRect().height;
    const windowHeight = win.innerHeight || 0;
    let top = below + 8;
    if (top + height > windowHeight - 8 && a.top > height + 8) top = a.top - 8 - height;
    popover.style.top = `${Math.round(top)}px`;
  }

  function hidePopovers() {
    el.agentMenu.hidden = true;
    el.shortcut.hidden = true;
    el.chip.setAttribute("aria-expanded", "false");
    el.gear.setAttribute("aria-expanded", "false");
    endCapture();
  }

  function closePopover({ focus = true, notify = true } = {}) {
    const wasOpen = s.openPopover !== null;
    s.popoverSequence += 1;
    hidePopovers();
    s.openPopover = null;
    el.body.classList.remove("has-overlay");
    if (notify) invoke("quickchat_set_expanded", { expanded: replyVisible() }).catch(() => {});
    if (focus) el.message.focus();
    if (wasOpen && replyHasWidgets()) scheduleWidgetSync();
  }

  // ---- shortcut ----

  function showShortcutStatus(status) {
    s.shortcutStatus = status;
    const supported = Boolean(status && status.supported === true);
    el.gear.hidden = !supported;
    el.shortcutValue.textContent = status && isText(status.accelerator) ? status.accelerator : "";
    if (!supported && s.openPopover === "shortcut") closePopover();
  }

  async function refreshShortcut() {
    try {
      showShortcutStatus(await invoke("quickchat_shortcut"));
    } catch {
      showShortcutStatus({ supported: false });
    }
  }

  function endCapture() {
    s.capturingShortcut = false;
    el.shortcutCapture.textContent = TEXT.capture;
  }

  async function saveShortcut(accelerator) {
    try {
      showShortcutStatus(await invoke("quickchat_set_shortcut", { accelerator }));
    } catch (error) {
      el.shortcutError.textContent = errorText(error, TEXT.shortcutFailed);
      el.shortcutCapture.focus();
    }
    endCapture();
  }

  // ---- show and hide ----

  // Until the ready answer arrives, show and hide requests wait for it; only the latest one then runs, and the
  // ready answer itself applies only when none arrived.
  function waitReady() {
    if (s.readySettled || !s.readyPromise) return Promise.resolve(true);
    s.earlyRequests += 1;
    const request = s.earlyRequests;
    return s.readyPromise.then(() => s.earlyRequests === request);
  }

  function stopHideTimer() {
    if (s.hideTimer !== null) win.clearTimeout(s.hideTimer);
    s.hideTimer = null;
  }

  async function show() {
    s.visibilitySequence += 1;
    const generation = s.visibilitySequence;
    invoke("quickchat_activate", { sessionId: identity.sessionId, rendererEpoch: identity.epoch, generation }).then(
      (answer) => {
        if (s.visibilitySequence !== generation) return;
        if (answer !== true) el.composer.classList.remove("shown");
        else if (replyHasWidgets()) scheduleWidgetSync();
      },
      () => {},
    );
    stopHideTimer();
    s.accepted = false;
    s.hiding = false;
    closePopover({ focus: false, notify: false });
    renderStatus();
    renderButton();
    el.composer.classList.remove("shown");
    frame(() => {
      if (s.visibilitySequence !== generation) return;
      el.composer.classList.add("shown");
      el.message.focus();
    });
    if (s.gatewayState === "up") refreshAgents();
    refreshShortcut();
  }

  function hide() {
    if (s.hiding) return;
    s.visibilitySequence += 1;
    const generation = s.visibilitySequence;
    s.hiding = true;
    dropBuffered();
    closePopover({ focus: false, notify: false });
    el.composer.classList.remove("shown");
    stopHideTimer();
    s.hideTimer = win.setTimeout(async () => {
      s.hideTimer = null;
      try {
        const answer = await invoke("quickchat_hide", { sessionId: identity.sessionId, rendererEpoch: identity.epoch, generation });
        if (s.visibilitySequence !== generation) return;
        if (answer !== true) {
          el.composer.classList.add("shown");
        } else {
          s.accepted = false;
          clearReply();
          renderButton();
        }
      } catch (error) {
        if (s.visibilitySequence !== generation) return;
        s.sendError = errorText(error, TEXT.sendFailed);
        renderStatus();
        el.composer.classList.add("shown");
        el.message.focus();
      } finally {
        if (s.visibilitySequence === generation) s.hiding = false;
      }
    }, reducedMotion() ? HIDE_DELAY_REDUCED_MS : HIDE_DELAY_MS);
  }

  // Shows and hides that begin before the ready answer wait for it, and give way to any newer one.
  async function requestShow() {
    if (await waitReady()) show();
  }
  async function requestHide() {
    if (await waitReady()) hide();
  }

  // ---- input ----

  function onMessageKey(event) {
    if (event.defaultPrevented || event.isComposing || event.keyCode === 229) return;
    if (event.key === "Escape") {
      event.preventDefault();
      if (s.openPopover !== null) closePopover();
      else requestHide();
      return;
    }
    if (event.key === "Enter" && !event.shiftKey && s.openPopover === null) {
      event.preventDefault();
      send(event.ctrlKey || event.metaKey);
    }
  }

  function onDocumentKey(event) {
    if (s.openPopover === null) return;
    let used = false;
    if (event.key === "Escape") {
      closePopover();
      used = true;
    } else if (s.openPopover === "agents" && (event.key === "ArrowDown" || event.key === "ArrowUp")) {
      focusMenuEntry(s.menuIndex + (event.key === "ArrowDown" ? 1 : -1));
      used = true;
    } else if (s.openPopover === "agents" && event.key === "Enter") {
      const agent = s.agents[s.menuIndex];
      if (agent) chooseAgent(agent);
      used = true;
    } else if (s.openPopover === "shortcut" && s.capturingShortcut) {
      const accelerator = acceleratorFromKey(event);
      if (accelerator !== null) {
        saveShortcut(accelerator);
        used = true;
      }
    }
    if (used) {
      event.preventDefault();
      event.stopPropagation();
    }
  }

  function onPointerDown(event) {
    if (s.openPopover === null) return;
    const target = event.target;
    const inside = (node) => {
      for (let n = target; n; n = n.parentNode) if (n === node) return true;
      return false;
    };
    if (inside(popoverElement(s.openPopover)) || inside(el.chip) || inside(el.gear)) return;
    closePopover({ focus: false });
  }

  function wire() {
    el.message.addEventListener("keydown", onMessageKey);
    el.message.addEventListener("input", () => {
      s.sendError = "";
      renderStatus();
      renderButton();
    });
    el.send.addEventListener("click", (event) => send(Boolean(event && (event.ctrlKey || event.metaKey))));
    el.toggle.addEventListener("click", toggleReply);
    el.chip.addEventListener("click", () => openPopover("agents"));
    el.gear.addEventListener("click", () => openPopover("shortcut"));
    el.dashboard.addEventListener("click", () => {
      invoke("quickchat_show_dashboard").catch((error) => {
        s.sendError = errorText(error, TEXT.dashboardFailed);
        renderStatus();
      });
    });
    el.shortcutCapture.addEventListener("click", () => {
      s.capturingShortcut = true;
      el.shortcutError.textContent = "";
      el.shortcutCapture.textContent = TEXT.capturing;
    });
    el.shortcutReset.addEventListener("click", () => saveShortcut(null));
    doc.addEventListener("keydown", onDocumentKey, true);
    doc.addEventListener("pointerdown", onPointerDown, true);
    win.addEventListener("resize", () => scheduleWidgetSync());
  }

  return {
    state: s,
    identity,
    send,
    show,
    hide,
    requestShow,
    requestHide,
    toggleReply,
    openPopover,
    closePopover,
    onGatewayState,
    onChatEvent,
    onSendPrepared,
    scheduleWidgetSync,
    refreshCanvasSurface,
    async start() {
      wire();
      renderStatus();
      renderButton();
      renderReplyArea();
      const handlers = {
        "quickchat:shown": () => requestShow(),
        "quickchat:hide-requested": () => requestHide(),
        "quickchat:gateway-state": (payload) => onGatewayState(payload),
        "quickchat:chat-event": (payload) => onChatEvent(payload),
        "quickchat:send-prepared": (payload) => onSendPrepared(payload),
      };
      try {
        await Promise.all(EVENTS.map((name) => listen(name, (message) => handlers[name](message ? message.payload : undefined))));
      } catch {
        // Without events the page can still be answered; the ready call decides what it shows.
      }
      s.readyPromise = invoke("quickchat_ready", { sessionId: identity.sessionId, rendererEpoch: identity.epoch }).then(
        (answer) => answer === true,
        () => false,
      );
      const showIt = await s.readyPromise;
      s.readySettled = true;
      if (s.earlyRequests !== 0) return;
      if (showIt) show();
      else hide();
    },
  };
}

if (typeof document !== "undefined" && document.getElementById("composer") && typeof window !== "undefined") {
  // Not a top-level await, as on the start page: WebKitGTK can stall a module that waits in one.
  createQuickChat(window, document).start();
}
