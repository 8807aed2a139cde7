// The coordinator's REST and WebSocket interfaces, at the page's own origin.
import type { RangeAnswer } from "./logtail";

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

export interface Capabilities {
  projects?: string[];
  actions?: string[];
  taskKinds?: string[];
  chatSystems?: string[];
  approvalModes?: string[];
  createProjectRoot?: string;
  codexAvailable?: boolean;
}

export interface PowerStatus {
  desiredMode?: string;
  effectiveMode?: string;
  effectiveReason?: string;
  reason?: string;
  powerSource?: string;
  batteryPercent?: number;
}

export interface Agent {
  agentId: string;
  connected: boolean;
  currentTask: string;
  capabilities: Capabilities;
  status: PowerStatus;
}

export interface Task {
  taskId: string;
  agentId: string;
  projectPath: string;
  action: string;
  command?: string;
  status: string;
  kind?: string;
  system?: string;
  mode?: string;
  approvalMode?: string;
  prompt?: string;
  conversationId?: string;
  approvalState?: string;
  approvalRequestId?: string;
  approvalExpiresAt?: string | null;
  toolDetails?: { toolName?: string; toolInput?: unknown } | null;
  proposalId?: string;
  proposalSummary?: string;
  proposalCommentary?: string;
  proposalCompletion?: string;
  proposalDiff?: string;
  proposalFiles?: string[] | null;
  commentary?: string;
  resultCommentary?: string;
  chatText?: string;
  createdAt?: string;
  exitCode?: number | null;
  error?: string;
  errorCode?: string;
}

export class Api {
  constructor(
    readonly token: string,
    private readonly origin = "",
  ) {}

  private headers(extra: Record<string, string> = {}): Record<string, string> {
    return this.token ? { Authorization: `Bearer ${this.token}`, ...extra } : extra;
  }

  async json<T>(method: string, path: string, body?: unknown): Promise<T> {
    const res = await fetch(this.origin + path, {
      method,
      headers: this.headers(body === undefined ? {} : { "Content-Type": "application/json" }),
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: "no-store",
    });
    const text = await res.text();
    if (!res.ok) throw new ApiError(res.status, text.trim() || res.statusText);
    return (text ? JSON.parse(text) : {}) as T;
  }

  agents(): Promise<{ agents: Agent[] }> {
    return this.json("GET", "/v1/agents");
  }

  tasks(agentId: string, limit = 50): Promise<{ tasks: Task[] }> {
    return this.json("GET", `/v1/tasks?agentId=${encodeURIComponent(agentId)}&limit=${limit}`);
  }

  task(id: string): Promise<Task> {
    return this.json("GET", `/v1/tasks/${encodeURIComponent(id)}`);
  }

  async logRange(id: string, start: number): Promise<RangeAnswer> {
    const res = await fetch(`${this.origin}/v1/tasks/${encodeURIComponent(id)}/log`, {
      headers: this.headers({ Range: `bytes=${start}-` }),
      cache: "no-store",
    });
    if (res.status !== 200 && res.status !== 206 && res.status !== 416) {
      throw new ApiError(res.status, (await res.text()).trim());
    }
    return { status: res.status, body: new Uint8Array(await res.arrayBuffer()), contentRange: res.headers.get("Content-Range") };
  }

  // A WebSocket URL signed in with a single-use ticket (browsers cannot send the header).
  async wsUrl(path: string, params: Record<string, string>): Promise<string> {
    const { ticket } = await this.json<{ ticket: string }>("POST", "/v1/ws-tickets");
    const q = new URLSearchParams({ ...params, ticket });
    const base = this.origin || `${location.protocol}//${location.host}`;
    return `${base.replace(/^http/, "ws")}${path}?${q}`;
  }
}

// Resolves once the socket is open; fails when it closes first.
export function openSocket(url: string): Promise<WebSocket> {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.onopen = () => {
      ws.onopen = null;
      ws.onclose = null;
      resolve(ws);
    };
    ws.onclose = () => reject(new Error("connection refused"));
  });
}
