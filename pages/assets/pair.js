// Pairing screen of the native node: the setup-code entry, the device pairing code with its QR image, and the
// connected state with Start and Stop. Its boot routine is the page global `__ORMEL_START_PAIRING__`; it waits
// for the first-run consent before it wires anything, so a later call starts over until consent is given.

export const FALLBACK_ERROR = "Ormel Desktop could not complete the operation.";
export const COPY_LABEL = "Copy code";
export const COPIED_LABEL = "Copied";
export const COPY_RESET_MS = 1500;
export const PLACEHOLDER_CODE = "ORMEL-————-————";

export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return FALLBACK_ERROR;
}

const STATE_LABELS = {
  connecting: "Connecting",
  connected: "Connected",
  ready: "Ready",
  backingOff: "Reconnecting",
  paused: "Paused",
  stopped: "Stopped",
};

export function stateLabel(state) {
  return STATE_LABELS[state] || (state ? String(state) : "—");
}

// The pairing screen's status line for a node status record: its text and tone ("working", "ok", "error").
export function statusLine(status) {
  const state = status && status.state;
  const detail = status && typeof status.detail === "string" && status.detail.trim() ? status.detail.trim() : "";
  switch (state) {
    case "connecting":
      return { text: "Connecting to Ormel…", tone: "working" };
    case "connected":
      return { text: "Connected. Getting this device ready…", tone: "working" };
    case "ready":
      return { text: "Connected to Ormel.", tone: "ok" };
    case "backingOff":
      return { text: detail ? `Reconnecting: ${detail}` : "Reconnecting…", tone: "working" };
    case "paused":
      return { text: detail || "Paused.", tone: status.pairingRequestId ? "working" : "error" };
    case "stopped":
      return { text: detail || "Stopped.", tone: "error" };
    default:
      return { text: detail || "Preparing…", tone: "working" };
  }
}

export function isConnected(status) {
  return Boolean(status) && (status.state === "connected" || status.state === "ready");
}

// A stored device credential or a bootstrap token from an earlier setup code is enough to connect.
export function canConnect(hasCredential, endpoint) {
  const token = endpoint && endpoint.bootstrapToken;
  return hasCredential === true || (typeof token === "string" && token.trim() !== "");
}

export function endpointAddress(endpoint) {
  if (!endpoint || typeof endpoint.host !== "string" || !endpoint.host.trim()) return "—";
  const port = endpoint.port ? `:${endpoint.port}` : "";
  const path = String(endpoint.contextPath || "").replace(/^\/+/, "");
  return `wss://${endpoint.host.trim()}${port}${path ? `/${path}` : ""}`;
}

export function commandsText(commands) {
  return Array.isArray(commands) && commands.length ? commands.join(", ") : "None";
}

// Module rectangles of a QR matrix centred on a square canvas with a four-module quiet zone.
export function qrLayout(moduleCount, canvasSize) {
  const quiet = 4;
  const scale = Math.max(1, Math.floor(canvasSize / (moduleCount + quiet * 2)));
  const offset = Math.floor((canvasSize - scale * moduleCount) / 2);
  return { scale, offset };
}

function startPairing() {
  const bridge = window.__ORMEL_DESKTOP__;
  const invoke = (command, args) =>
    bridge ? bridge.invoke(command, args) : Promise.reject("The desktop bridge is unavailable.");
  const listen = (event, handler) =>
    bridge ? bridge.listen(event, handler) : Promise.reject("The desktop bridge is unavailable.");

  const byId = (id) => document.getElementById(id);
  const el = {
    screen: byId("pair-screen"),
    pairingState: byId("pairing-state"),
    connectedState: byId("connected-state"),
    form: byId("setup-form"),
    input: byId("setup-code-input"),
    submit: byId("setup-submit"),
    feedback: byId("setup-feedback"),
    qrFrame: byId("qr-frame"),
    qrCanvas: byId("qr-canvas"),
    qrPlaceholder: byId("qr-placeholder"),
    code: byId("pair-code"),
    copy: byId("pair-copy"),
    endpoint: byId("connected-endpoint"),
    status: byId("connected-status"),
    commands: byId("connected-commands"),
    start: byId("node-start"),
    stop: byId("node-stop"),
    statusLine: byId("pair-status"),
    statusText: byId("pair-status-text"),
  };

  let booted = false;
  let booting = null;
  let pairingCode = null;
  let submitPending = false;

  const show = (node, visible) => node && node.classList.toggle("hidden", !visible);

  function setStatus(text, tone) {
    el.statusText.textContent = text;
    if (el.statusLine) {
      el.statusLine.classList.toggle("ok", tone === "ok");
      el.statusLine.classList.toggle("error", tone === "error");
    }
  }

  function setFeedback(text) {
    el.feedback.textContent = text;
    show(el.feedback, true);
  }

  function hideFeedback() {
    show(el.feedback, false);
  }

  function showConnected(connected) {
    show(el.connectedState, connected);
    show(el.pairingState, !connected);
  }

  function renderStatus(status) {
    if (!status || typeof status !== "object") return;
    if (status.endpoint) el.endpoint.textContent = String(status.endpoint);
    el.status.textContent = stateLabel(status.state);
    el.commands.textContent = commandsText(status.commands);
    const line = statusLine(status);
    setStatus(line.text, line.tone);
    if (isConnected(status) || status.deviceTokenIssued === true) showConnected(true);
  }

  function drawQr(code) {
    try {
      if (typeof window.qrcode !== "function") throw new Error("no QR generator");
      const qr = window.qrcode(0, "M");
      qr.addData(code);
      qr.make();
      const count = qr.getModuleCount();
      const size = Number(el.qrCanvas.width) || 240;
      const { scale, offset } = qrLayout(count, size);
      const context = el.qrCanvas.getContext("2d");
      context.fillStyle = "#ffffff";
      context.fillRect(0, 0, size, size);
      context.fillStyle = "#000000";
      for (let row = 0; row < count; row += 1) {
        for (let col = 0; col < count; col += 1) {
          if (qr.isDark(row, col)) context.fillRect(offset + col * scale, offset + row * scale, scale, scale);
        }
      }
      show(el.qrCanvas, true);
      el.qrPlaceholder.hidden = true;
    } catch {
      show(el.qrCanvas, false);
      el.qrPlaceholder.textContent = "The QR image is unavailable. Use the code below.";
      el.qrPlaceholder.hidden = false;
    } finally {
      el.qrFrame.setAttribute("aria-busy", "false");
    }
  }

  async function showPairingCode() {
    try {
      const info = await invoke("native_node_pairing_code");
      const code = info && typeof info.pairingCode === "string" ? info.pairingCode : "";
      if (!code) throw "This device has no pairing code yet.";
      pairingCode = code;
      el.code.textContent = code;
      drawQr(code);
    } catch (error) {
      el.qrPlaceholder.textContent = errorText(error);
      el.qrPlaceholder.hidden = false;
      show(el.qrCanvas, false);
      el.qrFrame.setAttribute("aria-busy", "false");
    }
  }

  async function connectNode() {
    setStatus("Connecting to Ormel…", "working");
    try {
      renderStatus(await invoke("native_node_connect", {}));
    } catch (error) {
      setStatus(errorText(error), "error");
    }
  }

  async function submitSetupCode(event) {
    event.preventDefault();
    if (submitPending) return;
    const payload = el.input.value.trim();
    if (!payload) {
      setFeedback("Paste the setup code from Ormel to continue.");
      el.input.focus();
      return;
    }
    submitPending = true;
    el.submit.disabled = true;
    hideFeedback();
    setStatus("Checking the setup code…", "working");
    try {
      const endpoint = await invoke("native_node_endpoint_set", { payload });
      el.endpoint.textContent = endpointAddress(endpoint);
      const status = await invoke("native_node_connect", {});
      el.input.value = "";
      renderStatus(status);
    } catch (error) {
      setFeedback(errorText(error));
      setStatus("The setup code was not accepted.", "error");
    } finally {
      submitPending = false;
      el.submit.disabled = false;
    }
  }

  async function copyCode() {
    if (!pairingCode) return;
    try {
      await navigator.clipboard.writeText(pairingCode);
      el.copy.textContent = COPIED_LABEL;
      window.setTimeout(() => {
        el.copy.textContent = COPY_LABEL;
      }, COPY_RESET_MS);
    } catch {
      setStatus("The code could not be copied. Select it and copy it by hand.", "error");
    }
  }

  async function stopNode() {
    el.stop.disabled = true;
    try {
      renderStatus(await invoke("native_node_stop"));
    } catch (error) {
      setStatus(errorText(error), "error");
    } finally {
      el.stop.disabled = false;
    }
  }

  async function startNode() {
    el.start.disabled = true;
    try {
      await connectNode();
    } finally {
      el.start.disabled = false;
    }
  }

  function onDeepLink(result) {
    if (!result || typeof result !== "object") return;
    // The user turned the link down: nothing was saved and the node that runs keeps running.
    if (result.cancelled === true) return;
    if (typeof result.endpoint === "string") el.endpoint.textContent = result.endpoint;
    if (result.ok === true) {
      hideFeedback();
      el.input.value = "";
      setStatus("Setup code received. Connecting to Ormel…", "working");
      return;
    }
    showConnected(false);
    setFeedback(typeof result.error === "string" && result.error ? result.error : FALLBACK_ERROR);
    setStatus("The setup link could not be used.", "error");
  }

  async function listenQuietly(event, handler) {
    try {
      await listen(event, (message) => handler(message ? message.payload : undefined));
    } catch (error) {
      console.error(`[pair] ${event} unavailable: ${errorText(error)}`);
    }
  }

  async function completeBoot() {
    el.form.addEventListener("submit", submitSetupCode);
    el.copy.addEventListener("click", copyCode);
    el.start.addEventListener("click", startNode);
    el.stop.addEventListener("click", stopNode);
    await listenQuietly("native-node-status", renderStatus);
    await listenQuietly("ormel-pair-deep-link", onDeepLink);

    await showPairingCode();
    let endpoint = null;
    try {
      endpoint = await invoke("native_node_endpoint_get");
    } catch (error) {
      console.error(`[pair] endpoint unavailable: ${errorText(error)}`);
    }
    let hasCredential = false;
    try {
      hasCredential = (await invoke("native_node_has_credential")) === true;
    } catch (error) {
      console.error(`[pair] credential state unavailable: ${errorText(error)}`);
    }
    el.endpoint.textContent = endpointAddress(endpoint);
    showConnected(hasCredential);

    if (canConnect(hasCredential, endpoint)) {
      await connectNode();
      return;
    }
    try {
      const status = await invoke("native_node_status");
      if (status && status.state && status.state !== "stopped") {
        renderStatus(status);
        return;
      }
    } catch (error) {
      console.error(`[pair] node status unavailable: ${errorText(error)}`);
    }
    setStatus("Enter your setup code to connect this device.", "working");
  }

  async function boot() {
    if (booted) return;
    if (booting) return booting;
    booting = (async () => {
      try {
        const consent = await invoke("native_consent_status");
        if (!consent || consent.accepted !== true) {
          if (typeof window.__ORMEL_SHOW_CONSENT__ === "function") window.__ORMEL_SHOW_CONSENT__();
          return;
        }
      } catch (error) {
        console.error(`[pair] consent state unavailable: ${errorText(error)}`);
      }
      booted = true;
      await completeBoot();
    })().finally(() => {
      booting = null;
    });
    return booting;
  }

  return { boot, screen: el.screen };
}

if (typeof document !== "undefined" && document.getElementById("pair-screen")) {
  const pairing = startPairing();
  window.__ORMEL_START_PAIRING__ = pairing.boot;
  if (!pairing.screen.classList.contains("hidden")) pairing.boot();
}
