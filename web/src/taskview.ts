import DOMPurify from "dompurify";
import { marked } from "marked";
import { ApiError, openSocket, type Api, type Task } from "./api";
import { taskTitle } from "./agents";
import { splitDiff } from "./diff";
import { h } from "./dom";
import { LogTail } from "./logtail";
import { go } from "./nav";
import { RecordRefresh } from "./refresh";
import { TaskStream, type SocketLike, type TaskEvent } from "./stream";
import { VirtualLines } from "./vlist";

const TERMINAL = new Set(["succeeded", "failed", "cancelled"]);
const STATUS_EVENTS = new Set(["task.queued", "task.assigned", "task.started", "task.finished", "task.failed", "task.cancelled", "task.status"]);
// Events whose text the coordinator also writes to the task's log file.
const LOGGED_EVENTS = new Set([...STATUS_EVENTS, "task.log", "task.chat.chunk", "task.chat.final", "task.chat.error"]);
const SNAPSHOT_KEYS: Array<keyof Task> = [
  "status", "action", "projectPath", "kind", "system", "mode", "approvalMode", "conversationId", "approvalState",
  "approvalRequestId", "approvalExpiresAt", "toolDetails", "proposalId", "proposalSummary", "proposalCommentary",
  "proposalCompletion", "commentary", "proposalDiff", "proposalFiles", "resultCommentary", "chatText",
];

const markKey = (id: string) => `tarnwick.seq.${id}`;

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

// Applies one task event to the page's copy of the task.
export function applyEvent(t: Task, e: TaskEvent): void {
  const p = e.payload ?? {};
  if (STATUS_EVENTS.has(e.type)) {
    t.status = str(p.status) || t.status;
    t.exitCode = typeof p.exitCode === "number" ? p.exitCode : null;
    t.error = str(p.error);
    return;
  }
  switch (e.type) {
    case "task.proposal_ready":
    case "task.awaiting_approval":
      for (const k of ["proposalId", "proposalSummary", "proposalCommentary", "proposalCompletion", "proposalDiff", "approvalState", "approvalRequestId", "approvalExpiresAt"] as const) {
        if (typeof p[k] === "string") (t as unknown as Record<string, unknown>)[k] = p[k];
      }
      if (Array.isArray(p.proposalFiles)) t.proposalFiles = p.proposalFiles as string[];
      if (p.toolDetails && typeof p.toolDetails === "object") t.toolDetails = p.toolDetails as Task["toolDetails"];
      break;
    case "task.approved":
    case "task.rejected":
      t.approvalState = e.type === "task.approved" ? "approved" : "rejected";
      t.approvalRequestId = "";
      t.toolDetails = null;
      break;
    case "task.approval_expired":
      t.approvalState = "expired";
      t.approvalRequestId = "";
      t.toolDetails = null;
      break;
    case "task.chat.chunk":
      t.chatText = (t.chatText ?? "") + str(p.chunk);
      break;
    case "task.chat.final":
      t.chatText = str(p.text);
      break;
    case "task.chat.error":
      t.error = str(p.message);
      break;
    case "task.commentary":
      t.commentary = str(p.text);
      break;
  }
}

export function applySnapshot(t: Task, payload: Record<string, unknown>): void {
  const rec = t as unknown as Record<string, unknown>;
  for (const k of SNAPSHOT_KEYS) if (k in payload) rec[k] = payload[k];
}

export function taskView(api: Api, id: string): { el: HTMLElement; dispose: () => void } {
  const output = new VirtualLines("Output");
  const title = h("h1", {}, "Task");
  const status = h("p", { class: "status", role: "status" }, "Status: loading");
  const exit = h("p", { class: "exit" });
  const conn = h("p", { class: "conn" });
  const cancel = h("button", { type: "button", class: "danger" }, "Cancel");
  const actionMsg = h("p", { class: "msg", role: "alert" });
  const proposal = h("section", { class: "proposal", "aria-label": "Proposal", hidden: true });
  const tool = h("section", { class: "tool", "aria-label": "Tool request", hidden: true });
  const chat = h("section", { class: "chat", "aria-label": "Chat", hidden: true });
  const more = h("div", { class: "row" });
  const el = h(
    "div",
    { class: "screen" },
    h("div", { class: "row" }, h("button", { type: "button", onclick: () => go({ view: "agents" }) }, "Back")),
    title,
    h("div", { class: "row status-row" }, status, exit, cancel),
    conn,
    actionMsg,
    tool,
    proposal,
    chat,
    more,
    h("div", { class: "row out-head" }, h("h2", {}, "Output"), output.countEl),
    output.el,
  );

  let task: Task | null = null;
  let stream: TaskStream | null = null;
  let disposed = false;
  let shownProposal = "";
  let shownTool = "";
  let chatFrame = 0;

  // Missed events: the record has their effect, the log file their text.
  const refresh = new RecordRefresh(
    () => api.task(id),
    (t) => {
      if (disposed) return;
      task = t;
      render();
    },
  );
  const tail = new LogTail((start) => api.logRange(id, start), (lines) => output.append(lines));
  const pullLog = () =>
    tail.pull().catch((e: Error) => {
      if (!disposed) conn.textContent = `Output: ${e.message}`;
    });

  async function decide(decision: "approve" | "reject") {
    if (!task) return;
    actionMsg.textContent = "";
    const body: Record<string, string> = { decision };
    if (task.proposalId) body.proposalId = task.proposalId;
    if (task.approvalRequestId) body.approvalRequestId = task.approvalRequestId;
    try {
      await api.json("POST", `/v1/tasks/${encodeURIComponent(id)}/approval`, body);
    } catch (e) {
      actionMsg.textContent = (e as Error).message;
    }
  }

  cancel.addEventListener("click", async () => {
    actionMsg.textContent = "";
    try {
      await api.json("POST", `/v1/tasks/${encodeURIComponent(id)}/cancel`);
      actionMsg.textContent = "Cancel requested.";
    } catch (e) {
      actionMsg.textContent = (e as Error).message;
    }
  });

  function renderProposal(t: Task) {
    const awaiting = t.approvalState === "awaiting_client" && !!t.proposalId && !t.approvalRequestId;
    const key = `${t.proposalId}|${awaiting}|${t.approvalState}`;
    if (!t.proposalDiff && !t.proposalSummary) {
      proposal.hidden = true;
      return;
    }
    proposal.hidden = false;
    if (key === shownProposal) return;
    shownProposal = key;
    const files = splitDiff(t.proposalDiff ?? "");
    proposal.replaceChildren(
      h("h2", {}, "Proposal"),
      h("p", { class: "summary" }, t.proposalSummary ?? ""),
      h("p", {}, t.proposalCompletion ?? ""),
      ...files.map((f) =>
        h(
          "details",
          { class: "file", open: true },
          h("summary", {}, h("span", { class: "path" }, f.path), ` ${f.status} `, h("span", { class: "adds" }, `+${f.additions}`), " ", h("span", { class: "dels" }, `−${f.deletions}`)),
          ...f.hunks.map((hk) =>
            h(
              "pre",
              { class: "hunk", tabindex: 0 },
              h("span", { class: "hh" }, hk.header),
              ...hk.lines.map((l) => h("span", { class: `dl ${l.kind}` }, (l.kind === "add" ? "+" : l.kind === "del" ? "-" : " ") + l.text)),
            ),
          ),
        ),
      ),
      awaiting
        ? h(
            "div",
            { class: "row" },
            h("button", { type: "button", class: "primary", onclick: () => decide("approve") }, "Approve"),
            h("button", { type: "button", class: "danger", onclick: () => decide("reject") }, "Reject"),
          )
        : h("p", {}, `Approval: ${t.approvalState || "none"}`),
    );
  }

  function renderTool(t: Task) {
    const pending = t.approvalState === "awaiting_client" && !!t.approvalRequestId && !!t.toolDetails;
    tool.hidden = !pending;
    const key = pending ? t.approvalRequestId! : "";
    if (!pending || key === shownTool) return;
    shownTool = key;
    const d = t.toolDetails ?? {};
    tool.replaceChildren(
      h("h2", {}, "Permission requested"),
      h("p", {}, "Tool: ", h("strong", {}, d.toolName ?? "")),
      h("pre", { class: "tool-input", tabindex: 0 }, JSON.stringify(d.toolInput ?? null, null, 2)),
      h(
        "div",
        { class: "row" },
        h("button", { type: "button", class: "primary", onclick: () => decide("approve") }, "Allow"),
        h("button", { type: "button", class: "danger", onclick: () => decide("reject") }, "Deny"),
      ),
    );
  }

  function renderChat(t: Task) {
    if (t.kind !== "chat") return;
    chat.hidden = !t.chatText;
    if (chatFrame) return;
    chatFrame = requestAnimationFrame(() => {
      chatFrame = 0;
      const html = DOMPurify.sanitize(marked.parse(task?.chatText ?? "", { async: false }) as string);
      chat.replaceChildren(h("h2", {}, "Answer"));
      const body = h("div", { class: "markdown" });
      body.innerHTML = html;
      // Code blocks scroll sideways: keyboard users must reach them.
      body.querySelectorAll("pre").forEach((p) => (p.tabIndex = 0));
      chat.append(body);
    });
  }

  function render() {
    const t = task;
    if (!t) return;
    title.textContent = taskTitle(t);
    status.textContent = `Status: ${t.status}`;
    status.className = `status ${t.status}`;
    exit.textContent = typeof t.exitCode === "number" ? `Exit code ${t.exitCode}` : "";
    cancel.disabled = TERMINAL.has(t.status);
    if (t.error) actionMsg.textContent = t.error;
    renderTool(t);
    renderProposal(t);
    renderChat(t);
    if (t.kind === "chat" && TERMINAL.has(t.status) && !more.childElementCount) {
      more.append(
        h(
          "button",
          {
            type: "button",
            onclick: () => go({ view: "new", agent: t.agentId, kind: "chat", project: t.projectPath, system: t.system, conversation: t.conversationId }),
          },
          "Continue chat",
        ),
      );
    }
  }

  async function start() {
    try {
      task = await api.task(id);
    } catch (e) {
      status.textContent = e instanceof ApiError && e.status === 404 ? "Status: task not found" : `Status: ${(e as Error).message}`;
      return;
    }
    if (disposed) return;
    render();
    void pullLog();
    const mark = Number(sessionStorage.getItem(markKey(id)) ?? "0") || 0;
    stream = new TaskStream(
      {
        connect: async (afterSeq) =>
          (await openSocket(await api.wsUrl("/v1/ws/client", { taskId: id, afterSeq: String(afterSeq) }))) as unknown as SocketLike,
      },
      {
        onEvent: (e, gap) => {
          if (!task) return;
          sessionStorage.setItem(markKey(id), String(e.seq));
          applyEvent(task, e);
          if (e.type !== "task.log") refresh.changed();
          render();
          if (gap) void refresh.request();
          if (gap || LOGGED_EVENTS.has(e.type)) void pullLog();
        },
        onSnapshot: (e) => {
          if (!task) return;
          applySnapshot(task, e.payload ?? {});
          refresh.changed();
          render();
          void pullLog();
        },
        onState: (s) => {
          conn.textContent = s === "live" || s === "closed" ? "" : s === "connecting" ? "Connecting…" : "Reconnecting…";
        },
      },
      mark,
    );
    stream.start();
  }

  void start();
  return {
    el,
    dispose: () => {
      disposed = true;
      stream?.stop();
      output.dispose();
      if (chatFrame) cancelAnimationFrame(chatFrame);
    },
  };
}
