// Stands in for the launcher's page: shows what the native side answers and wires the title
// strip to the window actions.
import { invoke, listen } from "./bridge.js";

const show = (id, text) => {
  document.getElementById(id).textContent = text;
};

Promise.all([invoke("get_platform"), invoke("get_current_version")]).then(
  ([platform, version]) => {
    show("platform", platform);
    show("version", version);
    document.body.dataset.ready = "true";
  },
  (error) => show("status", error),
);

listen("install-progress", ({ app_id, status, progress }) => {
  show("status", `${app_id}: ${status} ${Math.round(progress)} %`);
});

document.querySelector("[data-drag-region]").addEventListener("mousedown", (event) => {
  if (event.button !== 0 || event.target.closest("button")) return;
  invoke("window:start_dragging").catch((error) => console.error("Failed to drag:", error));
});
document.getElementById("minimize").addEventListener("click", () => {
  invoke("window:minimize").catch((error) => console.error("Failed to minimize:", error));
});
document.getElementById("close").addEventListener("click", () => {
  invoke("window:close").catch((error) => console.error("Failed to close:", error));
});
