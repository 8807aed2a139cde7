import type { Api } from "./api";
import { field, h, select } from "./dom";
import { go } from "./nav";

const KINDS: Array<[string, string]> = [
  ["shell", "Shell"],
  ["build", "Build"],
  ["ai", "AI task"],
  ["chat", "Chat"],
];

function newConversation(): string {
  return crypto.randomUUID();
}

export function newTaskView(
  api: Api,
  r: { agent: string; kind?: string; project?: string; system?: string; conversation?: string },
): { el: HTMLElement; dispose: () => void } {
  const kind = select(KINDS, r.kind || "shell");
  const project = select([]);
  const command = h("input", { type: "text", autocomplete: "off", autocapitalize: "off", spellcheck: "false" });
  const prompt = h("textarea", { rows: 4 });
  const mode = select([
    ["plan", "Plan"],
    ["apply", "Apply"],
  ]);
  const approval = select([
    ["on_request", "Ask me"],
    ["none", "Never ask"],
  ]);
  const system = select(
    [
      ["claude", "claude"],
      ["codex", "codex"],
    ],
    r.system || "claude",
  );
  const conversation = h("input", { type: "text", autocomplete: "off" });
  conversation.value = r.conversation || newConversation();
  const error = h("p", { class: "error", role: "alert" });
  const start = h("button", { type: "submit", class: "primary" }, "Start");

  const fCommand = field("Command", command);
  const fPrompt = field("Prompt", prompt);
  const fMode = field("Mode", mode);
  const fApproval = field("Approval mode", approval);
  const fSystem = field("System", system);
  const fConversation = field("Conversation", conversation);

  const update = () => {
    const k = kind.value;
    fCommand.hidden = !(k === "shell" || k === "build");
    fPrompt.hidden = !(k === "ai" || k === "chat");
    fMode.hidden = k !== "ai";
    fApproval.hidden = !(k === "ai" || k === "chat");
    fSystem.hidden = k !== "chat";
    fConversation.hidden = k !== "chat";
  };
  kind.addEventListener("change", update);
  update();

  const form = h(
    "form",
    { class: "screen", "aria-label": "New task" },
    h("div", { class: "row" }, h("button", { type: "button", onclick: () => go({ view: "agents" }) }, "Back")),
    h("h1", {}, `New task on ${r.agent}`),
    field("Kind", kind),
    field("Project", project),
    fCommand,
    fPrompt,
    fMode,
    fApproval,
    fSystem,
    fConversation,
    error,
    start,
  );

  api.agents().then(
    ({ agents }) => {
      const a = agents.find((x) => x.agentId === r.agent);
      const projects = a?.capabilities?.projects ?? [];
      project.replaceChildren(...projects.map((p) => h("option", { value: p }, p)));
      if (r.project && projects.includes(r.project)) project.value = r.project;
      if (!a) error.textContent = `Agent ${r.agent} is not connected.`;
      else if (!projects.length) error.textContent = "This agent has no project yet: add one on the agent list.";
    },
    (e: Error) => (error.textContent = e.message),
  );

  form.addEventListener("submit", async (ev) => {
    ev.preventDefault();
    error.textContent = "";
    const base = { agentId: r.agent, projectPath: project.value, hostId: "web" };
    let path: string;
    let body: Record<string, unknown>;
    switch (kind.value) {
      case "shell":
        path = "/v1/tasks/build";
        body = { ...base, action: "shell", command: command.value };
        break;
      case "build":
        path = "/v1/tasks/build";
        body = { ...base, action: "build_ios", command: command.value };
        break;
      case "ai":
        path = "/v1/tasks/ai";
        body = { ...base, system: "codex", mode: mode.value, approvalMode: approval.value, prompt: prompt.value };
        break;
      default:
        path = "/v1/tasks/chat";
        body = { ...base, system: system.value, approvalMode: approval.value, prompt: prompt.value, conversationId: conversation.value };
    }
    start.disabled = true;
    try {
      const res = await api.json<{ taskId: string }>("POST", path, body);
      go({ view: "task", id: res.taskId });
    } catch (e) {
      error.textContent = (e as Error).message;
    } finally {
      start.disabled = false;
    }
  });

  return { el: form, dispose: () => {} };
}
