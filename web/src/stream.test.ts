import { describe, expect, it } from "vitest";
import { EventTracker, TaskStream, type SocketLike, type TaskEvent } from "./stream";

// A coordinator in miniature: task events numbered 1, 2, ... with the newest `retain`
// kept; heartbeats and snapshots numbered by a shared counter that runs far ahead.
class FakeServer {
  events: TaskEvent[] = [];
  counter = 1000;
  sockets: FakeSocket[] = [];
  connects: number[] = [];
  constructor(private readonly retain = 200) {}

  publish(): void {
    const e: TaskEvent = { type: "task.log", taskId: "t", seq: this.events.length + 1, payload: { line: "x" } };
    this.events.push(e);
    for (const s of this.sockets) s.deliver(e);
  }
  heartbeat(): void {
    const hb: TaskEvent = { type: "task.heartbeat", taskId: "t", seq: ++this.counter };
    for (const s of this.sockets) s.deliver(hb);
  }
  connect = async (afterSeq: number): Promise<SocketLike> => {
    this.connects.push(afterSeq);
    const s = new FakeSocket(this);
    this.sockets.push(s);
    setTimeout(() => {
      for (const e of this.events.slice(-this.retain)) if (e.seq > afterSeq) s.deliver(e);
      s.deliver({ type: "task.snapshot", taskId: "t", seq: ++this.counter, payload: { status: "running" } });
    }, 0);
    return s;
  };
  drop(): void {
    const all = this.sockets;
    this.sockets = [];
    for (const s of all) s.onclose?.({});
  }
}

class FakeSocket implements SocketLike {
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  constructor(private readonly server: FakeServer) {}
  deliver(e: TaskEvent) {
    this.onmessage?.({ data: JSON.stringify(e) });
  }
  close() {
    this.server.sockets = this.server.sockets.filter((s) => s !== this);
  }
}

const flush = () => new Promise((r) => setTimeout(r, 5));

function follow(server: FakeServer) {
  const seen: number[] = [];
  const gaps: Array<{ from: number; to: number }> = [];
  let snapshots = 0;
  const pending: Array<() => void> = [];
  const stream = new TaskStream(
    { connect: server.connect, backoff: () => 0, schedule: (fn) => pending.push(fn) },
    {
      onEvent: (e, gap) => {
        seen.push(e.seq);
        if (gap) gaps.push(gap);
      },
      onSnapshot: () => snapshots++,
    },
  );
  const reconnectNow = async () => {
    while (pending.length) pending.shift()!();
    await flush();
  };
  return { stream, seen, gaps, reconnectNow, snapshots: () => snapshots };
}

describe("TaskStream resume", () => {
  it("takes every task event once across drops, whatever the heartbeat and snapshot numbers", async () => {
    const server = new FakeServer();
    const c = follow(server);
    c.stream.start();
    await flush();
    const marks = [0];
    // Drops at several points, with heartbeats (numbered above every task event) in between.
    for (let round = 0; round < 6; round++) {
      for (let i = 0; i < 7 + round; i++) {
        server.publish();
        if (i % 3 === 0) server.heartbeat();
      }
      server.drop();
      marks.push(c.seen[c.seen.length - 1]);
      // Published while the page is away.
      server.publish();
      server.publish();
      await c.reconnectNow();
    }
    server.publish();
    const all = server.events.map((e) => e.seq);
    expect(c.seen).toEqual(all);
    expect(c.gaps).toEqual([]);
    // Each reconnect resumed from the last task event, never from a heartbeat's counter.
    expect(server.connects).toEqual(marks);
    expect(c.snapshots()).toBe(server.connects.length);
    c.stream.stop();
  });

  it("reports a gap when the server no longer retains the missed events", async () => {
    const server = new FakeServer(5);
    const c = follow(server);
    c.stream.start();
    await flush();
    server.publish();
    server.publish();
    server.drop();
    for (let i = 0; i < 10; i++) server.publish();
    await c.reconnectNow();
    // 3..7 fell out of the retained window: 8..12 arrive, and the hole is named.
    expect(c.seen).toEqual([1, 2, 8, 9, 10, 11, 12]);
    expect(c.gaps).toEqual([{ from: 3, to: 7 }]);
    c.stream.stop();
  });
});

describe("EventTracker", () => {
  it("skips replays and out-of-order events and ignores side frames for the mark", () => {
    const t = new EventTracker(0);
    const kinds = [
      { type: "task.queued", seq: 1 },
      { type: "task.snapshot", seq: 50 },
      { type: "task.heartbeat", seq: 2 },
      { type: "task.log", seq: 2 },
      { type: "task.log", seq: 2 },
      { type: "task.log", seq: 4 },
      { type: "task.log", seq: 3 },
    ].map((f) => t.accept({ taskId: "t", ...f }).kind);
    expect(kinds).toEqual(["event", "snapshot", "heartbeat", "event", "duplicate", "event", "duplicate"]);
    expect(t.lastSeq).toBe(4);
    expect(t.accept(null).kind).toBe("invalid");
  });
});
