import { ApiError, type Agent, type Api, type Task } from "./api";
import { field, h, select } from "./dom";
import { go } from "./nav";

const MODES: Array<[string, string]> = [
  ["off", "Off"],
  ["while_working", "While working"],
  ["always_ready", "Always ready"],
];

export function taskTitle(t: Task): string {
  if (t.kind === "chat") return `Chat (${t.system || "claude"}): ${t.prompt ?? ""}`;
  if (t.kind === "ai_task") return `AI task: ${t.prompt ?? ""}`;
  if (t.action === "shell") return `Shell: ${t.command ?? ""}`;
  return `Build${t.command ? ": " + t.command : ""}`;
}

export function agentsView(api: Api, onAuthFailed: (msg: string) => void): { el: HTMLElement; dispose: () => void } {
  const list = h("div", { class: "agents" });
  const note = h("p", { class: "note", role: "status" }, "Loading agents…");
  const el = h("div", { class: "screen" }, h("h1", {}, "Agents"), note, list);
  let timer = 0;
  let stopped = false;
  // Keep what the user is typing when the list refreshes.
  const drafts = new Map<string, string>();
  let shown = "";

  async function refresh() {
    try {
      const { agents } = await api.agents();
      if (stopped) return;
      agents.sort((a, b) => a.agentId.localeCompare(b.agentId));
      const tasks = await Promise.all(agents.map((a) => api.tasks(a.agentId, 20).then((r) => r.tasks, () => [] as Task[])));
      if (stopped) return;
      note.textContent = agents.length ? "" : "No agent is connected. Start the agent on your computer.";
      // Redraw only on a change that shows, and never under a control in use.
      const sig = JSON.stringify([agents.map((a) => ({ ...a, lastSeenAt: "", status: { ...a.status, updatedAt: "" } })), tasks]);
      const busy = list.contains(document.activeElement) && /^(SELECT|INPUT)$/.test(document.activeElement?.tagName ?? "");
      if (sig !== shown && !busy) {
        shown = sig;
        const focused = document.activeElement?.id;
        list.replaceChildren(...agents.map((a, i) => agentCard(a, tasks[i])));
        if (focused) document.getElementById(focused)?.focus();
      }
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) {
        onAuthFailed("The token was not accepted. Check it and sign in again.");
        return;
      }
      note.textContent = `Cannot reach the coordinator: ${(e as Error).message}`;
    }
    if (!stopped) timer = window.setTimeout(refresh, 4000);
  }

  function agentCard(a: Agent, tasks: Task[]): HTMLElement {
    const s = a.status ?? {};
    const busy = !!a.currentTask;
    const keepAwake = select(MODES, s.desiredMode || "while_working");
    keepAwake.id = `ka-${a.agentId}`;
    const msg = h("p", { class: "msg", role: "status" });
    keepAwake.addEventListener("change", async () => {
      try {
        await api.json("PUT", `/v1/agents/${encodeURIComponent(a.agentId)}/keep-awake`, { mode: keepAwake.value });
        msg.textContent = "Keep-awake change requested.";
      } catch (e) {
        msg.textContent = `Keep-awake: ${(e as Error).message}`;
      }
    });
    const projInput = h("input", { type: "text", id: `np-${a.agentId}`, autocomplete: "off", placeholder: "/path/to/project" });
    projInput.value = drafts.get(a.agentId) ?? "";
    projInput.addEventListener("input", () => drafts.set(a.agentId, projInput.value));
    const addProject = h("button", { type: "submit" }, "Add project");
    const form = h("form", { class: "row" }, field("New project path", projInput), addProject);
    form.addEventListener("submit", async (ev) => {
      ev.preventDefault();
      try {
        await api.json("POST", `/v1/agents/${encodeURIComponent(a.agentId)}/projects`, { path: projInput.value });
        drafts.delete(a.agentId);
        msg.textContent = "Project requested.";
      } catch (e) {
        msg.textContent = `Add project: ${(e as Error).message}`;
      }
    });
    const projects = a.capabilities?.projects ?? [];
    const reason = s.effectiveReason ? ` (${s.effectiveReason})` : "";
    return h(
      "article",
      { class: "card", "aria-label": `Agent ${a.agentId}` },
      h("h2", {}, a.agentId),
      h("p", { class: busy ? "state busy" : "state online" }, busy ? "busy" : "online"),
      h("p", {}, `Keep-awake: desired ${s.desiredMode || "unknown"}, effective ${s.effectiveMode || "unknown"}${reason}`),
      field("Keep-awake mode", keepAwake),
      h("h3", {}, "Projects"),
      projects.length ? h("ul", { class: "projects" }, ...projects.map((p) => h("li", {}, p))) : h("p", {}, "No projects yet."),
      form,
      msg,
      h(
        "div",
        { class: "row" },
        h("button", { type: "button", class: "primary", onclick: () => go({ view: "new", agent: a.agentId }) }, "New task"),
        h("button", { type: "button", onclick: () => go({ view: "terminal", agent: a.agentId }) }, "Terminal"),
      ),
      h("h3", {}, "Recent tasks"),
      tasks.length
        ? h(
            "ul",
            { class: "tasks" },
            ...tasks.map((t) =>
              h("li", {}, h("a", { href: `#view=task&id=${encodeURIComponent(t.taskId)}` }, h("span", { class: `badge ${t.status}` }, t.status), " ", taskTitle(t))),
            ),
          )
        : h("p", {}, "No tasks yet."),
    );
  }

  void refresh();
  return {
    el,
    dispose: () => {
      stopped = true;
      clearTimeout(timer);
    },
  };
}
