// The saved-gateways page: the list of saved Gateways with add, edit, remove and open. The settings window shows
// it, and so does a window whose saved Gateway failed to load; there the native side hands over the failure in
// the page global `__TARNWICK_GATEWAY_RECOVERY__` (and again with the "tarnwick:gateway-recovery" event), and the
// page opens the editor on that Gateway once its list is loaded.
//
// Every native call goes through `runAction`, one at a time. Names and addresses come from the registry and are
// only ever put into the page as text.

export const COMMAND = "gateway_profile_request";
export const RECOVERY_GLOBAL = "__TARNWICK_GATEWAY_RECOVERY__";
export const DEFAULT_GATEWAY_PORT = 18789;
export const FALLBACK_ERROR = "Ormel Desktop could not complete the operation.";

export const TEXT = {
  loadFailed: "Could not load saved Gateways.",
  addTitle: "Add Gateway",
  editTitle: "Edit Gateway",
  hintNew: "Only needed if your Gateway requires a token or password.",
  hintSaved: "Saved credentials stay hidden. Leave blank to keep them for the same connection.",
  removedElsewhere: "This saved Gateway was removed elsewhere. Your draft is preserved; Save adds it again.",
  nameRequired: "Enter a Gateway name.",
  selected: "Selected Gateway",
  showCredential: "Show credential",
  hideCredential: "Hide credential",
};

export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return FALLBACK_ERROR;
}

export function countText(count) {
  return count === 1 ? "1 saved Gateway" : `${count} saved Gateways`;
}

// What a list row shows under the name: the SSH target with its port, or the Gateway URL.
export function endpointText(profile) {
  if (profile.transport === "ssh") {
    const port = profile.remotePort == null ? DEFAULT_GATEWAY_PORT : profile.remotePort;
    return `${profile.sshTarget ?? ""} · SSH · port ${port}`;
  }
  return profile.url ?? "";
}

export function removeText(name) {
  return `Remove “${name}” from this computer? Its Gateway will keep running.`;
}

// The connection of a save from the editor's values. Only the chosen credential travels; the other is null.
export function connectionOf({ transport, url, sshTarget, port, fingerprint, method, token, password }) {
  const connection = { transport };
  if (transport === "ssh") {
    connection.sshTarget = sshTarget.trim();
    connection.remotePort = Number(port);
    connection.tlsFingerprint = fingerprint.trim() || null;
  } else {
    connection.url = url.trim();
  }
  connection.token = method === "token" ? token.trim() || null : null;
  connection.password = method === "password" && password !== "" ? password : null;
  return connection;
}

const byId = (id) => document.getElementById(id);

const el = {
  panel: byId("gateway-panel"),
  add: byId("add-gateway"),
  status: byId("gateway-status"),
  error: byId("gateway-error"),
  retry: byId("retry-load"),
  profiles: byId("profiles"),
  list: byId("gateway-list"),
  empty: byId("gateway-empty"),
  editor: byId("gateway-editor"),
  title: byId("title"),
  editorTitle: byId("editor-title"),
  name: byId("gateway-name"),
  transport: byId("gateway-transport"),
  directFields: byId("direct-fields"),
  url: byId("gateway-url"),
  sshFields: byId("ssh-fields"),
  ssh: byId("gateway-ssh"),
  port: byId("gateway-port"),
  fingerprint: byId("gateway-fingerprint"),
  advanced: byId("gateway-advanced"),
  method: byId("gateway-auth-method"),
  hint: byId("credential-hint"),
  tokenField: byId("token-field"),
  passwordField: byId("password-field"),
  reveal: byId("toggle-credential"),
  token: byId("gateway-token"),
  password: byId("gateway-password"),
  back: byId("cancel-edit"),
  save: byId("save-gateway"),
  dialog: byId("remove-dialog"),
  description: byId("remove-description"),
  cancelRemove: byId("cancel-remove"),
  confirmRemove: byId("confirm-remove"),
};

let profiles = [];
let editingId = null;
let removingId = null;
let busy = false;
// The control that had the focus when an action disabled the form.
let focusBeforeBusy = null;
let profilesReady = false;
let recoveryId = null;
let refreshPending = false;
let revealed = false;

function request(message) {
  const desktop = window.__ORMEL_DESKTOP__;
  if (!desktop || typeof desktop.invoke !== "function") return Promise.reject(FALLBACK_ERROR);
  return desktop.invoke(COMMAND, { message });
}

function setStatus(text) {
  el.status.textContent = text;
}

function showError(text) {
  el.error.textContent = text;
  el.error.hidden = false;
}

function hideError() {
  el.error.hidden = true;
  el.error.textContent = "";
}

function controls() {
  return [...el.panel.querySelectorAll("button, input, select"), ...el.dialog.querySelectorAll("button")];
}

function setBusy(value) {
  busy = value;
  if (value) {
    const active = document.activeElement;
    focusBeforeBusy = active && active !== document.body ? active : null;
  }
  for (const control of controls()) control.disabled = value;
  el.profiles.setAttribute("aria-busy", String(value));
  el.editor.setAttribute("aria-busy", String(value));
  if (!value) {
    applyTransport();
    applyMethod();
    restoreFocus();
  }
}

// A disabled control loses the focus once the page is drawn. Unless the action moved it on, it goes back where the
// user left it, so that a reload caused elsewhere does not interrupt their typing.
function restoreFocus() {
  const previous = focusBeforeBusy;
  focusBeforeBusy = null;
  const active = document.activeElement;
  if (!previous || !previous.isConnected || previous.disabled || (active && active !== document.body)) return;
  previous.focus({ preventScroll: true });
}

async function runAction(body) {
  if (busy) return;
  hideError();
  setBusy(true);
  try {
    await body();
  } catch (error) {
    showError(errorText(error));
  }
  setBusy(false);
  if (refreshPending) runAction(loadProfiles);
  else applyRecovery();
}

async function loadProfiles() {
  refreshPending = false;
  profilesReady = false;
  el.retry.hidden = true;
  let reply;
  try {
    reply = await request({ action: "list" });
  } catch (error) {
    setStatus(TEXT.loadFailed);
    el.retry.hidden = false;
    throw error;
  }
  // A change arrived while the list was on its way: this answer may already be stale, and the pending refresh
  // loads it again.
  if (refreshPending) return;
  profiles = reply && Array.isArray(reply.profiles) ? reply.profiles.filter((p) => p && typeof p.id === "string") : [];
  const selectedId = reply && typeof reply.selectedId === "string" ? reply.selectedId : null;
  render(selectedId);
  el.empty.hidden = profiles.length > 0;
  setStatus(profiles.length > 0 && el.editor.hidden ? countText(profiles.length) : "");

  const pending = window[RECOVERY_GLOBAL];
  if (pending && typeof pending.id === "string" && recoveryId !== null && editingId === recoveryId) {
    editingId = pending.id;
  }
  if (editingId !== null && !profiles.some((profile) => profile.id === editingId)) {
    editingId = null;
    el.editorTitle.textContent = TEXT.addTitle;
    el.hint.textContent = TEXT.hintNew;
    setStatus(TEXT.removedElsewhere);
  }
  profilesReady = true;
}

function icon(paths) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("class", "icon");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  for (const d of paths) {
    const path = document.createElementNS(ns, "path");
    path.setAttribute("d", d);
    path.setAttribute("fill", "none");
    path.setAttribute("stroke", "currentColor");
    path.setAttribute("stroke-linecap", "round");
    path.setAttribute("stroke-linejoin", "round");
    svg.appendChild(path);
  }
  return svg;
}

function rowButton(text, name, className, onClick) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = className;
  button.textContent = text;
  button.setAttribute("aria-label", `${text} ${name}`);
  button.disabled = busy;
  button.addEventListener("click", onClick);
  return button;
}

function render(selectedId) {
  const rows = profiles.map((profile) => {
    const name = typeof profile.name === "string" ? profile.name : "";
    const row = document.createElement("li");
    row.className = "profile";
    row.dataset.id = profile.id;

    const copy = document.createElement("div");
    copy.className = "profile-copy";
    const title = document.createElement("div");
    title.className = "profile-title";
    const label = document.createElement("span");
    label.className = "profile-name";
    label.textContent = name;
    title.appendChild(label);
    if (profile.id === selectedId) {
      row.classList.add("selected");
      const marker = document.createElement("span");
      marker.className = "profile-selected";
      marker.textContent = TEXT.selected;
      title.appendChild(marker);
    }
    const endpoint = document.createElement("span");
    endpoint.className = "profile-endpoint";
    endpoint.textContent = endpointText(profile);
    copy.append(title, endpoint);

    const actions = document.createElement("div");
    actions.className = "profile-actions";
    const open = rowButton("Open", name, "primary compact", () => openProfile(profile.id, name));
    const edit = rowButton("Edit", name, "compact", () => openEditor(profile));
    const remove = rowButton("Remove", name, "compact remove", () => confirmRemoval(profile.id, name));
    remove.title = `Remove ${name}`;
    remove.prepend(icon(["M4 7h16", "M9 7V4h6v3", "M6 7l1 13h10l1-13", "M10 11v6", "M14 11v6"]));
    actions.append(open, edit, remove);

    row.append(copy, actions);
    return row;
  });
  el.profiles.replaceChildren(...rows);
}

function openProfile(id, name) {
  runAction(async () => {
    await request({ action: "open", id });
    setStatus(`Opened ${name} in a separate window.`);
  });
}

function setRevealed(value) {
  revealed = value;
  const type = value ? "text" : "password";
  el.token.type = type;
  el.password.type = type;
  el.reveal.setAttribute("aria-pressed", String(value));
  el.reveal.setAttribute("aria-label", value ? TEXT.hideCredential : TEXT.showCredential);
}

function applyTransport() {
  const ssh = el.transport.value === "ssh";
  el.directFields.hidden = ssh;
  el.sshFields.hidden = !ssh;
  el.url.required = !ssh;
  el.url.disabled = busy || ssh;
  el.ssh.required = ssh;
  el.port.required = ssh;
  for (const input of [el.ssh, el.port, el.fingerprint]) input.disabled = busy || !ssh;
}

function applyMethod() {
  const password = el.method.value === "password";
  el.tokenField.hidden = password;
  el.passwordField.hidden = !password;
  el.token.disabled = busy || password;
  el.password.disabled = busy || !password;
}

function resetForm() {
  el.editor.reset();
  el.name.setCustomValidity("");
  setRevealed(false);
}

function openEditor(profile) {
  hideError();
  resetForm();
  editingId = profile ? profile.id : null;
  el.editorTitle.textContent = profile ? TEXT.editTitle : TEXT.addTitle;
  el.name.value = profile && typeof profile.name === "string" ? profile.name : "";
  el.transport.value = profile && profile.transport === "ssh" ? "ssh" : "direct";
  el.url.value = (profile && profile.url) || "";
  el.ssh.value = (profile && profile.sshTarget) || "";
  el.port.value = String((profile && profile.remotePort) || DEFAULT_GATEWAY_PORT);
  el.fingerprint.value = (profile && profile.tlsFingerprint) || "";
  el.advanced.open = el.fingerprint.value !== "";
  el.method.value = profile && profile.hasPassword ? "password" : "token";
  el.hint.textContent = profile && (profile.hasToken || profile.hasPassword) ? TEXT.hintSaved : TEXT.hintNew;
  applyTransport();
  applyMethod();
  setStatus("");
  el.list.hidden = true;
  el.back.hidden = false;
  el.editor.hidden = false;
  el.name.focus();
}

function closeEditor() {
  resetForm();
  el.editor.hidden = true;
  el.back.hidden = true;
  el.list.hidden = false;
  el.title.focus();
  editingId = null;
}

function saveGateway() {
  const name = el.name.value.trim();
  el.name.setCustomValidity(name ? "" : TEXT.nameRequired);
  if (!el.editor.reportValidity()) return;
  const message = { action: "save" };
  if (editingId !== null) message.id = editingId;
  message.name = name;
  message.connection = connectionOf({
    transport: el.transport.value === "ssh" ? "ssh" : "direct",
    url: el.url.value,
    sshTarget: el.ssh.value,
    port: el.port.value,
    fingerprint: el.fingerprint.value,
    method: el.method.value === "password" ? "password" : "token",
    token: el.token.value,
    password: el.password.value,
  });
  runAction(async () => {
    await request(message);
    closeEditor();
    await loadProfiles();
    setStatus(`Saved ${name}.`);
  });
}

function confirmRemoval(id, name) {
  removingId = id;
  el.description.textContent = removeText(name);
  el.dialog.showModal();
  window.dispatchEvent(new CustomEvent("tarnwick:native-modal-state", { detail: { open: true } }));
}

function removeConfirmed() {
  const id = removingId;
  if (el.dialog.open) el.dialog.close();
  if (id === null) return;
  runAction(async () => {
    await request({ action: "remove", id });
    if (editingId === id) closeEditor();
    await loadProfiles();
  });
}

function refresh() {
  refreshPending = true;
  if (!busy) runAction(loadProfiles);
}

// The recovery state waits until a list is loaded and nothing runs, so the editor opens on the listed Gateway.
function applyRecovery() {
  if (busy || !profilesReady || !Object.hasOwn(window, RECOVERY_GLOBAL)) return;
  const state = window[RECOVERY_GLOBAL];
  delete window[RECOVERY_GLOBAL];
  const id = state && typeof state.id === "string" ? state.id : null;
  if (el.editor.hidden && id !== null) {
    const profile = profiles.find((p) => p.id === id);
    if (profile) openEditor(profile);
  }
  recoveryId = id;
  const error = state && typeof state.error === "string" ? state.error : "";
  if (error.trim()) showError(error);
  else hideError();
}

el.add.addEventListener("click", () => openEditor(null));
el.retry.addEventListener("click", () => runAction(loadProfiles));
el.back.addEventListener("click", () => {
  closeEditor();
  hideError();
  setStatus("");
  el.add.focus();
});
el.transport.addEventListener("change", applyTransport);
el.method.addEventListener("change", () => {
  el.token.value = "";
  el.password.value = "";
  setRevealed(false);
  applyMethod();
});
el.reveal.addEventListener("click", () => setRevealed(!revealed));
el.name.addEventListener("input", () => el.name.setCustomValidity(""));
el.editor.addEventListener("submit", (event) => {
  event.preventDefault();
  saveGateway();
});
el.cancelRemove.addEventListener("click", () => el.dialog.close());
el.confirmRemove.addEventListener("click", removeConfirmed);
el.dialog.addEventListener("close", () => {
  removingId = null;
  window.dispatchEvent(new CustomEvent("tarnwick:native-modal-state", { detail: { open: false } }));
});

window.addEventListener("tarnwick:gateway-profiles-changed", (event) => {
  const detail = event.detail && typeof event.detail === "object" ? event.detail : {};
  const previousId = typeof detail.previousId === "string" ? detail.previousId : null;
  const id = typeof detail.id === "string" ? detail.id : null;
  if (previousId !== null) {
    if (editingId === previousId && id !== null) editingId = id;
    if (recoveryId === previousId) recoveryId = id;
    const pending = window[RECOVERY_GLOBAL];
    if (pending && pending.id === previousId) delete window[RECOVERY_GLOBAL];
    if (removingId === previousId && el.dialog.open) el.dialog.close();
  }
  refresh();
});

window.addEventListener("tarnwick:gateway-recovery", (event) => {
  window[RECOVERY_GLOBAL] = event.detail;
  refresh();
});

runAction(loadProfiles);
