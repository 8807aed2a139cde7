// The task's whole output from its log file on the coordinator, read with byte ranges so
// each line is taken exactly once however often the page asks again.

export interface RangeAnswer {
  status: number;
  body: Uint8Array;
  contentRange: string | null;
}

// Asks for the bytes from `start` to the end of the file (the server may send fewer).
export type RangeFetch = (start: number) => Promise<RangeAnswer>;

// "bytes 10-19/200" -> {start 10, end 19, size 200}; "bytes */200" -> {size 200}.
export function parseContentRange(v: string | null): { start: number; end: number; size: number } | null {
  if (!v) return null;
  const m = /^\s*bytes\s+(?:(\d+)-(\d+)|\*)\/(\d+|\*)\s*$/i.exec(v);
  if (!m) return null;
  const size = m[3] === "*" ? -1 : Number(m[3]);
  if (m[1] === undefined) return { start: -1, end: -1, size };
  return { start: Number(m[1]), end: Number(m[2]), size };
}

const STAMP = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?Z /;

// A log record without its time stamp.
export function stripStamp(line: string): string {
  return line.replace(STAMP, "");
}

export class LogTail {
  // Bytes of the file taken as whole lines so far.
  offset = 0;
  private partial = new Uint8Array(0);
  private running: Promise<void> | null = null;
  private again = false;
  private readonly decoder = new TextDecoder("utf-8");

  constructor(
    private readonly fetchRange: RangeFetch,
    private readonly onLines: (lines: string[]) => void,
    private readonly maxRounds = 10_000,
  ) {}

  // Reads everything the file holds now; calls made while a read runs fold into one more read.
  pull(): Promise<void> {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      try {
        do {
          this.again = false;
          await this.readToEnd();
        } while (this.again);
      } finally {
        this.running = null;
      }
    })();
    return this.running;
  }

  private position(): number {
    return this.offset + this.partial.length;
  }

  private async readToEnd(): Promise<void> {
    for (let round = 0; round < this.maxRounds; round++) {
      const pos = this.position();
      const a = await this.fetchRange(pos);
      if (a.status === 416) return; // nothing past `pos` yet
      if (a.status === 200) {
        // The whole file: keep what lies past what we already have.
        if (a.body.length > pos) this.take(a.body.subarray(pos));
        return;
      }
      if (a.status !== 206) throw new Error(`log read failed: ${a.status}`);
      const cr = parseContentRange(a.contentRange);
      if (!cr || cr.start !== pos) throw new Error("log read: unexpected range " + a.contentRange);
      this.take(a.body);
      if (a.body.length === 0 || cr.size < 0 || cr.end + 1 >= cr.size) return;
    }
  }

  private take(bytes: Uint8Array): void {
    const buf = new Uint8Array(this.partial.length + bytes.length);
    buf.set(this.partial, 0);
    buf.set(bytes, this.partial.length);
    const lines: string[] = [];
    let start = 0;
    for (let i = 0; i < buf.length; i++) {
      if (buf[i] === 0x0a) {
        lines.push(stripStamp(this.decoder.decode(buf.subarray(start, i))));
        start = i + 1;
      }
    }
    this.offset += start;
    this.partial = buf.slice(start);
    if (lines.length) this.onLines(lines);
  }
}
