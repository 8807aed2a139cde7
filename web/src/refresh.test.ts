import { describe, expect, it } from "vitest";
import { RecordRefresh } from "./refresh";

// Fetches answered by hand, in the order the test chooses.
function pending() {
  const asks: Array<(v: string) => void> = [];
  const fetch = () => new Promise<string>((resolve) => asks.push(resolve));
  return { asks, fetch };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("RecordRefresh", () => {
  it("never applies a record that an event overtook, and applies the next one", async () => {
    const f = pending();
    const applied: string[] = [];
    const r = new RecordRefresh(f.fetch, (v) => applied.push(v));
    const done = r.request();
    expect(f.asks.length).toBe(1);
    r.changed(); // the task's end arrived while the record was on its way
    f.asks[0]("running");
    await tick();
    expect(applied).toEqual([]);
    expect(f.asks.length).toBe(2);
    f.asks[1]("succeeded");
    await done;
    expect(applied).toEqual(["succeeded"]);
  });

  it("folds requests made during a fetch into one more fetch, and survives a failed one", async () => {
    const f = pending();
    const applied: string[] = [];
    const r = new RecordRefresh(f.fetch, (v) => applied.push(v));
    const done = r.request();
    void r.request();
    void r.request();
    f.asks[0]("old");
    await tick();
    expect(f.asks.length).toBe(2);
    f.asks[1]("new");
    await done;
    expect(applied).toEqual(["new"]);

    const failing = new RecordRefresh(() => Promise.reject(new Error("offline")), (v: string) => applied.push(v));
    await failing.request();
    expect(applied).toEqual(["new"]);
  });
});
