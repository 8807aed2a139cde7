import { describe, expect, it } from "vitest";
import { LogTail, parseContentRange, stripStamp, type RangeAnswer } from "./logtail";

// A log file served like the coordinator does: 206 with Content-Range, at most `cap`
// bytes per answer, 416 past the end.
function server(file: { bytes: Uint8Array }, cap: number) {
  const asked: number[] = [];
  const fetch = async (start: number): Promise<RangeAnswer> => {
    asked.push(start);
    const size = file.bytes.length;
    if (start >= size) return { status: 416, body: new Uint8Array(0), contentRange: `bytes */${size}` };
    const end = Math.min(size, start + cap) - 1;
    return { status: 206, body: file.bytes.slice(start, end + 1), contentRange: `bytes ${start}-${end}/${size}` };
  };
  return { fetch, asked };
}

const enc = new TextEncoder();
const stamp = "2026-07-19T21:40:29Z ";

describe("LogTail", () => {
  it("reads every line once across small answers, growth, split characters and repeated pulls", async () => {
    const file = { bytes: new Uint8Array(0) };
    const append = (s: string) => {
      const add = enc.encode(s);
      const b = new Uint8Array(file.bytes.length + add.length);
      b.set(file.bytes);
      b.set(add, file.bytes.length);
      file.bytes = b;
    };
    // 7-byte answers split lines and the multi-byte characters inside them.
    const s = server(file, 7);
    const lines: string[] = [];
    const tail = new LogTail(s.fetch, (l) => lines.push(...l));
    await tail.pull(); // empty file: 416
    append(`${stamp}[status] running\n${stamp}één\n${stamp}2 — half`);
    await Promise.all([tail.pull(), tail.pull(), tail.pull()]);
    expect(lines).toEqual(["[status] running", "één"]);
    append(" done\n");
    await tail.pull();
    await tail.pull();
    expect(lines).toEqual(["[status] running", "één", "2 — half done"]);
    expect(tail.offset).toBe(file.bytes.length);
  });

  it("keeps up with a long file in one pull and asks only from where it stopped", async () => {
    const text = Array.from({ length: 5000 }, (_, i) => `${stamp}${i + 1}\n`).join("");
    const file = { bytes: enc.encode(text) };
    const s = server(file, 8192);
    const lines: string[] = [];
    const tail = new LogTail(s.fetch, (l) => lines.push(...l));
    await tail.pull();
    expect(lines.length).toBe(5000);
    expect(new Set(lines).size).toBe(5000);
    expect(lines[4999]).toBe("5000");
    // Each request starts where the previous answer ended.
    for (let i = 1; i < s.asked.length; i++) expect(s.asked[i]).toBeGreaterThan(s.asked[i - 1]);
  });

  it("takes only the new part of a whole-file answer and refuses a range it did not ask for", async () => {
    const file = enc.encode(`${stamp}a\n${stamp}b\n`);
    let calls = 0;
    const lines: string[] = [];
    const whole = new LogTail(
      async () => ({ status: 200, body: calls++ === 0 ? file.slice(0, 23) : file, contentRange: null }),
      (l) => lines.push(...l),
    );
    await whole.pull();
    await whole.pull();
    expect(lines).toEqual(["a", "b"]);

    const wrong = new LogTail(
      async () => ({ status: 206, body: file, contentRange: `bytes 5-50/100` }),
      () => {},
    );
    await expect(wrong.pull()).rejects.toThrow(/unexpected range/);
  });
});

describe("log helpers", () => {
  it.each([
    ["bytes 0-99/200", { start: 0, end: 99, size: 200 }],
    ["bytes */200", { start: -1, end: -1, size: 200 }],
    ["Bytes 5-5/6", { start: 5, end: 5, size: 6 }],
    ["items 0-1/2", null],
    [null, null],
  ])("parses Content-Range %s", (v, want) => {
    expect(parseContentRange(v)).toEqual(want);
  });

  it("strips only a leading record stamp", () => {
    expect(stripStamp(`${stamp}make: ok 2026-07-19T21:40:29Z x`)).toBe("make: ok 2026-07-19T21:40:29Z x");
    expect(stripStamp("  continuation line")).toBe("  continuation line");
  });
});
