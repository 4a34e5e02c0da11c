// First-run consent screen of the native node: one switch per capability, Continue to accept and Revoke all
// access. `__ORMEL_SHOW_CONSENT__` shows it in place of the other screens; accepting hands back to pairing.

export const FALLBACK_ERROR = "Ormel Desktop could not complete the operation.";

export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return FALLBACK_ERROR;
}

export function grantedSummary(count) {
  if (!count) return "No capabilities enabled";
  return count === 1 ? "1 capability enabled" : `${count} capabilities enabled`;
}

const RUNNING_STATES = new Set(["connecting", "connected", "ready", "backingOff"]);

export function nodeRunning(state) {
  return RUNNING_STATES.has(state);
}

// Text and dot class of the node line at the foot of the screen.
export function nodeLine(state) {
  switch (state) {
    case "connected":
    case "ready":
      return { text: "Connected", dot: "success" };
    case "connecting":
    case "backingOff":
      return { text: "Connecting…", dot: "working" };
    case "paused":
      return { text: "Paused", dot: "error" };
    default:
      return { text: "Not connected", dot: "idle" };
  }
}

// The switch positions to show for a consent view. Before acceptance the view reports nothing granted, so the
// positions the user chose on this screen are kept; afterwards the stored grants are the truth.
export function switchPositions(view, chosen) {
  const positions = {};
  for (const capability of (view && view.capabilities) || []) {
    positions[capability.id] =
      view.accepted === true ? capability.granted === true : Boolean(chosen && chosen[capability.id]);
  }
  return positions;
}

function startConsent() {
  const bridge = window.__ORMEL_DESKTOP__;
  const invoke = (command, args) =>
    bridge ? bridge.invoke(command, args) : Promise.reject("The desktop bridge is unavailable.");
  const listen = (event, handler) =>
    bridge ? bridge.listen(event, handler) : Promise.reject("The desktop bridge is unavailable.");

  const byId = (id) => document.getElementById(id);
  const el = {
    screen: byId("consent-screen"),
    pairScreen: byId("pair-screen"),
    list: byId("consent-list"),
    feedback: byId("consent-feedback"),
    dot: byId("consent-status-dot"),
    nodeText: byId("consent-status-text"),
    grantedText: byId("consent-granted-text"),
    continueButton: byId("consent-continue"),
    revoke: byId("consent-revoke"),
  };
  // The main panel is whichever section of the shell is neither the pairing nor the consent screen.
  const otherPanel = document.querySelector(".shell > section:not(#pair-screen):not(#consent-screen)");

  let view = null;
  let chosen = {};
  let nodeState = null;
  let booting = null;
  let coveredScreens = [];

  const show = (node, visible) => node && node.classList.toggle("hidden", !visible);
  const isShown = (node) => Boolean(node) && !node.classList.contains("hidden");

  function setFeedback(text) {
    el.feedback.textContent = text;
    show(el.feedback, true);
  }

  function hideFeedback() {
    show(el.feedback, false);
  }

  function updateGrantedText() {
    const count = Object.values(chosen).filter(Boolean).length;
    el.grantedText.textContent = grantedSummary(count);
  }

  function renderNode(status) {
    nodeState = status && status.state ? status.state : null;
    const line = nodeLine(nodeState);
    el.nodeText.textContent = line.text;
    el.dot.className = `status-dot ${line.dot}`;
  }

  function applyView(next) {
    if (!next || !Array.isArray(next.capabilities)) return;
    view = next;
    chosen = switchPositions(next, chosen);
    el.list.replaceChildren();
    for (const capability of next.capabilities) {
      const implemented = capability.implemented === true;
      const item = document.createElement("li");
      item.className = implemented ? "consent-item" : "consent-item planned";
      const label = document.createElement("label");
      label.className = "consent-switch";
      const box = document.createElement("input");
      box.type = "checkbox";
      box.id = `consent-${capability.id}`;
      box.checked = chosen[capability.id] === true;
      box.disabled = !implemented;
      const copy = document.createElement("span");
      copy.className = "consent-copy";
      const name = document.createElement("span");
      name.className = "consent-label";
      name.textContent = String(capability.label ?? capability.id);
      const detail = document.createElement("span");
      detail.className = "consent-detail";
      detail.textContent = String(capability.detail ?? "");
      copy.append(name, detail);
      if (!implemented) {
        const soon = document.createElement("span");
        soon.className = "consent-soon";
        soon.textContent = "Not available yet";
        copy.append(soon);
      }
      label.append(box, copy);
      item.append(label);
      box.addEventListener("change", () => setCapability(capability.id, box));
      el.list.append(item);
    }
    updateGrantedText();
  }

  async function setCapability(id, box) {
    const granted = box.checked;
    box.disabled = true;
    hideFeedback();
    try {
      chosen[id] = granted;
      applyView(await invoke("native_consent_set", { capability: id, granted }));
      // A running node advertises its commands when it connects; reconnect so the gateway sees the change.
      if (view && view.accepted === true && nodeRunning(nodeState)) {
        invoke("native_node_connect", {}).catch((error) => setFeedback(errorText(error)));
      }
    } catch (error) {
      chosen[id] = !granted;
      box.checked = !granted;
      box.disabled = false;
      updateGrantedText();
      setFeedback(errorText(error));
    }
  }

  async function acceptConsent() {
    el.continueButton.disabled = true;
    hideFeedback();
    try {
      // Grants stored before an earlier acceptance was revoked stay in the record: clear the ones now switched off.
      if (!view || view.accepted !== true) {
        for (const capability of (view && view.capabilities) || []) {
          if (capability.implemented === true && !chosen[capability.id]) {
            await invoke("native_consent_set", { capability: capability.id, granted: false });
          }
        }
      }
      applyView(await invoke("native_consent_accept"));
      show(el.screen, false);
      const restore = coveredScreens.length ? coveredScreens : [el.pairScreen];
      for (const screen of restore) show(screen, true);
      coveredScreens = [];
      if (typeof window.__ORMEL_START_PAIRING__ === "function") window.__ORMEL_START_PAIRING__();
    } catch (error) {
      setFeedback(errorText(error));
    } finally {
      el.continueButton.disabled = false;
    }
  }

  async function revokeAll() {
    el.revoke.disabled = true;
    hideFeedback();
    try {
      chosen = {};
      applyView(await invoke("native_consent_reset"));
    } catch (error) {
      setFeedback(errorText(error));
    } finally {
      el.revoke.disabled = false;
    }
  }

  async function readConsent() {
    try {
      applyView(await invoke("native_consent_status"));
    } catch (error) {
      setFeedback(errorText(error));
      throw error;
    }
  }

  function boot() {
    if (!booting) {
      booting = (async () => {
        try {
          await listen("native-node-status", (message) => renderNode(message ? message.payload : null));
        } catch (error) {
          console.error(`[consent] native-node-status unavailable: ${errorText(error)}`);
        }
        await readConsent();
      })();
    }
    return booting;
  }

  async function showConsent() {
    try {
      await boot();
    } catch (error) {
      console.error(`[consent] boot failed: ${errorText(error)}`);
    }
    if (!isShown(el.screen)) {
      coveredScreens = [el.pairScreen, otherPanel].filter(isShown);
    }
    show(el.pairScreen, false);
    show(otherPanel, false);
    show(el.screen, true);
  }

  el.continueButton.addEventListener("click", acceptConsent);
  el.revoke.addEventListener("click", revokeAll);

  return { showConsent, readConsent };
}

if (typeof document !== "undefined" && document.getElementById("consent-screen")) {
  const consent = startConsent();
  window.__ORMEL_SHOW_CONSENT__ = consent.showConsent;
  consent.readConsent().catch(() => {});
}
