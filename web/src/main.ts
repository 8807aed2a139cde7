import "./style.css";
import { Api, ApiError } from "./api";
import { agentsView } from "./agents";
import { clear, field, h } from "./dom";
import { parseRoute } from "./nav";
import { newTaskView } from "./newtask";
import { forgetCredentials, saveCredentials, signInFromLocation } from "./signin";
import { taskView } from "./taskview";

const root = document.getElementById("app")!;
let current: { dispose: () => void } | null = null;
let api: Api | null = null;

function show(view: { el: HTMLElement; dispose: () => void }) {
  current?.dispose();
  current = view;
  clear(root);
  root.append(view.el);
}

function signOut(message = "") {
  forgetCredentials(localStorage);
  api = null;
  showSignIn(message);
}

function showSignIn(message: string) {
  const token = h("input", { type: "password", autocomplete: "current-password", required: true });
  const err = h("p", { class: "error", role: "alert" }, message);
  const form = h(
    "form",
    { class: "screen signin", "aria-label": "Sign in" },
    h("h1", {}, "Sign in"),
    h("p", {}, "Scan the browser link from the pairing panel, or type the coordinator's token."),
    field("Token", token),
    err,
    h("button", { type: "submit", class: "primary" }, "Sign in"),
  );
  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const candidate = new Api(token.value.trim());
    try {
      await candidate.agents();
    } catch (e) {
      err.textContent = e instanceof ApiError && e.status === 401 ? "The token was not accepted. Check it and try again." : `Cannot reach the coordinator: ${(e as Error).message}`;
      return;
    }
    saveCredentials(localStorage, { token: candidate.token, agent: "" });
    api = candidate;
    route();
  });
  show({ el: form, dispose: () => {} });
}

function header(): HTMLElement {
  return h(
    "header",
    { class: "bar" },
    h("a", { href: "#view=agents", class: "brand" }, "Tarnwick"),
    h("button", { type: "button", onclick: () => signOut() }, "Sign out"),
  );
}

function route() {
  if (!api) return showSignIn("");
  const r = parseRoute(location.hash);
  let v: { el: HTMLElement; dispose: () => void };
  switch (r.view) {
    case "new":
      v = newTaskView(api, r);
      break;
    case "task":
      v = taskView(api, r.id);
      break;
    case "terminal": {
      const a = api;
      // The terminal (and its library) loads only when opened.
      const holder = h("div", { class: "screen" }, h("p", { role: "status" }, "Loading terminal…"));
      let inner: { dispose: () => void } | null = null;
      let gone = false;
      v = { el: h("div", {}, header(), holder), dispose: () => { gone = true; inner?.dispose(); } };
      void import("./terminal").then(({ terminalView }) => {
        if (gone) return;
        const t = terminalView(a, r);
        inner = t;
        holder.replaceWith(t.el);
      });
      show(v);
      return;
    }
    default:
      v = agentsView(api, (msg) => signOut(msg));
  }
  show({ el: h("div", {}, header(), v.el), dispose: v.dispose });
}

const creds = signInFromLocation(location, history, localStorage);
if (creds) {
  api = new Api(creds.token);
  if (creds.agent && !location.hash) history.replaceState(null, "", "#view=agents");
}
window.addEventListener("hashchange", route);
route();
