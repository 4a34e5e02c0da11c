// Start screen. The page global is present only on the application's own origin.
const desktop = window.__ORMEL_DESKTOP__;
const app = document.getElementById("app");
if (desktop && app) {
  desktop.invoke("build_info").then(
    (info) => { app.textContent = `Ormel Desktop ${info.version}`; },
    () => {},
  );
}
