// Start screen of the local companion page: decides between the pairing screen and Connection Settings,
// runs the Connection Settings editor and its retry state, polls gateway discovery and shows update notices.
// The helpers exported below hold the decisions that need no page, so they can be checked on their own.

export const HOSTED_GATEWAY_URL = "https://gateway.ormel.example";
// Devices of the mesh VPN are private even without TLS; the same suffix the discovery side uses.
export const MESH_VPN_SUFFIX = ".ts.net";
export const DEFAULT_GATEWAY_PORT = 18789;
export const DISCOVERY_INTERVAL_MS = 2000;
export const FALLBACK_ERROR = "Ormel Desktop could not complete the operation.";
export const CREDENTIAL_HINT = "Saved credentials stay hidden. Leave blank to keep them for the same connection.";

export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return FALLBACK_ERROR;
}

// Every mode but Connection Settings shows the pairing screen, also an absent or unknown one.
export function screenForSearch(search) {
  const mode = new URLSearchParams(search || "").get("mode");
  return mode === "connectionSettings" ? "connectionSettings" : "pairing";
}

// Checks the editor's entries and builds the arguments of `connect_remote_gateway`.
// Returns {args} or {error: {field: "endpoint" | "port", message}}.
export function connectRequest({ transport, url, sshTarget, port, method, token, password }) {
  const ssh = transport === "ssh";
  const endpoint = String((ssh ? sshTarget : url) ?? "").trim();
  if (!endpoint) {
    return {
      error: {
        field: "endpoint",
        message: ssh ? "Enter an SSH target to continue." : "Enter a Gateway URL to continue.",
      },
    };
  }
  const portText = String(port ?? "").trim();
  const portValue = portText === "" ? null : Number(portText);
  if (ssh && !(Number.isInteger(portValue) && portValue >= 1 && portValue <= 65535)) {
    return { error: { field: "port", message: "Enter a Gateway port between 1 and 65535." } };
  }
  // Credentials go as typed (surrounding blanks may be part of a secret); empty means none.
  const tokenValue = method === "token" && token ? token : null;
  const passwordValue = method === "password" && password ? password : null;
  return {
    args: {
      transport: ssh ? "ssh" : "direct",
      url: ssh ? null : endpoint,
      sshTarget: ssh ? endpoint : null,
      token: tokenValue,
      password: passwordValue,
      remotePort: ssh ? portValue : null,
    },
  };
}

export function formatBytes(value) {
  if (typeof value !== "number" || !Number.isFinite(value)) return "";
  const units = ["B", "KB", "MB", "GB"];
  let size = value;
  let unit = 0;
  while (size >= 1024 && unit < units.length - 1) {
    size /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? size.toFixed(0) : size.toFixed(1)} ${units[unit]}`;
}

export function progressMessage(downloaded, total) {
  if (total) return `${formatBytes(downloaded)} of ${formatBytes(total)}`;
  return `${formatBytes(downloaded)} downloaded`;
}

export function discoveredHost(host) {
  const trimmed = String(host ?? "").trim();
  return trimmed.endsWith(".") ? trimmed.slice(0, -1) : trimmed;
}

export function discoveredCardEnabled(gateway) {
  const host = discoveredHost(gateway && gateway.host).toLowerCase();
  return Boolean(gateway && (gateway.tls || gateway.directReachable)) || host.endsWith(MESH_VPN_SUFFIX);
}

export function discoveredGatewayUrl(gateway) {
  let host = discoveredHost(gateway.host);
  if (host.includes(":") && !host.startsWith("[")) host = `[${host}]`;
  return `${gateway.tls ? "https://" : "http://"}${host}:${gateway.port}`;
}

// The notice each update event shows; `progress` only changes the bar and the message.
export function updateNotice(event, payload) {
  const version = payload && payload.version;
  switch (event) {
    case "updater://not-available":
      return { title: "Ormel Desktop is up to date", message: "No update is available." };
    case "updater://available":
      return {
        title: `Update available v${version} — downloading…`,
        message: "Downloading in the background…",
        progress: true,
      };
    case "updater://ready":
      return {
        title: "Update ready",
        message: `Version v${version} is installed and ready.`,
        action: "relaunch",
        actionLabel: "Restart to update",
      };
    case "updater://available-manual":
      return {
        title: `Update available v${version}`,
        message: "Install the latest system package from the release page.",
        action: "open_release_page",
        actionLabel: "Open download page",
      };
    case "updater://error":
      return { title: "Update check failed", message: payload ? payload.message : undefined };
    default:
      return null;
  }
}

export const UPDATE_EVENTS = [
  "updater://not-available",
  "updater://available",
  "updater://progress",
  "updater://ready",
  "updater://available-manual",
  "updater://error",
];

function startScreen() {
  const bridge = window.__ORMEL_DESKTOP__;
  const invoke = (command, args) =>
    bridge ? bridge.invoke(command, args) : Promise.reject("The desktop bridge is unavailable.");
  const listen = (event, handler) =>
    bridge ? bridge.listen(event, handler) : Promise.reject("The desktop bridge is unavailable.");

  const byId = (id) => document.getElementById(id);
  const mainPanel = document.querySelector(".panel:not(.pair-panel)");
  const pairScreen = byId("pair-screen");
  const el = {
    banner: byId("update-banner"),
    updateTitle: byId("update-title"),
    updateMessage: byId("update-message"),
    updateAction: byId("update-action"),
    updateDismiss: byId("update-dismiss"),
    updateProgress: byId("update-progress"),
    statusDot: byId("status-dot"),
    eyebrow: byId("eyebrow"),
    title: byId("title"),
    description: byId("description"),
    choices: byId("connection-choices"),
    form: byId("remote-details"),
    transportDirect: byId("remote-transport-direct"),
    transportSsh: byId("remote-transport-ssh"),
    urlField: byId("remote-url-field"),
    url: byId("remote-url"),
    sshField: byId("remote-ssh-field"),
    sshTarget: byId("remote-ssh-target"),
    port: byId("remote-port"),
    authMethod: byId("remote-auth-method"),
    tokenField: byId("remote-token-field"),
    token: byId("remote-token"),
    passwordField: byId("remote-password-field"),
    password: byId("remote-password"),
    credentialToggle: byId("toggle-remote-credential"),
    credentialHint: byId("remote-credential-hint"),
    feedback: byId("remote-feedback"),
    connect: byId("remote-connect"),
    back: byId("setup-back"),
    actionControls: byId("action-controls"),
    primary: byId("primary-action"),
    editConnection: byId("edit-connection"),
    discovery: byId("discovery"),
    discoveryStatus: byId("discovery-status"),
    gatewayList: byId("gateway-list"),
    footerMode: byId("footer-mode"),
  };

  const state = {
    primaryAction: null,
    updateAction: null,
    notice: null,
    discoveryPending: false,
    discoverySignature: null,
    transport: "direct",
    connectPending: false,
    activeRetry: null,
  };

  const show = (node, visible) => node && node.classList.toggle("hidden", !visible);
  const isShown = (node) => Boolean(node) && !node.classList.contains("hidden");

  function setFeedback(text, isError) {
    el.feedback.textContent = text;
    el.feedback.classList.toggle("error", Boolean(isError));
    show(el.feedback, true);
  }

  function hideFeedback() {
    show(el.feedback, false);
  }

  function render({ eyebrow, title, description, dot }) {
    el.eyebrow.textContent = eyebrow;
    el.title.textContent = title;
    el.description.textContent = description;
    el.statusDot.className = `status-dot ${dot}`;
    show(el.actionControls, false);
    show(el.editConnection, false);
    show(el.choices, false);
    show(el.discovery, true);
  }

  function selectTransport(transport) {
    state.transport = transport === "ssh" ? "ssh" : "direct";
    const ssh = state.transport === "ssh";
    el.transportDirect.classList.toggle("selected", !ssh);
    el.transportDirect.setAttribute("aria-pressed", String(!ssh));
    el.transportSsh.classList.toggle("selected", ssh);
    el.transportSsh.setAttribute("aria-pressed", String(ssh));
    show(el.urlField, !ssh);
    show(el.sshField, ssh);
    hideFeedback();
  }

  function applyAuthMethod() {
    const password = el.authMethod.value === "password";
    el.tokenField.hidden = password;
    el.token.disabled = password;
    el.passwordField.hidden = !password;
    el.password.disabled = !password;
  }

  function setCredentialShown(shown) {
    const type = shown ? "text" : "password";
    el.token.type = type;
    el.password.type = type;
    el.credentialToggle.setAttribute("aria-pressed", String(shown));
    el.credentialToggle.setAttribute("aria-label", shown ? "Hide credential" : "Show credential");
  }

  function makeRetryPrimary() {
    state.primaryAction = retry;
    el.primary.textContent = "Retry";
    show(el.actionControls, true);
  }

  async function openEditor() {
    state.activeRetry = null;
    render({
      eyebrow: "REMOTE GATEWAY",
      title: "Connection Settings",
      description: "Update the remote Gateway address or authentication.",
      dot: "idle",
    });
    show(el.choices, true);
    el.footerMode.textContent = "REMOTE GATEWAY";
    show(el.form, true);
    show(el.discovery, true);
    if (!el.url.value) el.url.value = HOSTED_GATEWAY_URL;
    refreshDiscovery();

    el.token.value = "";
    el.password.value = "";
    el.authMethod.value = "token";
    applyAuthMethod();
    setCredentialShown(false);
    el.credentialHint.textContent = CREDENTIAL_HINT;

    let reply;
    try {
      reply = await invoke("bootstrap", { connectionSettings: true });
    } catch (error) {
      setFeedback(errorText(error), true);
      return;
    }
    const remote = reply && reply.remote ? reply.remote : null;
    selectTransport(remote && remote.transport === "ssh" ? "ssh" : "direct");
    el.url.value = (remote && remote.url) || "";
    el.sshTarget.value = (remote && remote.sshTarget) || "";
    el.port.value = String((remote && remote.remotePort) || DEFAULT_GATEWAY_PORT);
    if (reply && reply.detail) setFeedback(reply.detail, true);
    if (remote) makeRetryPrimary();
  }

  function showRetryScreen(message) {
    render({
      eyebrow: "REMOTE GATEWAY",
      title: "Connection needs attention",
      description: message || "Open Connection Settings to check the remote Gateway.",
      dot: "error",
    });
    makeRetryPrimary();
    show(el.discovery, false);
    show(el.editConnection, true);
  }

  async function retry() {
    const attempt = {};
    state.activeRetry = attempt;
    el.primary.disabled = true;
    try {
      const snapshot = await invoke("bootstrap", { remoteRetry: true });
      if (state.activeRetry === attempt && snapshot && snapshot.phase === "remoteError") {
        showRetryScreen(snapshot.detail);
      }
    } catch (error) {
      if (state.activeRetry === attempt) showRetryScreen(errorText(error));
    } finally {
      el.primary.disabled = false;
    }
  }

  async function connect() {
    if (state.connectPending) return;
    const request = connectRequest({
      transport: state.transport,
      url: el.url.value,
      sshTarget: el.sshTarget.value,
      port: el.port.value,
      method: el.authMethod.value,
      token: el.token.value,
      password: el.password.value,
    });
    if (request.error) {
      const field =
        request.error.field === "port" ? el.port : state.transport === "ssh" ? el.sshTarget : el.url;
      field.setAttribute("aria-invalid", "true");
      field.focus();
      setFeedback(request.error.message, true);
      return;
    }
    for (const field of [el.url, el.sshTarget, el.port]) field.removeAttribute("aria-invalid");
    state.connectPending = true;
    el.connect.disabled = true;
    setFeedback("Preparing the remote dashboard…", false);
    try {
      await invoke("connect_remote_gateway", request.args);
      setFeedback("Opening the remote dashboard…", false);
    } catch (error) {
      setFeedback(errorText(error), true);
    } finally {
      state.connectPending = false;
      el.connect.disabled = false;
    }
  }

  async function back() {
    el.back.disabled = true;
    try {
      await invoke("close_connection_settings");
    } catch (error) {
      setFeedback(errorText(error), true);
    } finally {
      el.back.disabled = false;
    }
  }

  function editorShown() {
    return isShown(mainPanel) && isShown(el.choices) && isShown(el.form);
  }

  function drawGateways(gateways) {
    el.gatewayList.replaceChildren();
    el.discoveryStatus.textContent = gateways.length ? `${gateways.length} FOUND` : "SEARCHING";
    if (!gateways.length) {
      const empty = document.createElement("p");
      empty.className = "discovery-empty";
      empty.textContent = "Looking for nearby Ormel gateways…";
      el.gatewayList.appendChild(empty);
      return;
    }
    for (const gateway of gateways) {
      const host = discoveredHost(gateway.host);
      const card = document.createElement("button");
      card.type = "button";
      card.className = "gateway-card";
      if (!discoveredCardEnabled(gateway)) {
        card.disabled = true;
        card.title = "This gateway does not advertise a direct connection.";
      }
      const copy = document.createElement("span");
      copy.className = "gateway-copy";
      const name = document.createElement("span");
      name.className = "gateway-name";
      name.textContent = String(gateway.name ?? "");
      const endpoint = document.createElement("span");
      endpoint.className = "gateway-endpoint";
      endpoint.textContent = `${host}:${gateway.port}`;
      copy.append(name, endpoint);
      const badge = document.createElement("span");
      badge.className = gateway.tls ? "gateway-badge secure" : "gateway-badge";
      badge.textContent = gateway.tls ? "TLS" : "HTTP";
      card.append(copy, badge);
      card.addEventListener("click", () => {
        if (card.disabled || !editorShown()) return;
        selectTransport("direct");
        el.url.value = discoveredGatewayUrl(gateway);
        connect();
      });
      el.gatewayList.appendChild(card);
    }
  }

  async function refreshDiscovery() {
    if (state.discoveryPending) return;
    state.discoveryPending = true;
    try {
      const reply = await invoke("discover_gateways");
      const gateways = Array.isArray(reply) ? reply : [];
      const signature = JSON.stringify(gateways);
      if (signature !== state.discoverySignature) {
        state.discoverySignature = signature;
        drawGateways(gateways);
      }
    } catch {
      state.discoverySignature = null;
      el.discoveryStatus.textContent = "UNAVAILABLE";
    } finally {
      state.discoveryPending = false;
    }
  }

  function showNotice({ title, message, action = null, actionLabel = "", progress = false }) {
    state.notice = { title, message, action, actionLabel, progress };
    el.updateTitle.textContent = title ?? "";
    el.updateMessage.textContent = message ?? "";
    state.updateAction = action;
    el.updateAction.textContent = actionLabel;
    show(el.updateAction, Boolean(action));
    show(el.updateProgress, Boolean(progress));
    show(el.banner, true);
  }

  function indeterminateProgress() {
    el.updateProgress.removeAttribute("value");
    el.updateProgress.removeAttribute("max");
  }

  function releasePageAction() {
    const action = async () => {
      const shown = state.notice;
      let failure = null;
      try {
        await invoke("open_release_page");
      } catch (error) {
        failure = errorText(error);
      }
      if (!isShown(el.banner) || state.updateAction !== action) return;
      showNotice({
        ...shown,
        title: failure === null ? shown.title : "Could not open release page",
        message: failure === null ? shown.message : failure,
        action,
      });
    };
    return action;
  }

  function onUpdateEvent(event, payload) {
    if (event === "updater://progress") {
      const downloaded = payload ? payload.downloaded : undefined;
      const total = payload ? payload.total : undefined;
      if (total) {
        el.updateProgress.setAttribute("max", String(total));
        el.updateProgress.setAttribute("value", String(downloaded));
      } else {
        indeterminateProgress();
      }
      el.updateMessage.textContent = progressMessage(downloaded, total);
      return;
    }
    const notice = updateNotice(event, payload);
    if (!notice) return;
    if (event === "updater://available") indeterminateProgress();
    let action = null;
    if (notice.action === "relaunch") {
      action = () => {
        invoke("relaunch").catch(() => {});
      };
    } else if (notice.action === "open_release_page") {
      action = releasePageAction();
    }
    showNotice({ ...notice, action });
  }

  // DOM handlers.
  el.form.addEventListener("submit", (event) => {
    event.preventDefault();
    connect();
  });
  el.authMethod.addEventListener("change", () => {
    el.token.value = "";
    el.password.value = "";
    setCredentialShown(false);
    applyAuthMethod();
    hideFeedback();
  });
  el.credentialToggle.addEventListener("click", () => {
    setCredentialShown(el.credentialToggle.getAttribute("aria-pressed") !== "true");
  });
  el.transportDirect.addEventListener("click", () => selectTransport("direct"));
  el.transportSsh.addEventListener("click", () => selectTransport("ssh"));
  for (const field of [el.url, el.sshTarget, el.port, el.token, el.password]) {
    field.addEventListener("input", () => {
      field.removeAttribute("aria-invalid");
      hideFeedback();
    });
  }
  el.primary.addEventListener("click", () => {
    if (state.primaryAction) state.primaryAction();
  });
  el.editConnection.addEventListener("click", () => {
    openEditor();
  });
  el.updateAction.addEventListener("click", () => {
    if (state.updateAction) state.updateAction();
  });
  el.updateDismiss.addEventListener("click", () => show(el.banner, false));
  el.back.addEventListener("click", () => {
    back();
  });

  return {
    async start() {
      const settings = screenForSearch(window.location.search) === "connectionSettings";
      // Before the first wait: pair.js, which runs next, boots the pairing screen when it finds it shown, and on a
      // first run that puts the consent screen over the connection settings.
      if (settings) show(pairScreen, false);
      for (const event of UPDATE_EVENTS) {
        try {
          await listen(event, (message) => onUpdateEvent(event, message ? message.payload : undefined));
        } catch (error) {
          console.error(`[start-screen] ${event} unavailable: ${errorText(error)}`);
        }
      }
      invoke("updater_ready").catch(() => {});
      refreshDiscovery();
      window.setInterval(refreshDiscovery, DISCOVERY_INTERVAL_MS);

      if (settings) {
        show(pairScreen, false);
        show(mainPanel, true);
        openEditor();
      } else {
        show(mainPanel, false);
        // The subscriptions above can be answered after the pairing boot has put the consent screen up (a first run):
        // that screen then stays alone, and pairing shows once consent is given.
        const consentScreen = byId("consent-screen");
        if (!consentScreen || consentScreen.classList.contains("hidden")) show(pairScreen, true);
        if (typeof window.__ORMEL_START_PAIRING__ === "function") window.__ORMEL_START_PAIRING__();
      }
    },
  };
}

// Not a top-level await: while this module waited in one, WebKitGTK now and then never went on to the page's later
// module scripts (consent.js, pair.js), and the page's process spun until it was killed.
if (typeof document !== "undefined" && document.getElementById("main-panel")) {
  startScreen().start();
}
