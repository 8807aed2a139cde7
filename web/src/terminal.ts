import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { openSocket, type Api } from "./api";
import { field, h, select } from "./dom";
import { go } from "./nav";
import { routeInlineStyles } from "./xtermcsp";

function toBase64(s: string): string {
  const bytes = new TextEncoder().encode(s);
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

// Keys a phone keyboard lacks, as the bytes a terminal sends for them.
const KEYS: Array<[string, string, string]> = [
  ["Esc", "", "\x1b"],
  ["Tab", "", "\t"],
  ["←", "Left", "\x1b[D"],
  ["↑", "Up", "\x1b[A"],
  ["↓", "Down", "\x1b[B"],
  ["→", "Right", "\x1b[C"],
];

export function terminalView(api: Api, r: { agent: string; project?: string }): { el: HTMLElement; dispose: () => void } {
  const project = select([]);
  const state = h("p", { class: "conn", role: "status" }, "Connecting…");
  const host = h("div", { class: "term-host" });
  const region = h("section", { class: "terminal", role: "region", "aria-label": "Terminal" }, host);
  let ctrl = false;
  const ctrlBtn = h("button", { type: "button", "aria-pressed": "false" }, "Ctrl");
  const keys = h("div", { class: "keys", role: "toolbar", "aria-label": "Extra keys" }, ...KEYS.map(([label, name, seq]) =>
    h("button", { type: "button", "aria-label": name || null, onclick: () => { send(seq); term.focus(); } }, label)),
  );
  keys.insertBefore(ctrlBtn, keys.children[2]);
  const el = h(
    "div",
    { class: "screen term-screen" },
    h("div", { class: "row" }, h("button", { type: "button", onclick: () => go({ view: "agents" }) }, "Back"), h("h1", {}, `Terminal on ${r.agent}`)),
    field("Project", project),
    state,
    keys,
    region,
  );

  const term = new Terminal({ fontSize: 14, cursorBlink: true, scrollback: 5000, convertEol: false });
  const fit = new FitAddon();
  term.loadAddon(fit);
  const unmirror = routeInlineStyles(el);
  let ws: WebSocket | null = null;
  let disposed = false;

  function send(data: string) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "terminal.input", dataBase64: toBase64(data) }));
  }

  ctrlBtn.addEventListener("click", () => {
    ctrl = !ctrl;
    ctrlBtn.setAttribute("aria-pressed", String(ctrl));
    term.focus();
  });

  term.onData((d) => {
    if (ctrl && d.length === 1) {
      const c = d.toUpperCase().charCodeAt(0);
      if (c >= 64 && c < 96) d = String.fromCharCode(c - 64);
      ctrl = false;
      ctrlBtn.setAttribute("aria-pressed", "false");
    }
    send(d);
  });

  function resize() {
    try {
      fit.fit();
    } catch {
      return;
    }
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "terminal.resize", cols: term.cols, rows: term.rows }));
  }
  const ro = new ResizeObserver(() => resize());

  async function connect() {
    ws?.close();
    ws = null;
    term.reset();
    state.textContent = "Connecting…";
    const projectPath = project.value;
    if (!projectPath) {
      state.textContent = "This agent has no project yet.";
      return;
    }
    try {
      const st = await api.json<{ session: { status?: string } | null }>(
        "GET",
        `/v1/terminal-sessions/status?agentId=${encodeURIComponent(r.agent)}&projectPath=${encodeURIComponent(projectPath)}`,
      );
      const mode = st.session ? "attach" : "interactive";
      const sock = await openSocket(await api.wsUrl("/v1/ws/terminal/client", { agentId: r.agent, projectPath, mode }));
      if (disposed) {
        sock.close();
        return;
      }
      ws = sock;
      state.textContent = "Connected";
      sock.onmessage = (ev) => {
        let m: Record<string, unknown>;
        try {
          m = JSON.parse(String(ev.data));
        } catch {
          return;
        }
        if (m.type === "terminal.output" && typeof m.data === "string") term.write(m.data);
        else if (m.type === "terminal.opened") resize();
        else if (m.type === "terminal.closed") state.textContent = "The shell ended.";
        else if (m.type === "terminal.error") state.textContent = `Terminal: ${String(m.error ?? m.message ?? "error")}`;
      };
      sock.onclose = () => {
        if (ws === sock && !disposed) state.textContent = "Disconnected";
      };
      resize();
    } catch (e) {
      state.textContent = `Terminal: ${(e as Error).message}`;
    }
  }

  project.addEventListener("change", () => void connect());

  queueMicrotask(() => {
    term.open(host);
    ro.observe(host);
    api.agents().then(({ agents }) => {
      const projects = agents.find((a) => a.agentId === r.agent)?.capabilities?.projects ?? [];
      project.replaceChildren(...projects.map((p) => h("option", { value: p }, p)));
      if (r.project && projects.includes(r.project)) project.value = r.project;
      void connect();
    }, (e: Error) => (state.textContent = e.message));
  });

  return {
    el,
    dispose: () => {
      disposed = true;
      ro.disconnect();
      ws?.close();
      term.dispose();
      unmirror();
    },
  };
}
