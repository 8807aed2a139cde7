// Fetching the task's record after missed events. A record asked for before an event that
// the page applied while the answer was on its way may predate that event (a task seen as
// finished would show as running again), so it is then asked for again: a record is taken
// only when nothing changed the page's copy while it was out.
export class RecordRefresh<T> {
  private changes = 0;
  private running = false;
  private again = false;

  constructor(
    private readonly fetch: () => Promise<T>,
    private readonly apply: (record: T) => void,
  ) {}

  // The page's copy changed (an event or a snapshot applied).
  changed(): void {
    this.changes += 1;
  }

  // Fetches until a record arrives with no change in between; one loop at a time, and a
  // request made meanwhile makes it fetch once more. A failed fetch ends it quietly: the next
  // gap asks again.
  async request(): Promise<void> {
    if (this.running) {
      this.again = true;
      return;
    }
    this.running = true;
    try {
      for (;;) {
        this.again = false;
        const seen = this.changes;
        let record: T;
        try {
          record = await this.fetch();
        } catch {
          return;
        }
        if (this.changes !== seen || this.again) continue;
        this.apply(record);
        return;
      }
    } finally {
      this.running = false;
    }
  }
}
