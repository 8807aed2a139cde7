// Following one task's event stream. Task events carry the task's own sequence numbers;
// heartbeat and snapshot frames are numbered by a process-wide counter whose values
// overlap them, so only task events move the resume mark.

export interface TaskEvent {
  type: string;
  taskId: string;
  agentId?: string;
  timestamp?: string;
  seq: number;
  payload?: Record<string, unknown>;
}

export type Accepted =
  | { kind: "event"; event: TaskEvent; gap: { from: number; to: number } | null }
  | { kind: "snapshot"; event: TaskEvent }
  | { kind: "heartbeat"; event: TaskEvent }
  | { kind: "duplicate"; event: TaskEvent }
  | { kind: "invalid" };

export function isSideFrame(type: string): boolean {
  return type === "task.heartbeat" || type === "task.snapshot";
}

export function parseFrame(text: string): TaskEvent | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.type !== "string" || typeof o.seq !== "number") return null;
  const payload = o.payload && typeof o.payload === "object" ? (o.payload as Record<string, unknown>) : undefined;
  return {
    type: o.type,
    taskId: typeof o.taskId === "string" ? o.taskId : "",
    agentId: typeof o.agentId === "string" ? o.agentId : undefined,
    timestamp: typeof o.timestamp === "string" ? o.timestamp : undefined,
    seq: o.seq,
    payload,
  };
}

// The resume mark: the highest task event sequence number seen.
export class EventTracker {
  constructor(public lastSeq = 0) {}

  accept(event: TaskEvent | null): Accepted {
    if (!event) return { kind: "invalid" };
    if (event.type === "task.heartbeat") return { kind: "heartbeat", event };
    if (event.type === "task.snapshot") return { kind: "snapshot", event };
    if (event.seq <= this.lastSeq) return { kind: "duplicate", event };
    const gap = event.seq > this.lastSeq + 1 ? { from: this.lastSeq + 1, to: event.seq - 1 } : null;
    this.lastSeq = event.seq;
    return { kind: "event", event, gap };
  }
}

// What the stream needs of a WebSocket.
export interface SocketLike {
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  close(): void;
}

export interface StreamHandlers {
  onEvent(event: TaskEvent, gap: { from: number; to: number } | null): void;
  onSnapshot(event: TaskEvent): void;
  onState?(state: "connecting" | "live" | "reconnecting" | "closed"): void;
}

export interface StreamOptions {
  // Opens the socket for events after `afterSeq`.
  connect(afterSeq: number): Promise<SocketLike>;
  // Delay before the n-th reconnect in a row (n from 1).
  backoff?(attempt: number): number;
  schedule?(fn: () => void, ms: number): unknown;
}

export class TaskStream {
  readonly tracker: EventTracker;
  private socket: SocketLike | null = null;
  private stopped = false;
  private attempts = 0;

  constructor(
    private readonly opts: StreamOptions,
    private readonly handlers: StreamHandlers,
    afterSeq = 0,
  ) {
    this.tracker = new EventTracker(afterSeq);
  }

  start(): void {
    void this.open();
  }

  stop(): void {
    this.stopped = true;
    const s = this.socket;
    this.socket = null;
    if (s) {
      s.onclose = null;
      s.onmessage = null;
      s.close();
    }
    this.handlers.onState?.("closed");
  }

  // Drops the current socket and resumes from the mark (as a lost connection does).
  reconnect(): void {
    if (this.stopped) return;
    const s = this.socket;
    this.socket = null;
    if (s) {
      s.onclose = null;
      s.onmessage = null;
      s.close();
    }
    void this.open();
  }

  private async open(): Promise<void> {
    if (this.stopped) return;
    this.handlers.onState?.(this.attempts === 0 ? "connecting" : "reconnecting");
    let s: SocketLike;
    try {
      s = await this.opts.connect(this.tracker.lastSeq);
    } catch {
      this.retry();
      return;
    }
    if (this.stopped) {
      s.close();
      return;
    }
    this.socket = s;
    s.onmessage = (ev) => {
      if (this.socket !== s) return;
      this.attempts = 0;
      const text = typeof ev.data === "string" ? ev.data : "";
      const r = this.tracker.accept(parseFrame(text));
      if (r.kind === "event") this.handlers.onEvent(r.event, r.gap);
      else if (r.kind === "snapshot") {
        this.handlers.onState?.("live");
        this.handlers.onSnapshot(r.event);
      }
    };
    s.onerror = () => {};
    s.onclose = () => {
      if (this.socket !== s) return;
      this.socket = null;
      this.retry();
    };
  }

  private retry(): void {
    if (this.stopped) return;
    this.attempts += 1;
    this.handlers.onState?.("reconnecting");
    const delay = this.opts.backoff ? this.opts.backoff(this.attempts) : Math.min(8000, 250 * 2 ** (this.attempts - 1));
    const schedule = this.opts.schedule ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
    schedule(() => void this.open(), delay);
  }
}
