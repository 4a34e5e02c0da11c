// Stand-in for the desktop bridge with canned answers, for render-page.py; never part of the program.
(function(){
  const log = (m) => window.webkit.messageHandlers.log.postMessage(String(m));
  window.addEventListener("error", (e) => log("error: " + e.message + " " + e.filename + ":" + e.lineno));
  const mode = new URLSearchParams(location.search).get("scenario") || "pair";
  const view = (accepted) => ({ accepted, capabilities: [
    ["files","Files & folders","List directories and save files Ormel sends to this Mac.",true],
    ["shell","Shell inspection","Look up programs and read Ormel's local command-approval policy.",true],
    ["exec","Run commands","Run commands on this Mac on Ormel's behalf (full local shell).",true],
    ["mcp","Plugin tools","Call plugin tools hosted by this Mac's Ormel Desktop.",true],
    ["calendar","Calendar","Read and manage your calendar (coming soon).",false],
    ["email","Email","Read and send email on your behalf (coming soon).",false]].map(([id,label,detail,implemented]) => ({id,label,detail,implemented,granted: accepted && id==="files"})) });
  const handlers = {
    native_consent_status: () => view(mode !== "consent"),
    native_node_pairing_code: () => ({ pairingCode: "ORMEL-MZUH-VLPY" }),
    native_node_endpoint_get: () => ({ host: "203.0.113.10", port: 443, tlsFingerprint: null, contextPath: "/tarnwick" }),
    native_node_has_credential: () => mode === "connected",
    native_node_status: () => ({ state: "stopped" }),
    native_node_connect: () => ({ state: "ready", endpoint: "wss://203.0.113.10:443/tarnwick", commands: ["fs.listDir","terminal.upload"] }),
    updater_ready: () => null,
    discover_gateways: () => [{ name: "Studio gateway", host: "studio.local.", port: 18789, tls: true }, { name: "Attic", host: "fe80::1", port: 18789, tls: false, directReachable: false }],
    bootstrap: () => ({ remote: { transport: "direct", url: "https://gw.example", sshTarget: null, remotePort: null }, detail: "The Gateway refused the saved token." }),
  };
  const listeners = [];
  window.__ORMEL_DESKTOP__ = {
    invoke: (c, a) => handlers[c] ? Promise.resolve(handlers[c](a)) : Promise.reject("Command " + c + " not found"),
    listen: (e, h) => { listeners.push([e, h]); return Promise.resolve(() => {}); },
  };
  if (mode === "settings") setTimeout(() => listeners.filter(([e]) => e === "updater://ready").forEach(([e,h]) => h({event:e,id:1,payload:{version:"1.4.0"}})), 300);
})();
